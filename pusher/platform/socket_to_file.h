// Moving what arrives on a connection straight into a file, inside the kernel, so that a large
// upload is not copied into this process and out again. Only Linux can (splice() through a
// pipe): socket_to_file_linux.cpp; elsewhere socket_to_file_none.cpp offers nothing and the
// caller reads the connection as usual.
#pragma once

#include <chrono>
#include <cstddef>

#include "files.h"
#include "listen_socket.h"

namespace dara::platform {

class SocketToFile {
 public:
  // Sets up what the move needs; when that cannot be had (no such call, or no pipe left),
  // available() is false.
  SocketToFile();
  SocketToFile(const SocketToFile&) = delete;
  SocketToFile& operator=(const SocketToFile&) = delete;

  bool available() const { return read_end_.is_open(); }

  // Moves up to `size` bytes of `sock` to the end of `file`, waiting at most `timeout` for the
  // first of them (the socket may be non-blocking). The count; 0 once the peer has ended its
  // side; -1 when nothing came within `timeout` or the connection failed. A failure to write
  // the file throws std::system_error.
  std::ptrdiff_t move(NativeSocket sock, const File& file, std::size_t size,
                      std::chrono::milliseconds timeout);

 private:
  OwnedHandle read_end_;
  OwnedHandle write_end_;
};

}  // namespace dara::platform
