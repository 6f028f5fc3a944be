/*
 * Carries out the record bar's actions on the single flow session. A retry puts the failed session
 * back into the phase its checkpoint allows, opens a new generation, announces the change and then
 * starts either the capture or the drive task. Cancelling and leaving for the settings share one
 * order: ask a typing output to stop, cancel the recording, then finish the session as cancelled.
 * Without a session they only deal with a bar that may still be visible.
 */
#include "flow/operations.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app_state.hpp"
#include "flow/capture.hpp"
#include "flow/drive.hpp"
#include "flow/output.hpp"
#include "flow/picker.hpp"
#include "flow/seam.hpp"
#include "flow/session.hpp"
#include "hotkey_registry/escape.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "recording/start.hpp"

namespace parlix::flow {

namespace {

// The transcript is the steps' input only for a scenario that records: the input of a
// selected-text scenario without a spoken instruction is the selection.
bool retry_keeps_transcript(const std::optional<scenarios::Scenario>& scenario) {
  // Without a scenario the answer is false, and the retry leaves the transcript as it is.
  return scenario && scenario_needs_recording(*scenario);
}

// Moves the failed session back to the phase its checkpoint restarts from; true when the
// capture must start again, false when the drive task takes over.
bool retry_restore_checkpoint(ActiveFlowSession& session, const FlowCheckpoint& checkpoint) {
  // Precondition: the failed session still has its data, since the pointer is used unchecked.
  FlowData& data = *session.data_mut();
  // Drops the progress of the failed attempt; otherwise the view would go on showing, say, index 1
  // of 2 until the steps report again.
  data.processor_index.reset();
  data.processor_count = 0;
  // The steps had already finished. The phase is the same as for an Input checkpoint, but here the
  // result text is filled in, while there it is cleared.
  if (const auto* output = std::get_if<FlowCheckpoint::Output>(&checkpoint.value)) {
    data.result_text = output->text;
    session.transition(FlowPhase::ScenarioRunning);
    return false;
  }
  if (const auto* input = std::get_if<FlowCheckpoint::Input>(&checkpoint.value)) {
    data.result_text.reset();
    // For a selected-text scenario without an instruction the checkpoint's text is not a
    // transcript, so it is not stored as one.
    if (retry_keeps_transcript(data.active_scenario)) data.transcript = input->text;
    session.transition(FlowPhase::ScenarioRunning);
    return false;
  }
  // What remains is the audio checkpoint. If the recording was kept it is transcribed again and
  // the user need not repeat it.
  if (data.recorded_audio) {
    session.transition(FlowPhase::TranscribingForScenario);
    return false;
  }
  // Reset so that the view does not report the microphone as ready on the strength of the earlier
  // capture.
  data.capture_ready = false;
  session.transition(FlowPhase::RecordingForScenario);
  return true;
}

// Without a session the bar may still show a notice: Escape is released and the shell hides
// the bar on its own loop.
std::expected<void, std::string> hide_idle_bar(shell::App& app, app_state::AppState& state) {
  // Released first, so Escape is given back even when hiding the window fails.
  hotkey_registry::unregister_escape_to_close(app, state);
  return app.hide_window(MAIN_WINDOW);
}

// Tells a typing output of the session (of `session_id`, when given) to stop; its id, if any.
std::expected<std::optional<std::uint64_t>, std::string> stop_session_typing(
    app_state::AppState& state, std::optional<std::uint64_t> session_id) {
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(flow.error().display());
  const auto& active = (*flow)->active;
  // No session is a normal outcome, not an error; transition_to_settings uses it to choose between
  // ending a session and hiding the idle bar.
  if (!active) return std::nullopt;
  if ((*flow)->request_typing_stop(session_id, true)) {
    PARLIX_LOG_INFO(LOG_TARGET, "flow: typing stop requested for session {}", active->session_id);
  }
  // This is the active session's id, returned whether or not there was any typing to stop.
  return active->session_id;
}

}  // namespace

std::expected<FlowView, std::string> retry_active_flow(shell::App& app, app_state::AppState& state,
                                                       std::optional<std::uint64_t> session_id,
                                                       bool force) {
  if (auto active = ensure_flow_session_active(state, session_id, "retry_flow_scenario"); !active) {
    return std::unexpected(std::move(active.error()));
  }
  bool capture = false;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    // A missing id passes the first check when a session is active, so it is refused here on its
    // own.
    if (!session_id) return std::unexpected("Flow session ID is required for retry");
    auto& active = (*flow)->active;
    if (!active || active->session_id != *session_id) {
      return std::unexpected("Flow session disappeared during retry");
    }
    // Only the error state holds a checkpoint. After a successful retry the session has left that
    // state, so a second retry ends here, even with `force`.
    const auto* failed = std::get_if<FlowState::Error>(&active->state.value);
    if (failed == nullptr) return std::unexpected("Flow retry has no checkpoint");
    if (!failed->error.retryable && !force) {
      return std::unexpected("Flow retry rejected: error is not retryable without a fix");
    }
    // Copied because the restore changes session.state, the very variant `failed` points into; a
    // reference would dangle after the transition.
    const FlowCheckpoint checkpoint = failed->checkpoint;
    capture = retry_restore_checkpoint(*active, checkpoint);
    // Done under the same lock as the restore, so no other holder of the lock sees the new phase
    // paired with the old generation.
    auto generation = (*flow)->restart_generation(*session_id);
    if (!generation) return std::unexpected(std::move(generation.error()));
    PARLIX_LOG_INFO(LOG_TARGET, "retry_flow_scenario: session {} restarts as generation {}{}",
                    *session_id, *generation, force ? " (forced)" : "");
  }
  // Sent before the task starts, so listeners learn of the restored phase ahead of any event from
  // the new capture or drive task.
  if (auto emitted = emit_flow_changed(app, state); !emitted) {
    return std::unexpected(std::move(emitted.error()));
  }
  if (capture) {
    spawn_capture_for_session(app, *session_id);
  } else {
    spawn_drive_flow(app, *session_id);
  }
  return current_flow_view(state);
}

