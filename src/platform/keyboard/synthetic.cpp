/*
 * Keeps a short, time-ordered list of key events about to be posted and strikes one off for each
 * matching event observed. Both expect and claim drop outdated records first, under the same lock.
 */
#include "platform/keyboard/synthetic.hpp"

#include <algorithm>

namespace parlix::platform::keyboard {

void SyntheticLedger::expect(std::uint32_t x_keycode, bool press, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  if (records_.size() >= kCapacity) {
    records_.pop_front();
  }
  records_.push_back({x_keycode, press, now});
}

bool SyntheticLedger::claim(std::uint32_t x_keycode, bool press, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  // The oldest match is taken and only that one, so two equal presses need two claims.
  const auto it = std::find_if(records_.begin(), records_.end(), [&](const Record& r) {
    return r.x_keycode == x_keycode && r.press == press;
  });
  if (it == records_.end()) {
    return false;
  }
  records_.erase(it);
  return true;
}

std::size_t SyntheticLedger::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

// Stops at the first record young enough, which relies on records being added in time order. The
// caller must hold the mutex.
void SyntheticLedger::expire(Clock::time_point now) {
  while (!records_.empty() && now - records_.front().at > kLifetime) {
    records_.pop_front();
  }
}

SyntheticLedger& synthetic_ledger() {
  // Never destroyed: taps on other threads may still claim while the process exits.
  static auto* ledger = new SyntheticLedger();
  return *ledger;
}

}  // namespace parlix::platform::keyboard
