#pragma once

// The usage record of a scenario session: built when the scenario starts, marked started just
// before its steps run, taken out at delivery or at the end of the session, and handed to the
// scenario usage statistics with the session's outcome. Counting is best effort: a failure to
// write the statistics never changes the dictation.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "flow/state.hpp"
#include "scenario_usage_stats/scenario_usage_stats.hpp"
#include "scenarios/scenarios.hpp"

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::flow {

// Unix ms of the start of the local clock hour holding `now` (UTC when the local offset cannot
// be read); 0 before 1970.
std::uint64_t local_hour_start_ms(std::chrono::system_clock::time_point now);

// The record of a session started on `scenario`; the selection counts only for a selected-text
// scenario, in Unicode scalar values.
FlowUsage build_flow_usage(const scenarios::Scenario& scenario, std::string_view selection_text,
                           std::uint64_t session_id);

// Marks the usage of that session started; without a session id nothing happens.
std::expected<void, std::string> mark_flow_usage_started(app_state::AppState& state,
                                                         std::optional<std::uint64_t> session_id);

// Takes the usage out of that session when it was started; a record never started stays and
// gives none.
std::expected<std::optional<FlowUsage>, std::string> take_active_flow_usage(
    app_state::AppState& state, std::optional<std::uint64_t> session_id);

// The completion handed to the statistics; the duration counts only for success, dispatched
// and clipboard fallback.
scenario_usage_stats::ScenarioUsageCompletion usage_completion(
    const FlowUsage& usage, scenario_usage_stats::ScenarioUsageOutcome outcome,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Records the usage with its outcome; a failure is logged as "{caller}: flow usage persistence
// failed: {error}" and the completion stays pending in the statistics.
void persist_flow_usage_best_effort(std::optional<FlowUsage> usage,
                                    scenario_usage_stats::ScenarioUsageOutcome outcome,
                                    std::string_view caller);

}  // namespace parlix::flow
