// The service's routes, written once: the service installs its handlers from this table, the
// request guard answers 405 from it, and the push body hand-over finds its route here.
#pragma once

#include <array>
#include <string_view>

namespace dara {

enum class RouteId { page, static_files, status, push };

struct Route {
  RouteId id;
  std::string_view path;             // a folder prefix when it ends with '/'
  std::string_view allowed_methods;  // as the Allow header lists them
};

inline constexpr std::array<Route, 4> ROUTES = {{
    {RouteId::page, "/", "GET, HEAD"},
    {RouteId::static_files, "/static/", "GET, HEAD"},
    {RouteId::status, "/api/quest/status", "GET, HEAD"},
    {RouteId::push, "/api/dara", "POST"},
}};

constexpr const Route& route(RouteId id) {
  for (const Route& r : ROUTES) {
    if (r.id == id) return r;
  }
  return ROUTES.front();
}

// The route that serves `path`, or null when none does.
constexpr const Route* find_route(std::string_view path) {
  for (const Route& r : ROUTES) {
    const bool prefix = r.path.size() > 1 && r.path.ends_with('/');
    if (prefix ? path.starts_with(r.path) : path == r.path) return &r;
  }
  return nullptr;
}

// True when the route answers `method`: HEAD goes wherever GET does.
constexpr bool allows(const Route& r, std::string_view method) {
  if (r.allowed_methods == "POST") return method == "POST";
  return method == "GET" || method == "HEAD";
}

}  // namespace dara
