// posix_spawn details on Linux (glibc).
#include <sys/syscall.h>
#include <unistd.h>

#include "spawn_host.h"

namespace dara::proc {

int keep_only_standard_descriptors(posix_spawn_file_actions_t& actions, short&) {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

int watch_for_exit(pid_t pid) {
  // A pidfd (Linux 5.3 on) is always close-on-exec. Old kernels and seccomp filters refuse it.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace dara::proc
