/*
 * Exercises Runtime, Task and TimerHandle with real threads. Tests hold tasks at a Gate or let a
 * callback fulfil a promise, so the order of events is mostly forced rather than hoped for, and
 * they read outcomes from join(), atomics and the names the kernel reports for threads. A Runtime
 * with a single worker is used where one task has to queue behind another. Waits go through
 * kPatience or a similar bound where a broken runtime could otherwise stall them.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thread_name.hpp"
#include "runtime/wait.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/threads.hpp"

namespace parlix::runtime {
namespace runtime_test {

using namespace std::chrono_literals;

// Bound for waits that succeed at once on a working runtime; a broken one fails instead of
// hanging the test.
constexpr auto kPatience = 30s;

// Opened once; every wait on it is bounded.
class Gate {
 public:
  // A second call would throw std::future_error, because a promise takes its value once.
  void open() { promise_.set_value(); }
  // Gives false if the gate stays shut for kPatience, so a held task still ends and the Runtime
  // destructor, which joins its threads, can finish too.
  bool wait() const { return future_.wait_for(kPatience) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  // Must be declared after promise_, which its initializer uses. Waiting does not consume the
  // value, so one gate can release many tasks.
  std::shared_future<void> future_ = promise_.get_future().share();
};

template <class Pred>
bool eventually(Pred pred) {
  return parlix::testing::eventually(pred, kPatience);
}

using parlix::testing::thread_names;

// Each entry in /proc/self/task is one thread of this process, the calling thread included.
std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator{}));
}

std::string current_thread_name() {
  // Linux limits a thread name to 16 bytes with its terminating null; "parlix-blocking" has 15
  // characters and just fits. The zeroed buffer reads as an empty string if the call fails.
  std::array<char, 16> buffer{};
  pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
  return buffer.data();
}

TEST(Runtime, TasksHandBackTheirResults) {
  Runtime rt(RuntimeOptions{.workers = 2});
  // An expected that holds an error compares unequal to a plain value, so this checks success and
  // result at once.
  EXPECT_EQ(rt.spawn([] { return 42; }).join(), 42);
  EXPECT_EQ(rt.spawn_blocking([] { return std::string("записано"); }).join(), "записано");
  EXPECT_TRUE(rt.spawn([] {}).join().has_value());
  // A move-only result works because finish() and take() move it through the shared state. Below,
  // the first * opens the expected and the second the pointer.
  auto moved = rt.spawn([] { return std::make_unique<int>(5); }).join();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(**moved, 5);
}

TEST(Runtime, AnExceptionInATaskBecomesAJoinErrorAndTheRuntimeGoesOn) {
  Runtime rt(RuntimeOptions{.workers = 1});
  // Without "-> int" the lambda would return void, and the value-returning branch of run_task()
  // would go untested.
  auto failed = rt.spawn([]() -> int { throw std::runtime_error("disk full"); }).join();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(failed.error().message, "disk full");

  // An int is not a std::exception, so the catch-all handler supplies a fixed message.
  auto odd = rt.spawn_blocking([] { throw 42; }).join();
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(odd.error().message, "unknown exception");

  // The only worker has already run the throwing task, so this result shows that its thread
  // survived.
  EXPECT_EQ(rt.spawn([] { return 1; }).join(), 1);
}

TEST(Runtime, TasksSpawnAndJoinTasks) {
  Runtime rt(RuntimeOptions{.workers = 2});
  auto outer = rt.spawn([&] {
    // Needs both workers: the outer task occupies one while it waits, and the innermost task needs
    // the other. With one worker, they would wait for each other forever.
    auto blocking = rt.spawn_blocking([&] { return rt.spawn([] { return 1; }).join().value(); });
    return blocking.join().value() + 1;
  });
  EXPECT_EQ(outer.join(), 2);
}

TEST(Runtime, RunsTasksOnNamedWorkersAndBlockingThreads) {
  Runtime rt(RuntimeOptions{.workers = 1});
  EXPECT_EQ(rt.spawn(current_thread_name).join(), "parlix-rt-0");
  EXPECT_EQ(rt.spawn_blocking(current_thread_name).join(), "parlix-blocking");
}

TEST(Runtime, BlockingTasksRunTogetherWithoutStarvingTheWorkers) {
  constexpr int kBlocking = 8;
  Runtime rt(RuntimeOptions{.workers = 2});
  std::atomic<int> started{0};
  Gate release;
  std::vector<Task<bool>> blocking;
  for (int i = 0; i < kBlocking; ++i) {
    blocking.push_back(rt.spawn_blocking([&] {
      ++started;
      return release.wait();
    }));
  }
  // Only a free worker can open the gate, and only once every blocking task is running at the
  // same time, each on its own thread.
  auto opener = rt.spawn([&] {
    const bool all_started = eventually([&] { return started == kBlocking; });
    // Read before the gate opens, while the started tasks still hold their threads.
    const std::size_t threads = rt.blocking_thread_count();
    release.open();
    // Zero stands for "not all started", and value_or(0) below maps a failed join to the same
    // number, so one comparison covers both.
    return all_started ? threads : 0;
  });
  EXPECT_GE(opener.join().value_or(0), static_cast<std::size_t>(kBlocking));
  for (auto& task : blocking) {
    EXPECT_EQ(task.join(), true);
  }
}

TEST(Runtime, TheBlockingPoolStopsGrowingAtItsLimit) {
  Runtime rt(RuntimeOptions{.workers = 1, .max_blocking_threads = 2});
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.push_back(rt.spawn_blocking([&] {
      const int now = ++running;
      int seen = most.load();
      // Raises `most` to `now` unless it is already as high. A failed exchange reloads `seen`, so
      // a thread with now = 1 stops once another has stored 2.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Keeps tasks overlapping, so a pool that grew past two threads would show up in `most`.
      std::this_thread::sleep_for(10ms);
      --running;
    }));
  }
  for (auto& task : tasks) {
    EXPECT_TRUE(task.join().has_value());
  }
  // An upper bound rather than equality, since the tasks may also happen to run one after another.
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(rt.blocking_thread_count(), 2U);
}

TEST(Runtime, IdleBlockingThreadsEndAndNewOnesStartOnDemand) {
  Runtime rt(RuntimeOptions{.workers = 1, .blocking_idle_timeout = 20ms});
  EXPECT_EQ(rt.spawn_blocking([] { return 1; }).join(), 1);
  // Polled, because an idle thread ends on its own some time after the 20 ms, and nothing signals
  // it to the test.
  EXPECT_TRUE(eventually([&] { return rt.blocking_thread_count() == 0; }));
  EXPECT_EQ(rt.spawn_blocking([] { return 2; }).join(), 2);
}

TEST(Task, JoinWithAStopTokenGivesUpAndLeavesTheTaskJoinable) {
  Runtime rt(RuntimeOptions{.workers = 1});
  Gate release;
  // Held at the gate, the task cannot finish, so the join below can end only through the stop
  // token.
  auto task = rt.spawn_blocking([&] { return release.wait() ? 7 : 0; });

  std::stop_source cancel;
  // The request may come before or during the join; a stop token stays signalled, so both orders
  // give Interrupted.
  std::jthread canceller([&] { cancel.request_stop(); });
  auto interrupted = task.join(cancel.get_token());
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_EQ(interrupted.error().kind, JoinError::Kind::Interrupted);
  // An empty handle would also give false here and in is_finished(); it is the later join yielding
  // 7 that proves the handle kept its task.
  EXPECT_FALSE(task.wait_for(10ms));
  EXPECT_FALSE(task.is_finished());

  release.open();
  EXPECT_TRUE(task.wait(std::stop_token{}, kPatience));
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(task.join(), 7);
  EXPECT_FALSE(task.valid());
  EXPECT_EQ(task.join().error().kind, JoinError::Kind::NoTask);
}

TEST(Task, DroppingTheHandleLetsTheTaskRunToItsEnd) {
  Runtime rt(RuntimeOptions{.workers = 1});
  Gate release;
  std::promise<void> ran;
  // The returned Task is a temporary, gone at the end of this statement, while the gate is still
  // shut. The task can therefore fulfil the promise only after its handle was dropped.
  rt.spawn([&] {
    if (release.wait()) {
      ran.set_value();
    }
  });
  release.open();
  EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(Runtime, TasksThatTakeAStopTokenSeeTheShutdown) {
  Runtime rt(RuntimeOptions{.workers = 1});
  // Because the lambda accepts a std::stop_token, invoke_task() hands it the runtime's shutdown
  // token.
  auto task = rt.spawn_blocking([](std::stop_token stop) { return wait_for_stop(stop, 60s); });
  rt.shutdown();
  EXPECT_EQ(task.join(), true);
}

TEST(Runtime, ShutdownRunsQueuedWorkThenRefusesNewWork) {
  Runtime rt(RuntimeOptions{.workers = 1});
  Gate release;
  // Occupies the only worker, so the ten tasks below are still queued when shutdown begins.
  auto first = rt.spawn([&] { return release.wait(); });
  std::atomic<int> ran{0};
  std::vector<Task<void>> queued;
  for (int i = 0; i < 10; ++i) {
    queued.push_back(rt.spawn([&] { ++ran; }));
  }

  // Needs its own thread: shutdown() waits for the worker, which waits for the gate that this
  // thread opens further down.
  std::jthread stopping([&] { rt.shutdown(); });
  // The token fires after the runtime has stopped taking work, so once it is seen, every new spawn
  // is refused.
  ASSERT_TRUE(eventually([&] { return rt.shutdown_token().stop_requested(); }));
  auto refused = rt.spawn([] { return 1; }).join();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(rt.spawn_blocking([] {}).join().error().kind, JoinError::Kind::Cancelled);

  release.open();
  stopping.join();
  EXPECT_EQ(first.join(), true);
  EXPECT_EQ(ran.load(), 10);
  for (auto& task : queued) {
    EXPECT_TRUE(task.join().has_value());
  }
}

TEST(Runtime, ShutdownLeavesNoThreadBehind) {
  // Taken before the runtime exists, as the level the count must fall back to.
  const std::size_t before = thread_count();
  Runtime rt(RuntimeOptions{.workers = 3});
  Gate release;
  auto blocking = rt.spawn_blocking([&] { return release.wait(); });
  rt.call_after(std::chrono::hours(1), [] {});

  const auto has = [](const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // One snapshot must show all five names together. It is retried because new threads may take a
  // moment to appear under their names.
  EXPECT_TRUE(eventually([&] {
    const auto names = thread_names();
    return has(names, "parlix-rt-0") && has(names, "parlix-rt-1") && has(names, "parlix-rt-2") &&
           has(names, "parlix-blocking") && has(names, "parlix-timer");
  }));

  release.open();
  rt.shutdown();  // does not wait for the timer an hour away
  EXPECT_EQ(blocking.join(), true);
  // A joined thread may linger in /proc for a moment after it is gone.
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; }));
}

TEST(Runtime, ShutdownFromOneOfItsOwnTasks) {
  Runtime rt(RuntimeOptions{.workers = 1});
  auto stopper = rt.spawn([&] { rt.shutdown(); });
  // Queued before the shutdown began (then the calling worker still runs it) or refused.
  auto later = rt.spawn([] { return 1; });
  // Reaching this result means shutdown() returned on the worker that called it; a thread joining
  // itself could not get that far.
  EXPECT_TRUE(stopper.join().has_value());
  EXPECT_TRUE(rt.shutdown_token().stop_requested());
  auto result = later.join();
  if (!result) {
    EXPECT_EQ(result.error().kind, JoinError::Kind::Cancelled);
  } else {
    EXPECT_EQ(*result, 1);
  }
}

TEST(Timers, CallAfterRunsTheCallbackOnAWorker) {
  Runtime rt(RuntimeOptions{.workers = 1});
  std::promise<std::string> ran_on;
  rt.call_after(10ms, [&] { ran_on.set_value(current_thread_name()); });  // handle dropped
  // The callback may set its value before or after this call, since the promise owns its shared
  // state from construction.
  auto name = ran_on.get_future();
  ASSERT_EQ(name.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(name.get(), "parlix-rt-0");
}

TEST(Timers, ACancelledTimerNeverRuns) {
  // One worker runs timer callbacks in the order they come due: once the later marker has run,
  // the cancelled timer would have run before it.
  Runtime rt(RuntimeOptions{.workers = 1});
  std::atomic<bool> cancelled_ran{false};
  TimerHandle handle = rt.call_after(50ms, [&] { cancelled_ran = true; });
  handle.cancel();
  std::promise<void> marker;
  rt.call_after(150ms, [&] { marker.set_value(); });
  ASSERT_EQ(marker.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(cancelled_ran.load());
}

TEST(Timers, AThrowingCallbackDoesNotStopTheOthers) {
  Runtime rt(RuntimeOptions{.workers = 1});
  rt.call_after(1ms, [] { throw std::runtime_error("timer failed"); });
  std::promise<void> marker;
  // Due later on the same worker, so it would not run if the exception had ended that thread.
  rt.call_after(20ms, [&] { marker.set_value(); });
  EXPECT_EQ(marker.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(Timers, CallEveryRepeatsUntilCancelled) {
  Runtime rt(RuntimeOptions{.workers = 1});
  // The callback needs the handle that call_every() returns, yet may run before that call has
  // returned. Going through a future makes get() wait until the handle is stored.
  std::promise<TimerHandle> handle_ready;
  auto handle = handle_ready.get_future().share();
  std::atomic<int> runs{0};
  handle_ready.set_value(rt.call_every(5ms, [&] {
    if (++runs == 3) {
      handle.get().cancel();  // from inside a run: no further run is scheduled
    }
  }));
  ASSERT_TRUE(eventually([&] { return runs == 3; }));
  std::promise<void> marker;
  // Covers ten periods of 5 ms, so a timer that survived cancel() would push the count past 3.
  // With one worker, the marker also cannot start before the third run has ended.
  rt.call_after(50ms, [&] { marker.set_value(); });
  ASSERT_EQ(marker.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(runs.load(), 3);
}

}  // namespace runtime_test
}  // namespace parlix::runtime
