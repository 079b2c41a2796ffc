// Options of the service's listening socket. One file per OS: listen_socket_posix.cpp,
// listen_socket_win.cpp.
#pragma once

#include <httplib.h>

namespace dara {

// Lets a restarted service rebind its port at once, but never lets a second process bind the
// same port beside a running one (the HTTP library's defaults would: SO_REUSEPORT).
void set_listen_socket_options(socket_t sock);

}  // namespace dara
