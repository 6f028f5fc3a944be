/*
 * Turns hotkey specs into live registrations and records each one in the application state, so
 * that it can be undone later without knowing the spec. A full apply first builds a plan that
 * empties conflicting specs, then unregisters everything, registers role by role, and writes
 * conflict statuses over the role statuses. Each register function starts by undoing its own role,
 * because it is about to overwrite the slots that are needed for undoing. When a key fires, its
 * callback receives the app handle and passes the action to the flow seam, mostly through a
 * spawned task. The app pointer is held by the plugin, the tap and those tasks, so the app must
 * outlive them.
 */
#include "hotkey_registry/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <variant>

#include "app_state.hpp"
#include "error.hpp"
#include "flow/seam.hpp"
#include "flow/session.hpp"
#include "health/health.hpp"
#include "hotkey/macos_tap.hpp"
#include "hotkey_registry/host.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "platform/global_shortcut/global_shortcut.hpp"
#include "platform/shell/app.hpp"
#include "settings_store/settings_store.hpp"

namespace parlix::hotkey_registry {
namespace {

namespace gs = platform::global_shortcut;
namespace tap = hotkey::macos_tap;
using hotkey::Callback;
using hotkey::ParsedHotkey;
using scenarios::Scenario;
using scenarios::ScenarioKind;

constexpr std::string_view kRecordingLabel = "Open voice scenarios";
constexpr std::string_view kPickerLabel = "Open selected-text scenarios";
constexpr std::string_view kSettingsLabel = "Open settings";

// What one registration left behind to undo later.
using Handle = std::variant<std::uint16_t, hotkey::Shortcut, std::string>;

// A role's health status is read from its error text.
health::HotkeyStatus status_of(const std::optional<std::string>& error) {
  // No error also covers a role without a hotkey, so an empty spec reports registered too.
  if (!error) {
    return health::HotkeyStatus{health::HotkeyRegistered{}};
  }
  return health::HotkeyStatus::from_registration_error(*error);
}

std::optional<std::string> rejection_error(std::string_view spec, const ParsedHotkey& parsed) {
  auto rejection = hotkey::registration_rejection(spec, parsed, true);
  if (!rejection) return std::nullopt;
  return rejection->display();
}

// Whitespace counts as no hotkey: a spec of three spaces is blank just like an empty one.
bool blank(std::string_view spec) { return hotkey::trim_white_space(spec).empty(); }

std::string_view kind_debug_name(ScenarioKind kind) { return scenarios::log_text(kind); }

// The function sits behind a shared pointer, so handlers share one copy with its captures, which
// live until the last holder lets go.
Callback make_callback(std::function<void(hotkey::AppHandle)> f) {
  return std::make_shared<const std::function<void(hotkey::AppHandle)>>(std::move(f));
}

// Plugin handlers act on the press only; the release does nothing.
gs::Handler on_press(shell::App* app, Callback callback) {
  return [app, callback = std::move(callback)](const gs::ShortcutEvent& event) {
    // Both the pointer and the function in it are tested, since calling an empty std::function
    // throws.
    if (event.state == gs::ShortcutState::Pressed && callback && *callback) {
      (*callback)(app);
    }
  };
}

// Callers have already emptied the slot when they pass its old value. The plugin's result is
// dropped, so unregistering does not fail a caller.
void unregister_shortcut(const std::optional<hotkey::Shortcut>& shortcut) {
  if (shortcut) {
    (void)gs::plugin()->unregister(*shortcut);
  }
}

void unregister_shortcuts(const std::vector<hotkey::Shortcut>& shortcuts) {
  for (const auto& shortcut : shortcuts) {
    (void)gs::plugin()->unregister(shortcut);
  }
}

void unregister_chords(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    tap::unregister_chord(id);
  }
}

// ---- Role callbacks ------------------------------------------------------------------------

Callback recording_callback() {
  return make_callback([](hotkey::AppHandle app) {
    if (app == nullptr) return;
    // Taken at once, so the action acts on the session the user saw when pressing.
    auto observation = flow::capture_recording_hotkey_observation(*app);
    // The observation is copied into the task, which may run after the handler has returned.
    spawn_task([app, observation] {
      flow::flow_seam(app->state()).emit_recording_triggered_with_observation(*app, observation);
    });
  });
}

Callback picker_callback() {
  return make_callback([](hotkey::AppHandle app) {
    if (app == nullptr) return;
    spawn_task([app] { flow::flow_seam(app->state()).emit_scenario_picker_triggered(*app); });
  });
}

// The callback owns a copy of the scenario as it was at registration. An edited scenario therefore
// reaches its hotkey only when the scenarios are registered again.
Callback scenario_callback(Scenario scenario) {
  return make_callback([scenario = std::move(scenario)](hotkey::AppHandle app) {
    if (app == nullptr) return;
    // Copied once more rather than moved, because the same callback runs on every press.
    spawn_task(
        [app, scenario] { flow::flow_seam(app->state()).emit_scenario_triggered(*app, scenario); });
  });
}

Callback settings_callback() {
  return make_callback([](hotkey::AppHandle app) {
    if (app != nullptr) spawn_open_settings(*app);
  });
}

// A step of -1 goes to the previous scenario and 1 to the next. Unlike the other callbacks this
// one does its work directly in the handler instead of in a task, and logs a failure because a key
// press has no caller to return it to.
Callback nav_callback(ScenarioKind kind, std::int32_t step) {
  return make_callback([kind, step](hotkey::AppHandle app) {
    if (app == nullptr) return;
    auto& state = app->state();
    auto moved =
        flow::flow_seam(state).browse_flow_scenario_internal(*app, state, step, kind, std::nullopt);
    if (!moved) {
      PARLIX_LOG_ERROR(kLogTarget, "scenario nav hotkey failed: {}", moved.error());
    }
  });
}

// ---- The shared procedure ------------------------------------------------------------------

std::expected<Handle, std::string> register_parsed_hotkey(shell::App& app, std::string_view label,
                                                          const std::string& spec,
                                                          const ParsedHotkey& parsed,
                                                          const Callback& callback) {
  // Checked before anything is registered, so a rejected spec leaves nothing to undo.
  if (auto rejected = rejection_error(spec, parsed)) {
    return std::unexpected(std::move(*rejected));
  }
  return std::visit(
      [&](const auto& kind) -> std::expected<Handle, std::string> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, ParsedHotkey::ModifierOnly>) {
          // Registering with the tap reports no failure here, so modifiers and chords end in a
          // handle once past the rejection check. Only the plugin branch can still fail.
          tap::register_modifier(kind.keycode, &app, callback);
          return Handle(kind.keycode);
        } else if constexpr (std::is_same_v<K, ParsedHotkey::Accelerator>) {
          auto registered =
              gs::plugin()->register_shortcut(kind.shortcut, on_press(&app, callback));
          if (!registered) {
            return std::unexpected(
                fmt::format("не удалось зарегистрировать '{}': {}", spec, registered.error()));
          }
          return Handle(kind.shortcut);
        } else {
          // The label keeps ids of different actions apart: the picker with A+K gets
          // "scenario-picker:A+K", and scenario s1 with the same spec would get "scenario:s1:A+K".
          // The spec goes in as written, and the same id is needed later to unregister.
          std::string id = fmt::format("{}:{}", label, spec);
          tap::register_chord(id, kind.chord, &app, callback);
          return Handle(std::move(id));
        }
      },
      parsed.value);
}

