#pragma once

// Recording statistics, two independent halves, each behind a process-wide mutex of its own:
//
// - the lifecycle measures how long the one running recording lasts. The capture start takes a
//   token; the flow finishes the measurement when the recording stops and takes the whole
//   seconds out when it produced a transcript. A token that is no longer current is ignored, so
//   a late call of an earlier recording never touches a newer one. Nothing here does I/O.
// - the totals of "recording_stats.json", read once at start-up and answered as read: nothing
//   in the program adds to them (the settings screen shows them as legacy totals).
//
// Log target "parlix_lib::recording_stats".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "stats_file.hpp"

namespace parlix::recording_stats {

inline constexpr std::string_view FILE_NAME = "recording_stats.json";

// One measurement. Issued 1, 2, 3, …; after the largest value the next is 1 again, never 0.
struct SessionToken {
  std::uint64_t id = 0;
  friend bool operator==(const SessionToken&, const SessionToken&) = default;
};
// "SessionToken(7)", as log lines show a token.
std::string debug_text(SessionToken token);

// The monotonic clock a measurement reads; wall-clock changes during a recording do not count.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The one running measurement and the next token. Every operation holds the mutex for its whole
// run, so comparing the token and changing the state are one step.
class Lifecycle {
 public:
  // The steady clock when `clock` is empty.
  explicit Lifecycle(MonotonicClock clock = {}, std::uint64_t next_token = 1);

  // Starts a measurement, silently replacing one that was not cancelled (its token goes stale).
  SessionToken start_session();
  // Ends the capture of `token`; a stale token while another capture runs is logged at debug.
  void finish_capture(SessionToken token);
  // The whole seconds of the finished capture of `token`, once; nothing in every other state.
  std::optional<std::uint64_t> take_finished_capture(SessionToken token);
  // Drops the measurement of `token`, running or finished; a stale token is logged at debug.
  void cancel_session(SessionToken token);
  // The token of the measurement held (capturing or finished), if any.
  std::optional<SessionToken> current() const;

 private:
  struct Idle {};
  struct Capturing {
    SessionToken token;
    std::chrono::steady_clock::time_point started;
  };
  struct Finished {
    SessionToken token;
    std::uint64_t seconds = 0;
  };

  std::optional<SessionToken> current_unlocked() const;

  mutable std::mutex mutex_;
  MonotonicClock clock_;
  std::uint64_t next_token_;
  std::variant<Idle, Capturing, Finished> measurement_;
};

// The lifecycle of the process, which the free functions below use.
Lifecycle& process_lifecycle();

// The capture start keeps the token in `AppState::recording_stats_session`; an error stops the
// start with its text (the lifecycle itself cannot fail, since its mutex is never left poisoned).
std::expected<SessionToken, std::string> start_session();
void finish_capture(SessionToken token);
std::optional<std::uint64_t> take_finished_capture(SessionToken token);
void cancel_session(SessionToken token);
std::optional<SessionToken> current_session();

// ---- Totals ----------------------------------------------------------------------------------

// The content of "recording_stats.json"; missing keys read as 0, unknown keys are skipped.
struct RecordingStatsData {
  std::uint64_t totalSeconds = 0;
  std::uint64_t sessionCount = 0;

  friend bool operator==(const RecordingStatsData&, const RecordingStatsData&) = default;
};
json::Result<RecordingStatsData> read_recording_stats_data(const json::Value& v);
// A repeated key, trailing text or a value of another type fails the whole text.
json::Result<RecordingStatsData> parse_recording_stats_data(std::string_view text);
json::OrderedValue to_json(const RecordingStatsData& data);

// The answer of `get_recording_stats`: {"totalSeconds", "sessionCount"}.
struct RecordingStatsSnapshot {
  std::uint64_t totalSeconds = 0;
  std::uint64_t sessionCount = 0;

  friend bool operator==(const RecordingStatsSnapshot&, const RecordingStatsSnapshot&) = default;
};
json::OrderedValue to_json(const RecordingStatsSnapshot& snapshot);

// Reads the file of `data_dir` once at start-up and holds its totals; a damaged file is copied
// aside, replaced by zero totals and reported.
std::optional<stats_file::StatsCorruption> init(const std::filesystem::path& data_dir);
// The totals read at start-up; 0 and 0 before.
RecordingStatsSnapshot get_recording_stats();

}  // namespace parlix::recording_stats
