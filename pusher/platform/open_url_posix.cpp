#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "open_url.h"
#include "spawn_host.h"

extern char** environ;

namespace dara::platform {

void open_in_browser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The browser may outlive us: it must not hold the service's sockets open, nor belong to
  // our session.
  short flags = POSIX_SPAWN_SETSID;
  pid_t pid = 0;
  std::string opener = DARA_URL_OPENER;
  std::string target = url;
  char* argv[] = {opener.data(), target.data(), nullptr};
  const bool started = proc::keep_only_standard_descriptors(actions, flags) == 0 &&
                       posix_spawnattr_setflags(&attr, flags) == 0 &&
                       posix_spawnp(&pid, opener.c_str(), &actions, &attr, argv, environ) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return;
  // Not waited for by the caller; reaped in the background so no zombie is left.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace dara::platform