// ---- Recording and scenario picker ---------------------------------------------------------

struct SingleRole {
  // Prefix of the chord id. The picker spells it "scenario-picker" while its status key is
  // "scenario_picker", so the two strings cannot stand in for each other.
  std::string_view chord_label;
  std::string_view status;
  // The three slots are references into the application state, so a role must not outlive it.
  // After a registration at most one of them is filled, since all are emptied first and a handle
  // has one kind.
  app_state::Slot<std::optional<hotkey::Shortcut>>& shortcut;
  app_state::Slot<std::optional<std::uint16_t>>& modifier;
  app_state::Slot<std::optional<std::string>>& chord;
};

SingleRole recording_role(app_state::AppState& state) {
  return {"recording", "recording", state.recording_shortcut, state.recording_modifier,
          state.recording_chord};
}

SingleRole picker_role(app_state::AppState& state) {
  return {"scenario-picker", "scenario_picker", state.scenario_picker_shortcut,
          state.scenario_picker_modifier, state.scenario_picker_chord};
}

// Each value is taken out of its slot and undone under the same lock, so a second call finds
// nothing to do. A slot whose lock fails is skipped and the others are still handled.
void unregister_single(const SingleRole& role) {
  if (auto slot = role.shortcut.lock()) {
    unregister_shortcut(std::exchange(**slot, std::nullopt));
  }
  if (auto slot = role.modifier.lock()) {
    if (const auto keycode = std::exchange(**slot, std::nullopt)) {
      tap::unregister(*keycode);
    }
  }
  if (auto slot = role.chord.lock()) {
    if (const auto id = std::exchange(**slot, std::nullopt)) {
      tap::unregister_chord(*id);
    }
  }
}

