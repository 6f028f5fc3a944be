/*
 * Checks how hotkey specs are compared, planned and registered. The first tests call plain
 * functions: hotkey_identity gives a string that is equal for two spellings of one hotkey, and
 * prepare_hotkey_registration turns settings and scenarios into a plan of adjusted specs,
 * conflicts and rejections. The fixture tests call register_config_hotkeys and read the outcome in
 * four places: the returned report, the health status of a role, the slots in AppState and the
 * accelerators held by the fake plugin. Lone modifiers and key chords go to the event tap instead
 * of the plugin, and the last two tests press keys through both routes.
 */
#include "hotkey_registry/registry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hotkey_registry/test_support.hpp"
#include "runtime_config/runtime_config.hpp"

namespace parlix::hotkey_registry {
namespace registry_test {

namespace kb = platform::keyboard;
using testing::HotkeyFixture;
using testing::no_hotkeys;
using testing::scenario_with;
using testing::shortcut;

// The flags of an event sent while the right command key is down: the general command flag plus
// the bit 0x10. The matching release in the tap test carries flags 0.
constexpr std::uint64_t kRightCmdDown = kb::kFlagCommand | 0x10;

// Aliases, outer spaces, the order of modifiers and a repeated modifier must not change the
// identity, while another main key or another held key must. A spec that can't be parsed still
// equals itself.
TEST(HotkeyIdentity, NamesTheSameHotkeyAlikeAndKeepsHeldKeysApart) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  for (const auto& [a, b, same] : {
           Case{"Cmd+K", "Command+K", true},
           Case{"Cmd+Shift+K", "Shift+Meta+K", true},
           Case{"Cmd+K", "Cmd+J", false},
           Case{" RightCmd ", "RightCommand", true},
           Case{"RightCmd+K", "RightCommand+K", true},
           Case{"RightCmd+RightCmd+K", "RightCmd+K", true},
           Case{"RightCmd+LeftShift+K", "LeftShift+RightCmd+K", true},
           // The event tap tells these apart, so they are not one hotkey.
           Case{"A+K", "B+K", false},
           Case{"A+K", "A+K", true},
           Case{"A+K", "Keycode40", false},
           Case{"Xyz+K", "Xyz+K", true},
       }) {
    EXPECT_EQ(hotkey_identity(a) == hotkey_identity(b), same) << a << " / " << b;
  }
  // The prefix names the kind of hotkey, so identities of two kinds can't be equal. A lone
  // modifier is written as its key code.
  EXPECT_EQ(hotkey_identity("RightCmd"), "modifier:54");
  // The parts are the key code of K, the modifier flags in decimal and the codes of the sided
  // modifiers. 1179648 is 0x120000, the macOS command flag 0x100000 plus the shift flag 0x20000.
  EXPECT_EQ(hotkey_identity("RightCmd+LeftShift+K"), "chord:40:1179648:[54, 56]");
  // B has code 11, there are no modifier flags and no sided modifiers, and the held key A has code
  // 0. So held=0 names a real key and doesn't mean that nothing is held.
  EXPECT_EQ(hotkey_identity("A+B"), "chord:11:0:[]:held=0");
  // A spec that fails to parse keeps its trimmed text after the prefix, so two broken specs are
  // equal when their text is.
  EXPECT_EQ(hotkey_identity("  Xyz+K "), "invalid:Xyz+K");
  EXPECT_EQ(hotkey_identity(""), "invalid:");
  EXPECT_EQ(hotkey_identity("Cmd+K"), fmt::format("shortcut:{}", shortcut("Cmd+K").id));
}

// Both duplicates are spelled in two ways, Cmd and Command, so a plain comparison of the spec
// strings would miss them.
TEST(HotkeyRegistrationPlan, EarliestActionKeepsADuplicatedHotkey) {
  auto settings = no_hotkeys();
  settings.recording_hotkey = "Cmd+K";
  settings.voice_prev_scenario_hotkey = "Cmd+ArrowLeft";
  settings.voice_next_scenario_hotkey = "Command+ArrowLeft";
  const std::vector scenarios{scenario_with("a", "Alpha", "Command+K"),
                              scenario_with("b", "Beta", "Cmd+K", false),
                              scenario_with("c", "Gamma", "F5")};

  const auto plan = prepare_hotkey_registration(settings, scenarios);

  // The first item of a conflict is the key of the role that lost the hotkey, the same key the
  // health statuses use. The second holds the spec as the loser spelled it, then the label of the
  // holder, then the label of the loser.
  ASSERT_EQ(plan.conflicts.size(), 2u);
  EXPECT_EQ(plan.conflicts[0].first, "scenario_nav_voice");
  EXPECT_EQ(
      plan.conflicts[0].second,
      (HotkeyConflict{"Command+ArrowLeft", "Previous voice scenario", "Next voice scenario"}));
  EXPECT_EQ(plan.conflicts[1].first, "scenarios");
  EXPECT_EQ(plan.conflicts[1].second,
            (HotkeyConflict{"Command+K", "Open voice scenarios", "Alpha"}));
  // The later holders lose their spec; a disabled scenario keeps its own and takes no part.
  EXPECT_EQ(plan.settings.voice_prev_scenario_hotkey, "Cmd+ArrowLeft");
  // An emptied spec registers nothing, so the loser can't try to take the same accelerator again.
  EXPECT_EQ(plan.settings.voice_next_scenario_hotkey, "");
  EXPECT_EQ(plan.scenarios[0].hotkey, "");
  EXPECT_EQ(plan.scenarios[1].hotkey, "Cmd+K");
  EXPECT_EQ(plan.scenarios[2].hotkey, "F5");
  // Duplicates count as conflicts. Rejections are kept for specs that are unusable by themselves,
  // as in the next test.
  EXPECT_TRUE(plan.rejections.empty());
}

TEST(HotkeyRegistrationPlan, NormalisesRoleSpecsAndListsRejectionsByActionLabel) {
  auto settings = no_hotkeys();
  settings.settings_hotkey = "RightCommand+Space";
  settings.scenario_picker_hotkey = "CapsLock";
  const std::vector scenarios{scenario_with("a", "Alpha", "Cmd+Xyz"),
                              scenario_with("b", "Beta", "Cmd+Space")};

  const auto plan = prepare_hotkey_registration(settings, scenarios);

  // The right-hand command key is rewritten to plain Cmd for this role. Duplicates are looked for
  // after that step, which is why Beta's Cmd+Space collides with it in the last check.
  EXPECT_EQ(plan.settings.settings_hotkey, "Cmd+Space");
  // The fixed role comes before the scenario, and a scenario is labelled by its title, not by its
  // id.
  ASSERT_EQ(plan.rejections.size(), 2u);
  EXPECT_EQ(plan.rejections[0].first, "Open selected-text scenarios");
  EXPECT_EQ(plan.rejections[0].second, hotkey::HotkeyRejection::ToggleKey("CapsLock"));
  EXPECT_EQ(plan.rejections[1].first, "Alpha");
  ASSERT_EQ(plan.conflicts.size(), 1u);
  EXPECT_EQ(plan.conflicts[0].second, (HotkeyConflict{"Cmd+Space", "Open settings", "Beta"}));
}

TEST(HotkeyConflict, IsTheStructuredConflictError) {
  const auto text = HotkeyConflict{"Cmd+K", "Open settings", "Перевод"}.to_ipc_error();
  // Parsing first makes the checks independent of key order and of how the Cyrillic title is
  // escaped in the text.
  const auto value = nlohmann::json::parse(text);
  EXPECT_EQ(value["code"], "hotkey.conflict");
  EXPECT_EQ(value["params"], (nlohmann::json{{"hotkey", "Cmd+K"},
                                             {"firstAction", "Open settings"},
                                             {"conflictingAction", "Перевод"}}));
  EXPECT_EQ(value["fallback"],
            "Hotkey 'Cmd+K' conflicts: Open settings and Перевод. Previous assignments were kept.");
}

using RegisterConfigHotkeys = HotkeyFixture;

// With no scenarios passed, the default settings alone must give every role the registered status,
// including the scenarios role, which has nothing to register.
TEST_F(RegisterConfigHotkeys, DefaultsRegisterEveryRoleAndReportNoErrors) {
  const settings::Settings defaults;
  auto report = register_config_hotkeys(app_, state_, defaults, {});
  ASSERT_TRUE(report) << report.error();

  // The report is compared as one string, which fixes the key names and their order and requires a
  // missing settings error to be written as null.
  auto text = runtime_config::hotkey_apply_report_to_text(*report);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"settingsHotkeyError":null,"scenarioNavErrors":[],"scenarioHotkeyErrors":[],)"
            R"("hotkeyConflictErrors":[]})");
  for (const auto* key : {"recording", "scenario_picker", "settings", "scenario_nav_voice",
                          "scenario_nav_selection", "scenarios"}) {
    EXPECT_EQ(status(key), R"({"status":"registered"})") << key;
  }
  // The first star unwraps the result of lock(), the second reads through the guard. Recording and
  // the picker default to lone modifiers, so they fill these slots and are absent from the
  // plugin's list below.
  EXPECT_EQ(**state_.recording_modifier.lock(), std::optional<std::uint16_t>(54));
  EXPECT_EQ(**state_.scenario_picker_modifier.lock(), std::optional<std::uint16_t>(61));
  // Cmd is spelled Super in the plugin's list. The four entries are the previous and next keys of
  // voice and of selection navigation.
  EXPECT_EQ(plugin_->registered(), (std::vector<std::string>{"Super+ArrowLeft", "Super+ArrowRight",
                                                             "Alt+ArrowLeft", "Alt+ArrowRight"}));
  EXPECT_EQ((**state_.voice_scenario_nav_shortcuts.lock()).size(), 2u);
  EXPECT_EQ((**state_.scenario_nav_shortcuts.lock()).size(), 2u);
  EXPECT_FALSE(app_.events().emitted("health-changed").empty());
}

