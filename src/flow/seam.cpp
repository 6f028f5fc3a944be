#include "flow/seam.hpp"

#include <utility>

#include <fmt/format.h>

#include "app_state.hpp"
#include "flow/actions.hpp"
#include "flow/operations.hpp"
#include "flow/output.hpp"
#include "flow/picker.hpp"
#include "logging.hpp"
#include "recording/start.hpp"

namespace parlix::flow {

namespace {

// Stands in while nothing is installed: every call logs and fails or does nothing.
class MissingFlowSeam final : public FlowSeam {
 public:
  // With no return value to carry the failure, the log line is the only sign that the hotkey went
  // nowhere.
  void emit_recording_triggered_with_observation(shell::App&, RecordingHotkeyObservation) override {
    missing("recording hotkey");
  }
  void emit_scenario_picker_triggered(shell::App&) override { missing("scenario picker hotkey"); }
  void emit_scenario_triggered(shell::App&, scenarios::Scenario) override {
    missing("scenario hotkey");
  }
  std::expected<FlowView, std::string> browse_flow_scenario_internal(
      shell::App&, app_state::AppState&, std::int32_t, scenarios::ScenarioKind,
      std::optional<std::uint64_t>) override {
    // The text that was logged is also the error the caller receives, here "browse_flow_scenario:
    // no flow seam is installed".
    return std::unexpected(missing("browse_flow_scenario"));
  }
  std::expected<void, std::string> transition_to_settings(shell::App&,
                                                          app_state::AppState&) override {
    return std::unexpected(missing("transition_to_settings"));
  }
  void cancel_active_recording(app_state::AppState&) override {
    missing("cancel_active_recording");
  }
  std::expected<void, std::string> finish_flow_session_cancelled(
      shell::App&, app_state::AppState&, std::optional<std::uint64_t>) override {
    return std::unexpected(missing("finish_flow_session"));
  }
  std::expected<CaptureFailureStop, std::string> stop_recording_after_capture_failure(
      shell::App&, app_state::AppState&, std::uint64_t) override {
    return std::unexpected(missing("stop_recording_after_capture_failure"));
  }

 private:
  // Logs and returns the same text, so one call serves both kinds of override: those with a result
  // wrap it in std::unexpected, the void ones drop it.
  static std::string missing(std::string_view entry) {
    std::string text = fmt::format("{}: no flow seam is installed", entry);
    PARLIX_LOG_ERROR(LOG_TARGET, "{}", text);
    return text;
  }
};

// The same arrangement for the bar's window: operations with a result fail with the logged text,
// the others only log.
class MissingRecordBar final : public RecordBarWindow {
 public:
  std::expected<void, std::string> show_overlay_window(shell::App&) override {
    return std::unexpected(missing("show_overlay_window"));
  }
  void position_main_window(shell::App&) override { missing("position_main_window"); }
  std::expected<void, std::string> hide_main_window_for_output(shell::App&,
                                                               app_state::AppState&) override {
    return std::unexpected(missing("hide_main_window_for_output"));
  }
  std::expected<void, std::string> show_overlay_window_after_delivery(shell::App&) override {
    return std::unexpected(missing("show_overlay_window_after_delivery"));
  }
  void await_overlay_focus_release(shell::App&) override { missing("await_overlay_focus_release"); }
  bool overlay_is_frontmost(shell::App&) override {
    missing("overlay_is_frontmost");
    // A plain bool has no room for an error, so the answer is that the bar is not in front, and
    // the log tells this apart from a real no.
    return false;
  }
  void open_settings_window(shell::App&) override { missing("open_settings_window"); }

 private:
  static std::string missing(std::string_view entry) {
    std::string text = fmt::format("{}: no record-bar window is installed", entry);
    PARLIX_LOG_ERROR(LOG_TARGET, "{}", text);
    return text;
  }
};

}  // namespace

FlowSeam& flow_seam(app_state::AppState& state) {
  if (state.flow_seam) return *state.flow_seam;
  // Created on first use, which the language makes safe across threads, and never deleted, so the
  // reference stays valid even while static objects are being destroyed at exit.
  static auto* missing = new MissingFlowSeam();
  return *missing;
}

RecordBarWindow& record_bar_window(app_state::AppState& state) {
  if (state.record_bar) return *state.record_bar;
  static auto* missing = new MissingRecordBar();
  return *missing;
}

void FlowControllerSeam::emit_recording_triggered_with_observation(
    shell::App& app, RecordingHotkeyObservation observation) {
  // The `flow::` prefix is needed here and in the forwards below: inside the class the bare name
  // finds the member itself, which would call itself without end.
  flow::emit_recording_triggered_with_observation(app, observation);
}

void FlowControllerSeam::emit_scenario_picker_triggered(shell::App& app) {
  flow::emit_scenario_picker_triggered(app);
}

void FlowControllerSeam::emit_scenario_triggered(shell::App& app, scenarios::Scenario scenario) {
  flow::emit_scenario_triggered(app, scenario);
}

std::expected<FlowView, std::string> FlowControllerSeam::browse_flow_scenario_internal(
    shell::App& app, app_state::AppState& state, std::int32_t step, scenarios::ScenarioKind kind,
    std::optional<std::uint64_t> expected_session) {
  // The step and the expected session are passed on untouched; clamping to the list and checking
  // the id happen in the function called.
  return flow::browse_flow_scenario_internal(app, state, step, kind, expected_session);
}

std::expected<void, std::string> FlowControllerSeam::transition_to_settings(
    shell::App& app, app_state::AppState& state) {
  return flow::transition_to_settings(app, state);
}

void FlowControllerSeam::cancel_active_recording(app_state::AppState& state) {
  // Takes only the state, so no session id is checked on this path, unlike the call that finishes
  // a session.
  recording::cancel_active_recording(state);
}

std::expected<void, std::string> FlowControllerSeam::finish_flow_session_cancelled(
    shell::App& app, app_state::AppState& state, std::optional<std::uint64_t> expected_session) {
  // The outcome is fixed to Cancelled, so code that goes through the seam cannot end a session
  // with any other result. The optional id is handed on for the callee to check.
  return window::finish_flow_session(app, state, expected_session,
                                     scenario_usage_stats::ScenarioUsageOutcome::Cancelled, true);
}

std::expected<CaptureFailureStop, std::string>
FlowControllerSeam::stop_recording_after_capture_failure(shell::App& app,
                                                         app_state::AppState& state,
                                                         std::uint64_t session_id) {
  // The id is not optional here: a capture failure is reported for one particular session, and the
  // answer tells the caller whether that session was stopped, is still choosing or is no longer
  // concerned.
  return flow::stop_recording_after_capture_failure(app, state, session_id);
}

}  // namespace parlix::flow
