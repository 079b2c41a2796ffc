#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "socket_io.h"
#include "socket_to_file.h"

namespace dara::platform {
namespace {

// A larger pipe moves more per pair of calls. The system may refuse it (a user's pipes have
// a total limit); the default size then serves. A user past that limit gets pipes of a page
// or two, which would move less per call than a plain read: the connection is read then.
constexpr int PIPE_BYTES = 1 << 20;
constexpr int LEAST_PIPE_BYTES = 64 << 10;

int fd_of(NativeHandle handle) {
  return static_cast<int>(handle);
}

}  // namespace

SocketToFile::SocketToFile() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  OwnedHandle read_end(ends[0]);
  OwnedHandle write_end(ends[1]);
  ::fcntl(ends[1], F_SETPIPE_SZ, PIPE_BYTES);
  if (::fcntl(ends[1], F_GETPIPE_SZ) < LEAST_PIPE_BYTES) return;
  read_end_ = std::move(read_end);
  write_end_ = std::move(write_end);
}

std::ptrdiff_t SocketToFile::move(NativeSocket sock, const File& file, std::size_t size,
                                  std::chrono::milliseconds timeout) {
  const int from = static_cast<int>(sock);
  for (;;) {
    const ssize_t got = ::splice(from, nullptr, fd_of(write_end_.get()), nullptr, size,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got > 0) {
      // The pipe is emptied into the file before anything else, so it is empty between calls.
      for (std::size_t left = static_cast<std::size_t>(got); left > 0;) {
        const ssize_t put = ::splice(fd_of(read_end_.get()), nullptr, fd_of(file.native()), nullptr,
                                     left, SPLICE_F_MOVE);
        if (put > 0) {
          left -= static_cast<std::size_t>(put);
        } else if (put == 0 || errno != EINTR) {
          throw std::system_error(put == 0 ? EIO : errno, std::generic_category(), "write");
        }
      }
      return got;
    }
    if (got == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    if (!wait_readable(sock, timeout)) return -1;
  }
}

}  // namespace dara::platform
