#pragma once

// Helpers of the capture tests: a log recorder and a wait for a condition another thread makes
// true.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "support/temp_dir.hpp"

namespace parlix::capture::testing {

// Records the messages of the capture's log targets ("parlix_lib::capture…") while it lives,
// with the runtime level at `level` until then.
class CaptureLogLines {
 public:
  explicit CaptureLogLines(logging::Level level = logging::level()) : previous_(logging::level()) {
    logging::set_level(level);
    logging::Config config;
    config.log_dir = dir_.path();
    config.console = false;
    config.observer = [this](logging::Level, std::string_view target, std::string_view line) {
      if (!target.starts_with("parlix_lib::capture")) return;
      const std::string marker = std::string("[") + std::string(target) + "] ";
      const auto at = line.find(marker);
      const std::lock_guard lock(mutex_);
      messages_.emplace_back(at == std::string_view::npos ? line : line.substr(at + marker.size()));
    };
    EXPECT_TRUE(logging::init(config).has_value());
  }
  ~CaptureLogLines() {
    logging::shutdown();
    logging::set_level(previous_);
  }
  CaptureLogLines(const CaptureLogLines&) = delete;
  CaptureLogLines& operator=(const CaptureLogLines&) = delete;

  std::vector<std::string> messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
  }
  bool any_starts_with(std::string_view prefix) const {
    for (const auto& m : messages()) {
      if (m.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  logging::Level previous_;
  parlix::testing::TempDir dir_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// True once `done()` holds; false when `limit` passed first.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace parlix::capture::testing
