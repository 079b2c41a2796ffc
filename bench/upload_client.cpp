// One push as the page makes it: POST /api/dara with the archive as the form's file part,
// without a client's own start-up or copying in the way. The archive goes to the socket with
// sendfile(), as cp's copy_file_range() moves it for the floor. Prints the answer's body.
//   dara-bench-upload PORT ARCHIVE
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_support.h"

namespace {

using namespace dara::bench;

// Chromium's form boundary: a fixed prefix and 16 characters.
const std::string BOUNDARY = "----WebKitFormBoundaryDaraBench7MA4Y";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "dara-bench-upload: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void send_all(int fd, const std::string& text, int flags) {
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | flags);
    if (n < 0 && errno != EINTR) fail("send");
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: dara-bench-upload PORT ARCHIVE\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int file = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  if (file < 0) fail("open");
  struct stat info {};
  if (::fstat(file, &info) != 0) fail("fstat");

  const std::string name = std::filesystem::path(argv[2]).filename().string();
  const std::string preamble = "--" + BOUNDARY +
                               "\r\nContent-Disposition: form-data; name=\"map\"; filename=\"" +
                               name + "\"\r\nContent-Type: application/zip\r\n\r\n";
  const std::string epilogue = "\r\n--" + BOUNDARY + "--\r\n";
  const auto length = preamble.size() + static_cast<std::size_t>(info.st_size) + epilogue.size();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string head =
      "POST /api/dara HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nOrigin: " + origin + "\r\nContent-Type: multipart/form-data; boundary=" + BOUNDARY +
      "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";

  const int fd = connect_loopback(port);
  if (fd < 0) fail("connect");

  send_all(fd, head + preamble, MSG_MORE);
  for (off_t offset = 0; offset < info.st_size;) {
    const ssize_t n =
        ::sendfile(fd, file, &offset, static_cast<std::size_t>(info.st_size - offset));
    if (n < 0 && errno != EINTR) fail("sendfile");
    if (n == 0) break;
  }
  send_all(fd, epilogue, 0);

  const std::string answer = receive_all(fd);
  ::close(fd);
  ::close(file);
  const std::size_t body = answer.find("\r\n\r\n");
  if (answer.compare(0, 5, "HTTP/") != 0 || body == std::string::npos) {
    std::fprintf(stderr, "dara-bench-upload: no answer\n");
    return 1;
  }
  std::fwrite(answer.data() + body + 4, 1, answer.size() - body - 4, stdout);
  return 0;
}
