#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "support/temp_dir.hpp"

namespace parlix::testing {

struct LogRecord {
  logging::Level level;
  std::string target;
  // Without the "[LEVEL][target] " head of the line.
  std::string message;
  // The whole formatted line.
  std::string line;
};

// Every record logged on a target starting with `target_prefix` while it lives, with the runtime
// level at `level` until then; the logger is the process's, so one capture at a time. Records may
// come from any thread.
class LogCapture {
 public:
  explicit LogCapture(std::string target_prefix = "parlix_lib",
                      logging::Level level = logging::Level::Debug)
      : prefix_(std::move(target_prefix)), previous_(logging::level()) {
    logging::Config config;
    config.log_dir = dir_.path();
    config.console = false;
    config.observer = [this](logging::Level lvl, std::string_view target, std::string_view line) {
      if (!target.starts_with(prefix_)) return;
      const std::string marker = "[" + std::string(target) + "] ";
      const auto at = line.find(marker);
      std::lock_guard lock(mutex_);
      records_.push_back(
          {lvl, std::string(target),
           std::string(at == std::string_view::npos ? line : line.substr(at + marker.size())),
           std::string(line)});
    };
    EXPECT_TRUE(logging::init(config).has_value());
    logging::set_level(level);
  }
  ~LogCapture() {
    logging::shutdown();
    logging::set_level(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages() const {
    return select([](const LogRecord&) { return true; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.line);
    return out;
  }
  std::vector<std::string> messages(logging::Level level) const {
    return select([level](const LogRecord& r) { return r.level == level; });
  }
  std::vector<std::string> errors() const { return messages(logging::Level::Error); }
  std::vector<std::string> warnings() const { return messages(logging::Level::Warn); }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  // How many lines contain `needle`.
  std::size_t count(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        records_.begin(), records_.end(),
        [&](const LogRecord& r) { return r.line.find(needle) != std::string::npos; }));
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }

 private:
  template <class Pred>
  std::vector<std::string> select(Pred pred) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (pred(r)) out.push_back(r.message);
    }
    return out;
  }

  std::string prefix_;
  logging::Level previous_;
  TempDir dir_;
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace parlix::testing