void keep(const SingleRole& role, Handle handle) {
  std::visit(
      [&](auto&& value) {
        using V = std::decay_t<decltype(value)>;
        // The parameter is a forwarding reference, so its type must be decayed before it can match
        // one of the handle's alternatives.
        if constexpr (std::is_same_v<V, std::uint16_t>) {
          if (auto slot = role.modifier.lock()) **slot = value;
        } else if constexpr (std::is_same_v<V, hotkey::Shortcut>) {
          if (auto slot = role.shortcut.lock()) **slot = value;
        } else {
          if (auto slot = role.chord.lock()) **slot = std::move(value);
        }
      },
      std::move(handle));
}

std::optional<std::string> register_single_inner(shell::App& app, app_state::AppState& state,
                                                 const SingleRole& role, const std::string& spec,
                                                 const Callback& callback) {
  // Comes before parsing, so an emptied or invalid spec still removes the hotkey that was live
  // until now.
  unregister_single(role);
  std::optional<std::string> error;
  // Parsing has three outcomes: an error, no hotkey, or a parsed one. No hotkey falls through both
  // branches and leaves the error empty.
  if (auto parsed = hotkey::parse(spec); !parsed) {
    error = std::move(parsed.error());
  } else if (*parsed) {
    if (auto handle = register_parsed_hotkey(app, role.chord_label, spec, **parsed, callback)) {
      keep(role, std::move(*handle));
    } else {
      error = std::move(handle.error());
    }
  }
  // Reached on every path, so the status is refreshed on failure as well as on success.
  health::set_hotkey_status(app, state, role.status, status_of(error));
  return error;
}

std::optional<std::string> register_recording_hotkey_inner(shell::App& app,
                                                           app_state::AppState& state,
                                                           const std::string& spec) {
  return register_single_inner(app, state, recording_role(state), spec, recording_callback());
}

std::optional<std::string> register_scenario_picker_hotkey_inner(shell::App& app,
                                                                 app_state::AppState& state,
                                                                 const std::string& spec) {
  return register_single_inner(app, state, picker_role(state), spec, picker_callback());
}

// ---- Settings ------------------------------------------------------------------------------

