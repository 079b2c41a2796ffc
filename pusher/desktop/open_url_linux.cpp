#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "open_url.h"

extern char** environ;

namespace dara::desktop {

void open_in_browser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser may outlive us: it must not hold the service's sockets open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string opener = "xdg-open";
  std::string target = url;
  char* argv[] = {opener.data(), target.data(), nullptr};
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, "xdg-open", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) return;
  // Not waited for by the caller; reaped in the background so no zombie is left.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace dara::desktop
