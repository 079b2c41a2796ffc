/*
 * Reads first and waits in WSAPoll when the socket would block, then tries again.
 */
#include <winsock2.h>

#include <algorithm>

#include "socket_io.h"

namespace dara::platform {

std::ptrdiff_t receive_within(NativeSocket sock, char* out, std::size_t size,
                              std::chrono::milliseconds timeout) {
  const SOCKET s = static_cast<SOCKET>(sock);
  // recv takes an int count, so a 3 GiB request is cut to 1 GiB; the caller sees a shorter count.
  const int want = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  for (;;) {
    const int got = ::recv(s, out, want, 0);
    if (got >= 0) return got;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
    if (!wait_readable(sock, timeout)) return -1;
  }
}

bool wait_readable(NativeSocket sock, std::chrono::milliseconds timeout) {
  WSAPOLLFD readable{static_cast<SOCKET>(sock), POLLRDNORM, 0};
  // Zero (time-out) and a negative result (failure) both become false.
  return WSAPoll(&readable, 1, static_cast<INT>(timeout.count())) > 0;
}

}  // namespace dara::platform
