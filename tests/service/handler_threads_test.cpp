/*
 * Exercises HandlerThreads through run() and waiting(): whether a task gets a thread at once,
 * whether an idle thread is used again, how many stay and for how long, and what happens to a task
 * that outlives the pool. A thread starts waiting slightly after its task has signalled, so the
 * tests poll with eventually() before they rely on waiting().
 */
#include "handler_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>

namespace dara::http {
namespace {

using namespace std::chrono_literals;
constexpr auto PATIENCE = 10s;

// Polls `condition` until it holds or PATIENCE has passed.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(HandlerThreads, TasksRunAtOnceEvenWhenAThreadIsWaiting) {
  HandlerThreads threads(1, 60s);
  std::promise<void> first_done;
  threads.run([&] { first_done.set_value(); });
  first_done.get_future().wait();
  ASSERT_TRUE(eventually([&] { return threads.waiting() == 1; }));
  // Three tasks that can only end together: none may wait for another's thread.
  std::latch all_running(3);
  std::promise<void> ended[3];
  for (auto& end : ended) {
    threads.run([&] {
      all_running.arrive_and_wait();
      end.set_value();
    });
  }
  for (auto& end : ended) {
    EXPECT_EQ(end.get_future().wait_for(PATIENCE), std::future_status::ready);
  }
}

TEST(HandlerThreads, AThreadWhoseTaskEndedTakesTheNext) {
  HandlerThreads threads(4, 60s);
  std::promise<std::thread::id> first, second;
  threads.run([&] { first.set_value(std::this_thread::get_id()); });
  const std::thread::id first_thread = first.get_future().get();
  // Without this wait the first thread might not be idle yet when the second task arrives, and the
  // ids could rightly differ.
  ASSERT_TRUE(eventually([&] { return threads.waiting() == 1; }));
  threads.run([&] { second.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(second.get_future().get(), first_thread);
  EXPECT_TRUE(eventually([&] { return threads.waiting() == 1; }));
}

TEST(HandlerThreads, KeepsAtMostItsNumberOfThreadsAndOnlyForItsTime) {
  HandlerThreads threads(2, 200ms);
  // The latch forces four threads to exist at once, two more than may stay.
  std::latch all_running(4);
  std::atomic<int> ended = 0;
  for (int i = 0; i < 4; ++i) {
    threads.run([&] {
      all_running.arrive_and_wait();
      ++ended;
    });
  }
  ASSERT_TRUE(eventually([&] { return ended == 4 && threads.waiting() == 2; }));
  EXPECT_TRUE(eventually([&] { return threads.waiting() == 0; }));
}

TEST(HandlerThreads, ATaskStillRunningWhenThePoolEndsFinishes) {
  std::promise<void> release, finished;
  auto pool = std::make_unique<HandlerThreads>(4, 60s);
  pool->run([&] {
    release.get_future().wait();
    finished.set_value();
  });
  pool.reset();
  // Reached only if reset() returned while the task was still blocked; a destructor that joined
  // its threads would hang above.
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(PATIENCE), std::future_status::ready);
}

}  // namespace
}  // namespace dara::http
