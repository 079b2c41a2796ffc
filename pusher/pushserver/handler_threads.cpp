#include "handler_threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace dara::http {

// Owned jointly by the pool and its threads, so that a thread still busy when the pool is
// destroyed finds it afterwards.
struct HandlerThreads::Shared {
  std::size_t max_idle;
  std::chrono::milliseconds idle_for;
  std::mutex mutex;
  std::condition_variable task_given;
  // Handed over, not yet taken; never more than there are waiting threads.
  std::deque<std::function<void()>> given;
  std::size_t waiting = 0;
  bool ending = false;

  // Runs `task`, then the tasks given to this thread while it waits, until none comes.
  static void work(const std::shared_ptr<Shared>& shared, std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;  // what it holds goes before the wait
      std::unique_lock lock(shared->mutex);
      if (shared->ending || shared->waiting >= shared->max_idle) return;
      ++shared->waiting;
      shared->task_given.wait_for(lock, shared->idle_for,
                                  [&] { return !shared->given.empty() || shared->ending; });
      --shared->waiting;
      if (shared->given.empty()) return;  // none came in time, or the pool is ending
      task = std::move(shared->given.front());
      shared->given.pop_front();
    }
  }
};

HandlerThreads::HandlerThreads(std::size_t max_idle, std::chrono::milliseconds idle_for)
    : shared_(std::make_shared<Shared>()) {
  shared_->max_idle = max_idle;
  shared_->idle_for = idle_for;
}

HandlerThreads::~HandlerThreads() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->ending = true;
  }
  shared_->task_given.notify_all();
}

void HandlerThreads::run(std::function<void()> task) {
  {
    const std::lock_guard lock(shared_->mutex);
    // A thread that times out after this point still sees the task, so it is never lost.
    if (shared_->waiting > shared_->given.size()) {
      shared_->given.push_back(std::move(task));
      shared_->task_given.notify_one();
      return;
    }
  }
  std::thread([shared = shared_, task = std::move(task)]() mutable {
    Shared::work(shared, std::move(task));
  }).detach();
}

std::size_t HandlerThreads::waiting() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->waiting;
}

}  // namespace dara::http
