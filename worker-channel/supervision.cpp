/*
 * Counts failures per key to decide how long that key stays blocked, and separately steps a
 * restart delay. record_failure raises a count and, from the threshold on, stores an open-until
 * instant; is_open only compares that instant with the clock, and record_success erases both.
 * Nothing is removed on expiry, so the count outlives the cool-down.
 */
#include "worker-channel/supervision.hpp"

#include <algorithm>

#include "runtime/saturating.hpp"

namespace parlix::worker_channel::supervision {

namespace {

// now + d, stopping at the largest instant instead of wrapping into the past.
Clock::time_point saturating_after(Clock::time_point now, std::chrono::nanoseconds d) {
  const auto room = Clock::time_point::max() - now;
  // Checked before adding, since the sum itself could overflow.
  if (d >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

Breaker::Breaker(std::uint32_t threshold, std::chrono::nanoseconds cooldown, Now now)
    : cooldown_(std::max(cooldown, std::chrono::nanoseconds::zero())),
      threshold_(std::max<std::uint32_t>(threshold, 1)),
      now_(std::move(now)) {}

bool Breaker::record_failure(std::string_view key) {
  auto it = failures_.find(key);
  if (it == failures_.end()) it = failures_.emplace(std::string(key), 0).first;
  const std::uint32_t count = runtime::saturating_increment(it->second);
  // With a threshold of 3, counts 1 and 2 stop here, before the clock is read.
  if (count < threshold_) return false;
  const auto until = saturating_after(now_(), cooldown_);
  if (auto open = open_until_.find(key); open != open_until_.end()) {
    open->second = until;
  } else {
    open_until_.emplace(std::string(key), until);
  }
  return true;
}

void Breaker::record_success(std::string_view key) {
  if (auto it = failures_.find(key); it != failures_.end()) failures_.erase(it);
  if (auto it = open_until_.find(key); it != open_until_.end()) open_until_.erase(it);
}

bool Breaker::is_open(std::string_view key) const {
  if (open_until_.empty()) return false;
  const auto it = open_until_.find(key);
  if (it == open_until_.end()) return false;
  // Strict: at the stored instant itself the key is no longer open.
  return now_() < it->second;
}

std::chrono::nanoseconds Backoff::next_delay() {
  attempts = runtime::saturating_add(attempts, 1u);
  const auto delay = current;
  // Comparing with half the cap avoids an overflowing doubling: 16 s exceeds 15 s, so 30 s
  // follows.
  current = current > cap / 2 ? cap : std::min(current * 2, cap);
  return delay;
}

void Backoff::reset() {
  current = INITIAL;
  attempts = 0;
}

}  // namespace parlix::worker_channel::supervision
