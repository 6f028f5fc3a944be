/*
 * Counts scenario completions per hour bucket and keeps the totals in one JSON file, rewritten as
 * a whole whenever completions are recorded. A completion first enters a pending list, is then
 * applied to the in-memory buckets, and leaves the list only once the writer has reported success;
 * its key is then remembered, so the same completion is not counted twice in one process. A failed
 * write rolls the buckets back, and the next recording or snapshot tries again. Two process-wide
 * states are shared, each with its own mutex, and the lifecycle lock is taken before the stats
 * lock. Until init has set the path, completions are refused with an error but stay pending.
 */
#include "scenario_usage_stats/scenario_usage_stats.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "runtime/saturating.hpp"

namespace parlix::scenario_usage_stats {
namespace {

// A std::mutex cannot be poisoned: the flag records that a holder failed while it held the
// lock, and every later lock reports it.
struct PoisonFlag {
  // Nothing here resets the flag, so once set it holds for the rest of the process.
  std::atomic<bool> poisoned{false};
};
constexpr std::string_view kPoisoned = "a holder of the lock failed";

// Rule between calls: data matches the last successful load or write, and fragments has one entry
// for each bucket in data.hourly, at the same index.
struct StatsState {
  std::mutex mutex;
  PoisonFlag poison;
  std::optional<std::filesystem::path> path;
  // False when init found a file that must not be overwritten this run.
  bool writable = true;
  ScenarioUsageStatsData data;
  // The pretty text of each bucket as it stands in the file, in the order of data.hourly; a
  // write makes the text of the buckets it changed only. Empty for a bucket that cannot be
  // written.
  std::vector<std::string> fragments;
};

// A key is in pending or in written, not in both. The written set lives in memory only, so
// duplicates are recognised within one run and not across restarts.
struct LifecycleState {
  std::mutex mutex;
  PoisonFlag poison;
  std::vector<ScenarioUsageCompletion> pending;
  std::set<std::string, std::less<>> written;
};

// Both live for the whole process; never destroyed, so late writers at exit find them.
StatsState& stats_state() {
  static auto* state = new StatsState();
  return *state;
}

LifecycleState& lifecycle_state() {
  static auto* state = new LifecycleState();
  return *state;
}

// Runs `f` with the flag set should it throw.
template <class F>
auto guarded(PoisonFlag& flag, F&& f) {
  // Only an exception sets the flag; an error returned as a value passes through untouched. The
  // caller must already hold the lock that the flag belongs to. An exception inside the stats
  // guard is rethrown through the lifecycle guard as well, so it marks both states.
  try {
    return f();
  } catch (...) {
    flag.poisoned.store(true, std::memory_order_release);
    throw;
  }
}

// One missing operand makes the total unknown, and it stays unknown: 120 plus nothing gives
// nothing, and adding 30 later still gives nothing. A partial sum is therefore not shown as if it
// were complete.
std::optional<std::uint64_t> sum_if_both(std::optional<std::uint64_t> current,
                                         std::optional<std::uint64_t> added) {
  if (!current || !added) return std::nullopt;
  return runtime::saturating_add(*current, *added);
}

// Depends on the declaration order of the enum: outcomes up to and including Failed are counted,
// those declared after it are not. Moving or inserting an enumerator changes what is counted.
bool counted(ScenarioUsageOutcome outcome) {
  return static_cast<std::uint8_t>(outcome) <=
         static_cast<std::uint8_t>(ScenarioUsageOutcome::Failed);
}

// Returns data.hourly.size() when no bucket matches, which is also the index a newly appended
// bucket will get. The title is part of the match, so a scenario renamed within the hour starts a
// second bucket.
std::size_t find_bucket(const ScenarioUsageStatsData& data,
                        const ScenarioUsageCompletion& completion) {
  const auto it = std::find_if(data.hourly.begin(), data.hourly.end(), [&](const auto& a) {
    return a.bucketStartMs == completion.bucketStartMs && a.scenarioId == completion.scenarioId &&
           a.scenarioTitle == completion.scenarioTitle && a.source == completion.source;
  });
  return static_cast<std::size_t>(it - data.hourly.begin());
}

// Level 2 because a bucket sits in the hourly array, which sits in the top object. An empty result
// marks a bucket that could not be serialized; render turns that into an error.
std::string bucket_fragment(const ScenarioUsageHourlyAggregate& aggregate) {
  auto pretty = json::dump_pretty(to_json(aggregate));
  return pretty ? stats_file::nest_pretty(*pretty, 2) : std::string();
}

// The file's text from the kept texts of the buckets, with `fresh` (index, text) in place of
// theirs.
std::expected<std::string, std::string> render(
    const StatsState& stats, const std::vector<std::pair<std::size_t, std::string>>& fresh) {
  // Views only, so neither the kept texts nor `fresh` may change until the text has been
  // assembled. Buckets appended by the current write have no kept text yet and start out empty.
  std::vector<std::string_view> items;
  items.reserve(stats.data.hourly.size());
  for (std::size_t i = 0; i < stats.data.hourly.size(); ++i) {
    items.push_back(i < stats.fragments.size() ? std::string_view(stats.fragments[i])
                                               : std::string_view());
  }
  for (const auto& [index, text] : fresh) items[index] = text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // One bucket without text stops the whole write, so no file is produced with a bucket missing.
    // Serializing it again serves only to obtain the error message.
    if (!items[i].empty()) continue;
    auto pretty = json::dump_pretty(to_json(stats.data.hourly[i]));
    return std::unexpected(fmt::format("failed to serialize {}: {}", stats.path->string(),
                                       pretty ? "unknown error" : pretty.error().message));
  }
  // Built by hand to match the layout and key order of to_json for the whole data; a field added
  // there must be added here too.
  std::string out = fmt::format("{{\n  \"detailedSinceMs\": {},\n  \"hourly\": ",
                                stats.data.detailedSinceMs);
  stats_file::append_pretty_array(out, items, 1);
  out += "\n}";
  return out;
}

// Steps 5 to 7 of recording: every pending completion applied, the result written, and on
// success the pending keys marked written. A failed write leaves the data as it was before.
// The lifecycle lock is held by the caller.
std::expected<void, std::string> write_pending_locked(LifecycleState& lifecycle,
                                                      const Writer& writer) {
  auto& stats = stats_state();
  std::lock_guard lock(stats.mutex);
  if (stats.poison.poisoned.load(std::memory_order_acquire)) {
    return std::unexpected(fmt::format("scenario usage state lock poisoned: {}", kPoisoned));
  }
  // Both refusals below come before anything is applied, so the completions remain pending and the
  // buckets do not show them.
  if (!stats.path) return std::unexpected("scenario usage stats state is not initialized");
  if (!stats.writable) {
    return std::unexpected(
        fmt::format("{} could not be read at start-up and is left as it is", stats.path->string()));
  }
  return guarded(stats.poison, [&]() -> std::expected<void, std::string> {
    // Applied in place with what is needed to undo it, rather than on a copy of every bucket.
    ScenarioUsageStatsData& data = stats.data;
    const std::int64_t since_before = data.detailedSinceMs;
    const std::size_t size_before = data.hourly.size();
    std::vector<std::pair<std::size_t, ScenarioUsageHourlyAggregate>> undo;
    for (const auto& completion : lifecycle.pending) {
      const std::size_t at = find_bucket(data, completion);
      // Only buckets that existed before this call need a copy, and only their state before the
      // first change; a second copy would hold already altered counts. With 3 buckets, two
      // completions for bucket 1 and one for a new hour, undo holds one copy of bucket 1, and the
      // new bucket at index 3 is simply erased on failure.
      if (counted(completion.outcome) && at < size_before &&
          std::none_of(undo.begin(), undo.end(), [&](const auto& u) { return u.first == at; })) {
        undo.emplace_back(at, data.hourly[at]);
      }
      apply_completion(data, completion);
    }
    // Only the changed buckets are serialized again: the ones in undo and the ones appended. In
    // the example above these are 1 and 3, while 0 and 2 reuse their kept text.
    std::vector<std::pair<std::size_t, std::string>> fresh;
    for (const auto& [index, before] : undo) {
      fresh.emplace_back(index, bucket_fragment(data.hourly[index]));
    }
    for (std::size_t i = size_before; i < data.hourly.size(); ++i) {
      fresh.emplace_back(i, bucket_fragment(data.hourly[i]));
    }
    auto text = render(stats, fresh);
    // The writer is not called when rendering failed; both failures take the same rollback path.
    auto written = text ? writer(*stats.path, *text)
                        : std::expected<void, std::string>(std::unexpect, std::move(text.error()));
    if (!written) {
      // The indices in undo are all below size_before, so they stay valid after the appended
      // buckets are erased.
      data.hourly.erase(data.hourly.begin() + static_cast<std::ptrdiff_t>(size_before),
                        data.hourly.end());
      for (auto& [index, before] : undo) data.hourly[index] = std::move(before);
      data.detailedSinceMs = since_before;
      return written;
    }
    // The kept texts are replaced only after a successful write, so after a rollback they still
    // match the restored buckets.
    stats.fragments.resize(data.hourly.size());
    for (auto& [index, fragment] : fresh) stats.fragments[index] = std::move(fragment);
    // Completions with an uncounted outcome are marked written as well, though they changed no
    // bucket.
    for (auto& completion : lifecycle.pending) {
      lifecycle.written.insert(std::move(completion.completion_key));
    }
    lifecycle.pending.clear();
    return {};
  });
}

}  // namespace

