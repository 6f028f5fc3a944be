/*
 * Runs Notify, AsyncMutex and Semaphore against real threads to pin down who is woken, in what
 * order, and what a cancelled or timed-out wait leaves behind. Blocking calls mostly run on other
 * threads while the test thread sends the wake-up, the release or the stop request. Arrival order
 * is fixed either by taking Notify tickets on the test thread or by polling waiting() until a
 * thread is queued. Nothing relies on a bare sleep to let a thread get ready.
 */
#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace parlix::runtime {
namespace sync_test {

using namespace std::chrono_literals;

// A limit for things that should happen, so a passing run returns long before it ends; only a
// failure spends the 30 seconds.
constexpr auto kPatience = 30s;

template <class Pred>
bool eventually(Pred pred) {
  return parlix::testing::eventually(pred, kPatience);
}

// A deferred task would count as not ready, so the tasks passed here are launched with
// std::launch::async.
bool ready(const std::future<bool>& f) {
  return f.wait_for(kPatience) == std::future_status::ready;
}

TEST(Notify, ANotificationBetweenPrepareAndWaitIsNotLost) {
  // notify_waiters() stores no permit, so in that round only the ticket itself can carry the
  // wake-up into the later wait.
  for (bool to_all : {true, false}) {
    Notify notify;
    auto ticket = notify.prepare();
    to_all ? notify.notify_waiters() : notify.notify_one();
    EXPECT_TRUE(notify.wait(std::move(ticket), std::stop_token{}, kPatience)) << to_all;
  }
}

TEST(Notify, NotifyWaitersWakesEveryCurrentWaiterButNoLaterOne) {
  Notify notify;
  std::vector<std::future<bool>> woken;
  for (int i = 0; i < 3; ++i) {
    // The capture calls prepare() on the test thread, so all three tickets exist before
    // notify_waiters() runs, however late the tasks start.
    woken.push_back(std::async(std::launch::async, [&notify, ticket = notify.prepare()]() mutable {
      return notify.wait(std::move(ticket), std::stop_token{}, kPatience);
    }));
  }
  notify.notify_waiters();
  for (auto& w : woken) {
    ASSERT_TRUE(ready(w));
    EXPECT_TRUE(w.get());
  }
  // Registered after the call, and no permit was left behind.
  EXPECT_FALSE(notify.wait(std::stop_token{}, 20ms));
}

TEST(Notify, NotifyOneWakesTheOldestWaiterOnly) {
  Notify notify;
  std::stop_source stop;
  // Taking the ticket in the capture makes this waiter the older one, whichever task runs first.
  auto first = std::async(std::launch::async, [&, ticket = notify.prepare()]() mutable {
    return notify.wait(std::move(ticket), stop.get_token());
  });
  auto second = std::async(std::launch::async, [&, ticket = notify.prepare()]() mutable {
    return notify.wait(std::move(ticket), stop.get_token());
  });
  notify.notify_one();
  ASSERT_TRUE(ready(first));
  EXPECT_TRUE(first.get());
  // The second wait has no time-out, so this stop ends it; its false result shows that no
  // notification reached it.
  stop.request_stop();
  ASSERT_TRUE(ready(second));
  EXPECT_FALSE(second.get());
}

TEST(Notify, NotifyOneWithoutWaitersStoresOnePermit) {
  Notify notify;
  notify.notify_one();
  // Permits do not add up: the first wait below uses the single one, and the second times out
  // after 20 ms.
  notify.notify_one();
  EXPECT_TRUE(notify.wait(std::stop_token{}, kPatience));
  EXPECT_FALSE(notify.wait(std::stop_token{}, 20ms));
}

TEST(Notify, ATicketDroppedUnwaitedPassesItsWakeUpOn) {
  Notify notify;
  auto dropped = std::make_unique<Notify::Ticket>(notify.prepare());
  auto kept = notify.prepare();
  notify.notify_one();  // goes to the older ticket
  // The wake-up already belongs to this ticket. Unless its destructor passes it on, the wait on
  // `kept` runs out its time and gives false.
  dropped.reset();
  EXPECT_TRUE(notify.wait(std::move(kept), std::stop_token{}, kPatience));
}

TEST(Notify, AWaitEndsWhenItsTokenFires) {
  Notify notify;
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return notify.wait(stop.get_token()); });
  // The stop may land before or during the wait; both must give false.
  stop.request_stop();
  ASSERT_TRUE(ready(waiter));
  EXPECT_FALSE(waiter.get());
}

