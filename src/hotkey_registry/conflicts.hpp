#pragma once

// Checks of a configuration's hotkeys before it is saved, and the conflicts the settings
// window shows while the user edits them.

#include <span>
#include <string>
#include <variant>
#include <vector>

#include "hotkey/hotkey.hpp"
#include "hotkey_registry/registry.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/settings.hpp"

namespace parlix::hotkey_registry {

struct HotkeyConfigError {
  struct Conflict {
    HotkeyConflict conflict;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  struct Rejected {
    // The label of the action whose spec failed.
    std::string action;
    hotkey::HotkeyRejection rejection;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };

  std::variant<Conflict, Rejected> value;

  // A conflict as HotkeyConflict::to_ipc_error; a rejection as the structured error of its
  // code with the params "hotkey" (the rejected spec) and "action", and the fallback
  // "Настройки не сохранены: <action> — <rejection text>".
  std::string to_ipc_error() const;

  friend bool operator==(const HotkeyConfigError&, const HotkeyConfigError&) = default;
};

// The first rejection of the plan, else its first conflict (plan order: recording, picker,
// settings, the four navigation hotkeys, the enabled scenarios).
std::expected<void, HotkeyConfigError> validate_hotkey_config(
    const settings::Settings& settings, std::span<const scenarios::Scenario> scenarios);

// Between the enabled scenarios only, in list order, every later duplicate against the first
// holder; specs that do not parse take part by their text.
std::vector<HotkeyConflict> detect_hotkey_conflicts(std::span<const scenarios::Scenario> scenarios);

// The conflicts of the whole plan: the roles too, normalised and validated first.
std::vector<HotkeyConflict> detect_hotkey_conflicts_for_config(
    const settings::Settings& settings, std::span<const scenarios::Scenario> scenarios);

}  // namespace parlix::hotkey_registry
