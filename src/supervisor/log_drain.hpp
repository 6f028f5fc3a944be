#pragma once

// Copies the worker's log lines ("[LEVEL][target] message" on its standard error) into the
// application's log under the target "voice-worker". Only well-formed lines of the worker's own
// libraries pass, each cut at 4096 bytes, and at most 65536 bytes of them per 60-second window,
// so neither a misbehaving worker nor the speech library printing to standard error can flood
// the application log.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "logging.hpp"

namespace parlix::supervisor {

inline constexpr std::string_view kWorkerLogTarget = "voice-worker";

struct LogDrainLimits {
  std::size_t read_chunk = 4096;
  // Longest line kept, and longest re-logged text.
  std::size_t max_line = 4096;
  std::chrono::nanoseconds window = std::chrono::seconds(60);
  std::size_t window_budget = 65536;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

struct WorkerLogLine {
  logging::Level level = logging::Level::Info;
  // From the bracketed target on: "[voice_engine::engine] message".
  std::string_view rest;
};

// A line in the worker's log form (trailing white space already stripped): an exact level word
// in brackets, then a bracketed target of one of the worker's libraries ("voice_engine",
// "parlix_voice_worker", "voice_protocol", "voice_model_layout", followed by ":" or "]").
std::optional<WorkerLogLine> parse_worker_log_line(std::string_view line);

// Reads `fd` (the read end of the worker's standard error, which it closes) until it ends.
void drain_worker_log(int fd, const LogDrainLimits& limits = {});

}  // namespace parlix::supervisor
