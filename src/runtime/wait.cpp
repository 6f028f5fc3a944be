#include "runtime/wait.hpp"

#include <mutex>

namespace parlix::runtime {

namespace {

// Waits until the deadline or the stop request, whichever comes first.
void block_until(Clock::time_point deadline, std::stop_token stop) {
  std::condition_variable_any cv;
  std::mutex mutex;
  std::unique_lock lock(mutex);
  wait_on(cv, lock, std::move(stop), deadline, [] { return false; });
}

}  // namespace

bool sleep_until(Clock::time_point deadline, std::stop_token stop) {
  block_until(deadline, stop);
  return !stop.stop_requested();
}

bool wait_for_stop(std::stop_token stop, Timeout timeout) {
  if (!stop.stop_possible() && !timeout) {
    return false;
  }
  block_until(deadline_after(timeout), stop);
  return stop.stop_requested();
}

}  // namespace parlix::runtime
