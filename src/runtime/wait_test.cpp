/*
 * Checks the sleeping and stop-waiting helpers against the steady clock, and the deadline
 * arithmetic at its extremes. Upper time bounds are loose, 10 s against a 60 s wait, so a slow
 * machine does not fail them while a missed stop does.
 */
#include "runtime/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace parlix::runtime {
namespace wait_test {

using namespace std::chrono_literals;

// Stops `source` from another thread a little later, so the stop usually lands mid-wait.
std::jthread stop_soon(std::stop_source& source) {
  // Holds `source` by reference, so the source must be declared before the returned thread, which
  // joins on destruction.
  return std::jthread([&source] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
}

TEST(SleepFor, ReturnsTrueAfterTheWholeTime) {
  const auto start = Clock::now();
  EXPECT_TRUE(sleep_for(20ms, std::stop_token{}));
  EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(SleepFor, WakesAtOnceWhenStoppedFromAnotherThread) {
  std::stop_source source;
  const auto start = Clock::now();
  auto stopper = stop_soon(source);
  EXPECT_FALSE(sleep_for(60s, source.get_token()));
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(SleepFor, ReturnsFalseAtOnceForAnAlreadyStoppedToken) {
  std::stop_source source;
  source.request_stop();
  EXPECT_FALSE(sleep_for(std::chrono::hours(1), source.get_token()));
}

TEST(SleepUntil, APassedDeadlineIsAFullSleep) {
  EXPECT_TRUE(sleep_until(Clock::now() - 1s, std::stop_token{}));
}

TEST(DeadlineAfter, SaturatesInsteadOfOverflowing) {
  const auto now = Clock::now();
  // hours::max() does not fit into the clock's nanoseconds; the range is compared in
  // floating-point seconds before any conversion, so it saturates.
  EXPECT_EQ(deadline_after(std::chrono::hours::max()), Clock::time_point::max());
  EXPECT_EQ(deadline_after(std::chrono::nanoseconds::max()), Clock::time_point::max());
  EXPECT_EQ(deadline_after(Timeout{}), Clock::time_point::max());
  EXPECT_GE(deadline_after(1s), now + 1s);
  // These delays give the time read inside the call, which lies somewhere between `now` and
  // `later`, hence a bound and not an equality. NaN takes the same path because it fails the
  // "greater than zero" test.
  const auto past = deadline_after(-5s);
  const auto not_a_number = deadline_after(std::chrono::duration<double>(std::nan("")));
  const auto later = Clock::now();
  EXPECT_LE(past, later);
  EXPECT_LE(not_a_number, later);
}

TEST(WaitForStop, TellsAStopFromATimeOut) {
  std::stop_source source;
  EXPECT_FALSE(wait_for_stop(source.get_token(), 20ms));

  const auto start = Clock::now();
  auto stopper = stop_soon(source);
  EXPECT_TRUE(wait_for_stop(source.get_token(), 60s));
  EXPECT_LT(Clock::now() - start, 10s);
  // The source stays stopped, so even a wait without a time-out returns at once.
  EXPECT_TRUE(wait_for_stop(source.get_token()));
}

TEST(WaitForStop, ATokenThatCannotFireDoesNotWaitForever) {
  // A default token has no stop state, so without a time-out the call returns early; with one, it
  // waits the 10 ms out.
  EXPECT_FALSE(wait_for_stop(std::stop_token{}));
  EXPECT_FALSE(wait_for_stop(std::stop_token{}, 10ms));
}

}  // namespace wait_test
}  // namespace parlix::runtime
