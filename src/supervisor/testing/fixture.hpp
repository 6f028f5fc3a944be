#pragma once

// Helpers of the supervisor's tests: environment variables set for a fixture's life, the log
// records of a test, waits on conditions, and the statuses sent to the front end.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging.hpp"
#include "platform/shell/emitter.hpp"
#include "supervisor/supervisor.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace parlix::supervisor::testing {

using parlix::testing::LogRecord;
using parlix::testing::ScopedEnv;

// Every log record written while it lives (at the given runtime level).
class LogRecorder : public parlix::testing::LogCapture {
 public:
  explicit LogRecorder(logging::Level level = logging::Level::Info) : LogCapture("", level) {}

  std::vector<LogRecord> records(std::string_view target) const {
    std::vector<LogRecord> out;
    for (auto& r : LogCapture::records()) {
      if (r.target == target) out.push_back(std::move(r));
    }
    return out;
  }
  // The messages of `target`.
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (auto& r : records(target)) out.push_back(std::move(r.message));
    return out;
  }
  // Lines of `target` that contain `text`.
  std::size_t count(std::string_view target, std::string_view text) const {
    std::size_t n = 0;
    for (const auto& r : records(target)) {
      if (r.line.find(text) != std::string::npos) ++n;
    }
    return n;
  }
};

using parlix::testing::eventually;

// The statuses of the "voice-worker-status" events, in order.
inline std::vector<std::string> statuses(const shell::RecordingEmitter& emitter) {
  std::vector<std::string> out;
  for (const auto& e : emitter.emitted(kStatusEvent)) {
    EXPECT_FALSE(e.window.has_value());
    EXPECT_TRUE(e.payload.size() >= 2 && e.payload.front() == '"' && e.payload.back() == '"')
        << e.payload;
    out.push_back(e.payload.substr(1, e.payload.size() - 2));
  }
  return out;
}

// The result of an operation running on another thread. When it does not end within `limit`
// the test fails and the worker is killed, which ends every wait of the supervisor.
template <class T>
T finish(std::future<T>& running, VoiceWorkerSupervisor& supervisor,
         std::chrono::seconds limit = std::chrono::seconds(30)) {
  if (running.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the operation did not end within " << limit.count() << " s";
    supervisor.kill_process();
  }
  return running.get();
}

}  // namespace parlix::supervisor::testing
