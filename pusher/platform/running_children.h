// The children that the runner is waiting for, so that a process about to exit can end them
// first: a copy must not go on after the program that started it has gone.
#pragma once

#include <mutex>
#include <set>

namespace dara::proc {

template <class Id>
class RunningChildren {
 public:
  // Records a started child; false once the process is ending, and the caller then ends the
  // child itself.
  bool add(Id id) {
    std::lock_guard lock(mutex_);
    if (ending_) return false;
    ids_.insert(id);
    return true;
  }

  // Runs `wait`, which may give the id back to the system (a reaping wait, a close), under
  // the lock, so that end_all never acts on an id that is being given back; forgets the
  // child when `wait` says it has ended.
  template <class Wait>
  auto wait(Id id, Wait&& wait) {
    std::lock_guard lock(mutex_);
    auto outcome = wait();
    if (outcome.ended) ids_.erase(id);
    return outcome;
  }

  // Ends every recorded child with `end`, and refuses every later one.
  template <class End>
  void end_all(End&& end) {
    std::lock_guard lock(mutex_);
    ending_ = true;
    for (const Id& id : ids_) end(id);
  }

  bool ending() {
    std::lock_guard lock(mutex_);
    return ending_;
  }

 private:
  std::mutex mutex_;
  std::set<Id> ids_;
  bool ending_ = false;
};

}  // namespace dara::proc