std::expected<FlowView, std::string> cancel_flow_session(shell::App& app,
                                                         app_state::AppState& state,
                                                         std::optional<std::uint64_t> session_id) {
  auto active = active_flow_session_id(state);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) {
    // With no session the given id is ignored. A hide that fails is only logged, and the caller
    // still gets the idle view.
    if (app.has_window(MAIN_WINDOW)) {
      recording::cancel_active_recording(state);
      if (auto hidden = hide_idle_bar(app, state); !hidden) {
        PARLIX_LOG_WARN(LOG_TARGET, "cancel_flow_session: cannot hide the bar: {}", hidden.error());
      }
    }
    return current_flow_view(state);
  }
  // A given id must match the active session, while an empty one accepts whichever session is
  // active.
  if (auto current = ensure_flow_session_active(state, session_id, "cancel_flow_session");
      !current) {
    return std::unexpected(std::move(current.error()));
  }
  // Has to come before the finish: a session that is typing is not ended there but by the typing
  // itself, once it sees the stop request.
  if (auto stopped = stop_session_typing(state, session_id); !stopped) {
    return std::unexpected(std::move(stopped.error()));
  }
  recording::cancel_active_recording(state);
  if (auto finished = window::finish_flow_session(
          app, state, session_id, scenario_usage_stats::ScenarioUsageOutcome::Cancelled, true);
      !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  return current_flow_view(state);
}

std::expected<void, std::string> dismiss_flow_notice(shell::App& app, app_state::AppState& state) {
  auto active = active_flow_session_id(state);
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active) return {};
  return record_bar_window(state).hide_main_window_for_output(app, state);
}

std::expected<void, std::string> transition_to_settings(shell::App& app,
                                                        app_state::AppState& state) {
  recording::cancel_active_recording(state);
  // No id is passed, so this applies to whatever session is active, and its id is then used for
  // the finish.
  auto active = stop_session_typing(state, std::nullopt);
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active) {
    if (auto finished = window::finish_flow_session(
            app, state, *active, scenario_usage_stats::ScenarioUsageOutcome::Cancelled, true);
        !finished) {
      // The settings stay closed when the session could not be ended.
      return finished;
    }
  } else if (app.has_window(MAIN_WINDOW)) {
    // Unlike in cancel_flow_session, a failed hide is returned to the caller and keeps the
    // settings from opening.
    if (auto hidden = hide_idle_bar(app, state); !hidden) {
      return std::unexpected(fmt::format(
          "Не удалось скрыть главное окно перед открытием настроек: {}", hidden.error()));
    }
  }
  record_bar_window(state).open_settings_window(app);
  return {};
}

}  // namespace parlix::flow
