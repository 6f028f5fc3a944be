#pragma once

// The operations every task and command of a flow session relies on: the checks a task makes
// before it applies a result, setting a phase, recording a failure with its retry checkpoint,
// the report of a refused hotkey action, removing a session, and the events that carry the flow
// to the front end. Each takes the "flow controller" lock for short sections only, never across
// a window call, an event or a task start; a failed lock returns "State lock failed: недоступно
// flow controller".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "flow/state.hpp"
#include "json/json.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::flow {

// The payload of "flow-notice": a hotkey action refused while no session is shown.
struct FlowNotice {
  std::string error;
};
json::OrderedValue to_json(const FlowNotice& notice);

// The payload of "flow-output-notification" after a delivery.
struct FlowOutputNotification {
  std::uint64_t sessionId = 0;
  std::string outcome;
  std::optional<std::string> error;
  std::optional<std::string> warning;
};
// Keys "sessionId", "outcome", "error", "warning"; absent values as null.
json::OrderedValue to_json(const FlowOutputNotification& notification);

// The session as a recording press finds it: all absent and idle without one.
struct RecordingHotkeyObservation {
  std::optional<std::uint64_t> session_id;
  std::optional<std::uint64_t> generation;
  FlowPhase phase = FlowPhase::Idle;
  friend bool operator==(const RecordingHotkeyObservation&,
                         const RecordingHotkeyObservation&) = default;
};

std::expected<FlowView, std::string> current_flow_view(app_state::AppState& state);

// Emits "flow-changed" with the current view, its keys sorted. A failed emit:
// "Не удалось эмитить flow-changed: {error}".
std::expected<void, std::string> emit_flow_changed(shell::App& app, app_state::AppState& state);

// Emits "flow-notice"; a failure is only logged.
void emit_flow_notice(shell::App& app, const FlowNotice& notice);

// "Rejected(AlreadyDispatching)" while the output of that session is being typed or dispatched.
std::expected<void, std::string> reject_cancel_while_dispatching(
    app_state::AppState& state, std::optional<std::uint64_t> session_id);

// With a session id removes only that session; without one, any. The removed id, or none.
std::expected<std::optional<std::uint64_t>, std::string> clear_flow_session(
    app_state::AppState& state, std::optional<std::uint64_t> session_id);

// Succeeds without a session id, or when the active session has that id.
std::expected<void, std::string> ensure_flow_session_active(app_state::AppState& state,
                                                            std::optional<std::uint64_t> session_id,
                                                            std::string_view what);
// Succeeds when the active session has both this id and this generation.
std::expected<void, std::string> ensure_flow_generation_active(app_state::AppState& state,
                                                               std::uint64_t session_id,
                                                               std::uint64_t generation,
                                                               std::string_view what);

// Moves the session to `phase` and emits "flow-changed", unless it shows that phase already.
std::expected<void, std::string> set_flow_phase_for_session(shell::App& app,
                                                            app_state::AppState& state,
                                                            std::uint64_t session_id,
                                                            FlowPhase phase);

// Fails that generation of the session with a checkpoint that follows its state, and emits
// "flow-changed"; the same failure reported again changes and emits nothing. Without a message
// nothing changes.
std::expected<void, std::string> set_flow_error_for_generation(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id, std::uint64_t generation,
    std::optional<std::string> message, std::optional<std::string> code, bool retryable);

// Logs a refused hotkey action; a coded one, while no session is active, shows the bar and
// emits "flow-notice".
void report_hotkey_failure(shell::App& app, app_state::AppState& state, std::string_view message);

// Taken at once on the thread that delivers a recording press; a failed lock reads as idle.
RecordingHotkeyObservation capture_recording_hotkey_observation(shell::App& app);

// The id of the active session, none without one.
std::expected<std::optional<std::uint64_t>, std::string> active_flow_session_id(
    app_state::AppState& state);
std::expected<std::optional<FlowSelectionSnapshot>, std::string> active_flow_snapshot(
    app_state::AppState& state);
std::expected<OperationContext, std::string> active_flow_operation(
    app_state::AppState& state, std::optional<std::uint64_t> session_id);

struct FlowErrorMetadata {
  std::optional<std::string> code;
  bool retryable = true;
  friend bool operator==(const FlowErrorMetadata&, const FlowErrorMetadata&) = default;
};
// The dotted code of a structured error text and whether a retry can help; plain texts have
// no code and are retryable.
FlowErrorMetadata flow_error_metadata(std::string_view error_text);

// Stores (processed, total) while the session of that id and generation is transcribing, never
// moving backwards, and emits "flow-changed" when it stored it. Fails when the session or the
// generation is no longer active.
std::expected<void, std::string> set_flow_transcribe_progress(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id, std::uint64_t generation,
    std::uint64_t processed, std::uint64_t total);

}  // namespace parlix::flow