std::optional<std::string> settings_role_error(shell::App& app, app_state::AppState& state,
                                               const std::string& spec) {
  // Placed ahead of the blank check, so clearing the setting also takes down the old hotkey.
  unregister_settings_hotkey(app, state);
  if (blank(spec)) {
    return std::nullopt;
  }
  auto parsed = hotkey::parse(spec);
  if (!parsed) {
    auto error = fmt::format("Invalid settings hotkey '{}': {}", spec, parsed.error());
    PARLIX_LOG_ERROR(kLogTarget, "{}", error);
    return error;
  }
  if (!*parsed) {
    return std::nullopt;
  }
  const auto& value = (*parsed)->value;
  // Refused because this role records only a shortcut and a chord; unregister_settings_hotkey
  // would have no key code with which to undo a modifier.
  if (std::holds_alternative<ParsedHotkey::ModifierOnly>(value)) {
    std::string error = "Settings hotkey does not support modifier-only shortcuts";
    PARLIX_LOG_ERROR(kLogTarget, "{}", error);
    return error;
  }
  if (const auto* accelerator = std::get_if<ParsedHotkey::Accelerator>(&value)) {
    auto registered =
        gs::plugin()->register_shortcut(accelerator->shortcut, on_press(&app, settings_callback()));
    if (!registered) {
      auto error =
          fmt::format("Failed to register settings hotkey '{}': {}", spec, registered.error());
      PARLIX_LOG_ERROR(kLogTarget, "{}", error);
      return error;
    }
    // Recorded only after the plugin accepted it, so the slot does not name a shortcut that was
    // never registered.
    if (auto slot = state.settings_shortcut.lock()) {
      **slot = accelerator->shortcut;
    }
    return std::nullopt;
  }
  // The other two kinds have returned by now, so the variant must hold a chord and std::get cannot
  // throw.
  const auto& chord = std::get<ParsedHotkey::Chord>(value);
  std::string id = fmt::format("settings:{}", spec);
  tap::register_chord(id, chord.chord, &app, settings_callback());
  // The id is moved into the slot only after register_chord has used it.
  if (auto slot = state.settings_chord.lock()) {
    **slot = std::move(id);
  }
  return std::nullopt;
}

std::optional<std::string> register_settings_hotkey_inner(shell::App& app,
                                                          app_state::AppState& state,
                                                          const std::string& spec) {
  // Keeping the role's work in its own function lets each early return there still end in a status
  // update here.
  auto error = settings_role_error(app, state, spec);
  health::set_hotkey_status(app, state, "settings", status_of(error));
  return error;
}

// ---- Navigation ----------------------------------------------------------------------------

struct NavSlots {
  // Previous and next share these lists, so each list holds zero to two entries and both
  // directions are undone together.
  app_state::Slot<std::vector<hotkey::Shortcut>>& shortcuts;
  app_state::Slot<std::vector<std::string>>& chords;
  std::string_view status;
};

NavSlots nav_slots(app_state::AppState& state, ScenarioKind kind) {
  // Only Voice is tested; any other kind gets the selection slots.
  if (kind == ScenarioKind::Voice) {
    return {state.voice_scenario_nav_shortcuts, state.voice_scenario_nav_chords,
            "scenario_nav_voice"};
  }
  return {state.scenario_nav_shortcuts, state.scenario_nav_chords, "scenario_nav_selection"};
}

// ---- Scenarios -----------------------------------------------------------------------------

