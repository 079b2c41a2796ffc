/*
 * Runs the registered action when the console asks the process to end. Registration stores the
 * action under a mutex before the handler is installed, and the handler copies it under the same
 * mutex, then runs the copy unlocked.
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "termination.h"

namespace dara::platform {
namespace {

std::mutex action_mutex;
std::function<void()> action;

// Windows runs console control handlers on a thread of their own already.
BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::function<void()> run;
      {
        std::lock_guard lock(action_mutex);
        run = action;
      }
      // FALSE passes the event to the next handler, by default the one that ends the process.
      if (!run) return FALSE;
      run();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void on_termination_request(std::function<void()> on_request) {
  {
    std::lock_guard lock(action_mutex);
    action = std::move(on_request);
  }
  static const bool installed = SetConsoleCtrlHandler(on_control, TRUE) != 0;
  (void)installed;
}

void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace dara::platform