// These texts must stay the same as the ones read_scenario_usage_source accepts, or a saved file
// could not be read back.
std::string_view json_text(ScenarioUsageSource source) {
  return source == ScenarioUsageSource::Voice ? "voice" : "selected_text";
}

json::Result<ScenarioUsageSource> read_scenario_usage_source(const json::Value& v) {
  static const json::Variants<ScenarioUsageSource> variants{
      {"voice", ScenarioUsageSource::Voice},
      {"selected_text", ScenarioUsageSource::SelectedText},
  };
  return variants.read(v);
}

json::OrderedValue to_json(const ScenarioUsageHourlyAggregate& a) {
  // An unknown total is written as null rather than left out, which keeps it distinct from a real
  // 0.
  const auto optional = [](const std::optional<std::uint64_t>& v) {
    return v ? json::OrderedValue(*v) : json::OrderedValue(nullptr);
  };
  json::OrderedValue out = json::OrderedValue::object();
  out["bucketStartMs"] = a.bucketStartMs;
  out["scenarioId"] = a.scenarioId;
  out["scenarioTitle"] = a.scenarioTitle;
  out["source"] = json_text(a.source);
  out["requestCount"] = a.requestCount;
  out["successCount"] = a.successCount;
  out["dispatchedCount"] = a.dispatchedCount;
  out["insertedCount"] = a.insertedCount;
  out["clipboardFallbackCount"] = a.clipboardFallbackCount;
  out["failedCount"] = a.failedCount;
  out["userBypassedProcessingCount"] = a.userBypassedProcessingCount;
  out["successfulDurationMs"] = a.successfulDurationMs;
  out["voiceWordCount"] = optional(a.voiceWordCount);
  out["voiceRecordingSeconds"] = optional(a.voiceRecordingSeconds);
  out["selectedTextCharCount"] = optional(a.selectedTextCharCount);
  return out;
}

