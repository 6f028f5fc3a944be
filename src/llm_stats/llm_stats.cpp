/*
 * Keeps a process-wide log of model calls in memory and mirrors it to one JSON file. init has to
 * run first: until it has set the path, new records are dropped and reads are empty. Each recorded
 * call is turned into JSON text, appended under the mutex, and the whole file is then rewritten
 * from the stored texts. Records are held oldest first and trimmed from the front, while the
 * snapshot for readers is a reversed copy.
 */
#include "llm_stats/llm_stats.hpp"

#include <algorithm>
#include <atomic>
#include <expected>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"

namespace parlix::llm_stats {

namespace {

constexpr std::string_view LOG_TARGET = "parlix_lib::llm_stats";

// The mutex guards all the fields. records and fragments run in parallel: entry i of one belongs
// to entry i of the other, so each change has to touch both.
struct LogState {
  std::mutex mutex;
  // Set when a holder failed; every later record is dropped and every read is empty.
  std::atomic<bool> poisoned{false};
  // Empty until init has run, which record_call and get_records take as "no log yet".
  std::optional<std::filesystem::path> path;
  // False when init found a file that must not be overwritten this run.
  bool writable = true;
  std::vector<LlmCallRecord> records;
  // The pretty text of each record as an element of the file's array, made once when the
  // record joins the log, so a write only joins texts; empty for a record that cannot be
  // written.
  std::vector<std::string> fragments;
};

// A function-local static is built on first use, and the language makes that safe between threads.
LogState& log_state() {
  static LogState state;
  return state;
}

// Indented one level, to fit inside the file's outer array. A failed dump gives an empty string,
// which render_locked later takes as the sign of an unwritable record.
std::string fragment_of(const LlmCallRecord& record) {
  auto pretty = json::dump_pretty(to_json(record));
  return pretty ? stats_file::nest_pretty(*pretty, 1) : std::string();
}

// The file's text, or why it cannot be written.
std::expected<std::string, std::string> render_locked(const LogState& state) {
  // A single record without text stops the whole write. It is dumped again only to recover the
  // error message, which the empty fragment does not hold.
  for (std::size_t i = 0; i < state.fragments.size(); ++i) {
    if (!state.fragments[i].empty()) continue;
    auto pretty = json::dump_pretty(to_json(state.records[i]));
    return std::unexpected(fmt::format("failed to serialize {}: {}", state.path->string(),
                                       pretty ? "unknown error" : pretty.error().message));
  }
  // The views borrow from the stored fragments, so the caller's lock has to last until the text is
  // joined.
  const std::vector<std::string_view> items(state.fragments.begin(), state.fragments.end());
  return stats_file::pretty_array(items, 0);
}

// The caller holds the mutex and has made sure that the path is set, since the error texts
// dereference it. Failures come back as text and leave the log in memory untouched.
std::expected<void, std::string> persist_locked(const LogState& state) {
  if (!state.writable) {
    return std::unexpected(
        fmt::format("{} could not be read at start-up and is left as it is", state.path->string()));
  }
  auto text = render_locked(state);
  if (!text) return std::unexpected(std::move(text.error()));
  return stats_file::write_text_atomically(*state.path, *text);
}

// An absent value is written as null, so the key is present in every record.
json::OrderedValue text_or_null(const std::optional<std::string>& value) {
  return value ? json::OrderedValue(*value) : json::OrderedValue(nullptr);
}

json::OrderedValue number_or_null(const std::optional<std::uint32_t>& value) {
  return value ? json::OrderedValue(*value) : json::OrderedValue(nullptr);
}

}  // namespace

// The key names have to match those in read_llm_call_record, or the log could not be read back at
// the next start.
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
  // Built once, on the first call. The five keys not marked as required are the ones to_json may
  // write as null.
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

json::OrderedValue to_json(const std::vector<LlmCallRecord>& records) {
  json::OrderedValue array = json::OrderedValue::array();
  for (const auto& r : records) array.push_back(to_json(r));
  return array;
}

// A syntax error returns before any record is looked at.
json::Result<std::vector<LlmCallRecord>> parse_records(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::vector_of(read_llm_call_record)(*value);
}

// Loading and rendering happen before the lock is taken, so other threads wait only for the swap.
// A second call replaces the log in memory with what the file holds.
std::optional<stats_file::StatsCorruption> init(const std::filesystem::path& data_dir) {
  const auto path = data_dir / FILE_NAME;
  // to_json is overloaded, so the lambda picks the version for a whole list.
  auto loaded = stats_file::load_or_backup<std::vector<LlmCallRecord>>(
      path, "llm_stats", parse_records,
      [](const std::vector<LlmCallRecord>& records) { return to_json(records); });
  std::vector<std::string> fragments;
  fragments.reserve(loaded.value.size());
  // Has to come before loaded.value is moved into the state below.
  for (const auto& record : loaded.value) fragments.push_back(fragment_of(record));
  auto& state = log_state();
  std::lock_guard lock(state.mutex);
  // A poisoned log stays closed, but the caller still gets the report about the file.
  if (state.poisoned.load(std::memory_order_acquire)) return std::move(loaded.report);
  state.path = path;
  state.writable = loaded.writable;
  state.records = std::move(loaded.value);
  state.fragments = std::move(fragments);
  return std::move(loaded.report);
}

void record_call(LlmCallRecord record) {
  auto& state = log_state();
  // Made before the record is moved into the log, and outside the lock to keep the locked part
  // shorter.
  std::string fragment = fragment_of(record);
  std::lock_guard lock(state.mutex);
  if (state.poisoned.load(std::memory_order_acquire) || !state.path) return;
  try {
    // The write holds the mutex, so concurrent calls are serialised and each file written holds
    // every earlier record. Written or not, the record is part of the log from here on.
    state.records.push_back(std::move(record));
    // If this throws after the record went in, the two lists differ in length; the handler below
    // then closes the log, so the mismatch is never used.
    state.fragments.push_back(std::move(fragment));
    // Usually one record too many, but init does not trim, so a longer file can leave more. With
    // three over the limit, the three oldest go from both lists.
    if (state.records.size() > MAX_RECORDS) {
      const auto excess = static_cast<std::ptrdiff_t>(state.records.size() - MAX_RECORDS);
      state.records.erase(state.records.begin(), state.records.begin() + excess);
      state.fragments.erase(state.fragments.begin(), state.fragments.begin() + excess);
    }
    // A failed write does not close the log. The next successful one writes the full list and so
    // includes this record, unless it has been trimmed by then.
    if (auto written = persist_locked(state); !written) {
      PARLIX_LOG_ERROR(LOG_TARGET,
                       "llm_stats: failed to persist: {}. (in-memory record kept only for this "
                       "session)",
                       written.error());
    }
  } catch (...) {
    // Nothing here clears the flag, so the log stays closed until the process ends.
    state.poisoned.store(true, std::memory_order_release);
  }
}

// Returns a copy made under the lock, so callers may change it freely. An empty result can mean no
// records, no init yet or a closed log.
std::vector<LlmCallRecord> get_records() {
  auto& state = log_state();
  std::lock_guard lock(state.mutex);
  if (state.poisoned.load(std::memory_order_acquire) || !state.path) return {};
  return state.records;
}

json::OrderedValue to_json(const LlmStatsSnapshot& snapshot) {
  json::OrderedValue out = json::OrderedValue::object();
  out["records"] = to_json(snapshot.records);
  return out;
}

// Newest first: records stored as A, B, C come out as C, B, A. Only the copy is reversed, because
// trimming relies on the oldest being at the front.
LlmStatsSnapshot get_llm_stats() {
  auto records = get_records();
  std::reverse(records.begin(), records.end());
  return {std::move(records)};
}

}  // namespace parlix::llm_stats
