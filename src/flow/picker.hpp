#pragma once

// The scenario picker: the enabled scenarios of one kind listed on the record bar with one of
// them highlighted, opened by the hotkeys, browsed by the navigation hotkeys and the bar's
// buttons, and confirmed into a recording or a running scenario. A confirmation is checked
// against the configuration revision the list was built at, so a list that changed while it was
// shown is refreshed instead of starting a scenario the user did not see. Every operation takes
// the "flow controller" lock for short sections only: the stored configuration is read, windows
// are called, events are emitted and tasks are started after it is released.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flow/seam.hpp"
#include "flow/state.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/types.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::flow {

// A voice scenario, or a selected-text one that takes a spoken instruction, starts by recording.
bool scenario_needs_recording(const scenarios::Scenario& scenario);

// The enabled scenarios of `kind` in their order, the one with `preferred_id` (else the first)
// swapped into the first place.
std::vector<scenarios::Scenario> order_picker_scenarios(std::span<const scenarios::Scenario> list,
                                                        scenarios::ScenarioKind kind,
                                                        std::string_view preferred_id);

// The picker list of `kind` from the stored configuration, the tray's scenario of that kind
// first.
std::vector<scenarios::Scenario> picker_flow_scenarios(shell::App& app,
                                                       scenarios::ScenarioKind kind);

// The picker list as the bar shows it, stamped with the configuration revision read before the
// list was.
PickerRoster build_picker_roster(shell::App& app, app_state::AppState& state,
                                 scenarios::ScenarioKind kind);

// Opens the picker of `kind` in a new session (replacing any), keeping the highlighted scenario
// when it is still listed, and shows the bar. An empty list fails with "scenario.none_enabled"
// and changes nothing.
std::expected<void, std::string> show_scenario_picker_window(shell::App& app,
                                                             app_state::AppState& state,
                                                             FlowSelectionSnapshot snapshot,
                                                             scenarios::ScenarioKind kind);

// A new session (replacing any) in `phase` on `scenario`, without the picker; its id. The caller
// shows the bar, emits and starts the tasks.
std::expected<std::uint64_t, std::string> start_direct_scenario_session(
    app_state::AppState& state, FlowSelectionSnapshot snapshot, FlowPhase phase,
    scenarios::Scenario scenario, PickerRoster roster, settings::SttDecodeMode decode_mode);

// The bar's confirmation: confirms when the bar's revision, the session's and the current one
// agree; otherwise refreshes the session's list and fails with "scenario.roster_stale".
std::expected<FlowView, std::string> confirm_flow_scenario(shell::App& app,
                                                           app_state::AppState& state,
                                                           std::uint64_t roster_revision,
                                                           std::optional<std::string> scenario_id,
                                                           std::optional<std::uint64_t> session_id);

// Turns the open picker into a recording or a running scenario of `scenario_id` (else the
// highlighted one, else the first listed) and starts its tasks. A scenario no longer available
// fails the session, and the view in phase error is returned. Outside the picker the view is
// returned unchanged.
std::expected<FlowView, std::string> confirm_flow_scenario_internal(
    shell::App& app, app_state::AppState& state, std::optional<std::string> scenario_id,
    std::optional<std::uint64_t> session_id);

// Without a kind: "Scenario kind is required for navigation".
std::expected<FlowView, std::string> browse_flow_scenario(
    shell::App& app, app_state::AppState& state, std::int32_t direction,
    std::optional<scenarios::ScenarioKind> kind, std::optional<std::uint64_t> session_id);

// Moves the highlight of the open picker of `kind` by `direction`, clamped to the list (no
// wrap-around); any other session is left as it is.
std::expected<FlowView, std::string> browse_flow_scenario_internal(
    shell::App& app, app_state::AppState& state, std::int32_t direction,
    scenarios::ScenarioKind kind, std::optional<std::uint64_t> session_id);

// The advance action: confirms the open picker, or stops the recording and starts the drive
// task; in any other phase the view is returned.
std::expected<FlowView, std::string> advance_flow_hotkey_internal(
    shell::App& app, app_state::AppState& state, std::optional<std::uint64_t> session_id);

// The capture of that session failed: a recording is advanced as the advance action does, a
// session still in the picker is asked about again later.
std::expected<CaptureFailureStop, std::string> stop_recording_after_capture_failure(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id);

}  // namespace parlix::flow
