// The POSIX side of the shared test support: loopback sockets and the environment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "test_support.h"

namespace dara::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int fd_of(std::intptr_t socket) {
  return static_cast<int>(socket);
}

}  // namespace

Connection::Connection(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const sockaddr_in addr = loopback(port);
  if (socket_ < 0 || ::connect(fd_of(socket_), reinterpret_cast<const sockaddr*>(&addr),
                               sizeof addr) != 0) {
    if (socket_ >= 0) ::close(fd_of(socket_));
    throw std::runtime_error("cannot connect");
  }
}

Connection::~Connection() {
  ::close(fd_of(socket_));
}

void Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_of(socket_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string Connection::read_until_quiet(int wait_ms) {
  std::string answer;
  char buf[4096];
  pollfd p{fd_of(socket_), POLLIN, 0};
  while (::poll(&p, 1, wait_ms) > 0) {
    const ssize_t n = ::recv(fd_of(socket_), buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

LoopbackListener::LoopbackListener(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr = loopback(port);
  socklen_t length = sizeof addr;
  if (socket_ >= 0 &&
      ::bind(fd_of(socket_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(fd_of(socket_), 4) == 0 &&
      ::getsockname(fd_of(socket_), reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

LoopbackListener::~LoopbackListener() {
  if (socket_ >= 0) ::close(fd_of(socket_));
}

bool make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_symlink(target, link);
  return true;
}

std::optional<std::string> get_env(const std::string& name) {
  if (const char* value = ::getenv(name.c_str())) return value;
  return std::nullopt;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace dara::test
