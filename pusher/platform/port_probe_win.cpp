#include <winsock2.h>
#include <ws2tcpip.h>

#include <system_error>

#include "port_probe.h"

namespace dara::platform {

namespace {

[[noreturn]] void fail(const char* what) {
  // The error code is read here, before unwinding destroys the caller's Socket, whose closesocket
  // and WSACleanup could change it.
  throw std::system_error(WSAGetLastError(), std::system_category(), what);
}

class Socket {
 public:
  Socket() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) fail("socket");
  }
  ~Socket() {
    ::closesocket(socket_);
    // Winsock counts start-ups, so this undoes only this object's own and leaves other users
    // running.
    WSACleanup();
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void exclusive_address() {
    const BOOL one = TRUE;
    if (::setsockopt(socket_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                     sizeof one) != 0) {
      fail("setsockopt");
    }
  }
  bool bind_loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(socket_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  int bound_port() const {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
    return ntohs(addr.sin_port);
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace

bool loopback_port_is_free(int port) {
  Socket probe;
  probe.exclusive_address();
  return probe.bind_loopback(port);
}

int os_picked_loopback_port() {
  Socket any;
  // Port 0 has the OS assign a port, which bound_port reads back in host byte order.
  if (!any.bind_loopback(0)) fail("bind");
  return any.bound_port();
}

}  // namespace dara::platform
