#pragma once

// A plain Escape closes the record bar while it is on screen: the running dictation is
// cancelled, or an idle bar is hidden. The window side registers the accelerator when it shows
// the bar and unregisters it when it hides it; the flow unregisters it when a session is
// cancelled and when the settings window takes over. The "escape shortcut" slot is the
// registration: present means registered.
//
// Beside it the event tap reports every Escape press, also while the hotkeys are paused;
// register_escape_tap installs that callback, which acts only on an active flow session.

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::hotkey_registry {

// Registers Escape without modifiers once; a second call while registered does nothing. A
// failure is logged and leaves the slot empty.
void register_escape_to_close(shell::App& app, app_state::AppState& state);
// Releases the accelerator when it is registered; otherwise nothing.
void unregister_escape_to_close(shell::App& app, app_state::AppState& state);

// What an Escape press of the accelerator does, on a task: cancels the recording, then cancels
// the active flow session (sealed into the history) and hides the bar, or, without a session,
// hides the bar for output. Failures are logged.
void close_bar_on_escape(shell::App& app);

// The tap's Escape callback: with an active flow session, cancels the recording and finishes
// the session as cancelled with the bar hidden, silently; without one, nothing.
void register_escape_tap(shell::App& app);

}  // namespace parlix::hotkey_registry