// A second call with the same input must replace the first registrations, not add to them. The
// input mixes accelerators and chords so that both routes are covered.
TEST_F(RegisterConfigHotkeys, RunningTwiceLeavesTheSameRegistrations) {
  auto settings = no_hotkeys();
  settings.recording_hotkey = "Ctrl+K";
  settings.scenario_picker_hotkey = "A+K";
  settings.settings_hotkey = "Ctrl+Comma";
  const std::vector scenarios{scenario_with("a", "Alpha", "F5"), scenario_with("b", "Beta", "A+B")};
  ASSERT_TRUE(register_config_hotkeys(app_, state_, settings, scenarios));
  const auto first = plugin_->registered();
  ASSERT_TRUE(register_config_hotkeys(app_, state_, settings, scenarios));

  EXPECT_EQ(plugin_->registered(), first);
  // The comparison depends on order: the scenario key F5 stands ahead of the recording and
  // settings keys. A+K and A+B are missing because they are chords for the tap.
  EXPECT_EQ(first, (std::vector<std::string>{"F5", "Ctrl+K", "Ctrl+Comma"}));
  EXPECT_EQ(**state_.scenario_picker_chord.lock(),
            std::optional<std::string>("scenario-picker:A+K"));
  // Were the old chords not dropped, this list would hold the same id twice.
  EXPECT_EQ(**state_.scenario_chords.lock(), (std::vector<std::string>{"scenario:b:A+B"}));
}

