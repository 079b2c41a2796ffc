// Reading a connected socket directly, for a thread that waits for its data. One file per OS:
// socket_io_posix.cpp, socket_io_win.cpp.
#pragma once

#include <chrono>
#include <cstddef>

#include "listen_socket.h"

namespace dara::platform {

// Up to `size` bytes of `sock` into `out`, waiting at most `timeout` for the first of them
// (the socket may be non-blocking). The count; 0 once the peer has ended its side; -1 when
// nothing came within `timeout` or the connection failed.
std::ptrdiff_t receive_within(NativeSocket sock, char* out, std::size_t size,
                              std::chrono::milliseconds timeout);

// Waits at most `timeout` until `sock` has something to read or has ended; false on a
// time-out or a failure.
bool wait_readable(NativeSocket sock, std::chrono::milliseconds timeout);

}  // namespace dara::platform