std::vector<std::string> register_scenario_hotkeys(shell::App& app, app_state::AppState& state,
                                                   std::span<const Scenario> scenarios) {
  // Must come first: the slots are replaced as a whole at the end, and the old entries would be
  // lost before they were undone.
  unregister_scenarios(app, state);
  std::vector<hotkey::Shortcut> shortcuts;
  std::vector<std::string> chords;
  std::vector<std::uint16_t> modifiers;
  std::vector<std::string> errors;
  std::optional<std::string> first_error;

  // Asks the logger first, so the list is not built when Info is off. For s1 with F5 and s2 with
  // RightCmd it reads [("s1", "F5"), ("s2", "RightCmd")].
  if (logging::would_log(logging::Level::Info, kLogTarget)) {
    std::string pairs = "[";
    bool first = true;
    for (const auto& scenario : scenarios) {
      if (!scenario.enabled || blank(scenario.hotkey)) continue;
      pairs += fmt::format("{}({}, {})", first ? "" : ", ", json::debug_quoted(scenario.id),
                           json::debug_quoted(scenario.hotkey));
      first = false;
    }
    pairs += "]";
    PARLIX_LOG_INFO(kLogTarget, "register_scenario_hotkeys: {}", pairs);
  }

  for (const auto& scenario : scenarios) {
    // A disabled scenario needs no cleanup of its own, as unregister_scenarios has already removed
    // whatever it had.
    if (!scenario.enabled) continue;
    const std::string label = fmt::format("scenario:{}", scenario.id);
    auto parsed = hotkey::parse(scenario.hotkey);
    std::optional<std::string> error;
    // Failures are collected instead of returned, so one bad scenario does not keep the ones after
    // it from registering.
    if (!parsed) {
      error = fmt::format("Хоткей сценария '{}' невалиден: {}", scenario.title, parsed.error());
    } else if (!*parsed) {
      continue;
    } else {
      auto handle = register_parsed_hotkey(app, label, scenario.hotkey, **parsed,
                                           scenario_callback(scenario));
      if (!handle) {
        error = std::move(handle.error());
      } else {
        // The handle's type decides which list it joins, and so which unregister call will undo it
        // later.
        std::visit(
            [&](auto&& value) {
              using V = std::decay_t<decltype(value)>;
              if constexpr (std::is_same_v<V, std::uint16_t>) {
                modifiers.push_back(value);
              } else if constexpr (std::is_same_v<V, hotkey::Shortcut>) {
                shortcuts.push_back(value);
              } else {
                chords.push_back(std::move(value));
              }
            },
            std::move(*handle));
      }
    }
    if (error) {
      PARLIX_LOG_ERROR(kLogTarget, "{}", *error);
      errors.push_back(*error);
      // Moved last, after the text has been logged and copied to the list.
      if (!first_error) first_error = std::move(*error);
    }
  }

  if (auto slot = state.scenario_shortcuts.lock()) **slot = std::move(shortcuts);
  if (auto slot = state.scenario_chords.lock()) **slot = std::move(chords);
  if (auto slot = state.scenario_modifiers.lock()) **slot = std::move(modifiers);
  // All scenarios share one status. If two of them fail, it carries the first error, while the
  // returned list has both.
  health::set_hotkey_status(app, state, "scenarios", status_of(first_error));
  return errors;
}

// ---- The plan ------------------------------------------------------------------------------

struct PlanEntry {
  std::string_view key;
  std::string label;
  // Points into the plan's own settings or scenarios, so clearing it edits the plan. The plan's
  // scenario list must not grow or shrink while entries exist.
  std::string* spec;
};

// Takes a copy so that sorting leaves the chord untouched. Keys 62, 54, 54 become "[54, 62]", the
// same text as 54, 62 in either order.
std::string side_keys_text(std::vector<std::uint16_t> keys) {
  std::sort(keys.begin(), keys.end());
  // std::unique drops only neighbouring duplicates, which is why the sort has to come first.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::string text = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(keys[i]);
  }
  return text + "]";
}

}  // namespace

std::string HotkeyConflict::to_ipc_error() const {
  return error::err_structured_params(
      "hotkey.conflict",
      {{"hotkey", hotkey},
       {"firstAction", first_action},
       {"conflictingAction", conflicting_action}},
      fmt::format("Hotkey '{}' conflicts: {} and {}. Previous assignments were kept.", hotkey,
                  first_action, conflicting_action));
}

std::string hotkey_identity(std::string_view spec) {
  auto parsed = hotkey::parse(spec);
  if (!parsed || !*parsed) {
    return fmt::format("invalid:{}", hotkey::trim_white_space(spec));
  }
  return std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, ParsedHotkey::Accelerator>) {
          // The prefix keeps equal numbers of different kinds apart: RightCmd gives "modifier:54",
          // which cannot match a shortcut whose id happens to be 54.
          return fmt::format("shortcut:{}", kind.shortcut.id);
        } else if constexpr (std::is_same_v<K, ParsedHotkey::ModifierOnly>) {
          return fmt::format("modifier:{}", kind.keycode);
        } else {
          const auto& chord = kind.chord;
          std::string identity = fmt::format("chord:{}:{}:{}", chord.key, chord.flags,
                                             side_keys_text(chord.side_keys));
          if (chord.held_key) {
            identity += fmt::format(":held={}", *chord.held_key);
          }
          return identity;
        }
      },
      (*parsed)->value);
}

