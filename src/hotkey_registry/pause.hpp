#pragma once

// Every global hotkey switched off while a new one is being recorded, and back on afterwards;
// and the re-registration once the keyboard may be watched.
//
// A pause unregisters the accelerators and chords of every role (their slots keep them, for the
// resume) and silences the event tap, so modifier-only hotkeys stay registered but do nothing.
// Escape (the tap's callback and the Escape-to-close accelerator) stays live. A pause lasts at
// most the host's deadline (300 s): its deadline task resumes unless that pause already ended.
// Lock order: "hotkeys_paused", then "hotkey pause generation".

#include <chrono>
#include <string>

#include "error.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::hotkey_registry {

// Fails only when one of the two pause slots cannot be locked. Pausing twice is one pause.
error::Result<void> pause_hotkeys_internal(shell::App& app, app_state::AppState& state);

// The deadline of the pause with `generation`: after `deadline` it resumes, when the hotkeys are
// still paused by that same pause.
void spawn_hotkey_pause_deadline(shell::App& app, std::uint64_t generation,
                                 std::chrono::milliseconds deadline);

// Registers everything again from the stored configuration (so that what was saved meanwhile
// applies) and wakes the tap; nothing when not paused.
void resume_hotkeys_internal(shell::App& app, app_state::AppState& state);

// After Input Monitoring was granted: registers everything from the store when not paused, no
// tap runs yet and the keyboard may now be watched; otherwise nothing.
void reregister_hotkeys(shell::App& app, app_state::AppState& state);

}  // namespace parlix::hotkey_registry
