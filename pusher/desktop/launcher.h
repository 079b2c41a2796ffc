// The launcher: start-up, port choice, the service thread, the readiness poll, the hand-off
// to the window and the browser fallback.
#pragma once

#include <chrono>
#include <string>

#include "context.h"

#include "http_server.h"

namespace dara::desktop {

inline constexpr std::chrono::milliseconds READY_BUDGET{15000};
inline constexpr std::chrono::milliseconds READY_REQUEST_TIMEOUT{1000};
inline constexpr std::chrono::milliseconds READY_PAUSE{200};

// 8766 when it can be bound on 127.0.0.1, else a port the OS picks. Throws on socket errors.
int pick_port();

// True as soon as one GET of `url` (http://host:port, no path) answers 2xx; false after
// `timeout` without success. Makes no request when `timeout` is zero or less.
bool wait_up(const std::string& url, std::chrono::milliseconds timeout = READY_BUDGET);

// Everything after start-up: port, service thread running `app`, readiness poll, then the
// window. Returns when the window has been closed; on the browser fallback it never returns.
void main(const Context& context, http::Server& app);

}  // namespace dara::desktop
