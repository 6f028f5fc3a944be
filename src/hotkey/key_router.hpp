#pragma once

// What the event tap knows about registered hotkeys, and the chord decisions it makes for
// every key press and release.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hotkey/hotkey.hpp"

namespace parlix::shell {
class App;
}

namespace parlix::hotkey {

// The application handle that every hotkey callback is given.
using AppHandle = shell::App*;
// Shared by the tap entry and whoever registered it.
using Callback = std::shared_ptr<const std::function<void(AppHandle)>>;

struct TapJob {
  Callback callback;
  AppHandle app = nullptr;

  void run() const {
    if (callback && *callback) {
      (*callback)(app);
    }
  }
};

// One modifier key that the tap watches.
struct Entry {
  AppHandle app = nullptr;
  Callback callback;
  bool down = false;
  // Another key went down while it was held, so its release does not fire.
  bool interrupted = false;
  // Its flag changes are swallowed: a modifier-only hotkey, not a chord's tracking entry.
  bool swallow = false;
};

struct ChordEntry {
  ModifierChord chord;
  AppHandle app = nullptr;
  Callback callback;
};

using ModifierEntries = std::map<std::uint16_t, Entry>;
using ChordEntries = std::map<std::string, ChordEntry, std::less<>>;

struct RouteOutcome {
  bool replay = false;
  std::uint64_t replay_flags = 0;
  // Ids of the chords that fire.
  std::vector<std::string> jobs;
  bool consume = false;

  friend bool operator==(const RouteOutcome&, const RouteOutcome&) = default;
};

// Whether the user holds a key right now.
using KeyHeld = std::function<bool(std::uint16_t keycode)>;

// The chord's main key, exactly its standard modifiers (Fn may be extra) and every one of
// its side-specific modifier keys down.
bool chord_matches(const ModifierChord& chord, std::uint16_t keycode, std::uint64_t flags,
                   const ModifierEntries& modifiers);

class KeyRouter {
 public:
  RouteOutcome key_down(std::uint16_t keycode, std::uint64_t flags, bool autorepeat,
                        const ChordEntries& chords, const ModifierEntries& modifiers,
                        const KeyHeld& held);
  RouteOutcome key_up(std::uint16_t keycode, const ChordEntries& chords,
                      const ModifierEntries& modifiers);
  // Forgets every pending and swallowed key, for when key releases may have been lost.
  void reset();

  struct Pending {
    // The event flags at the key's press.
    std::uint64_t flags = 0;
    bool interrupted = false;
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  // Keys held as the held key of some chord.
  std::map<std::uint16_t, Pending> pending_keys;
  // Keys whose press was swallowed, so their repeats and release are swallowed too.
  std::set<std::uint16_t> swallowed_keys;
};

}  // namespace parlix::hotkey
