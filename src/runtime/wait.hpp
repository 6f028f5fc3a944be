#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>
#include <stop_token>
#include <utility>

namespace parlix::runtime {

using Clock = std::chrono::steady_clock;

// An optional time limit on a wait; none means no limit.
using Timeout = std::optional<std::chrono::nanoseconds>;

// Now plus `delay`, saturating at Clock::time_point::max(), which every wait here reads as
// "no deadline". Zero, negative and NaN delays give now.
template <class Rep, class Period>
Clock::time_point deadline_after(std::chrono::duration<Rep, Period> delay) {
  const Clock::time_point now = Clock::now();
  const std::chrono::duration<double> wanted = delay;
  if (!(wanted.count() > 0.0)) {
    return now;
  }
  const std::chrono::duration<double> room = Clock::time_point::max() - now;
  if (wanted >= room) {
    return Clock::time_point::max();
  }
  return now + std::chrono::ceil<Clock::duration>(delay);
}

inline Clock::time_point deadline_after(const Timeout& timeout) {
  return timeout ? deadline_after(*timeout) : Clock::time_point::max();
}

// Waits until `ready()` holds (true), or the stop token fires or the deadline passes while it
// does not (false). A stop request wakes the waiter at once.
template <class Lock, class Pred>
bool wait_on(std::condition_variable_any& cv, Lock& lock, std::stop_token stop,
             Clock::time_point deadline, Pred ready) {
  if (deadline == Clock::time_point::max()) {
    return cv.wait(lock, std::move(stop), std::move(ready));
  }
  return cv.wait_until(lock, std::move(stop), deadline, std::move(ready));
}

// True when the whole time passed, false when the token fired first.
bool sleep_until(Clock::time_point deadline, std::stop_token stop);

template <class Rep, class Period>
bool sleep_for(std::chrono::duration<Rep, Period> delay, std::stop_token stop) {
  return sleep_until(deadline_after(delay), std::move(stop));
}

// True when the token fired, false when the time-out passed first. A token that can never fire
// with no time-out gives false at once rather than a wait forever.
bool wait_for_stop(std::stop_token stop, Timeout timeout = std::nullopt);

}  // namespace parlix::runtime
