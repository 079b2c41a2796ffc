// Options of the service's listening socket. One file per OS: listen_socket_posix.cpp,
// listen_socket_win.cpp.
#pragma once

#include <cstdint>

namespace dara::platform {

// A socket descriptor (POSIX) or SOCKET (Windows) as one integer type.
using NativeSocket = std::intptr_t;

// Lets a restarted service rebind its port at once, but never lets a second process bind the
// same port beside a running one (the HTTP library's defaults would: SO_REUSEPORT).
void set_listen_socket_options(NativeSocket sock);

}  // namespace dara::platform
