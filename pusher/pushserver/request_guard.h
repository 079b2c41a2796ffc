// Which requests may reach the handlers at all.
//
// The service listens on loopback only, but any web page the user visits can still send it
// requests, and a DNS-rebinding page could even read the answers. So a request must name the
// service itself in its Host header, and a POST that carries an Origin must come from the
// service's own page. Wrong methods on known routes get 405 here.
#pragma once

#include <optional>
#include <string_view>

#include "http_server.h"

namespace dara {

// 0 when the request may pass; otherwise the status to refuse it with (403, 404 or 405).
// A path that holds a NUL is 404 whatever it names.
int refusal_status(std::string_view method, std::string_view path, std::string_view host,
                   std::optional<std::string_view> origin, int port);

// The guard of the service: true when the request may reach a handler; otherwise `res` holds
// the refusal.
bool guard_request(const http::Request& req, http::Response& res);

}  // namespace dara
