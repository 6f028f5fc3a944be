#pragma once

// What the layers below the flow controller reach it through: the hotkeys and the recording
// side hand it their presses and capture failures through `FlowSeam`, and the flow reaches the
// record-bar window through `RecordBarWindow`. Both are installed once on the application state
// before any task runs and may be called from any thread. What a layer can call directly (the
// session checks, the view, the observation of a recording press) is in flow/session.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "flow/session.hpp"
#include "flow/state.hpp"
#include "scenarios/scenarios.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::flow {

// The record bar is the web-view window of this label.
inline constexpr std::string_view MAIN_WINDOW = "main";

enum class CaptureFailureStop : std::uint8_t {
  // The recording was stopped as the advance hotkey would.
  Stopped,
  // The session is still in the picker: ask again later.
  StillChoosing,
  NotApplicable,
};

class FlowSeam {
 public:
  virtual ~FlowSeam() = default;

  // The flow action of each hotkey role; called on a task of the runtime.
  virtual void emit_recording_triggered_with_observation(
      shell::App& app, RecordingHotkeyObservation observation) = 0;
  virtual void emit_scenario_picker_triggered(shell::App& app) = 0;
  virtual void emit_scenario_triggered(shell::App& app, scenarios::Scenario scenario) = 0;

  // Moves the picker highlight by `step` among the scenarios of `kind`; called directly by the
  // navigation hotkeys.
  virtual std::expected<FlowView, std::string> browse_flow_scenario_internal(
      shell::App& app, app_state::AppState& state, std::int32_t step, scenarios::ScenarioKind kind,
      std::optional<std::uint64_t> expected_session) = 0;

  // Cancels the recording, ends the flow session, hides the record bar and opens the settings
  // window.
  virtual std::expected<void, std::string> transition_to_settings(shell::App& app,
                                                                  app_state::AppState& state) = 0;

  // Stops and releases the capture of the current recording with its ducking and statistics,
  // if there is one.
  virtual void cancel_active_recording(app_state::AppState& state) = 0;

  // Ends the flow session from the window side with the cancelled outcome (sealed into the
  // history as cancelled) and hides the record bar; refused while output is dispatched.
  virtual std::expected<void, std::string> finish_flow_session_cancelled(
      shell::App& app, app_state::AppState& state,
      std::optional<std::uint64_t> expected_session) = 0;

  // The capture of the session's recording failed: stop the recording as the advance hotkey
  // would, when the session records.
  virtual std::expected<CaptureFailureStop, std::string> stop_recording_after_capture_failure(
      shell::App& app, app_state::AppState& state, std::uint64_t session_id) = 0;
};

// The window calls of the flow on the record bar (window "main"). Its absence counts as the bar
// being unavailable.
class RecordBarWindow {
 public:
  virtual ~RecordBarWindow() = default;

  // Orders the bar front without activating the application.
  virtual std::expected<void, std::string> show_overlay_window(shell::App& app) = 0;
  // Where its stored placement puts it on the resolved monitor.
  virtual void position_main_window(shell::App& app) = 0;
  // Hides the bar before text is delivered and releases Escape-to-close.
  virtual std::expected<void, std::string> hide_main_window_for_output(
      shell::App& app, app_state::AppState& state) = 0;
  // Shows the bar again after delivery and takes Escape-to-close.
  virtual std::expected<void, std::string> show_overlay_window_after_delivery(shell::App& app) = 0;
  // Returns once another application is in front, or after 200 ms.
  virtual void await_overlay_focus_release(shell::App& app) = 0;
  virtual bool overlay_is_frontmost(shell::App& app) = 0;
  virtual void open_settings_window(shell::App& app) = 0;
};

// The installed implementations, or stand-ins whose every call logs that nothing is installed
// (and fails where a call can fail).
FlowSeam& flow_seam(app_state::AppState& state);
RecordBarWindow& record_bar_window(app_state::AppState& state);

// The flow controller's side of the seam, installed by the start-up.
class FlowControllerSeam final : public FlowSeam {
 public:
  void emit_recording_triggered_with_observation(shell::App& app,
                                                 RecordingHotkeyObservation observation) override;
  void emit_scenario_picker_triggered(shell::App& app) override;
  void emit_scenario_triggered(shell::App& app, scenarios::Scenario scenario) override;
  std::expected<FlowView, std::string> browse_flow_scenario_internal(
      shell::App& app, app_state::AppState& state, std::int32_t step, scenarios::ScenarioKind kind,
      std::optional<std::uint64_t> expected_session) override;
  std::expected<void, std::string> transition_to_settings(shell::App& app,
                                                          app_state::AppState& state) override;
  void cancel_active_recording(app_state::AppState& state) override;
  std::expected<void, std::string> finish_flow_session_cancelled(
      shell::App& app, app_state::AppState& state,
      std::optional<std::uint64_t> expected_session) override;
  std::expected<CaptureFailureStop, std::string> stop_recording_after_capture_failure(
      shell::App& app, app_state::AppState& state, std::uint64_t session_id) override;
};

}  // namespace parlix::flow
