// Threads for request handlers: every task runs on a thread of its own at once, never queued
// behind another. A thread whose task has ended waits a while for the next one instead of
// ending, which spares the next request a thread start. It also lets the scheduler see the
// thread for what it is: Linux starts a new thread with a guessed load of up to half a CPU,
// so the adb children of a fresh thread were moved to another CPU at their exec, at about
// 0.1 ms each.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace dara::http {

class HandlerThreads {
 public:
  // At most `max_idle` threads wait for a task, each for at most `idle_for`.
  HandlerThreads(std::size_t max_idle, std::chrono::milliseconds idle_for);
  // Waiting threads end now, busy ones when their task has ended.
  ~HandlerThreads();
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Runs `task` on a waiting thread or else on a new one; std::system_error when no thread
  // can be had, and `task` then does not run.
  void run(std::function<void()> task);

  // Threads waiting for a task now.
  std::size_t waiting() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace dara::http
