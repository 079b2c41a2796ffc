/*
 * Chooses the loopback port on Windows by binding sockets: first a trial bind to the preferred
 * port, then, if that fails, a bind that leaves the choice to the system. Both sockets are closed
 * again, so only a number is returned and the caller has to bind it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <system_error>

#include "config.h"
#include "launcher.h"

namespace dara::desktop {

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(WSAGetLastError(), std::system_category(), what);
}

SOCKET open_socket() {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) fail("socket");
  return s;
}

bool bind_loopback(SOCKET s, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  inet_pton(AF_INET, LOOPBACK, &addr.sin_addr);
  return ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

int pick_port() {
  // Winsock has to be started before the first socket call in the process.
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET probe = open_socket();
  const BOOL one = TRUE;
  if (::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one),
                   sizeof one) != 0) {
    fail("setsockopt");
  }
  const bool free = bind_loopback(probe, PREFERRED_PORT);
  ::closesocket(probe);
  if (free) return PREFERRED_PORT;
  SOCKET any = open_socket();
  // Port 0 lets the system assign a port; getsockname has to read it while the socket is still
  // open.
  if (!bind_loopback(any, 0)) fail("bind");
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(any, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  ::closesocket(any);
  return ntohs(addr.sin_port);
}

}  // namespace dara::desktop