// Ids start with the role. Navigation adds the kind and a direction, -1 for previous and 1 for
// next, and a scenario adds its id. The spec comes last, and single keys such as Keycode50 and
// IntlBackslash are chords here too.
TEST_F(RegisterConfigHotkeys, ChordIdsNameTheRoleAndTheSpec) {
  auto settings = no_hotkeys();
  settings.recording_hotkey = "A+K";
  settings.settings_hotkey = "Keycode50";
  settings.voice_prev_scenario_hotkey = "A+ArrowLeft";
  settings.next_scenario_hotkey = "B+ArrowRight";
  const std::vector scenarios{scenario_with("s1", "One", "IntlBackslash")};
  ASSERT_TRUE(register_config_hotkeys(app_, state_, settings, scenarios));

  EXPECT_EQ(**state_.recording_chord.lock(), std::optional<std::string>("recording:A+K"));
  EXPECT_EQ(**state_.settings_chord.lock(), std::optional<std::string>("settings:Keycode50"));
  EXPECT_EQ(**state_.voice_scenario_nav_chords.lock(),
            (std::vector<std::string>{"scenario-nav:Voice:-1:A+ArrowLeft"}));
  EXPECT_EQ(**state_.scenario_nav_chords.lock(),
            (std::vector<std::string>{"scenario-nav:Selection:1:B+ArrowRight"}));
  EXPECT_EQ(**state_.scenario_chords.lock(),
            (std::vector<std::string>{"scenario:s1:IntlBackslash"}));
}

