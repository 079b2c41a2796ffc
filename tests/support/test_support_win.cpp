// The Windows side of the shared test support: loopback sockets and the environment.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <stdlib.h>

#include <stdexcept>

#include "test_support.h"
#include "wide_text_win.h"

namespace dara::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

SOCKET socket_of(std::intptr_t socket) {
  return static_cast<SOCKET>(socket);
}

// Winsock counts its users: every socket here takes one use for its lifetime.
std::intptr_t new_socket() {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw std::runtime_error("WSAStartup failed");
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return static_cast<std::intptr_t>(s);
}

void close_socket(std::intptr_t socket) {
  if (socket_of(socket) != INVALID_SOCKET) ::closesocket(socket_of(socket));
  WSACleanup();
}

}  // namespace

Connection::Connection(int port) : socket_(new_socket()) {
  const sockaddr_in addr = loopback(port);
  if (socket_of(socket_) == INVALID_SOCKET ||
      ::connect(socket_of(socket_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close_socket(socket_);
    throw std::runtime_error("cannot connect");
  }
}

Connection::~Connection() {
  close_socket(socket_);
}

void Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = ::send(socket_of(socket_), bytes.data(),
                            static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), 0);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string Connection::read_until_quiet(int wait_ms) {
  std::string answer;
  char buf[4096];
  WSAPOLLFD p{socket_of(socket_), POLLRDNORM, 0};
  while (::WSAPoll(&p, 1, wait_ms) > 0) {
    const int n = ::recv(socket_of(socket_), buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

LoopbackListener::LoopbackListener(int port) : socket_(new_socket()) {
  sockaddr_in addr = loopback(port);
  int length = sizeof addr;
  if (socket_of(socket_) != INVALID_SOCKET &&
      ::bind(socket_of(socket_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(socket_of(socket_), 4) == 0 &&
      ::getsockname(socket_of(socket_), reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

LoopbackListener::~LoopbackListener() {
  close_socket(socket_);
}

bool make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (std::filesystem::is_directory(target)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  CreateSymbolicLinkW(link.c_str(), target.c_str(), flags);
  const DWORD attributes = GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::optional<std::string> get_env(const std::string& name) {
  if (const wchar_t* value = ::_wgetenv(widen_escaped(name).c_str())) return narrow_escaped(value);
  return std::nullopt;
}

// _wputenv_s sets the C runtime's copy and the process environment that children inherit;
// an empty value unsets.
void set_env(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_name = widen_escaped(name);
  if (value && !value->empty()) {
    ::_wputenv_s(wide_name.c_str(), widen_escaped(*value).c_str());
    return;
  }
  ::_wputenv_s(wide_name.c_str(), L"");
  // Windows has empty values too, but only through the system call.
  if (value) ::SetEnvironmentVariableW(wide_name.c_str(), L"");
}

}  // namespace dara::test
