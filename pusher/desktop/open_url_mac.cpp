/*
 * Hands an address to /usr/bin/open as a child process in a session of its own, and returns as
 * soon as the child is started or has failed to start.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "open_url.h"

extern char** environ;

namespace dara::desktop {

void open_in_browser(const std::string& url) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The browser may outlive us: it must not hold the service's sockets open.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_CLOEXEC_DEFAULT | POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // POSIX_SPAWN_CLOEXEC_DEFAULT closes every descriptor not named here, so the three standard
  // streams are passed on explicitly.
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addinherit_np(&actions, fd);
  std::string opener = "open";
  std::string target = url;
  char* argv[] = {opener.data(), target.data(), nullptr};
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, "/usr/bin/open", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (failed) return;
  // Collects the child's exit status off the caller's thread, so no zombie remains.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace dara::desktop