json::OrderedValue to_json(const ScenarioUsageStatsData& data) {
  json::OrderedValue hourly = json::OrderedValue::array();
  for (const auto& aggregate : data.hourly) hourly.push_back(to_json(aggregate));
  json::OrderedValue out = json::OrderedValue::object();
  out["detailedSinceMs"] = data.detailedSinceMs;
  out["hourly"] = std::move(hourly);
  return out;
}

json::Result<ScenarioUsageHourlyAggregate> read_hourly_aggregate(const json::Value& v) {
  using A = ScenarioUsageHourlyAggregate;
  static const json::Fields<A> fields{
      "struct ScenarioUsageHourlyAggregate",
      {
          {json::required("bucketStartMs"), &A::bucketStartMs, {"localHourStartMs"}},
          {json::required("scenarioId"), &A::scenarioId},
          {json::required("scenarioTitle"), &A::scenarioTitle, {"scenarioTitleSnapshot"}},
          {json::required("source"), &A::source, read_scenario_usage_source},
          {json::required("requestCount"), &A::requestCount},
          {json::required("successCount"), &A::successCount},
          {"dispatchedCount", &A::dispatchedCount},
          {"insertedCount", &A::insertedCount},
          {"clipboardFallbackCount", &A::clipboardFallbackCount},
          {"failedCount", &A::failedCount},
          {"userBypassedProcessingCount", &A::userBypassedProcessingCount},
          {json::required("successfulDurationMs"), &A::successfulDurationMs},
          {"voiceWordCount", &A::voiceWordCount},
          {"voiceRecordingSeconds", &A::voiceRecordingSeconds},
          {"selectedTextCharCount", &A::selectedTextCharCount},
      }};
  return fields.read(v);
}

