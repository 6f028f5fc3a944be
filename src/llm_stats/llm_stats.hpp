#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "stats_file.hpp"

// The log of every language-model call a pipeline step made, successful or not, for live
// dictations and re-runs alike: the newest 1000 records, oldest first, in memory behind one
// process-wide mutex and in "llm_stats.json" of the application-data directory, rewritten whole
// after each new record. Log target "parlix_lib::llm_stats".
namespace parlix::llm_stats {

inline constexpr std::string_view FILE_NAME = "llm_stats.json";
inline constexpr std::size_t MAX_RECORDS = 1000;

// One call. Fields in JSON order.
struct LlmCallRecord {
  // Unix ms when the call ended.
  std::int64_t timestamp = 0;
  std::string providerId;
  std::string providerName;
  std::string model;
  std::optional<std::string> scenarioId;
  std::optional<std::string> scenarioTitle;
  // As the provider reported them; none for a failed call.
  std::optional<std::uint32_t> promptTokens;
  std::optional<std::uint32_t> completionTokens;
  std::uint64_t durationMs = 0;
  bool success = false;
  // The classification of the failure; none for a successful call.
  std::optional<std::string> errorTag;

  friend bool operator==(const LlmCallRecord&, const LlmCallRecord&) = default;
};

// Every key, absent values as null.
json::OrderedValue to_json(const LlmCallRecord& record);
// The file's content, oldest first.
json::OrderedValue to_json(const std::vector<LlmCallRecord>& records);
// Unknown keys are skipped, a repeated key fails; the optional keys may be missing.
json::Result<LlmCallRecord> read_llm_call_record(const json::Value& v);
// The file's content: an array of records; one bad record fails the whole text.
json::Result<std::vector<LlmCallRecord>> parse_records(std::string_view text);

// Reads the file of `data_dir` (a damaged one is moved aside and the log starts empty) and makes
// it the log, replacing any earlier one; the loaded list is kept whole, the next record trims
// it. Until this ran, records are dropped.
std::optional<stats_file::StatsCorruption> init(const std::filesystem::path& data_dir);

// Appends the record, keeps the newest MAX_RECORDS and writes the file. Never fails towards the
// caller: a failed write is logged and the record stays in memory for later writes. A file
// that init could not read (or whose damage could not be copied aside) is never written: the
// records of the run stay in memory only.
void record_call(LlmCallRecord record);

// A copy of the log, oldest first; empty before init.
std::vector<LlmCallRecord> get_records();

// The answer of `get_llm_stats`: {"records": [...]}, newest first.
struct LlmStatsSnapshot {
  std::vector<LlmCallRecord> records;

  friend bool operator==(const LlmStatsSnapshot&, const LlmStatsSnapshot&) = default;
};
json::OrderedValue to_json(const LlmStatsSnapshot& snapshot);
LlmStatsSnapshot get_llm_stats();

}  // namespace parlix::llm_stats
