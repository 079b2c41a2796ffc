// A child program for the runner's tests. The first argument picks what it does:
//   args ARG...             writes each argument followed by a NUL byte
//   flood BYTES             writes BYTES to standard output and to standard error, interleaved
//                           in small blocks (flood_byte gives the pattern), then exits with 3
//   exit CODE               exits with CODE
//   signal NUMBER           ends itself with that signal
//   sleep SECONDS           sleeps
//   hex HEX                 writes the decoded bytes to standard output
//   fds                     lists its open descriptors, blank-separated
//   stdin                   writes "DEV:INODE" of its standard input, or "closed"
//   stdin-read              reads one byte of standard input and writes what came of it
//   holder PIDFILE SECONDS  starts a helper (in its process group) that sleeps holding both
//                           pipes, writes the helper's pid to PIDFILE and exits at once
//   background PIDFILE SECONDS
//                           the same, but the helper first lets go of both pipes
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "flood_pattern.h"

namespace {

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put <= 0) std::exit(9);
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

void flood(std::size_t bytes) {
  constexpr std::size_t block = 4096;
  std::string chunk(block, '\0');
  for (std::size_t at = 0; at < bytes; at += block) {
    const std::size_t size = std::min(block, bytes - at);
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      for (std::size_t i = 0; i < size; ++i) chunk[i] = dara::test::flood_byte(fd, at + i);
      write_all(fd, chunk.data(), size);
    }
  }
}

void list_descriptors() {
  std::string listing;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 0; fd < limit; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) listing += (listing.empty() ? "" : " ") + std::to_string(fd);
  }
  write_all(STDOUT_FILENO, listing.data(), listing.size());
}

void sleep_seconds(const char* seconds) {
  ::usleep(static_cast<useconds_t>(std::atof(seconds) * 1e6));
}

int start_helper(const char* pid_file, const char* seconds, bool let_go) {
  const pid_t pid = ::fork();
  if (pid < 0) return 8;
  if (pid == 0) {
    if (let_go) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
    sleep_seconds(seconds);
    ::_exit(0);
  }
  const std::string temp = std::string(pid_file) + ".part";
  std::ofstream(temp) << pid << "\n";
  std::rename(temp.c_str(), pid_file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) write_all(STDOUT_FILENO, argv[i], std::strlen(argv[i]) + 1);
  } else if (mode == "flood" && argc == 3) {
    flood(std::strtoull(argv[2], nullptr, 10));
    return 3;
  } else if (mode == "exit" && argc == 3) {
    return std::atoi(argv[2]);
  } else if (mode == "signal" && argc == 3) {
    ::signal(std::atoi(argv[2]), SIG_DFL);
    ::raise(std::atoi(argv[2]));
  } else if (mode == "sleep" && argc == 3) {
    sleep_seconds(argv[2]);
  } else if (mode == "hex" && argc == 3) {
    std::string bytes;
    for (const char* p = argv[2]; p[0] && p[1]; p += 2) {
      bytes += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    }
    write_all(STDOUT_FILENO, bytes.data(), bytes.size());
  } else if (mode == "fds") {
    list_descriptors();
  } else if (mode == "stdin") {
    struct stat st = {};
    const std::string text = ::fstat(STDIN_FILENO, &st) == 0
                                 ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                                 : "closed";
    write_all(STDOUT_FILENO, text.data(), text.size());
  } else if (mode == "stdin-read") {
    char byte = 0;
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    const std::string text =
        got < 0 ? "error " + std::to_string(errno) : "read " + std::to_string(got);
    write_all(STDOUT_FILENO, text.data(), text.size());
  } else if ((mode == "holder" || mode == "background") && argc == 4) {
    return start_helper(argv[2], argv[3], mode == "background");
  } else {
    return 64;
  }
  return 0;
}