// A missing permission for the recording hotkey turns the whole result into an error, yet the
// remaining roles must still be processed and not skipped by an early return.
TEST_F(RegisterConfigHotkeys, ModifierOnlyHotkeyWithoutInputMonitoringFailsTheCall) {
  keyboard_->set_monitoring(false);
  auto settings = no_hotkeys();
  settings.recording_hotkey = "RightCmd";
  settings.settings_hotkey = "A+K";
  settings.voice_prev_scenario_hotkey = "Cmd+ArrowLeft";
  const std::vector scenarios{scenario_with("a", "Alpha", "F5")};

  auto report = register_config_hotkeys(app_, state_, settings, scenarios);

  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), hotkey::HotkeyRejection::InputMonitoringRequired("RightCmd").display());
  EXPECT_EQ(status("recording"),
            R"({"status":"permissionDenied","permission":"inputMonitoring",)"
            R"("recovery":{"kind":"grantPermission","permission":"inputMonitoring"}})");
  // The slot stays empty after the failure, so the state doesn't claim a modifier that was
  // refused.
  EXPECT_EQ(**state_.recording_modifier.lock(), std::nullopt);
  // Every other role is registered all the same; the settings chord is not checked.
  EXPECT_EQ(plugin_->registered(), (std::vector<std::string>{"F5", "Super+ArrowLeft"}));
  EXPECT_EQ(**state_.settings_chord.lock(), std::optional<std::string>("settings:A+K"));
  EXPECT_EQ(status("settings"), R"({"status":"registered"})");
}

// Unlike a recording failure, errors in the settings and navigation roles are collected in the
// report and the call still succeeds.
TEST_F(RegisterConfigHotkeys, RolesThatRefuseModifierOnlyReportTheirOwnErrors) {
  auto settings = no_hotkeys();
  settings.settings_hotkey = "RightOption";
  settings.voice_prev_scenario_hotkey = "RightCmd";
  settings.prev_scenario_hotkey = "Xyz+Left";
  auto report = register_config_hotkeys(app_, state_, settings, {});
  ASSERT_TRUE(report) << report.error();

  EXPECT_EQ(report->settings_hotkey_error,
            std::optional<std::string>("Settings hotkey does not support modifier-only shortcuts"));
  // The voice error comes before the selection error. The second is matched by its start because
  // its tail comes from the parser.
  ASSERT_EQ(report->scenario_nav_errors.size(), 2u);
  EXPECT_EQ(report->scenario_nav_errors[0],
            "Scenario nav hotkey does not support modifier-only: RightCmd");
  EXPECT_TRUE(
      report->scenario_nav_errors[1].starts_with("Invalid scenario nav hotkey 'Xyz+Left': "))
      << report->scenario_nav_errors[1];
  EXPECT_EQ(status("settings"),
            R"({"status":"invalid","detail":"Settings hotkey does not support modifier-only )"
            R"(shortcuts","recovery":{"kind":"resetToDefault"}})");
}

