// The local HTTP service: the page, its static files and the two-call JSON API.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "context.h"

namespace httplib {
class Server;
}

namespace dara {

// The HTTP application object with every route installed. Its static folder is BASE/static.
// Set-up runs once; the object is then only read by the request threads.
std::unique_ptr<httplib::Server> make_app(const Context& context);

// The address cannot be bound: another program, most likely another copy of this one,
// holds the port.
struct PortUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Binds `host`:`port` and serves until the process ends, one thread per request.
// Throws PortUnavailable at once when the address cannot be bound.
void run_app(httplib::Server& app, const std::string& host, int port);

// Removes the push folders that a crashed earlier run left in the temporary folder; those of
// a service that runs beside this one are left alone.
void remove_stale_push_folders();

// For a process about to exit: stops accepting connections, ends every adb child still
// running (with its process group) and removes every push folder still in use.
void end_service(httplib::Server& app);

// From now on SIGINT and SIGTERM (Windows: console control events) end the process this way:
// end_service, then exit status 0.
void end_service_on_request(httplib::Server& app);

// The two halves of run_app. bind_app returns the bound port (the OS's pick when `port` is
// 0) and throws when it cannot bind; serve_app serves until app.stop().
int bind_app(httplib::Server& app, const std::string& host, int port);
void serve_app(httplib::Server& app);

}  // namespace dara
