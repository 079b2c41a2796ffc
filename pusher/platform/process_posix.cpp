// Child processes on POSIX hosts: posix_spawn, both output pipes drained through poll.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "child_process.h"
#include "live_set.h"
#include "spawn_host.h"
#include "unique_fd.h"

extern char** environ;

namespace dara::proc {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what, int error) {
  throw RunFailed(what + ": " + std::system_category().message(error));
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Moves `fd` above the standard descriptors (a process started without them gets its pipes
// there, and the child's dup2 calls would then overwrite one end with another) and marks it
// close-on-exec.
UniqueFd above_stdio(int fd) {
  UniqueFd owned(fd);
  if (fd > STDERR_FILENO) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) fail("fcntl", errno);
  return UniqueFd(moved);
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

int milliseconds_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

void must(const char* what, int error) {
  if (error != 0) fail(what, error);
}

// One of posix_spawn's set-up objects, destroyed with the scope.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { must("posix_spawn", Init(&value_)); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() { Destroy(&value_); }
  T* get() { return &value_; }

 private:
  T value_;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Starts argv[0] in a process group of its own, with `out_fd` and `err_fd` as its standard
// output and error and no other descriptor of ours. posix_spawn shares this process's memory
// with the child until exec (no copy of its mappings, as fork makes) and returns exec's
// error when the program cannot start.
pid_t spawn(char* const* argv, int out_fd, int err_fd) {
  FileActions actions;
  SpawnAttributes attributes;
  short flags = POSIX_SPAWN_SETPGROUP;  // group 0: the child's own pid
  must("posix_spawn", posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDOUT_FILENO));
  must("posix_spawn", posix_spawn_file_actions_adddup2(actions.get(), err_fd, STDERR_FILENO));
  must("posix_spawn", keep_only_standard_descriptors(*actions.get(), flags));
  must("posix_spawn", posix_spawnattr_setflags(attributes.get(), flags));
  pid_t pid = 0;
  must(argv[0], ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv, environ));
  return pid;
}

// In its own group the child is in the terminal's background, and posix_spawn can give it
// no ignored signal of its own: this process ignores SIGTTIN and SIGTTOU from its first run
// on (it never reads or sets up a terminal), and the child inherits that through exec. A
// child reading a terminal that is the shared standard input then fails at once instead of
// being stopped until it times out.
void ignore_terminal_stops() {
  [[maybe_unused]] static const bool ignored = [] {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTTIN, &ignore, nullptr);
    ::sigaction(SIGTTOU, &ignore, nullptr);
    return true;
  }();
}

// Never destroyed: end_all_children may run while the process exits.
platform::LiveSet<pid_t>& running() {
  static auto* children = new platform::LiveSet<pid_t>;
  return *children;
}

// Kills the whole group while the leader is unreaped (so the group id cannot be reused),
// and the leader apart, in case it has left the group.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// A started child; unless it has been reaped, ending the scope kills its group and reaps it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid), exit_watch_(watch_for_exit(pid)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) kill_and_reap();
  }

  // Waits for the child to end until `deadline`; false when it is still running then. Both
  // pipes have ended by now, which nearly always means the child is exiting, but one that
  // closed them and lives on must still meet `deadline`.
  bool wait_until(Clock::time_point deadline) {
    if (exit_watch_.get() < 0) return poll_until(deadline);
    pollfd exit = {exit_watch_.get(), POLLIN, 0};
    for (;;) {
      const int ready = ::poll(&exit, 1, milliseconds_until(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) fail("poll", errno);
      if (ready == 0) return try_reap(WNOHANG);
      reap();  // it has ended: waitpid returns at once
      return true;
    }
  }

  // Waits for the child to end, however long that takes.
  void reap() { try_reap(0); }

  void kill_and_reap() noexcept {
    kill_group(pid_);
    try {
      reap();
    } catch (const RunFailed&) {
      // waitpid refused: the child is not ours to wait for, nothing is left to do.
    }
  }

  int exit_status() const { return status_; }

 private:
  // Without an exit watch: checks with growing pauses.
  bool poll_until(Clock::time_point deadline) {
    auto pause = std::chrono::microseconds(20);
    for (;;) {
      if (try_reap(WNOHANG)) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
  }

  // Only ever blocks for a child that has ended or been killed, so the lock is held briefly.
  bool try_reap(int options) {
    int raw = 0;
    pid_t got;
    do {
      struct Outcome {
        pid_t got;
        bool ended;
      };
      got = running()
                .wait(pid_,
                      [&] {
                        const pid_t waited = ::waitpid(pid_, &raw, options);
                        return Outcome{waited, waited != 0 && !(waited < 0 && errno == EINTR)};
                      })
                .got;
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
  UniqueFd exit_watch_;
  bool reaped_ = false;
  int status_ = 0;
};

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
  if (argv.empty()) throw RunFailed("no program given");
  const Clock::time_point deadline = Clock::now() + timeout;
  ignore_terminal_stops();

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  Pipe out = make_pipe();
  Pipe err = make_pipe();

  if (running().ending()) throw RunFailed(argv[0] + ": the program is ending");
  const pid_t pid = spawn(args.data(), out.write.get(), err.write.get());
  Child child(pid);
  out.write.reset();
  err.write.reset();
  if (!running().add(pid)) throw RunFailed(argv[0] + ": the program is ending");

  Finished result;
  if (!drain(out.read.get(), err.read.get(), result, deadline) || !child.wait_until(deadline)) {
    child.kill_and_reap();
    throw TimedOut(argv[0] + ": no end within " + std::to_string(timeout.count()) + " ms");
  }
  result.exit_status = child.exit_status();
  return result;
}

void end_all_children() {
  running().end_all(kill_group);
}

std::string search_path() {
  if (const char* path = std::getenv("PATH")) return path;
  // Unset, PATH means the system's default search path, as it does to execvp and the shell.
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "";
  std::string path(size, '\0');
  ::confstr(_CS_PATH, path.data(), size);
  path.resize(size - 1);
  return path;
}

}  // namespace dara::proc
