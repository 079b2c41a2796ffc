/*
 * Runs child programs and makes one-shot HTTP requests over loopback for the benchmarks. Both ways
 * of starting a child prepare a set of file actions and pass it to spawn_with, which ends the
 * whole benchmark with status 3 on failure, so callers get back a real pid. A pid from spawn still
 * has to be reaped, which stop does, while run_captured waits for its own child. http_get goes
 * through connect_loopback, one send and receive_all, and closes its socket on each way out.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace dara::bench {

namespace {

// The pointers borrow the strings' storage, so argv must outlive the result. The null at the end
// is how posix_spawn finds the end of the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

pid_t spawn_with(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno. The temporary vector from
  // c_argv lives until this full expression ends, which covers the call.
  const int error =
      posix_spawn(&pid, argv[0].c_str(), actions, nullptr, c_argv(argv).data(), environ);
  if (error != 0) {
    std::fprintf(stderr, "dara-bench: cannot start %s: %s\n", argv[0].c_str(),
                 std::strerror(error));
    std::exit(3);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal is reported as a shell does it: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The order matters: standard error copies descriptor 1 after it has been pointed at
    // /dev/null.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  const pid_t pid = spawn_with(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int run_captured(const std::vector<std::string>& argv, std::string& out) {
  int ends[2];
  // Close-on-exec keeps the two pipe ends out of the child; the copies made by dup2 lack the flag
  // and survive the exec.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    std::perror("dara-bench: pipe");
    std::exit(3);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
  const pid_t pid = spawn_with(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  out.clear();
  char buffer[4096];
  // End-of-file comes only once every write end is closed, hence the parent's own was closed
  // above. Draining before waiting matters too: a child that fills the pipe would block and never
  // exit.
  for (;;) {
    const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(ends[0]);
  return wait_status(pid);
}

void stop(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + grace;
  int status = 0;
  // With WNOHANG, 0 means the child is still running; its pid, once reaped, ends the loop.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      wait_status(pid);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string receive_all(int fd) {
  std::string received;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return received;
    }
  }
}

int http_get(int port, const std::string& path, std::string* body) {
  const int fd = connect_loopback(port);
  if (fd < 0) return -1;
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  // A short send counts as failure here; the request is not resumed.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  const std::string answer = receive_all(fd);
  ::close(fd);
  // "HTTP/1.1 200 OK"
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return -1;
  if (body) {
    const std::size_t start = answer.find("\r\n\r\n");
    *body = start == std::string::npos ? std::string() : answer.substr(start + 4);
  }
  // The code starts at offset 9: "HTTP/1.1 200 OK" gives 200.
  return std::atoi(answer.c_str() + 9);
}

// Taken by value so that sorting leaves the caller's order alone. An even count averages the
// middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

}  // namespace dara::bench
