// posix_spawn details on macOS.
#include <fcntl.h>
#include <unistd.h>

#include "spawn_host.h"

namespace dara::proc {

int keep_only_standard_descriptors(posix_spawn_file_actions_t& actions, short& flags) {
  // Closes everything the actions do not name; the dup2 targets count as named, standard
  // input must be named.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  if (::fcntl(STDIN_FILENO, F_GETFD) == -1) return 0;  // none to share: naming it would fail
  return ::posix_spawn_file_actions_addinherit_np(&actions, STDIN_FILENO);
}

// No descriptor here: a kqueue could watch the child, but it is not known to be pollable.
int watch_for_exit(pid_t) {
  return -1;
}

}  // namespace dara::proc