// Works on copies and registers nothing, so a caller can look at conflicts and rejections before
// any live hotkey changes.
HotkeyRegistrationPlan prepare_hotkey_registration(const settings::Settings& settings,
                                                   std::span<const Scenario> scenarios) {
  HotkeyRegistrationPlan plan;
  plan.settings = settings;
  // Normalised before the entries are built, so comparison and registration both use the
  // normalised specs.
  plan.settings.normalize_hotkeys();
  plan.scenarios.assign(scenarios.begin(), scenarios.end());

  auto& s = plan.settings;
  // Order is priority: of two actions with the same hotkey, the one listed first keeps it.
  // Scenarios are appended afterwards and so lose to every role here, and among themselves the
  // earlier one wins.
  std::vector<PlanEntry> entries{
      {"recording", std::string(kRecordingLabel), &s.recording_hotkey},
      {"scenario_picker", std::string(kPickerLabel), &s.scenario_picker_hotkey},
      {"settings", std::string(kSettingsLabel), &s.settings_hotkey},
      {"scenario_nav_voice", "Previous voice scenario", &s.voice_prev_scenario_hotkey},
      {"scenario_nav_voice", "Next voice scenario", &s.voice_next_scenario_hotkey},
      {"scenario_nav_selection", "Previous selected-text scenario", &s.prev_scenario_hotkey},
      {"scenario_nav_selection", "Next selected-text scenario", &s.next_scenario_hotkey},
  };
  // Iterates by reference because the address of the hotkey is stored; a copy would leave the
  // entry pointing at a dead object.
  for (auto& scenario : plan.scenarios) {
    if (scenario.enabled) {
      entries.push_back({"scenarios", scenario.title, &scenario.hotkey});
    }
  }

  std::map<std::string, std::string> holders;
  for (auto& entry : entries) {
    // Unset hotkeys are left out, otherwise two of them would count as a conflict.
    if (blank(*entry.spec)) continue;
    if (auto valid = hotkey::validate(*entry.spec); !valid) {
      plan.rejections.emplace_back(entry.label, std::move(valid.error()));
      // A rejected spec claims no identity, so it cannot block a later action. Its text stays in
      // the plan and is still handed to registration.
      continue;
    }
    auto identity = hotkey_identity(*entry.spec);
    if (const auto held = holders.find(identity); held != holders.end()) {
      // If recording and a scenario titled One both use Ctrl+K, this records Ctrl+K, "Open voice
      // scenarios" and "One". A third user of the key is also reported against recording, since
      // the holder does not change. The spec is copied here, before it is cleared below.
      plan.conflicts.emplace_back(std::string(entry.key),
                                  HotkeyConflict{*entry.spec, held->second, entry.label});
      entry.spec->clear();
    } else {
      holders.emplace(std::move(identity), entry.label);
    }
  }
  return plan;
}

std::expected<HotkeyApplyReport, std::string> register_config_hotkeys(
    shell::App& app, app_state::AppState& state, const settings::Settings& settings,
    std::span<const Scenario> scenarios) {
  const auto plan = prepare_hotkey_registration(settings, scenarios);
  const auto& s = plan.settings;

  // Everything goes down before anything comes up, so a hotkey can move between roles. If
  // recording and picker swap specs, neither is still held by its old role when the other asks for
  // it.
  unregister_all_hotkeys(app, state);

  // The error is kept until the end, so a failing recording hotkey does not leave the remaining
  // roles unregistered.
  const auto recording_error = register_recording_hotkey_inner(app, state, s.recording_hotkey);
  const auto picker_error =
      register_scenario_picker_hotkey_inner(app, state, s.scenario_picker_hotkey);
  HotkeyApplyReport report;
  report.settings_hotkey_error = register_settings_hotkey_inner(app, state, s.settings_hotkey);
  report.scenario_nav_errors = register_scenario_nav_hotkeys(
      app, state, ScenarioKind::Voice, s.voice_prev_scenario_hotkey, s.voice_next_scenario_hotkey);
  auto selection_errors = register_scenario_nav_hotkeys(
      app, state, ScenarioKind::Selection, s.prev_scenario_hotkey, s.next_scenario_hotkey);
  // Both kinds share one list in the report, voice errors first.
  report.scenario_nav_errors.insert(report.scenario_nav_errors.end(), selection_errors.begin(),
                                    selection_errors.end());
  // Takes the plan's scenarios, not the caller's, because only the plan's have their conflicting
  // hotkeys emptied.
  report.scenario_hotkey_errors = register_scenario_hotkeys(app, state, plan.scenarios);

  // Must follow the registrations: the emptied spec has just made its role report on its own
  // result, typically registered, and the conflict has to replace that.
  for (const auto& [key, conflict] : plan.conflicts) {
    auto text = conflict.to_ipc_error();
    health::set_hotkey_status(
        app, state, key,
        health::HotkeyStatus{health::HotkeyConflict{text, health::OpenHotkeySettings{}}});
    // The status above took a copy of the text, so it can be moved into the report now.
    report.hotkey_conflict_errors.push_back(std::move(text));
  }

  // Returning an error drops the report, yet the other hotkeys stay live and their statuses stay
  // written.
  if (recording_error) return std::unexpected(*recording_error);
  if (picker_error) return std::unexpected(*picker_error);
  return report;
}

