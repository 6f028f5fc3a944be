/*
 * Follows the usage record of a flow session from its creation to its persisted completion. The
 * record is built from the scenario with a reading of two clocks, flagged as started inside the
 * active session, moved out of that session, and finally converted into a completion entry and
 * stored. Flagging and taking both hold the flow controller's lock and require the given session
 * to be the active one. A record not yet flagged is not handed out, so flagging has to come before
 * taking.
 */
#include "flow/usage.hpp"

#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app_state.hpp"
#include "json/json.hpp"
#include "logging.hpp"

namespace parlix::flow {

namespace {

using scenario_usage_stats::ScenarioUsageOutcome;
using scenario_usage_stats::ScenarioUsageSource;

// With session 3 expected and 4 active the text ends in "expected #3, active Some(4)"; with no
// session it ends in "active None".
std::string usage_session_gone(std::uint64_t expected, std::optional<std::uint64_t> active) {
  return fmt::format(
      "Flow session is no longer active for async completion: expected #{}, active {}", expected,
      active ? fmt::format("Some({})", *active) : std::string("None"));
}

// Outcomes whose completion carries a duration; for the others usage_completion leaves it unset.
bool timed(ScenarioUsageOutcome outcome) {
  return outcome == ScenarioUsageOutcome::Success || outcome == ScenarioUsageOutcome::Dispatched ||
         outcome == ScenarioUsageOutcome::ClipboardFallback;
}

}  // namespace

std::uint64_t local_hour_start_ms(std::chrono::system_clock::time_point now) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The result is unsigned, so a time before the epoch becomes 0 instead of wrapping to a huge
  // value.
  if (ms < 0) return 0;
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr && gmtime_r(&seconds, &parts) == nullptr) {
    // Reached only when both conversions fail: the hour is then cut from the epoch time itself,
    // 7'250'000 ms giving 7'200'000.
    return static_cast<std::uint64_t>(ms - ms % 3'600'000);
  }
  // The local minutes and seconds taken off keep every offset, half hours included.
  const std::int64_t start = static_cast<std::int64_t>(seconds) - parts.tm_min * 60 - parts.tm_sec;
  // Near the epoch the local hour can begin before it: at second 600 with an offset of +5:30 it is
  // 05:40, and 600 - 2400 = -1800 yields 0.
  return start < 0 ? 0 : static_cast<std::uint64_t>(start) * 1000;
}

FlowUsage build_flow_usage(const scenarios::Scenario& scenario, std::string_view selection_text,
                           std::uint64_t session_id) {
  FlowUsage usage;
  const bool selection = scenario.pipeline.source == scenarios::PipelineSource::SelectedText;
  // Counts code points, not bytes, and stays unset for voice scenarios.
  if (selection) usage.selected_text_char_count = json::code_point_count(selection_text);
  usage.request_id = std::to_string(session_id);
  usage.scenario_id = scenario.id;
  usage.scenario_title = scenario.title;
  // The steady clock serves the duration, which a change of the system time must not distort; the
  // hour bucket below needs the wall clock.
  usage.started_instant = std::chrono::steady_clock::now();
  usage.hour_start = local_hour_start_ms(std::chrono::system_clock::now());
  usage.source = selection ? ScenarioUsageSource::SelectedText : ScenarioUsageSource::Voice;
  return usage;
}

std::expected<void, std::string> mark_flow_usage_started(app_state::AppState& state,
                                                         std::optional<std::uint64_t> session_id) {
  // Without a session id there is nothing to mark, which counts as success.
  if (!session_id) return {};
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(flow.error().display());
  auto& active = (*flow)->active;
  if (!active || active->session_id != *session_id) {
    return std::unexpected(
        usage_session_gone(*session_id, active ? std::optional(active->session_id) : std::nullopt));
  }
  FlowData* data = active->data_mut();
  // An active session without data or without a usage record is left as it is and still reports
  // success.
  if (data != nullptr && data->usage) data->usage->started = true;
  return {};
}

std::expected<std::optional<FlowUsage>, std::string> take_active_flow_usage(
    app_state::AppState& state, std::optional<std::uint64_t> session_id) {
  if (!session_id) return std::nullopt;
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(flow.error().display());
  auto& active = (*flow)->active;
  if (!active || active->session_id != *session_id) {
    return std::unexpected(
        usage_session_gone(*session_id, active ? std::optional(active->session_id) : std::nullopt));
  }
  FlowData* data = active->data_mut();
  // A record not marked started stays in the session, and the caller gets an empty result rather
  // than an error.
  if (data == nullptr || !data->usage || !data->usage->started) return std::nullopt;
  // Empties the session's slot under the lock, so a second take finds nothing and the same record
  // isn't handed out twice.
  return std::exchange(data->usage, std::nullopt);
}

scenario_usage_stats::ScenarioUsageCompletion usage_completion(
    const FlowUsage& usage, ScenarioUsageOutcome outcome,
    std::chrono::steady_clock::time_point now) {
  scenario_usage_stats::ScenarioUsageCompletion completion;
  completion.completion_key = usage.request_id;
  completion.scenarioId = usage.scenario_id;
  completion.scenarioTitle = usage.scenario_title;
  // Caps the unsigned hour at the signed maximum, since a plain cast could turn it negative.
  completion.bucketStartMs =
      usage.hour_start > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? std::numeric_limits<std::int64_t>::max()
          : static_cast<std::int64_t>(usage.hour_start);
  completion.source = usage.source;
  completion.outcome = outcome;
  completion.userBypassedProcessing = usage.user_bypassed_processing;
  if (timed(outcome)) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - usage.started_instant).count();
    // A `now` earlier than the start counts as 0 ms, as the negative difference would wrap when
    // made unsigned.
    completion.successful_duration_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  }
  completion.voice_word_count = usage.voice_word_count;
  completion.voice_recording_seconds = usage.voice_recording_seconds;
  completion.selected_text_char_count = usage.selected_text_char_count;
  return completion;
}

// Does nothing without a record, so the result of a take can be passed on unchecked once its error
// is handled. A failed write is only logged, with `caller` as prefix, and does not reach the
// caller.
void persist_flow_usage_best_effort(std::optional<FlowUsage> usage, ScenarioUsageOutcome outcome,
                                    std::string_view caller) {
  if (!usage) return;
  auto recorded = scenario_usage_stats::record_completion_with(
      usage_completion(*usage, outcome), scenario_usage_stats::persist_atomically);
  if (!recorded) {
    PARLIX_LOG_WARN(LOG_TARGET, "{}: flow usage persistence failed: {}", caller, recorded.error());
  }
}

}  // namespace parlix::flow
