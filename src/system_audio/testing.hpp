#pragma once

// Test helpers of the ducking: a clock that moves only when the retry task sleeps (or the test
// moves it), optionally holding each sleep until the test lets it pass, and an environment
// built on it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "system_audio/system_audio.hpp"

namespace parlix::system_audio::testing {

class FakeClock {
 public:
  // A gated clock holds every sleep until `release` lets it pass.
  explicit FakeClock(bool gated = false) : gated_(gated) {}

  Clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  // The delays asked for so far, in order.
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Lets `count` more sleeps pass.
  void release(std::size_t count = 1) {
    {
      std::lock_guard lock(mutex_);
      permits_ += count;
    }
    changed_.notify_all();
  }
  // Waits until `count` sleeps have begun (whether they passed or not).
  bool wait_for_sleeps(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return begun_ >= count; });
  }
  bool sleep(std::chrono::milliseconds delay, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++begun_;
    changed_.notify_all();
    if (gated_) {
      if (!changed_.wait(lock, stop, [&] { return permits_ > 0; })) return false;
      --permits_;
    }
    now_ += delay;
    sleeps_.push_back(delay);
    changed_.notify_all();
    return true;
  }

 private:
  const bool gated_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  Clock::time_point now_{std::chrono::hours(1000)};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::size_t begun_ = 0;
  std::size_t permits_ = 0;
};

// Outputs and inputs from `output` and `input`, time from `clock`; input devices are found by
// `inputs_by_name` (display name, server index); the persist file is `persist_file`.
inline DuckEnvironment environment_with(
    std::shared_ptr<SystemVolume> output, std::shared_ptr<SystemInput> input,
    std::shared_ptr<FakeClock> clock, std::filesystem::path persist_file,
    std::vector<std::pair<std::string, std::uint32_t>> inputs_by_name = {}) {
  DuckEnvironment env;
  env.output = std::move(output);
  env.input = std::move(input);
  env.now = [clock] { return clock->now(); };
  env.sleep = [clock](std::chrono::milliseconds delay, std::stop_token stop) {
    return clock->sleep(delay, std::move(stop));
  };
  env.find_input_device =
      [inputs_by_name](std::string_view name) -> std::expected<std::uint32_t, std::string> {
    for (const auto& [n, id] : inputs_by_name) {
      if (n == name) return id;
    }
    return std::unexpected("Input device '" + std::string(name) + "' not found");
  };
  env.persist_file = std::move(persist_file);
  return env;
}

}  // namespace parlix::system_audio::testing