// The scenario loses its hotkey while the plan is made, so the plugin sees Ctrl+K once and the
// call succeeds.
TEST_F(RegisterConfigHotkeys, ScenarioDuplicatingTheRecordingHotkeyBecomesAConflictStatus) {
  auto settings = no_hotkeys();
  settings.recording_hotkey = "Ctrl+K";
  const std::vector scenarios{scenario_with("a", "Alpha", "Control+K")};
  auto report = register_config_hotkeys(app_, state_, settings, scenarios);
  ASSERT_TRUE(report) << report.error();

  const auto conflict = HotkeyConflict{"Control+K", "Open voice scenarios", "Alpha"}.to_ipc_error();
  EXPECT_EQ(report->hotkey_conflict_errors, std::vector<std::string>{conflict});
  // The detail is itself JSON text, so dump() is left to escape its quotes. ordered_json is needed
  // because plain nlohmann::json sorts its keys and would put detail before status.
  const auto expected_status =
      nlohmann::ordered_json{{"status", "conflict"},
                             {"detail", conflict},
                             {"recovery", {{"kind", "openHotkeySettings"}}}}
          .dump();
  EXPECT_EQ(status("scenarios"), expected_status);
  EXPECT_EQ(status("recording"), R"({"status":"registered"})");
  EXPECT_EQ(plugin_->registered(), std::vector<std::string>{"Ctrl+K"});
}

// This conflict comes from the plugin and not from the plan. It hits the recording role, so it
// becomes the error of the call, while the picker is still registered.
TEST_F(RegisterConfigHotkeys, AcceleratorHeldByAnotherProgramIsAConflictAndTheCallsError) {
  plugin_->take_elsewhere(shortcut("Ctrl+K"));
  auto settings = no_hotkeys();
  settings.recording_hotkey = "Ctrl+K";
  settings.scenario_picker_hotkey = "Ctrl+J";

  auto report = register_config_hotkeys(app_, state_, settings, {});

  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(),
            "не удалось зарегистрировать 'Ctrl+K': HotKey already registered: Ctrl+K");
  const auto expected_status =
      nlohmann::ordered_json{{"status", "conflict"},
                             {"detail", report.error()},
                             {"recovery", {{"kind", "openHotkeySettings"}}}}
          .dump();
  EXPECT_EQ(status("recording"), expected_status);
  EXPECT_EQ(status("scenario_picker"), R"({"status":"registered"})");
  EXPECT_EQ(**state_.recording_shortcut.lock(), std::nullopt);
}