void register_all_hotkeys_from_store(shell::App& app, app_state::AppState& state) {
  const auto h = host();
  // A loader set on the host takes precedence over the settings store; the scenarios choose theirs
  // separately in the same way.
  const auto settings =
      h.load_settings ? h.load_settings(app) : settings_store::load_settings_impl(app);
  const auto scenarios =
      h.load_scenarios ? h.load_scenarios(app) : settings_store::load_scenarios(app);
  if (auto registered = register_config_hotkeys(app, state, settings, scenarios); !registered) {
    PARLIX_LOG_ERROR(kLogTarget, "{}", registered.error());
  }
}

std::vector<std::string> register_scenario_nav_hotkeys(shell::App& app, app_state::AppState& state,
                                                       ScenarioKind kind,
                                                       std::string_view prev_spec,
                                                       std::string_view next_spec) {
  // Undoes this kind only; the other kind's navigation keys stay live.
  unregister_scenario_nav_shortcuts(app, state, kind);
  PARLIX_LOG_INFO(kLogTarget, "register_scenario_nav_hotkeys: kind={} prev='{}' next='{}'",
                  kind_debug_name(kind), prev_spec, next_spec);
  std::vector<hotkey::Shortcut> shortcuts;
  std::vector<std::string> chords;
  std::vector<std::string> errors;
  std::optional<std::string> first_error;
  // Logs the error, adds a copy to the result and keeps the first one for the status, moving it
  // only once the other two uses are done.
  const auto fail = [&](std::string error) {
    PARLIX_LOG_ERROR(kLogTarget, "{}", error);
    errors.push_back(error);
    if (!first_error) first_error = std::move(error);
  };

  // Each spec travels with its direction, and a failure continues with the next pair, so a bad
  // previous hotkey does not cost the user the next one.
  for (const auto& [spec_view, step] :
       {std::pair{prev_spec, std::int32_t{-1}}, std::pair{next_spec, std::int32_t{1}}}) {
    const std::string spec(spec_view);
    if (blank(spec)) continue;
    auto parsed = hotkey::parse(spec);
    if (!parsed) {
      fail(fmt::format("Invalid scenario nav hotkey '{}': {}", spec, parsed.error()));
      continue;
    }
    if (!*parsed) continue;
    const auto& value = (*parsed)->value;
    // The navigation slots hold shortcuts and chords only, so a modifier could not be undone
    // later.
    if (std::holds_alternative<ParsedHotkey::ModifierOnly>(value)) {
      fail(fmt::format("Scenario nav hotkey does not support modifier-only: {}", spec));
      continue;
    }
    const auto callback = nav_callback(kind, step);
    if (const auto* accelerator = std::get_if<ParsedHotkey::Accelerator>(&value)) {
      auto registered =
          gs::plugin()->register_shortcut(accelerator->shortcut, on_press(&app, callback));
      if (!registered) {
        fail(fmt::format("Failed to register scenario nav hotkey '{}': {}", spec,
                         registered.error()));
        continue;
      }
      shortcuts.push_back(accelerator->shortcut);
      continue;
    }
    if (auto rejected = rejection_error(spec, **parsed)) {
      fail(std::move(*rejected));
      continue;
    }
    // Kind and step are part of the id, so the two directions get different ids even with the same
    // spec. For the next direction with B+ArrowRight it ends in ":1:B+ArrowRight".
    std::string id = fmt::format("scenario-nav:{}:{}:{}", kind_debug_name(kind), step, spec);
    tap::register_chord(id, std::get<ParsedHotkey::Chord>(value).chord, &app, callback);
    chords.push_back(std::move(id));
  }

  const auto slots = nav_slots(state, kind);
  {
    // Both slots are locked together, shortcuts before chords, the same order as in
    // unregister_scenario_nav_shortcuts; opposite orders could deadlock. The block releases both
    // before the health status is written.
    auto shortcut_slot = slots.shortcuts.lock();
    auto chord_slot = slots.chords.lock();
    if (shortcut_slot) **shortcut_slot = std::move(shortcuts);
    if (chord_slot) **chord_slot = std::move(chords);
  }
  health::set_hotkey_status(app, state, slots.status, status_of(first_error));
  return errors;
}

