// posix_spawn details on Linux (glibc).
#include <sched.h>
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

struct CpuHold::Allowed {
  cpu_set_t cpus;
};

CpuHold::CpuHold() {
  auto allowed = std::make_unique<Allowed>();
  // Fails on a machine of more than CPU_SETSIZE CPUs: nothing is held there.
  if (::sched_getaffinity(0, sizeof allowed->cpus, &allowed->cpus) != 0) return;
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE) return;
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(cpu, &here);
  if (::sched_setaffinity(0, sizeof here, &here) == 0) allowed_ = std::move(allowed);
}

CpuHold::~CpuHold() {
  if (allowed_) ::sched_setaffinity(0, sizeof allowed_->cpus, &allowed_->cpus);
}

void CpuHold::release_child(pid_t child) const {
  if (allowed_) ::sched_setaffinity(child, sizeof allowed_->cpus, &allowed_->cpus);
}

}  // namespace dara::proc
