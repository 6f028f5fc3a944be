#include "recording_stats/recording_stats.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"

namespace parlix::recording_stats {

namespace {

constexpr std::string_view kRecordingStatsLog = "parlix_lib::recording_stats";

struct Totals {
  std::mutex mutex;
  // Absent until start-up has read the file.
  std::optional<RecordingStatsData> data;
};

Totals& process_totals() {
  static Totals totals;
  return totals;
}

}  // namespace

std::string debug_text(SessionToken token) { return fmt::format("SessionToken({})", token.id); }

// ---- Lifecycle -------------------------------------------------------------------------------

Lifecycle::Lifecycle(MonotonicClock clock, std::uint64_t next_token)
    : clock_(clock ? std::move(clock)
                   : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      next_token_(next_token == 0 ? 1 : next_token) {}

SessionToken Lifecycle::start_session() {
  std::lock_guard lock(mutex_);
  const SessionToken token{next_token_};
  next_token_ = token.id == std::numeric_limits<std::uint64_t>::max() ? 1 : token.id + 1;
  measurement_ = Capturing{token, clock_()};
  return token;
}

void Lifecycle::finish_capture(SessionToken token) {
  std::lock_guard lock(mutex_);
  auto* capturing = std::get_if<Capturing>(&measurement_);
  if (capturing == nullptr) return;
  if (capturing->token != token) {
    PARLIX_LOG_DEBUG(kRecordingStatsLog, "ignoring stale recording stats finish for token {}",
                     debug_text(token));
    return;
  }
  const auto elapsed = clock_() - capturing->started;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  measurement_ = Finished{token, seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds)};
}

std::optional<std::uint64_t> Lifecycle::take_finished_capture(SessionToken token) {
  std::lock_guard lock(mutex_);
  const auto* finished = std::get_if<Finished>(&measurement_);
  if (finished == nullptr || finished->token != token) return std::nullopt;
  const std::uint64_t seconds = finished->seconds;
  measurement_ = Idle{};
  return seconds;
}

void Lifecycle::cancel_session(SessionToken token) {
  std::lock_guard lock(mutex_);
  if (std::holds_alternative<Idle>(measurement_)) return;
  if (current_unlocked() != token) {
    PARLIX_LOG_DEBUG(kRecordingStatsLog, "ignoring stale recording stats cancel for token {}",
                     debug_text(token));
    return;
  }
  measurement_ = Idle{};
}

std::optional<SessionToken> Lifecycle::current() const {
  std::lock_guard lock(mutex_);
  return current_unlocked();
}

std::optional<SessionToken> Lifecycle::current_unlocked() const {
  if (const auto* capturing = std::get_if<Capturing>(&measurement_)) return capturing->token;
  if (const auto* finished = std::get_if<Finished>(&measurement_)) return finished->token;
  return std::nullopt;
}

Lifecycle& process_lifecycle() {
  static Lifecycle lifecycle;
  return lifecycle;
}

std::expected<SessionToken, std::string> start_session() {
  return process_lifecycle().start_session();
}
void finish_capture(SessionToken token) { process_lifecycle().finish_capture(token); }
std::optional<std::uint64_t> take_finished_capture(SessionToken token) {
  return process_lifecycle().take_finished_capture(token);
}
void cancel_session(SessionToken token) { process_lifecycle().cancel_session(token); }
std::optional<SessionToken> current_session() { return process_lifecycle().current(); }

// ---- Totals ----------------------------------------------------------------------------------

json::Result<RecordingStatsData> read_recording_stats_data(const json::Value& v) {
  static const json::Fields<RecordingStatsData> fields{
      "struct RecordingStatsData",
      {
          {"totalSeconds", &RecordingStatsData::totalSeconds},
          {"sessionCount", &RecordingStatsData::sessionCount},
      }};
  return fields.read(v);
}

json::Result<RecordingStatsData> parse_recording_stats_data(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_recording_stats_data(*value);
}

json::OrderedValue to_json(const RecordingStatsData& data) {
  json::OrderedValue out = json::OrderedValue::object();
  out["totalSeconds"] = data.totalSeconds;
  out["sessionCount"] = data.sessionCount;
  return out;
}

json::OrderedValue to_json(const RecordingStatsSnapshot& snapshot) {
  return to_json(RecordingStatsData{snapshot.totalSeconds, snapshot.sessionCount});
}

std::optional<stats_file::StatsCorruption> init(const std::filesystem::path& data_dir) {
  // The totals are never written, so whether the file may be written does not matter here.
  auto loaded = stats_file::load_or_backup<RecordingStatsData>(
      data_dir / FILE_NAME, "recording_stats", parse_recording_stats_data,
      [](const RecordingStatsData& data) { return to_json(data); });
  auto& totals = process_totals();
  std::lock_guard lock(totals.mutex);
  totals.data = loaded.value;
  return std::move(loaded.report);
}

RecordingStatsSnapshot get_recording_stats() {
  auto& totals = process_totals();
  std::lock_guard lock(totals.mutex);
  if (!totals.data) return {};
  return {totals.data->totalSeconds, totals.data->sessionCount};
}

}  // namespace parlix::recording_stats
