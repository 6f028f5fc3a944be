/*
 * Switches the hotkeys off and on again around a pause. Pausing sets a flag and raises a counter
 * under both locks, takes the shortcuts and chords out of the plugin and the tap, and starts a
 * deadline that carries the counter's value. Resuming clears the flag, registers from the store
 * and then wakes the tap. The flag keeps a second pause or resume from doing the work twice, and
 * the counter ties a deadline to its own pause.
 */
#include "hotkey_registry/pause.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "hotkey/hotkey.hpp"
#include "hotkey/macos_tap.hpp"
#include "hotkey_registry/host.hpp"
#include "hotkey_registry/registry.hpp"
#include "logging.hpp"
#include "platform/global_shortcut/global_shortcut.hpp"
#include "platform/shell/app.hpp"
#include "runtime/runtime.hpp"

namespace parlix::hotkey_registry {
namespace {

namespace gs = platform::global_shortcut;
namespace tap = hotkey::macos_tap;

void unregister_shortcut_in(app_state::Slot<std::optional<hotkey::Shortcut>>& slot) {
  // The first test is whether the lock was obtained, the second whether the slot holds a shortcut.
  // The slot is read and not cleared.
  if (auto guard = slot.lock(); guard && **guard) {
    (void)gs::plugin()->unregister(***guard);
  }
}

void unregister_shortcuts_in(app_state::Slot<std::vector<hotkey::Shortcut>>& slot) {
  if (auto guard = slot.lock()) {
    for (const auto& shortcut : **guard) {
      (void)gs::plugin()->unregister(shortcut);
    }
  }
}

void unregister_chord_in(app_state::Slot<std::optional<std::string>>& slot) {
  if (auto guard = slot.lock(); guard && **guard) {
    tap::unregister_chord(***guard);
  }
}

void unregister_chords_in(app_state::Slot<std::vector<std::string>>& slot) {
  if (auto guard = slot.lock()) {
    for (const auto& id : **guard) {
      tap::unregister_chord(id);
    }
  }
}

}  // namespace

error::Result<void> pause_hotkeys_internal(shell::App& app, app_state::AppState& state) {
  std::uint64_t generation = 0;
  {
    auto paused = state.hotkeys_paused.lock();
    if (!paused) return std::unexpected(std::move(paused.error()));
    // Already paused counts as success. No new deadline starts, so the first pause's deadline
    // keeps running.
    if (**paused) return {};
    // Both locks are taken before either value changes, so a failure here leaves the hotkeys
    // unpaused and the counter as it was.
    auto counter = state.hotkey_pause_generation.lock();
    if (!counter) return std::unexpected(std::move(counter.error()));
    **paused = true;
    // The new value names this pause: a counter at 4 becomes 5, and the deadline below is given 5.
    generation = ++**counter;
  }

  // The slots keep what they hold: the resume registers from the store and unregisters
  // these first.
  unregister_shortcut_in(state.recording_shortcut);
  unregister_chord_in(state.recording_chord);
  unregister_shortcut_in(state.scenario_picker_shortcut);
  unregister_chord_in(state.scenario_picker_chord);
  unregister_chord_in(state.settings_chord);
  tap::pause();
  unregister_shortcuts_in(state.scenario_shortcuts);
  unregister_chords_in(state.scenario_chords);
  unregister_shortcut_in(state.settings_shortcut);
  unregister_shortcuts_in(state.scenario_nav_shortcuts);
  unregister_chords_in(state.scenario_nav_chords);
  unregister_shortcuts_in(state.voice_scenario_nav_shortcuts);
  unregister_chords_in(state.voice_scenario_nav_chords);

  // Starts last, with both pause locks released, since the deadline's task takes them again.
  spawn_hotkey_pause_deadline(app, generation, host().pause_deadline);
  return {};
}

void spawn_hotkey_pause_deadline(shell::App& app, std::uint64_t generation,
                                 std::chrono::milliseconds deadline) {
  auto* runtime = host().runtime;
  if (runtime == nullptr) {
    PARLIX_LOG_WARN(kLogTarget, "hotkeys paused without a deadline: no runtime is installed");
    return;
  }
  // The delayed task keeps this pointer and the runtime's, so both objects must still exist when
  // the deadline fires.
  shell::App* handle = &app;
  (void)runtime->call_after(deadline, [runtime, handle, generation, deadline] {
    auto& state = handle->state();
    bool paused = false;
    // If either slot cannot be locked, its default stays (false, or no generation) and the check
    // below ends the task without a resume.
    if (auto slot = state.hotkeys_paused.lock()) paused = **slot;
    std::optional<std::uint64_t> current;
    if (auto slot = state.hotkey_pause_generation.lock()) current = **slot;
    // The flag alone is not enough. If pause 5 was resumed and pause 6 has begun, the deadline of
    // 5 finds the hotkeys paused but reads 6, and must leave them to the later deadline.
    if (!paused || current != generation) return;
    PARLIX_LOG_WARN(kLogTarget,
                    "hotkeys paused for {} without resume — auto-resuming (Этап 3.3 deadline)",
                    logging::duration_text(deadline));
    // Re-registering reads the store and waits for the X server: work for the blocking pool.
    (void)runtime->spawn_blocking([handle] { resume_hotkeys_internal(*handle, handle->state()); });
  });
}

void resume_hotkeys_internal(shell::App& app, app_state::AppState& state) {
  if (auto paused = state.hotkeys_paused.lock()) {
    // The deadline and an explicit resume may both get here; whichever comes second finds the flag
    // cleared and stops.
    if (!**paused) return;
    **paused = false;
  }
  // The flag's lock is released by now, and the tap wakes only after this call, so it does not run
  // on the configuration from before the pause.
  register_all_hotkeys_from_store(app, state);
  tap::resume();
}

void reregister_hotkeys(shell::App& app, app_state::AppState& state) {
  // Registering now would end the pause early in effect; the resume reads the store anyway.
  if (auto paused = state.hotkeys_paused.lock(); paused && **paused) {
    return;
  }
  if (tap::tap_alive() || !hotkey::input_monitoring_granted()) {
    return;
  }
  register_all_hotkeys_from_store(app, state);
  PARLIX_LOG_INFO(kLogTarget,
                  "reregister_hotkeys: hotkeys re-registered after the permission was granted");
}

}  // namespace parlix::hotkey_registry
