#pragma once

// Hotkey spec strings: "RightCmd", "Cmd+Shift+K", "A+B", "Keycode50".
//
// A spec is empty, rejected, a modifier key alone (fired by the event tap on release), a
// chord (recognised by the event tap: a side-specific modifier, a key held before the main
// key, or a main key the global-shortcut plugin does not take) or an accelerator (registered
// through the global-shortcut plugin). Key codes are the system's virtual key codes;
// `platform/keyboard/keysyms.hpp` says which X keysym each one is.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hotkey/shortcut.hpp"
#include "json/json.hpp"

namespace parlix::hotkey {

struct ModifierKey {
  std::string_view name;
  std::uint16_t keycode;
  bool side_specific;
};

// Every modifier name; a generic name stands for the left-hand key's code.
extern const std::array<ModifierKey, 26> MODIFIER_KEYS;

// The modifier bits of the event flag word for key codes 54 to 63 (0 for Caps Lock and for
// every other key).
std::uint64_t modifier_flags(std::uint16_t keycode);

struct KeyEntry {
  std::string_view name;
  std::span<const std::string_view> aliases;
  std::string_view label;
  std::uint16_t keycode;
  // The global-shortcut plugin can take the key as an accelerator's main key.
  bool registrable;
};

extern const std::array<KeyEntry, 105> KEY_TABLE;

// The chord form that the event tap reads.
struct ModifierChord {
  // One code per side-specific modifier part, in spec order (repeats kept).
  std::vector<std::uint16_t> side_keys;
  // The modifier bits of every modifier part, generic and side-specific.
  std::uint64_t flags = 0;
  std::optional<std::uint16_t> held_key;
  std::uint16_t key = 0;

  friend bool operator==(const ModifierChord&, const ModifierChord&) = default;
};

struct ParsedHotkey {
  struct Accelerator {
    Shortcut shortcut;
    friend bool operator==(const Accelerator&, const Accelerator&) = default;
  };
  struct ModifierOnly {
    std::string spec;
    std::uint16_t keycode = 0;
    friend bool operator==(const ModifierOnly&, const ModifierOnly&) = default;
  };
  struct Chord {
    ModifierChord chord;
    friend bool operator==(const Chord&, const Chord&) = default;
  };

  std::variant<Accelerator, ModifierOnly, Chord> value;

  friend bool operator==(const ParsedHotkey&, const ParsedHotkey&) = default;
};

// Why a spec cannot be used; `spec` is always the trimmed spec.
struct HotkeyRejection {
  enum class Kind { UnknownKey, ToggleKey, InputMonitoringRequired, UnsupportedPlatform };

  Kind kind = Kind::UnknownKey;
  std::string spec;
  // Only for UnknownKey.
  std::string detail;

  static HotkeyRejection UnknownKey(std::string spec, std::string detail) {
    return {Kind::UnknownKey, std::move(spec), std::move(detail)};
  }
  static HotkeyRejection ToggleKey(std::string spec) {
    return {Kind::ToggleKey, std::move(spec), {}};
  }
  static HotkeyRejection InputMonitoringRequired(std::string spec) {
    return {Kind::InputMonitoringRequired, std::move(spec), {}};
  }
  static HotkeyRejection UnsupportedPlatform(std::string spec) {
    return {Kind::UnsupportedPlatform, std::move(spec), {}};
  }

  std::string display() const;
  // "hotkey.unknown_key", "hotkey.toggle_key", "hotkey.input_monitoring_required",
  // "hotkey.unsupported_platform".
  std::string_view code() const;

  friend bool operator==(const HotkeyRejection&, const HotkeyRejection&) = default;
};

// Absent for an empty spec.
std::expected<std::optional<ParsedHotkey>, HotkeyRejection> validate(std::string_view spec);

// validate with the rejection as its display text.
std::expected<std::optional<ParsedHotkey>, std::string> parse(std::string_view spec);

// The key code of an exact modifier name.
std::optional<std::uint16_t> modifier_only_keycode(std::string_view name);

// "Keycode" and 1 or more ASCII digits whose value fits 16 bits ("Keycode007" is 7).
std::optional<std::uint16_t> raw_keycode(std::string_view part);

// The table label of a key name or alias, "#50" for "Keycode50", else the part itself.
std::string main_key_label(std::string_view part);

// Whether a parsed hotkey can be registered now: tap hotkeys need the tap and Input
// Monitoring; accelerators are never refused here.
std::optional<HotkeyRejection> registration_rejection(std::string_view spec,
                                                      const ParsedHotkey& parsed,
                                                      bool tap_available);

// The parts of `spec` whose key the keyboard map has no key for, in spec order: a key or a
// side-specific modifier when `mapped` says no for its code, a generic modifier ("Cmd", "Alt")
// when it says no for both sides. Parts that name no key are left to validate().
std::vector<std::string> unmapped_parts(std::string_view spec,
                                        const std::function<bool(std::uint16_t)>& mapped);

// Whether the program may listen to the keyboard; never prompts.
bool input_monitoring_granted();

// Leading and trailing Unicode white space removed.
using json::trim_white_space;

}  // namespace parlix::hotkey
