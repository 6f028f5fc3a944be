/*
 * Decides, for a single key event, which chords fire and whether the event is swallowed or played
 * back. A key that serves as the held key of some chord is swallowed and parked in pending_keys at
 * its press, and its fate is settled by key_down calls that follow and by its own key_up. Other
 * chords fire straight from key_down. The router keeps no lock, and callers pass in the chords and
 * modifier states with each call.
 */
#include "hotkey/key_router.hpp"

#include <algorithm>

#include "platform/keyboard/keyboard.hpp"

namespace parlix::hotkey {

namespace kb = platform::keyboard;

bool chord_matches(const ModifierChord& chord, std::uint16_t keycode, std::uint64_t flags,
                   const ModifierEntries& modifiers) {
  if (chord.key != keycode) {
    return false;
  }
  if ((flags & kb::kStandardFlagMask) != (chord.flags & kb::kStandardFlagMask)) {
    return false;
  }
  // The masked comparison above lets Fn through as an extra, so a chord that asks for it needs its
  // own test.
  if ((chord.flags & kb::kFlagFn) != 0 && (flags & kb::kFlagFn) == 0) {
    return false;
  }
  return std::all_of(chord.side_keys.begin(), chord.side_keys.end(), [&](std::uint16_t side) {
    // A side key without an entry counts as up, so such a chord cannot match.
    const auto it = modifiers.find(side);
    return it != modifiers.end() && it->second.down;
  });
}

RouteOutcome KeyRouter::key_down(std::uint16_t keycode, std::uint64_t flags, bool autorepeat,
                                 const ChordEntries& chords, const ModifierEntries& modifiers,
                                 const KeyHeld& held) {
  RouteOutcome outcome;
  // Repeats return before the interruption loop; otherwise a held key's own repeats would mark it
  // interrupted and it would lose its replay.
  if (autorepeat) {
    outcome.consume = swallowed_keys.contains(keycode);
    return outcome;
  }

  // A held key whose release was never seen is forgotten; the others no longer fire alone.
  std::erase_if(pending_keys, [&](const auto& item) { return !held || !held(item.first); });
  // This runs before the new key is parked, so the new key itself starts uninterrupted.
  for (auto& [key, pending] : pending_keys) {
    pending.interrupted = true;
  }

  const bool is_held_key = std::any_of(chords.begin(), chords.end(), [&](const auto& item) {
    return item.second.chord.held_key == keycode;
  });
  if (is_held_key) {
    // Chords whose main key this is are decided at its release.
    pending_keys[keycode] = Pending{flags, false};
    swallowed_keys.insert(keycode);
    outcome.consume = true;
    return outcome;
  }

  for (const auto& [id, entry] : chords) {
    const auto& chord = entry.chord;
    // With A+B registered and A held, B may fire A+B, while a chord without a held key must wait
    // until nothing is pending.
    const bool holding_ok =
        chord.held_key ? pending_keys.contains(*chord.held_key) : pending_keys.empty();
    if (holding_ok && chord_matches(chord, keycode, flags, modifiers)) {
      outcome.jobs.push_back(id);
    }
  }
  if (!outcome.jobs.empty()) {
    swallowed_keys.insert(keycode);
    outcome.consume = true;
  }
  return outcome;
}

RouteOutcome KeyRouter::key_up(std::uint16_t keycode, const ChordEntries& chords,
                               const ModifierEntries& modifiers) {
  RouteOutcome outcome;
  outcome.consume = swallowed_keys.erase(keycode) > 0;

  const auto it = pending_keys.find(keycode);
  if (it == pending_keys.end()) {
    return outcome;
  }
  // Copied because the erase invalidates the iterator.
  const Pending pending = it->second;
  pending_keys.erase(it);
  if (pending.interrupted) {
    return outcome;
  }
  // Pressed and released with nothing else in between: a chord on this key alone, or the key
  // goes to the application after all.
  for (const auto& [id, entry] : chords) {
    // The flags are those of the press, but the side keys are looked up as they stand at the
    // release.
    if (!entry.chord.held_key && chord_matches(entry.chord, keycode, pending.flags, modifiers)) {
      outcome.jobs.push_back(id);
    }
  }
  if (outcome.jobs.empty()) {
    outcome.replay = true;
    outcome.replay_flags = pending.flags;
  }
  return outcome;
}

void KeyRouter::reset() {
  pending_keys.clear();
  swallowed_keys.clear();
}

}  // namespace parlix::hotkey
