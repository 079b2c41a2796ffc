// What a process holds while it lives (running children, folders in use), so that a process
// about to exit can end all of it first: a copy must not go on, nor a push folder stay, after
// the program has gone. Once ending, nothing new is taken in.
#pragma once

#include <mutex>
#include <set>

namespace dara::platform {

template <class Id>
class LiveSet {
 public:
  // Records `id`; false once the process is ending, and the caller then ends it itself.
  bool add(Id id) {
    std::lock_guard lock(mutex_);
    if (ending_) return false;
    ids_.insert(id);
    return true;
  }

  void forget(const Id& id) {
    std::lock_guard lock(mutex_);
    ids_.erase(id);
  }

  // Runs `wait`, which may give the id back to the system (a reaping wait), under the lock,
  // so that end_all never acts on an id that is being given back; forgets the id when `wait`
  // says it has ended.
  template <class Wait>
  auto wait(const Id& id, Wait&& wait) {
    std::lock_guard lock(mutex_);
    auto outcome = wait();
    if (outcome.ended) ids_.erase(id);
    return outcome;
  }

  // Ends every recorded id with `end`, and refuses every later one.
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

}  // namespace dara::platform
