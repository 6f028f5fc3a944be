/*
 * Starts logging into a temporary folder with an observer that keeps the settings messages in
 * memory, so a test can check them after running the code that logs.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "support/temp_dir.hpp"

namespace parlix::settings::testing {

// Records the messages logged on "parlix_lib::settings" while it lives. Test-only.
class SettingsLogCapture {
 public:
  SettingsLogCapture() {
    logging::Config config;
    config.log_dir = dir_.path();
    config.console = false;
    // The observer keeps `this`, which is why the class cannot be copied.
    config.observer = [this](logging::Level level, std::string_view target, std::string_view line) {
      if (target != "parlix_lib::settings") return;
      // The line ends with "[target] message".
      const std::string marker = "[parlix_lib::settings] ";
      const auto at = line.find(marker);
      // A line without the marker is kept whole rather than lost.
      messages_.emplace_back(at == std::string_view::npos ? line : line.substr(at + marker.size()));
      levels_.push_back(level);
    };
    EXPECT_TRUE(logging::init(config).has_value());
  }
  // The body runs before the members are destroyed, so the folder and the vectors still exist
  // during the shutdown.
  ~SettingsLogCapture() { logging::shutdown(); }
  SettingsLogCapture(const SettingsLogCapture&) = delete;
  SettingsLogCapture& operator=(const SettingsLogCapture&) = delete;

  const std::vector<std::string>& messages() const { return messages_; }
  // Also true when nothing was logged; check messages() as well.
  bool all_warnings() const {
    for (const auto level : levels_) {
      if (level != logging::Level::Warn) return false;
    }
    return true;
  }

 private:
  parlix::testing::TempDir dir_;
  std::vector<std::string> messages_;
  std::vector<logging::Level> levels_;
};

}  // namespace parlix::settings::testing