// Alpha fails to parse and Beta's key is taken, so the role could be invalid or conflict. The
// earlier scenario decides, and the status is invalid. Gamma is registered in spite of both.
TEST_F(RegisterConfigHotkeys, ScenarioStatusComesFromTheFirstOfSeveralFailures) {
  plugin_->take_elsewhere(shortcut("F6"));
  const std::vector scenarios{scenario_with("a", "Alpha", "Cmd+Xyz"),
                              scenario_with("b", "Beta", "F6"), scenario_with("c", "Gamma", "F7")};
  auto report = register_config_hotkeys(app_, state_, no_hotkeys(), scenarios);
  ASSERT_TRUE(report);

  ASSERT_EQ(report->scenario_hotkey_errors.size(), 2u);
  EXPECT_TRUE(report->scenario_hotkey_errors[0].starts_with("Хоткей сценария 'Alpha' невалиден: "))
      << report->scenario_hotkey_errors[0];
  EXPECT_EQ(report->scenario_hotkey_errors[1],
            "не удалось зарегистрировать 'F6': HotKey already registered: F6");
  EXPECT_TRUE(status("scenarios").starts_with(R"({"status":"invalid","detail":"Хоткей сценария)"))
      << status("scenarios");
  EXPECT_EQ(plugin_->registered(), std::vector<std::string>{"F7"});
}

// A spec made of spaces counts as empty. A role with nothing to register reports registered, so an
// unused hotkey doesn't show up as a problem.
TEST_F(RegisterConfigHotkeys, EmptyHotkeysRegisterNothingAndAreRegistered) {
  const std::vector scenarios{scenario_with("a", "Alpha", "   ")};
  auto report = register_config_hotkeys(app_, state_, no_hotkeys(), scenarios);
  ASSERT_TRUE(report);
  EXPECT_TRUE(plugin_->registered().empty());
  for (const auto* key : {"recording", "scenario_picker", "settings", "scenario_nav_voice",
                          "scenario_nav_selection", "scenarios"}) {
    EXPECT_EQ(status(key), R"({"status":"registered"})") << key;
  }
}

TEST_F(RegisterConfigHotkeys, AcceleratorPressesRunTheirRolesActions) {
  auto settings = no_hotkeys();
  settings.recording_hotkey = "Ctrl+K";
  settings.scenario_picker_hotkey = "Ctrl+J";
  settings.settings_hotkey = "Ctrl+Comma";
  settings.voice_prev_scenario_hotkey = "Ctrl+ArrowLeft";
  settings.next_scenario_hotkey = "Alt+ArrowRight";
  const std::vector scenarios{scenario_with("s1", "One", "F5")};
  ASSERT_TRUE(register_config_hotkeys(app_, state_, settings, scenarios));
  // The session is started before the presses so that the recording action has numbers to carry.
  // Without one the logged line is just the phase, as in the tap test.
  flow::testing::start_session_numbered(state_, 7, flow::FlowPhase::RecordingForScenario);
  (void)(*state_.flow_controller.lock())->restart_generation(7);

  // A release alone does nothing.
  EXPECT_TRUE(plugin_->release(shortcut("Ctrl+K")));
  for (const auto* accelerator :
       {"Ctrl+K", "Ctrl+J", "Ctrl+Comma", "Ctrl+ArrowLeft", "Alt+ArrowRight", "F5"}) {
    EXPECT_TRUE(plugin_->press(shortcut(accelerator))) << accelerator;
  }

  // The recording press carries the session as the flow controller showed it at the press.
  for (const auto* line : {"recording session=7 generation=2 phase=recording_for_scenario",
                           "picker", "settings", "scenario s1"}) {
    // These actions may finish after press() has returned, so the test waits for their lines
    // instead of reading the log at once.
    EXPECT_TRUE(flow_->wait_for(line)) << line;
  }
  const auto calls = flow_->calls();
  // Navigation moves directly, in the handler.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "browse Voice -1"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "browse Selection 1"), calls.end());
}

TEST_F(RegisterConfigHotkeys, TapHotkeysRunTheirRolesActions) {
  auto settings = no_hotkeys();
  settings.recording_hotkey = "RightCmd";
  const std::vector scenarios{scenario_with("s1", "One", "A+B")};
  ASSERT_TRUE(register_config_hotkeys(app_, state_, settings, scenarios));
  // The events below are answered by the tap, and type() waits for those answers, so a dead tap is
  // reported here first.
  ASSERT_TRUE(hotkey::macos_tap::tap_alive());

  // A press of the right command key and its release, with no other key between them, is what a
  // modifier-only hotkey needs.
  type({{kb::EventType::FlagsChanged, 54, kRightCmdDown, false},
        {kb::EventType::FlagsChanged, 54, 0, false}});
  EXPECT_TRUE(flow_->wait_for("recording phase=idle"));

  // The keyboard's own key state must also show A (code 0) as held, besides the KeyDown event. B
  // (code 11) then completes the chord A+B.
  keyboard_->set_held(0, true);
  type({{kb::EventType::KeyDown, 0, 0, false},
        {kb::EventType::KeyDown, 11, 0, false},
        {kb::EventType::KeyUp, 11, 0, false},
        {kb::EventType::KeyUp, 0, 0, false}});
  EXPECT_TRUE(flow_->wait_for("scenario s1"));
}

}  // namespace registry_test
}  // namespace parlix::hotkey_registry
