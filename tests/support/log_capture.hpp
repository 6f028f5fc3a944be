#pragma once

#include <algorithm>
#include <memory>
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
// come from any thread. A thread that was already writing when the capture ended can still reach
// the observer afterwards, so the records live in a block the observer shares, never in `this`.
class LogCapture {
 public:
  explicit LogCapture(std::string target_prefix = "parlix_lib",
                      logging::Level level = logging::Level::Debug)
      : state_(std::make_shared<State>()), previous_(logging::level()) {
    state_->prefix = std::move(target_prefix);
    logging::Config config;
    config.log_dir = dir_.path();
    config.console = false;
    config.observer = [state = state_](logging::Level lvl, std::string_view target,
                                       std::string_view line) {
      if (!target.starts_with(state->prefix)) return;
      const std::string marker = "[" + std::string(target) + "] ";
      const auto at = line.find(marker);
      std::lock_guard lock(state->mutex);
      state->records.push_back(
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
    std::lock_guard lock(state_->mutex);
    return state_->records;
  }
  std::vector<std::string> messages() const {
    return select([](const LogRecord&) { return true; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& r : state_->records) out.push_back(r.line);
    return out;
  }
  std::vector<std::string> messages(logging::Level level) const {
    return select([level](const LogRecord& r) { return r.level == level; });
  }
  std::vector<std::string> errors() const { return messages(logging::Level::Error); }
  std::vector<std::string> warnings() const { return messages(logging::Level::Warn); }
  void clear() {
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
  }
  // How many lines contain `needle`.
  std::size_t count(std::string_view needle) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(
        state_->records.begin(), state_->records.end(),
        [&](const LogRecord& r) { return r.line.find(needle) != std::string::npos; }));
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }

 private:
  template <class Pred>
  std::vector<std::string> select(Pred pred) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& r : state_->records) {
      if (pred(r)) out.push_back(r.message);
    }
    return out;
  }

  struct State {
    std::string prefix;
    std::mutex mutex;
    std::vector<LogRecord> records;
  };
  std::shared_ptr<State> state_;
  logging::Level previous_;
  TempDir dir_;
};

}  // namespace parlix::testing
