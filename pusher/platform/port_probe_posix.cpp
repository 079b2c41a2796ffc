#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "port_probe.h"

namespace dara::platform {

namespace {

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Throwing here skips the destructor, so close never gets a negative descriptor.
    if (fd_ < 0) fail("socket");
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void reuse_address() {
    const int one = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("setsockopt");
  }
  bool bind_loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Every bind error gives false, so a port this user may not bind counts as taken too.
    return ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  int bound_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
    return ntohs(addr.sin_port);
  }

  [[noreturn]] static void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
  }

 private:
  int fd_;
};

}  // namespace

bool loopback_port_is_free(int port) {
  Socket probe;
  probe.reuse_address();
  return probe.bind_loopback(port);
}

int os_picked_loopback_port() {
  Socket any;
  // Port 0 lets the OS choose; getsockname then reads the chosen port back.
  if (!any.bind_loopback(0)) Socket::fail("bind");
  return any.bound_port();
}

}  // namespace dara::platform
