#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "voice-engine/log.hpp"

namespace parlix::voice_engine::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;

  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// Collects every record at `level` or above while it lives; the facade goes back to Info and
// no sink afterwards.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug) {
    log::set_max_level(level);
    log::set_sink([this](log::Level l, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      records_.push_back({l, std::string(target), std::string(message)});
    });
  }
  ~LogCapture() {
    log::set_sink(nullptr);
    log::set_max_level(log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Messages of one target, in order.
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.target == target) out.push_back(r.message);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace parlix::voice_engine::testing
