// The local HTTP service: the page, its static files and the two-call JSON API.
#pragma once

#include <memory>
#include <string>

#include "context.h"
#include "http_server.h"

namespace dara {

// The HTTP application object with every route installed. Its static folder is BASE/static.
// Set-up runs once; the object is then only read by the request threads.
std::unique_ptr<http::Server> make_app(const Context& context);

using http::PortUnavailable;

// Binds `host`:`port` and serves until the process ends, each request on a thread of its own.
// Throws PortUnavailable at once when the address cannot be bound.
void run_app(http::Server& app, const std::string& host, int port);

// Removes the push folders that a crashed earlier run left in the temporary folder; those of
// a service that runs beside this one are left alone.
void remove_stale_push_folders();

// For a process about to exit: stops accepting connections, ends every adb child still
// running (with its process group) and removes every push folder still in use.
void end_service(http::Server& app);

// From now on SIGINT and SIGTERM (Windows: console control events) end the process this way:
// end_service, then exit status 0.
void end_service_on_request(http::Server& app);

// The two halves of run_app. bind_app returns the bound port (the OS's pick when `port` is
// 0) and throws when it cannot bind; serve_app serves until app.stop().
int bind_app(http::Server& app, const std::string& host, int port);
void serve_app(http::Server& app);

}  // namespace dara
