#include "socket_to_file.h"

namespace dara::platform {

// No call moves a socket's data into a file here; available() stays false.
SocketToFile::SocketToFile() = default;

std::ptrdiff_t SocketToFile::move(NativeSocket, const File&, std::size_t,
                                  std::chrono::milliseconds) {
  return -1;
}

}  // namespace dara::platform
