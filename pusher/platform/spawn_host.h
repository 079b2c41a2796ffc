// The few parts of starting a child with posix_spawn that each POSIX host does its own way.
// One file per host (spawn_linux.cpp, spawn_mac.cpp); process_posix.cpp uses them.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace dara::proc {

// Arranges that the child gets no descriptor above the standard three, whatever other threads
// of this process open meanwhile: adds to `actions` (after the ones already there, which keep
// their effect) or to the spawn `flags`. 0, or the errno value of the failure.
int keep_only_standard_descriptors(posix_spawn_file_actions_t& actions, short& flags);

// A close-on-exec descriptor that polls readable once the started, not yet reaped child `pid`
// has ended; -1 where the host offers none, and the caller must then check on the child.
int watch_for_exit(pid_t pid);

}  // namespace dara::proc
