/*
 * Turns SIGINT and SIGTERM into a call of the registered action on an ordinary thread. The handler
 * writes one byte to a pipe; a detached thread blocked on the other end reads it, copies the
 * action under the mutex and runs it.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "termination.h"

namespace dara::platform {
namespace {

// The handler only writes a byte here; the waiting thread does the work, where any call is
// allowed.
int wake_fd = -1;

void on_signal(int) {
  // write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd, &byte, 1);
  errno = saved;
}

std::mutex action_mutex;
std::function<void()> action;

void wait_for_requests(int read_fd) {
  for (;;) {
    char byte = 0;
    const ssize_t got = ::read(read_fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    std::function<void()> run;
    {
      std::lock_guard lock(action_mutex);
      // Running a copy outside the lock lets the action register another one without deadlocking.
      run = action;
    }
    if (run) run();
  }
}

}  // namespace

void on_termination_request(std::function<void()> on_request) {
  {
    std::lock_guard lock(action_mutex);
    action = std::move(on_request);
  }
  static const bool installed = [] {
    int ends[2];
    if (::pipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    for (const int end : ends) ::fcntl(end, F_SETFD, FD_CLOEXEC);
    // Set before the handlers are installed, since a signal may arrive at once.
    wake_fd = ends[1];
    std::thread(wait_for_requests, ends[0]).detach();
    struct sigaction request = {};
    request.sa_handler = on_signal;
    sigemptyset(&request.sa_mask);
    request.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &request, nullptr);
    ::sigaction(SIGTERM, &request, nullptr);
    return true;
  }();
  (void)installed;
}

void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace dara::platform
