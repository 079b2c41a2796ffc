/*
 * Tries to read first and polls when nothing has arrived, so waiting data costs a single call.
 */
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "socket_io.h"

namespace dara::platform {

std::ptrdiff_t receive_within(NativeSocket sock, char* out, std::size_t size,
                              std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(sock);
  for (;;) {
    // MSG_DONTWAIT keeps even a blocking socket from waiting here, which leaves the waiting to
    // poll and its time limit.
    const ssize_t got = ::recv(fd, out, size, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait_readable(sock, timeout)) return -1;
  }
}

bool wait_readable(NativeSocket sock, std::chrono::milliseconds timeout) {
  pollfd readable{static_cast<int>(sock), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&readable, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // A hang-up or error also counts as ready; the next recv tells which.
  return ready > 0;
}

}  // namespace dara::platform