void unregister_recording_hotkey(shell::App&, app_state::AppState& state) {
  unregister_single(recording_role(state));
}

void unregister_scenario_picker_hotkey(shell::App&, app_state::AppState& state) {
  unregister_single(picker_role(state));
}

void unregister_settings_hotkey(shell::App&, app_state::AppState& state) {
  // Shortcut and chord are handled separately, so a failed lock on one does not keep the other
  // registered.
  if (auto slot = state.settings_shortcut.lock()) {
    unregister_shortcut(std::exchange(**slot, std::nullopt));
  }
  if (auto slot = state.settings_chord.lock()) {
    if (const auto id = std::exchange(**slot, std::nullopt)) {
      tap::unregister_chord(*id);
    }
  }
}

void unregister_scenarios(shell::App&, app_state::AppState& state) {
  if (auto slot = state.scenario_shortcuts.lock()) {
    unregister_shortcuts(std::exchange(**slot, {}));
  }
  if (auto slot = state.scenario_chords.lock()) {
    unregister_chords(std::exchange(**slot, {}));
  }
  if (auto slot = state.scenario_modifiers.lock()) {
    // The loop runs over the old list, which the exchange returns and the loop keeps alive, while
    // the slot itself is already empty.
    for (const auto keycode : std::exchange(**slot, {})) {
      tap::unregister(keycode);
    }
  }
}

void unregister_scenario_nav_shortcuts(shell::App&, app_state::AppState& state, ScenarioKind kind) {
  const auto slots = nav_slots(state, kind);
  // Both locks are held until the function returns, so the pair is emptied as one step for anyone
  // who takes them in this order.
  auto shortcut_slot = slots.shortcuts.lock();
  auto chord_slot = slots.chords.lock();
  if (shortcut_slot) unregister_shortcuts(std::exchange(**shortcut_slot, {}));
  if (chord_slot) unregister_chords(std::exchange(**chord_slot, {}));
}

// Goes by the slots and reads no settings, so it removes what is really registered even after the
// stored specs have changed. Calling it with empty slots does nothing.
void unregister_all_hotkeys(shell::App& app, app_state::AppState& state) {
  unregister_recording_hotkey(app, state);
  unregister_scenario_picker_hotkey(app, state);
  unregister_scenarios(app, state);
  unregister_settings_hotkey(app, state);
  unregister_scenario_nav_shortcuts(app, state, ScenarioKind::Voice);
  unregister_scenario_nav_shortcuts(app, state, ScenarioKind::Selection);
}

void spawn_open_settings(shell::App& app) {
  // The task may start after this call has returned, so it captures a plain pointer by value; the
  // state is looked up only when the task runs.
  shell::App* handle = &app;
  spawn_task([handle] {
    auto& state = handle->state();
    (void)flow::flow_seam(state).transition_to_settings(*handle, state);
  });
}

}  // namespace parlix::hotkey_registry
