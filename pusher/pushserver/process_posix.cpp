// Child processes on POSIX hosts: fork and exec, both output pipes drained through poll.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "child_process.h"

namespace dara::proc {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what, int error) {
  throw StartFailed(what + ": " + std::system_category().message(error));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Moves `fd` above the standard descriptors (a process started without them gets its pipes
// there, and the child's dup2 calls would then overwrite one end with another) and marks it
// close-on-exec.
Fd above_stdio(int fd) {
  Fd owned(fd);
  if (fd > STDERR_FILENO) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) fail("fcntl", errno);
  return Fd(moved);
}

Pipe make_pipe() {
  int ends[2];
#if defined(__APPLE__)
  if (::pipe(ends) != 0) fail("pipe", errno);
  for (const int end : ends) ::fcntl(end, F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe", errno);
#endif
  Pipe pipe;
  pipe.read = above_stdio(ends[0]);
  pipe.write = above_stdio(ends[1]);
  return pipe;
}

// Highest descriptor number the fallback close loop must cover.
int descriptor_limit() {
  const long limit = ::sysconf(_SC_OPEN_MAX);
  return limit > 0 && limit < INT_MAX ? static_cast<int>(limit) : 65536;
}

// In the child: closes every descriptor from 3 up except `keep`. Async-signal-safe only.
void close_descriptors_except(int keep, int limit) noexcept {
#if defined(__linux__) && defined(SYS_close_range)
  const bool below =
      keep == STDERR_FILENO + 1 || ::syscall(SYS_close_range, STDERR_FILENO + 1, keep - 1, 0) == 0;
  if (below && ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) return;
#endif
  for (int fd = STDERR_FILENO + 1; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// In the child, between fork and exec: only async-signal-safe calls. Reports a failure to
// start as errno through `report_fd`, whose close-on-exec end tells the parent of success.
[[noreturn]] void become_child(char* const* argv, int out_fd, int err_fd, int report_fd,
                               int fd_limit) noexcept {
  ::setpgid(0, 0);
  // In its own group the child is in the terminal's background: ignoring these makes a read
  // from a terminal standard input fail at once instead of stopping the child until it times out.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTTIN, &ignore, nullptr);
  ::sigaction(SIGTTOU, &ignore, nullptr);
  if (::dup2(out_fd, STDOUT_FILENO) >= 0 && ::dup2(err_fd, STDERR_FILENO) >= 0) {
    close_descriptors_except(report_fd, fd_limit);
    ::execv(argv[0], argv);
  }
  const int error = errno;
  [[maybe_unused]] const ssize_t written = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// A started child; unless it has been reaped, ending the scope kills its group and reaps it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {
    // Also here: the group must exist before any kill below, whoever runs first.
    ::setpgid(pid_, pid_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) kill_and_reap();
  }

  // Waits for the child to end until `deadline`; false when it is still running then.
  bool wait_until(Clock::time_point deadline) {
    // Both pipes have ended, which nearly always means the child is exiting: poll briefly
    // rather than block, so that a child that closed them and lives on still meets `deadline`.
    auto pause = std::chrono::microseconds(20);
    for (;;) {
      if (try_reap(WNOHANG)) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
  }

  // Waits for the child to end, however long that takes.
  void reap() { try_reap(0); }

  // Kills the whole group while the leader is unreaped (so the group id cannot be reused).
  void kill_and_reap() noexcept {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    try {
      reap();
    } catch (const StartFailed&) {
      // waitpid refused: the child is not ours to wait for, nothing is left to do.
    }
  }

  int exit_status() const { return status_; }

 private:
  bool try_reap(int options) {
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &raw, options);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      reaped_ = true;  // not ours to wait for any more (SIGCHLD ignored elsewhere)
      fail("waitpid", errno);
    }
    if (got == 0) return false;
    reaped_ = true;
    status_ = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
    return true;
  }

  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

// 0 when the child's exec succeeded, else the errno it reported.
int read_start_report(int fd) {
  int error = 0;
  ssize_t got;
  do {
    got = ::read(fd, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Reads both pipes until both have ended; false when `deadline` passes first.
bool drain(int out_fd, int err_fd, Finished& result, Clock::time_point deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[65536];
  int open = 2;
  while (open > 0) {
    const int wait_ms = milliseconds_until(deadline);
    if (wait_ms == 0) return false;
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("poll", errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

}  // namespace

Finished run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw StartFailed("no program given");
  const Clock::time_point deadline = Clock::now() + timeout;

  // Everything the child needs is made before the fork: it may not allocate.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe report = make_pipe();
  const int limit = descriptor_limit();

  const pid_t pid = ::fork();
  if (pid < 0) fail("fork", errno);
  if (pid == 0)
    become_child(args.data(), out.write.get(), err.write.get(), report.write.get(), limit);

  Child child(pid);
  out.write.reset();
  err.write.reset();
  report.write.reset();
  if (const int error = read_start_report(report.read.get())) {
    child.reap();
    fail(argv[0], error);
  }

  Finished result;
  if (!drain(out.read.get(), err.read.get(), result, deadline) || !child.wait_until(deadline)) {
    child.kill_and_reap();
    throw TimedOut(argv[0] + ": no end within " + std::to_string(timeout.count()) + " ms");
  }
  result.exit_status = child.exit_status();
  return result;
}

std::string search_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

}  // namespace dara::proc