TEST(AsyncMutex, HandsTheLockOverInTheOrderOfArrival) {
  AsyncMutex<std::vector<int>> mutex;
  auto held = mutex.lock();
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 5; ++i) {
    // The guard is a temporary that lasts to the end of the statement, so each thread unlocks
    // after its push and lets the next one in.
    waiters.emplace_back([&mutex, i] { mutex.lock()->push_back(i); });
    // The next thread starts only once this one is queued, which fixes the order as 0 to 4.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i) + 1; }));
  }
  held.unlock();
  // Joins the threads, so all five pushes are done before the list is read. Ahead of held.unlock()
  // this would block forever, since their lock() calls take no stop token.
  waiters.clear();
  EXPECT_EQ(*mutex.lock(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, AWaiterCancelledOrTimedOutLeavesTheQueue) {
  AsyncMutex<int> mutex(0);
  auto held = mutex.lock();
  EXPECT_FALSE(mutex.try_lock().has_value());
  EXPECT_FALSE(mutex.lock(std::stop_token{}, 20ms).has_value());

  std::stop_source stop;
  auto waiter =
      std::async(std::launch::async, [&] { return mutex.lock(stop.get_token()).has_value(); });
  // Makes sure the stop cancels a waiter that is really in the queue, not one that has yet to
  // arrive.
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  stop.request_stop();
  ASSERT_TRUE(ready(waiter));
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(mutex.waiting(), 0U);

  // Were a gone waiter still queued, the lock would go to it and never come back.
  held.unlock();
  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  **again = 5;
}

TEST(AsyncMutex, ANewcomerDoesNotOvertakeAWaiter) {
  AsyncMutex<> mutex;
  auto held = mutex.lock();
  std::promise<void> release_waiter;
  auto waiter = std::async(std::launch::async, [&] {
    auto guard = mutex.lock();
    // Keeps the lock until the test has tried to take it, so the try_lock() below cannot succeed
    // merely because the waiter has finished.
    release_waiter.get_future().wait_for(kPatience);
  });
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  held.unlock();  // hands the lock to the waiter directly
  EXPECT_FALSE(mutex.try_lock().has_value());
  release_waiter.set_value();
  // The guard is destroyed before the future becomes ready, so the mutex is free again after this.
  waiter.get();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, AGuardMayBeReleasedOnAnotherThread) {
  AsyncMutex<int> mutex(1);
  auto guard = mutex.lock();
  // The lambda owns the guard and frees the lock when it is destroyed. A std::mutex could not be
  // used so, as it must be unlocked by the thread that locked it.
  std::thread([g = std::move(guard)]() mutable { *g = 2; }).join();
  EXPECT_EQ(*mutex.lock(), 2);
}

TEST(Semaphore, GivesPermitsOutFirstComeFirstServed) {
  Semaphore semaphore(2);
  auto a = semaphore.try_acquire();
  auto b = semaphore.acquire();
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(semaphore.try_acquire().has_value());

  std::stop_source stop;
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&, i] {
      auto permit = semaphore.acquire(stop.get_token());
      if (permit) {
        {
          std::lock_guard lock(order_mutex);
          order.push_back(i);
        }
        // Without this an early waiter would return its permit and let waiter 2 in before the
        // stop.
        finished.wait_for(kPatience);  // keep the permit from the waiters behind
      }
      return permit.has_value();
    }));
    ASSERT_TRUE(eventually([&] { return semaphore.waiting() == static_cast<std::size_t>(i) + 1; }));
  }

  // The count must match exactly: permits are held until `finish`, so one release lets in one
  // waiter.
  const auto granted = [&](std::size_t count) {
    return eventually([&] {
      std::lock_guard lock(order_mutex);
      return order.size() == count;
    });
  };
  a.reset();  // the permit goes back with its guard
  ASSERT_TRUE(granted(1));
  b.release();
  ASSERT_TRUE(granted(2));
  EXPECT_EQ(order, (std::vector<int>{0, 1}));

  // Both permits are still held by waiters 0 and 1, so the third can end only through the stop,
  // with no permit.
  stop.request_stop();
  ASSERT_TRUE(ready(waiters[2]));
  EXPECT_FALSE(waiters[2].get());

  finish.set_value();
  EXPECT_TRUE(waiters[0].get());
  EXPECT_TRUE(waiters[1].get());
  EXPECT_EQ(semaphore.available_permits(), 2U);
}

TEST(Semaphore, ReleaseAddsPermits) {
  Semaphore semaphore(0);
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  EXPECT_FALSE(semaphore.acquire(std::stop_token{}, 10ms).has_value());
  semaphore.release(2);
  auto first = semaphore.try_acquire();
  auto second = semaphore.try_acquire();
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  // A moved-from permit is empty, so it is not given back twice. `first` still has a value; it is
  // the permit inside that tests false.
  Semaphore::Permit moved = std::move(*first);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(*first);
}

}  // namespace sync_test
}  // namespace parlix::runtime
