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
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace parlix::capture::testing {

// Records the messages of the capture's log targets ("parlix_lib::capture…") while it lives,
// with the runtime level at `level` until then.
class CaptureLogLines : public parlix::testing::LogCapture {
 public:
  explicit CaptureLogLines(logging::Level level = logging::level())
      : LogCapture("parlix_lib::capture", level) {}

  bool any_starts_with(std::string_view prefix) const {
    for (const auto& m : messages()) {
      if (m.starts_with(prefix)) return true;
    }
    return false;
  }
};

using parlix::testing::eventually;

}  // namespace parlix::capture::testing
