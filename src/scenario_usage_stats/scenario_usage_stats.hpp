#pragma once

// How scenarios are used, counted per local clock hour, scenario id, title and source in
// "scenario_usage_stats.json" of the application-data directory. Every scenario request of a
// dictation that ends is handed over once as a completion; the file is rewritten whole after
// each accepted completion. A completion whose write fails stays pending and goes out with the
// next one, so none is lost and none counted twice.
//
// Two process-wide locks: the lifecycle lock (pending completions, keys already written), then
// the statistics lock (file path and data). They are always taken in that order, and the file
// is written with both held.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "stats_file.hpp"

namespace parlix::scenario_usage_stats {

inline constexpr std::string_view LOG_TARGET = "parlix_lib::scenario_usage_stats";
inline constexpr std::string_view FILE_NAME = "scenario_usage_stats.json";

enum class ScenarioUsageSource : std::uint8_t { Voice, SelectedText };
// "voice", "selected_text".
std::string_view json_text(ScenarioUsageSource source);
json::Result<ScenarioUsageSource> read_scenario_usage_source(const json::Value& v);

// How a request ended, in the order of its numeric codes: only the first five are counted.
enum class ScenarioUsageOutcome : std::uint8_t {
  Success = 0,
  Inserted = 1,
  Dispatched = 2,
  ClipboardFallback = 3,
  Failed = 4,
  Cancelled = 5,
  Empty = 6,
};

// One finished scenario request.
struct ScenarioUsageCompletion {
  // The flow session id in decimal: the identity of the request.
  std::string completion_key;
  std::string scenarioId;
  std::string scenarioTitle;
  // Unix ms of the start of the local clock hour in which the request started.
  std::int64_t bucketStartMs = 0;
  ScenarioUsageSource source = ScenarioUsageSource::Voice;
  ScenarioUsageOutcome outcome = ScenarioUsageOutcome::Success;
  bool userBypassedProcessing = false;
  // Only for success, dispatched and clipboard fallback.
  std::optional<std::uint64_t> successful_duration_ms;
  std::optional<std::uint64_t> voice_word_count;
  std::optional<std::uint64_t> voice_recording_seconds;
  // Unicode scalar values of the selected text.
  std::optional<std::uint64_t> selected_text_char_count;

  friend bool operator==(const ScenarioUsageCompletion&, const ScenarioUsageCompletion&) = default;
};

// Fields in the order they are written. An optional sum is null as soon as one successful
// request of the bucket did not report it.
struct ScenarioUsageHourlyAggregate {
  std::int64_t bucketStartMs = 0;
  std::string scenarioId;
  std::string scenarioTitle;
  ScenarioUsageSource source = ScenarioUsageSource::Voice;
  std::uint64_t requestCount = 0;
  std::uint64_t successCount = 0;
  std::uint64_t dispatchedCount = 0;
  std::uint64_t insertedCount = 0;
  std::uint64_t clipboardFallbackCount = 0;
  std::uint64_t failedCount = 0;
  std::uint64_t userBypassedProcessingCount = 0;
  std::uint64_t successfulDurationMs = 0;
  std::optional<std::uint64_t> voiceWordCount;
  std::optional<std::uint64_t> voiceRecordingSeconds;
  std::optional<std::uint64_t> selectedTextCharCount;

  friend bool operator==(const ScenarioUsageHourlyAggregate&,
                         const ScenarioUsageHourlyAggregate&) = default;
};

// The content of the file. Buckets are kept in creation order and never pruned.
struct ScenarioUsageStatsData {
  // bucketStartMs of the first completion ever applied; 0 while there was none.
  std::int64_t detailedSinceMs = 0;
  std::vector<ScenarioUsageHourlyAggregate> hourly;

  friend bool operator==(const ScenarioUsageStatsData&, const ScenarioUsageStatsData&) = default;
};

json::OrderedValue to_json(const ScenarioUsageHourlyAggregate& aggregate);
json::OrderedValue to_json(const ScenarioUsageStatsData& data);
// Strict: a repeated key fails; "localHourStartMs" and "scenarioTitleSnapshot" are read as the
// older names of "bucketStartMs" and "scenarioTitle".
json::Result<ScenarioUsageHourlyAggregate> read_hourly_aggregate(const json::Value& v);
json::Result<ScenarioUsageStatsData> read_stats_data(const json::Value& v);
json::Result<ScenarioUsageStatsData> parse_stats_data(std::string_view text);

// Adds the completion to its bucket (created when missing). Cancelled and empty requests are
// not counted; a failed one only raises the request and failure counts.
void apply_completion(ScenarioUsageStatsData& data, const ScenarioUsageCompletion& completion);

// Writes the file's whole text (pretty JSON, as write_json_atomically makes it) to the path.
// The text is handed over rather than the data so that a write re-serialises only the buckets
// that changed.
using Writer =
    std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)>;
// The writer of the application: stats_file::write_text_atomically.
std::expected<void, std::string> persist_atomically(const std::filesystem::path& path,
                                                    std::string_view text);

// Reads the file of `data_dir` (a damaged one is copied aside and replaced by the empty
// statistics) and makes it the statistics state, replacing earlier ones. Completions pending
// from before are written with the next one. A file that could not be read, or whose damage
// could not be copied aside, is never written this run: completions then stay pending.
std::optional<stats_file::StatsCorruption> init(const std::filesystem::path& data_dir);

// Accepts the completion unless its key was written or is pending already, then writes every
// pending completion with `writer`. On failure they all stay pending and the error is returned:
// the writer's text, "scenario usage stats state is not initialized" before `init`, or a lock
// failure.
std::expected<void, std::string> record_completion_with(ScenarioUsageCompletion completion,
                                                        const Writer& writer);

// Writes the pending completions, if any, as record_completion_with does.
std::expected<void, std::string> retry_pending_writes(const Writer& writer);

// The answer of `get_scenario_usage_stats`: every bucket, as in the file.
struct ScenarioUsageStatsSnapshot {
  std::int64_t detailedSinceMs = 0;
  std::vector<ScenarioUsageHourlyAggregate> hourly;

  friend bool operator==(const ScenarioUsageStatsSnapshot&,
                         const ScenarioUsageStatsSnapshot&) = default;
};
json::OrderedValue to_json(const ScenarioUsageStatsSnapshot& snapshot);

// Retries the pending completions with persist_atomically (a failure is logged), then copies
// the statistics; empty before `init`.
ScenarioUsageStatsSnapshot get_snapshot();

// The current data without the retry; tests read what was counted through it.
ScenarioUsageStatsData current_data();

}  // namespace parlix::scenario_usage_stats
