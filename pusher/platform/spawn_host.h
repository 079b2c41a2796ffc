// The few parts of starting a child with posix_spawn that each POSIX host does its own way.
// One file per host (spawn_linux.cpp, spawn_mac.cpp); process_posix.cpp uses them.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <memory>

namespace dara::proc {

// Arranges that the child gets no descriptor above the standard three, whatever other threads
// of this process open meanwhile: adds to `actions` (after the ones already there, which keep
// their effect) or to the spawn `flags`. 0, or the errno value of the failure.
int keep_only_standard_descriptors(posix_spawn_file_actions_t& actions, short& flags);

// A close-on-exec descriptor that polls readable once the started, not yet reaped child `pid`
// has ended; -1 where the host offers none, and the caller must then check on the child.
int watch_for_exit(pid_t pid);

// Holds the calling thread to the CPU it is on while this lives, and with it a child that the
// thread starts meanwhile, until release_child. Linux moves a child at its exec, and a waiting
// thread at each wake-up, to an idle CPU whenever their own looks busy; that CPU first has to
// be woken and then runs with cold caches, and for a short command the moves cost more than
// the command. Held, the child execs where it was started and the thread wakes where the
// child ran. Where the host does not move them, or refuses the change, it does nothing.
class CpuHold {
 public:
  CpuHold();
  CpuHold(const CpuHold&) = delete;
  CpuHold& operator=(const CpuHold&) = delete;
  ~CpuHold();  // gives the thread back the CPUs it had

  // Gives `child`, started meanwhile and past its exec, the CPUs the thread had, so that it
  // and anything it leaves running are not held. (A program the child started in the moment
  // between its exec and this call would keep the one CPU; adb starts its server only after
  // failing to reach one, well after that moment.)
  void release_child(pid_t child) const;

 private:
  struct Allowed;
  std::unique_ptr<Allowed> allowed_;  // empty when nothing is held
};

}  // namespace dara::proc
