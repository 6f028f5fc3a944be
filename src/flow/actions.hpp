#pragma once

// What a press of the recording, scenario picker or scenario hotkey means for the one flow
// session: open a picker, confirm it, stop a recording, insert the raw transcript, or start a
// scenario directly. Each press runs on a task of its own; one press at a time is acted on (the
// application state's in-flight flag), a press that finds another one running is dropped, and a
// press judged stale or out of place is only logged. Failures go to `report_hotkey_failure`
// once the flag is clear.

#include "flow/session.hpp"
#include "scenarios/scenarios.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::adapters {
class ClipboardLike;
}  // namespace parlix::adapters

namespace parlix::flow {

// The desktop's clipboard, which a selection probe borrows.
const adapters::ClipboardLike& desktop_clipboard();

// The recording hotkey, acting on the session as the press observed it.
void emit_recording_triggered_with_observation(shell::App& app,
                                               RecordingHotkeyObservation observation);

// The scenario picker hotkey: opens the selected-text picker on the selection, restarts it when
// the selection changed, or advances it. The selection is probed through `clipboard`.
void emit_scenario_picker_triggered(shell::App& app,
                                    const adapters::ClipboardLike& clipboard = desktop_clipboard());

// A scenario's own hotkey: starts the scenario directly, or confirms it in an open picker of its
// kind.
void emit_scenario_triggered(shell::App& app, const scenarios::Scenario& scenario,
                             const adapters::ClipboardLike& clipboard = desktop_clipboard());

}  // namespace parlix::flow
