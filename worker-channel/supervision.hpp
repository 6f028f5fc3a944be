#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// The two policies that keep a failing speech worker from being restarted in a tight loop.
// Plain records without locks or timers: the owner keeps them under its own lock.
namespace parlix::worker_channel::supervision {

using Clock = std::chrono::steady_clock;
// Where a breaker reads the time; tests pass a fake clock.
using Now = std::function<Clock::time_point()>;

// A circuit breaker per opaque text key (compared byte for byte). A key opens when its
// failures since the last success reach the threshold, and every further failure opens it
// again for a full cool-down from that moment. An expired key lets attempts through until it
// fails again or succeeds.
class Breaker {
 public:
  // A threshold of 0 counts as 1.
  Breaker(std::uint32_t threshold, std::chrono::nanoseconds cooldown, Now now = Clock::now);

  // Counts one failure; true when the key is (now) open.
  bool record_failure(std::string_view key);
  // Forgets the key; other keys are untouched.
  void record_success(std::string_view key);
  // True while the key's open-until instant lies in the future.
  bool is_open(std::string_view key) const;

  std::uint32_t threshold() const { return threshold_; }
  std::chrono::nanoseconds cooldown() const { return cooldown_; }

 private:
  std::chrono::nanoseconds cooldown_;
  std::map<std::string, std::uint32_t, std::less<>> failures_;
  std::map<std::string, Clock::time_point, std::less<>> open_until_;
  std::uint32_t threshold_;
  Now now_;
};

// A doubling restart delay up to a cap.
struct Backoff {
  static constexpr std::chrono::nanoseconds INITIAL = std::chrono::milliseconds(250);
  static constexpr std::chrono::nanoseconds CAP = std::chrono::seconds(30);

  // The delay the next call of next_delay returns.
  std::chrono::nanoseconds current = INITIAL;
  std::chrono::nanoseconds cap = CAP;
  // Restart attempts since the last reset; the supervisor also raises and reads it.
  std::uint32_t attempts = 0;

  // Counts an attempt and returns the delay to wait before it; the following one doubles,
  // up to the cap: 250 ms, 500 ms, 1 s, ... 16 s, 30 s, 30 s, ...
  std::chrono::nanoseconds next_delay();
  // After a successful start: back to 250 ms and no attempts; the cap stays.
  void reset();
};

}  // namespace parlix::worker_channel::supervision
