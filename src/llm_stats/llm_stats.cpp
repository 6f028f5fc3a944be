#include "llm_stats/llm_stats.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "logging.hpp"

namespace parlix::llm_stats {

namespace {

constexpr std::string_view LOG_TARGET = "parlix_lib::llm_stats";

struct LogState {
  std::mutex mutex;
  // Set when a holder failed; every later record is dropped and every read is empty.
  std::atomic<bool> poisoned{false};
  std::optional<std::filesystem::path> path;
  std::vector<LlmCallRecord> records;
};

LogState& log_state() {
  static LogState state;
  return state;
}

json::OrderedValue text_or_null(const std::optional<std::string>& value) {
  return value ? json::OrderedValue(*value) : json::OrderedValue(nullptr);
}

json::OrderedValue number_or_null(const std::optional<std::uint32_t>& value) {
  return value ? json::OrderedValue(*value) : json::OrderedValue(nullptr);
}

}  // namespace

json::OrderedValue to_json(const LlmCallRecord& record) {
  json::OrderedValue out = json::OrderedValue::object();
  out["timestamp"] = record.timestamp;
  out["providerId"] = record.providerId;
  out["providerName"] = record.providerName;
  out["model"] = record.model;
  out["scenarioId"] = text_or_null(record.scenarioId);
  out["scenarioTitle"] = text_or_null(record.scenarioTitle);
  out["promptTokens"] = number_or_null(record.promptTokens);
  out["completionTokens"] = number_or_null(record.completionTokens);
  out["durationMs"] = record.durationMs;
  out["success"] = record.success;
  out["errorTag"] = text_or_null(record.errorTag);
  return out;
}

json::Result<LlmCallRecord> read_llm_call_record(const json::Value& v) {
  static const json::Fields<LlmCallRecord> fields{
      "struct LlmCallRecord",
      {
          {json::required("timestamp"), &LlmCallRecord::timestamp},
          {json::required("providerId"), &LlmCallRecord::providerId},
          {json::required("providerName"), &LlmCallRecord::providerName},
          {json::required("model"), &LlmCallRecord::model},
          {"scenarioId", &LlmCallRecord::scenarioId},
          {"scenarioTitle", &LlmCallRecord::scenarioTitle},
          {"promptTokens", &LlmCallRecord::promptTokens},
          {"completionTokens", &LlmCallRecord::completionTokens},
          {json::required("durationMs"), &LlmCallRecord::durationMs},
          {json::required("success"), &LlmCallRecord::success},
          {"errorTag", &LlmCallRecord::errorTag},
      }};
  return fields.read(v);
}

json::Result<std::vector<LlmCallRecord>> parse_records(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::vector_of(read_llm_call_record)(*value);
}

std::optional<stats_file::StatsCorruption> init(const std::filesystem::path& data_dir) {
  const auto path = data_dir / FILE_NAME;
  auto [records, corruption] =
      stats_file::load_or_backup<std::vector<LlmCallRecord>>(path, "llm_stats", parse_records);
  auto& state = log_state();
  std::lock_guard lock(state.mutex);
  if (state.poisoned.load(std::memory_order_acquire)) return corruption;
  state.path = path;
  state.records = std::move(records);
  return corruption;
}

void record_call(LlmCallRecord record) {
  auto& state = log_state();
  std::lock_guard lock(state.mutex);
  if (state.poisoned.load(std::memory_order_acquire) || !state.path) return;
  try {
    // The write holds the mutex, so concurrent calls are serialised and each file written holds
    // every earlier record.
    std::vector<LlmCallRecord> next;
    const std::size_t keep = std::min(state.records.size(), MAX_RECORDS - 1);
    next.reserve(keep + 1);
    next.insert(next.end(), state.records.end() - static_cast<std::ptrdiff_t>(keep),
                state.records.end());
    next.push_back(std::move(record));
    json::OrderedValue array = json::OrderedValue::array();
    for (const auto& r : next) array.push_back(to_json(r));
    if (auto written = stats_file::write_json_atomically(*state.path, array); !written) {
      PARLIX_LOG_ERROR(LOG_TARGET,
                       "llm_stats: failed to persist: {}. (in-memory record kept only for this "
                       "session)",
                       written.error());
    }
    state.records = std::move(next);
  } catch (...) {
    state.poisoned.store(true, std::memory_order_release);
  }
}

std::vector<LlmCallRecord> get_records() {
  auto& state = log_state();
  std::lock_guard lock(state.mutex);
  if (state.poisoned.load(std::memory_order_acquire) || !state.path) return {};
  return state.records;
}

}  // namespace parlix::llm_stats
