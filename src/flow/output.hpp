#pragma once

// The end of a dictation session: the guarded updates that asynchronous work applies to it,
// the output claim and its completion, the failure of a generation with its retry checkpoint,
// typing progress, the empty-result notice, the local engine's unload after a session, and the
// finish from the window side. Each takes the "flow controller" lock only for short sections;
// windows, events and history sends happen after it is released (history sends that must stay
// ordered with the session's end are made under it, since they never wait).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flow/state.hpp"
#include "scenario_usage_stats/scenario_usage_stats.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::settings {
struct Settings;
}  // namespace parlix::settings

namespace parlix::flow {

// A change of the session made under the lock; true when the view changed.
using SessionUpdate = std::function<bool(ActiveFlowSession& session)>;

// Applies the update while the session of that id is at that generation, then emits
// "flow-changed" when it reports a change. Otherwise "Flow generation is no longer active:
// expected #{id}/{generation}".
std::expected<void, std::string> apply_flow_session_update_for_generation(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id, std::uint64_t generation,
    const SessionUpdate& update);

// Marks the capture ready while that generation records.
SessionUpdate capture_ready_update(std::uint64_t generation);
// Keeps the stopped recording for a retry and opens the live history entry with it.
SessionUpdate stop_update(app_state::AppState& state,
                          std::shared_ptr<const std::vector<float>> samples, bool interrupted,
                          bool platform_processed, bool raw_backend,
                          const settings::Settings& settings);
// Drops the kept recording, hands the transcript to the session and counts it into the usage.
SessionUpdate transcript_update(std::string transcript, std::vector<std::string> unsure_words,
                                std::optional<std::uint64_t> recording_seconds);

std::expected<OutputClaim, std::string> claim_flow_output(app_state::AppState& state,
                                                          std::uint64_t session_id,
                                                          std::string text,
                                                          std::uint64_t generation);
std::expected<void, std::string> begin_flow_output_typing(app_state::AppState& state,
                                                          const OutputClaim& claim);
std::expected<void, std::string> begin_flow_output_dispatch(app_state::AppState& state,
                                                            const OutputClaim& claim);

// Ends the claimed output. Delivered: the session is removed and its started usage counted
// with `usage_outcome`, and a session that used the local engine schedules its unload. Not
// delivered: the text stays in the session for a retry, back in the running phase.
std::expected<void, std::string> complete_flow_output(
    shell::App& app, app_state::AppState& state, const OutputClaim& claim,
    std::string_view delivered_text, bool delivered,
    scenario_usage_stats::ScenarioUsageOutcome usage_outcome);

// Puts that generation into its error state with the checkpoint a retry starts from; the live
// history run fails with it when the checkpoint carries text. A stale generation changes
// nothing and succeeds. Shows the bar again.
std::expected<void, std::string> fail_flow_generation(shell::App& app, app_state::AppState& state,
                                                      std::uint64_t session_id,
                                                      std::uint64_t generation,
                                                      FlowCheckpoint checkpoint,
                                                      std::string_view error_text);

// Stores the typing progress while the claim is current and typing; emits only on a change.
std::expected<void, std::string> set_flow_typing_progress(shell::App& app,
                                                          app_state::AppState& state,
                                                          const OutputClaim& claim,
                                                          std::uint64_t typed, std::uint64_t total);

// Seals the live history entry of the active session (that one, when given) as cancelled,
// unless it failed.
void seal_cancelled_history(app_state::AppState& state, std::optional<std::uint64_t> session_id);

// With no session left, shows the bar again and the error as "flow-notice"; a session that
// started meanwhile drops it.
void report_empty_result(shell::App& app, app_state::AppState& state, std::string_view error_text);

// Schedules the local engine's idle unload when the session's scenario has a local step.
std::expected<void, std::string> schedule_local_engine_unload_for_session(
    shell::App& app, app_state::AppState& state, std::optional<std::uint64_t> session_id);

}  // namespace parlix::flow

namespace parlix::window {

// Ends the session from the window side with its usage outcome: during typing only stops it
// (the typing completes the session), refuses while a paste or clipboard write runs
// ("Rejected(AlreadyDispatching)"), else removes it, seals a cancelled one in the history and
// counts its usage; hides the bar when asked.
std::expected<void, std::string> finish_flow_session(
    shell::App& app, app_state::AppState& state, std::optional<std::uint64_t> session_id,
    scenario_usage_stats::ScenarioUsageOutcome usage_outcome, bool hide_window);

}  // namespace parlix::window
