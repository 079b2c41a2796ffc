// Orphaned descendants of a test: this process adopts them (the system's init may never reap
// them), so that a test can end and reap by PID whatever its children left behind.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace dara::test {

class AdoptOrphans {
 public:
  AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  AdoptOrphans(const AdoptOrphans&) = delete;
  AdoptOrphans& operator=(const AdoptOrphans&) = delete;
};

inline void end_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Reaps `pid` once it has ended, waiting at most `limit`; true when it ended in time. When it
// has not, it is ended and reaped all the same.
inline bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
    if (got == pid) return true;
    // Not ours to reap: it counts as ended once it is gone.
    if (got < 0 && errno == ECHILD && !std::filesystem::exists("/proc/" + std::to_string(pid)))
      return true;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  end_and_reap(pid);
  return false;
}

}  // namespace dara::test