json::Result<ScenarioUsageStatsData> read_stats_data(const json::Value& v) {
  using D = ScenarioUsageStatsData;
  static const json::Fields<D> fields{
      "struct ScenarioUsageStatsData",
      {
          {"detailedSinceMs", &D::detailedSinceMs},
          {"hourly", &D::hourly, json::vector_of(read_hourly_aggregate)},
      }};
  return fields.read(v);
}

// Malformed text and well-formed JSON of the wrong shape both come back as an error, so init can
// hand this to the loader as its single parser.
json::Result<ScenarioUsageStatsData> parse_stats_data(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_stats_data(*value);
}

void apply_completion(ScenarioUsageStatsData& data, const ScenarioUsageCompletion& completion) {
  if (!counted(completion.outcome)) return;
  // Zero means not set yet. The first counted completion fixes the value, and later ones leave it
  // alone, even those with an earlier bucket.
  if (data.detailedSinceMs == 0) data.detailedSinceMs = completion.bucketStartMs;
  const std::size_t at = find_bucket(data, completion);
  if (at == data.hourly.size()) {
    ScenarioUsageHourlyAggregate fresh;
    fresh.bucketStartMs = completion.bucketStartMs;
    fresh.scenarioId = completion.scenarioId;
    fresh.scenarioTitle = completion.scenarioTitle;
    fresh.source = completion.source;
    data.hourly.push_back(std::move(fresh));
  }
  // Taken after the push_back, which may move the elements and would leave an earlier reference
  // dangling.
  ScenarioUsageHourlyAggregate& a = data.hourly[at];
  // Must be read before the counters below go up. Otherwise the first success would be summed with
  // an absent total and give null. With it, a first insertion of 40 words sets the total to 40,
  // and a second of 25 makes it 65. Failures do not count here, so a bucket holding only failures
  // still takes its first total directly.
  const bool had_success =
      a.successCount + a.insertedCount + a.dispatchedCount + a.clipboardFallbackCount > 0;

  runtime::saturating_increment(a.requestCount);
  switch (completion.outcome) {
    case ScenarioUsageOutcome::Success:
      runtime::saturating_increment(a.successCount);
      break;
    case ScenarioUsageOutcome::Inserted:
      runtime::saturating_increment(a.insertedCount);
      break;
    case ScenarioUsageOutcome::Dispatched:
      runtime::saturating_increment(a.dispatchedCount);
      break;
    case ScenarioUsageOutcome::ClipboardFallback:
      runtime::saturating_increment(a.clipboardFallbackCount);
      break;
    case ScenarioUsageOutcome::Failed:
      runtime::saturating_increment(a.failedCount);
      break;
    // Already turned away at the top; listed so that the switch names these outcomes too.
    case ScenarioUsageOutcome::Cancelled:
    case ScenarioUsageOutcome::Empty:
      break;
  }
  // Stands before the return for failures, so a bypass is counted for failed requests too.
  if (completion.userBypassedProcessing) {
    runtime::saturating_increment(a.userBypassedProcessingCount);
  }
  // A failure adds to the request, failed and bypass counts, but not to the duration or the text
  // and voice totals.
  if (completion.outcome == ScenarioUsageOutcome::Failed) return;

  // A missing duration counts as 0, whereas a missing word or character count makes its total
  // unknown.
  a.successfulDurationMs = runtime::saturating_add(a.successfulDurationMs,
                                                   completion.successful_duration_ms.value_or(0));
  // Only the totals belonging to the completion's source are touched; the others keep their value.
  if (completion.source == ScenarioUsageSource::SelectedText) {
    a.selectedTextCharCount =
        had_success ? sum_if_both(a.selectedTextCharCount, completion.selected_text_char_count)
                    : completion.selected_text_char_count;
  } else if (!had_success) {
    a.voiceWordCount = completion.voice_word_count;
    a.voiceRecordingSeconds = completion.voice_recording_seconds;
  } else {
    a.voiceWordCount = sum_if_both(a.voiceWordCount, completion.voice_word_count);
    a.voiceRecordingSeconds =
        sum_if_both(a.voiceRecordingSeconds, completion.voice_recording_seconds);
  }
}

std::expected<void, std::string> persist_atomically(const std::filesystem::path& path,
                                                    std::string_view text) {
  return stats_file::write_text_atomically(path, text);
}

