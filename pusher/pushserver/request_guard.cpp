#include "request_guard.h"

#include <string>

#include "routes.h"

namespace dara {

namespace {

bool names_service(std::string_view authority, int port) {
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = authority.substr(0, colon);
  return (host == "127.0.0.1" || host == "localhost") &&
         authority.substr(colon + 1) == std::to_string(port);
}

}  // namespace

int refusal_status(std::string_view method, std::string_view path, std::string_view host,
                   std::optional<std::string_view> origin, int port) {
  if (!names_service(host, port)) return 403;
  if (method == "POST" && origin) {
    constexpr std::string_view scheme = "http://";
    if (!origin->starts_with(scheme) || !names_service(origin->substr(scheme.size()), port)) {
      return 403;
    }
  }
  // A NUL ends the path for C and the OS: nothing may be served by what is left of it.
  if (path.find('\0') != std::string_view::npos) return 404;
  const Route* route = find_route(path);
  if (route == nullptr) return 0;  // the router answers 404
  return allows(*route, method) ? 0 : 405;
}

bool guard_request(const http::Request& req, http::Response& res) {
  // Two Host headers could name two services: which one was meant cannot be told.
  if (req.header_count("Host") > 1) {
    res.status = 400;
    return false;
  }
  std::optional<std::string> origin;
  if (req.header_count("Origin") > 0) origin = req.header("Origin");
  const int status =
      refusal_status(req.method, req.path, req.header("Host"), origin, req.local_port);
  if (status == 0) return true;
  res.status = status;
  if (status == 405)
    res.headers.emplace_back("Allow", std::string(find_route(req.path)->allowed_methods));
  return false;
}

}  // namespace dara
