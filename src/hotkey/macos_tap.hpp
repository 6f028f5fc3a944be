#pragma once

// The process-wide keyboard event tap of the hotkeys: modifier-only hotkeys, chords and the
// Escape key.
//
// One tap thread, "hotkey-modifier-tap", decides for every keyboard event which hotkeys fire
// and whether the event is swallowed; the callbacks run in order on "hotkey-callbacks", so a
// slow callback never holds the keyboard. The registered entries live in one state behind one
// mutex; deciding holds it only for a few look-ups and releases it before any callback runs,
// so callbacks may register and unregister hotkeys. Registrations start the tap thread before
// they take the state lock, so the state lock is never held while a start is awaited.
//
// Keys are swallowed and posted again only by an active tap (the keyboard backend reports
// "Accessibility"); a listen-only tap still fires hotkeys. On X11 a modifier key's own events
// are never swallowed (see platform/keyboard/x11_backend.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hotkey/hotkey.hpp"
#include "hotkey/key_router.hpp"
#include "platform/keyboard/keyboard.hpp"

namespace parlix::hotkey::macos_tap {

inline constexpr std::string_view kLogTarget = "parlix_lib::hotkey::macos_tap";

// A modifier-only hotkey: fires when the key is released with no other key pressed since
// its press. Replaces any entry of that key, a chord's tracking entry included.
void register_modifier(std::uint16_t keycode, AppHandle app, Callback callback);
// Removes the key's entry, whatever kind it is.
void unregister(std::uint16_t keycode);

// A chord; the same id again replaces it. Side-specific modifiers without an entry get a
// tracking entry so that their state is known; unregistering the chord leaves those.
void register_chord(std::string id, ModifierChord chord, AppHandle app, Callback callback);
void unregister_chord(std::string_view id);

// Runs on every Escape press, also while paused.
void register_escape(AppHandle app, Callback callback);

// While paused, modifier-only hotkeys and new chord presses do nothing and their keys pass;
// Escape still fires and swallowed keys are still released.
void pause();
void resume();

// Starts the tap thread when none runs, or replaces a listen-only tap once an active one is
// possible. Waits at most 5 s for the thread's report.
std::expected<void, std::string> ensure_thread_started();

// No prompt exists on X11: whether the keyboard can be watched.
bool request_input_monitoring_permission();

// A tap thread has started its tap and still runs it.
bool tap_alive();
// The running tap swallows and posts keys.
bool tap_filtering();

// Stops the tap thread and the callback thread (jobs already handed over still run) and
// closes the tap's display connection. The entries stay; a later registration or
// ensure_thread_started starts the threads again. Not to be called from a hotkey callback.
void shutdown();

// --- The pieces below are internal to the tap; declared here for its tests. ---

struct TapDecision {
  // Post a press and a release of the event's key with these flags.
  std::optional<std::uint64_t> replay_flags;
  // Drop the event.
  bool consume = false;

  friend bool operator==(const TapDecision&, const TapDecision&) = default;
};

// Decides one event under the state lock and hands the jobs it fires to dispatch().
TapDecision handle(platform::keyboard::EventType type, std::uint16_t keycode, std::uint64_t flags,
                   bool autorepeat, const KeyHeld& held);

// Runs each job on "hotkey-callbacks", or at once on this thread when that thread is missing.
void dispatch(std::vector<TapJob> jobs);

// For each fired id, in order, the job of the chord entry with that id.
std::vector<TapJob> chord_jobs(const ChordEntries& chords, const std::vector<std::string>& ids);

// The keys the tap must be able to swallow for the registered chords.
std::vector<platform::keyboard::Grab> chord_grabs(const ChordEntries& chords);

// Empties the state (entries, router, Escape, pause); for tests.
void reset_state_for_tests();

}  // namespace parlix::hotkey::macos_tap