// Loads the file and installs the result as the current state, returning the loader's corruption
// report if there is one. Pending completions are not cleared, so any recorded earlier are applied
// on top of the loaded data by the next write.
std::optional<stats_file::StatsCorruption> init(const std::filesystem::path& data_dir) {
  const auto path = data_dir / FILE_NAME;
  auto loaded = stats_file::load_or_backup<ScenarioUsageStatsData>(
      path, "scenario_usage_stats", parse_stats_data,
      [](const ScenarioUsageStatsData& data) { return to_json(data); });
  std::vector<std::string> fragments;
  fragments.reserve(loaded.value.hourly.size());
  // Made from the parsed buckets, not from the file's own bytes, and before the lock is taken, so
  // the lock covers only the assignments.
  for (const auto& aggregate : loaded.value.hourly) fragments.push_back(bucket_fragment(aggregate));
  auto& stats = stats_state();
  std::lock_guard lock(stats.mutex);
  if (stats.poison.poisoned.load(std::memory_order_acquire)) {
    PARLIX_LOG_ERROR(LOG_TARGET, "failed to initialize scenario usage stats state: {}", kPoisoned);
    // The loaded data is dropped, but the report about the file still reaches the caller.
    return std::move(loaded.report);
  }
  stats.path = path;
  stats.writable = loaded.writable;
  stats.data = std::move(loaded.value);
  stats.fragments = std::move(fragments);
  return std::move(loaded.report);
}

// Returns success only if the completion is in the file, now or from an earlier call. On an error
// it stays pending, and calling again with the same key is a retry, not a second count.
std::expected<void, std::string> record_completion_with(ScenarioUsageCompletion completion,
                                                        const Writer& writer) {
  auto& lifecycle = lifecycle_state();
  std::lock_guard lock(lifecycle.mutex);
  if (lifecycle.poison.poisoned.load(std::memory_order_acquire)) {
    return std::unexpected(fmt::format("scenario usage lifecycle lock poisoned: {}", kPoisoned));
  }
  return guarded(lifecycle.poison, [&]() -> std::expected<void, std::string> {
    if (lifecycle.written.contains(completion.completion_key)) return {};
    const bool pending =
        std::any_of(lifecycle.pending.begin(), lifecycle.pending.end(),
                    [&](const auto& p) { return p.completion_key == completion.completion_key; });
    // A key that is already waiting is not added again, yet the write below still runs and covers
    // the entire pending list.
    if (!pending) lifecycle.pending.push_back(std::move(completion));
    return write_pending_locked(lifecycle, writer);
  });
}

std::expected<void, std::string> retry_pending_writes(const Writer& writer) {
  auto& lifecycle = lifecycle_state();
  std::lock_guard lock(lifecycle.mutex);
  if (lifecycle.poison.poisoned.load(std::memory_order_acquire)) {
    return std::unexpected(fmt::format("scenario usage lifecycle lock poisoned: {}", kPoisoned));
  }
  // Without this check, each snapshot would rewrite an unchanged file.
  if (lifecycle.pending.empty()) return {};
  return guarded(lifecycle.poison, [&] { return write_pending_locked(lifecycle, writer); });
}

// Goes through the file's data type, so a snapshot has the same JSON layout as the file.
json::OrderedValue to_json(const ScenarioUsageStatsSnapshot& snapshot) {
  return to_json(ScenarioUsageStatsData{snapshot.detailedSinceMs, snapshot.hourly});
}

ScenarioUsageStatsSnapshot get_snapshot() {
  // Runs before the stats lock is taken below, because the retry locks the same non-recursive
  // mutex itself. A failed retry is only logged: the buckets have been rolled back, so the
  // snapshot shows the last saved state without the pending completions.
  if (auto retried = retry_pending_writes(persist_atomically); !retried) {
    PARLIX_LOG_WARN(LOG_TARGET, "failed to retry pending scenario usage stats: {}",
                    retried.error());
  }
  auto& stats = stats_state();
  std::lock_guard lock(stats.mutex);
  if (stats.poison.poisoned.load(std::memory_order_acquire)) {
    PARLIX_LOG_ERROR(LOG_TARGET, "failed to read scenario usage stats state: {}", kPoisoned);
    return {};
  }
  if (!stats.path) return {};
  // The buckets are copied while the lock is held, so the caller's snapshot does not change with
  // later recordings.
  return {stats.data.detailedSinceMs, stats.data.hourly};
}

// A plain copy without the retry that get_snapshot makes, so completions still pending are not
// included.
ScenarioUsageStatsData current_data() {
  auto& stats = stats_state();
  std::lock_guard lock(stats.mutex);
  return stats.data;
}

}  // namespace parlix::scenario_usage_stats
