#pragma once

// What the hotkeys hand their presses to: the flow controller, the recording session and the
// window side behind one interface, the runtime their tasks run on, and where the stored
// configuration is read from. The start-up code installs the real ones once, before the first
// registration; tests install fakes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/settings.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::runtime {
class Runtime;
}  // namespace parlix::runtime

namespace parlix::hotkey_registry {

// The flow session as a recording press finds it; empty when none is active.
struct FlowObservation {
  std::optional<std::uint64_t> session_id;
  std::optional<std::uint64_t> generation;
  std::string phase;

  friend bool operator==(const FlowObservation&, const FlowObservation&) = default;
};

class FlowActions {
 public:
  virtual ~FlowActions() = default;

  // Taken at once on the thread that delivers the press; empty when no session is active or
  // the flow-controller lock fails.
  virtual FlowObservation capture_recording_hotkey_observation(shell::App& app) = 0;

  // The flow action of each role; called on a task of the runtime.
  virtual void emit_recording_triggered_with_observation(shell::App& app,
                                                         FlowObservation observation) = 0;
  virtual void emit_scenario_picker_triggered(shell::App& app) = 0;
  virtual void emit_scenario_triggered(shell::App& app, scenarios::Scenario scenario) = 0;

  // Moves the picker highlight by `step` among the scenarios of `kind`; called directly by
  // the navigation hotkeys.
  virtual std::expected<void, std::string> browse_flow_scenario_internal(
      shell::App& app, app_state::AppState& state, std::int32_t step, scenarios::ScenarioKind kind,
      std::optional<std::uint64_t> expected_session) = 0;

  // Cancels the recording, ends the flow session, hides the record bar and opens the
  // settings window.
  virtual std::expected<void, std::string> transition_to_settings(shell::App& app,
                                                                  app_state::AppState& state) = 0;

  // Stops and releases the capture of the current recording with its ducking and statistics,
  // if there is one.
  virtual void cancel_active_recording(app_state::AppState& state) = 0;
  // The id of the active flow session, none without one; the flow-controller lock's error.
  virtual error::Result<std::optional<std::uint64_t>> active_flow_session(
      app_state::AppState& state) = 0;
  // Ends the flow session from the window side with the cancelled outcome (sealed into the
  // history as cancelled) and hides the record bar; refused while output is dispatched.
  virtual std::expected<void, std::string> finish_flow_session_cancelled(
      shell::App& app, app_state::AppState& state,
      std::optional<std::uint64_t> expected_session) = 0;
  // Hides the record bar and releases the Escape-to-close accelerator
  // (unregister_escape_to_close).
  virtual std::expected<void, std::string> hide_main_window_for_output(
      shell::App& app, app_state::AppState& state) = 0;
};

struct Host {
  std::shared_ptr<FlowActions> flow;
  // Runs the flow actions, Escape-to-close and the pause deadline. Without one they run at once
  // on the calling thread and a pause has no deadline.
  runtime::Runtime* runtime = nullptr;
  // A pause ends by itself after this long.
  std::chrono::milliseconds pause_deadline = std::chrono::seconds(300);
  // The stored configuration that re-registration reads; the settings store when empty.
  std::function<settings::Settings(shell::App&)> load_settings;
  std::function<std::vector<scenarios::Scenario>(shell::App&)> load_scenarios;
};

// Replaces the installed host.
void install_host(Host host);
// A copy of the installed host (a default one before any install).
Host host();

// Runs `task` on the host's runtime, detached; at once when there is none.
void spawn_task(std::function<void()> task);

}  // namespace parlix::hotkey_registry
