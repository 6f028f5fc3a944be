#pragma once

// The user's hotkeys made live: the role hotkeys of the settings and the hotkeys of the enabled
// scenarios. Each role has its settings key, its handler and its registration slots in the
// application state; a spec registers by its kind:
//   accelerator    the global-shortcut plugin (the handler fires on the press)
//   modifier-only  the keyboard event tap, by key code (fires on the release)
//   chord          the keyboard event tap, under a chord id "<label>:<spec>"
//
// Roles in plan order, with their health-status key and the label conflicts name them by:
//   recording          "recording"               "Open voice scenarios"
//   scenario picker    "scenario_picker"         "Open selected-text scenarios"
//   settings           "settings"                "Open settings"
//   voice previous     "scenario_nav_voice"      "Previous voice scenario"
//   voice next         "scenario_nav_voice"      "Next voice scenario"
//   selection previous "scenario_nav_selection"  "Previous selected-text scenario"
//   selection next     "scenario_nav_selection"  "Next selected-text scenario"
//   each scenario      "scenarios"               the scenario's title
//
// The registration slots are the only record of what is registered. The Escape-to-close
// accelerator is not a role here (see escape.hpp).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hotkey/hotkey.hpp"
#include "runtime_config/runtime_config.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/settings.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::hotkey_registry {

inline constexpr std::string_view kLogTarget = "parlix_lib::hotkey_registry";

using runtime_config::HotkeyApplyReport;

// Two actions that share a hotkey: the earlier one in plan order keeps it.
struct HotkeyConflict {
  // The later action's spec.
  std::string hotkey;
  std::string first_action;
  std::string conflicting_action;

  // The structured "hotkey.conflict" error with the params "hotkey", "firstAction" and
  // "conflictingAction" and the fallback
  // "Hotkey '<hotkey>' conflicts: <first> and <conflicting>. Previous assignments were kept."
  std::string to_ipc_error() const;

  friend bool operator==(const HotkeyConflict&, const HotkeyConflict&) = default;
};

struct HotkeyRegistrationPlan {
  // The input with its hotkeys normalised, and the spec of every later conflicting action
  // emptied.
  settings::Settings settings;
  // Every input scenario, enabled or not; a later conflicting enabled one has no hotkey.
  std::vector<scenarios::Scenario> scenarios;
  // (status key, conflict), in plan order.
  std::vector<std::pair<std::string, HotkeyConflict>> conflicts;
  // (action label, why its spec cannot be used), in plan order.
  std::vector<std::pair<std::string, hotkey::HotkeyRejection>> rejections;
};

HotkeyRegistrationPlan prepare_hotkey_registration(const settings::Settings& settings,
                                                   std::span<const scenarios::Scenario> scenarios);

// The text under which two specs are the same hotkey:
//   "invalid:<trimmed spec>"  (a spec that does not parse, or none)
//   "shortcut:<accelerator id>"
//   "modifier:<key code>"
//   "chord:<key>:<modifier flags>:[<side keys sorted, unique, ", "-separated>]", followed by
//   ":held=<key code>" for a chord with a held key, so that "A+K" and "B+K" stay apart as
//   the event tap keeps them apart.
std::string hotkey_identity(std::string_view spec);

// Unregisters every role, then registers every role of the plan made from `settings` and
// `scenarios` and writes one health status per role (conflicts last). Fails with the recording
// role's error, else the picker role's; every role is registered and every status written
// first either way.
std::expected<HotkeyApplyReport, std::string> register_config_hotkeys(
    shell::App& app, app_state::AppState& state, const settings::Settings& settings,
    std::span<const scenarios::Scenario> scenarios);

// register_config_hotkeys with the stored configuration; its error is logged, the report
// dropped.
void register_all_hotkeys_from_store(shell::App& app, app_state::AppState& state);

// One navigation role: the previous and next hotkeys of `kind`. Returns its errors.
std::vector<std::string> register_scenario_nav_hotkeys(shell::App& app, app_state::AppState& state,
                                                       scenarios::ScenarioKind kind,
                                                       std::string_view prev_spec,
                                                       std::string_view next_spec);

void unregister_recording_hotkey(shell::App& app, app_state::AppState& state);
void unregister_scenario_picker_hotkey(shell::App& app, app_state::AppState& state);
void unregister_settings_hotkey(shell::App& app, app_state::AppState& state);
void unregister_scenarios(shell::App& app, app_state::AppState& state);
void unregister_scenario_nav_shortcuts(shell::App& app, app_state::AppState& state,
                                       scenarios::ScenarioKind kind);
// Recording, picker, scenarios, settings, voice navigation, selection navigation.
void unregister_all_hotkeys(shell::App& app, app_state::AppState& state);

// Starts a task that hands over to the settings window; its result is dropped.
void spawn_open_settings(shell::App& app);

}  // namespace parlix::hotkey_registry
