/*
 * Pins down which hotkey pairs count as conflicts and which problem is reported when there are
 * several. The scenario-only check, the check of the whole plan and the validation run on small
 * hand-made configurations, some on the same one, so that their differences show. Most start from
 * no_hotkeys and set just the roles under test. Expected values include the order of the results
 * and the exact spelling of the spec.
 */
#include "hotkey_registry/conflicts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hotkey_registry/test_support.hpp"

namespace parlix::hotkey_registry {
namespace conflicts_test {

using testing::no_hotkeys;
using testing::scenario_with;

TEST(DetectHotkeyConflicts, EveryLaterDuplicateIsReportedAgainstTheFirstEnabledHolder) {
  // Alpha holds RightCmd, so Beta and Delta are both reported against Alpha, while the disabled
  // Gamma is left out. Eps and Zeta spell one chord in two ways. Eta and Theta share a spec that
  // does not parse and match by its text. Iota and Kappa are blank and take no part.
  const std::vector scenarios{scenario_with("a", "Alpha", "RightCmd"),
                              scenario_with("b", "Beta", "RightCmd"),
                              scenario_with("c", "Gamma", "RightCmd", false),
                              scenario_with("d", "Delta", " RightCmd "),
                              scenario_with("e", "Eps", "RightCmd+K"),
                              scenario_with("f", "Zeta", "RightCommand+K"),
                              scenario_with("g", "Eta", "Cmd+Xyz"),
                              scenario_with("h", "Theta", "Cmd+Xyz"),
                              scenario_with("i", "Iota", ""),
                              scenario_with("j", "Kappa", "  ")};

  EXPECT_EQ(detect_hotkey_conflicts(scenarios),
            (std::vector<HotkeyConflict>{{"RightCmd", "Alpha", "Beta"},
                                         {" RightCmd ", "Alpha", "Delta"},
                                         {"RightCommand+K", "Eps", "Zeta"},
                                         {"Cmd+Xyz", "Eta", "Theta"}}));
}

TEST(DetectHotkeyConflicts, ChordsThatDifferOnlyInTheirHeldKeyDoNotConflict) {
  // Both chords end in K, so an identity that left out the held A or B would make them collide.
  const std::vector scenarios{scenario_with("a", "Alpha", "A+K"),
                              scenario_with("b", "Beta", "B+K")};
  EXPECT_TRUE(detect_hotkey_conflicts(scenarios).empty());
  EXPECT_TRUE(detect_hotkey_conflicts_for_config(no_hotkeys(), scenarios).empty());
  EXPECT_TRUE(validate_hotkey_config(no_hotkeys(), scenarios));
}

TEST(DetectHotkeyConflicts, RoleHotkeysTakePartOnlyWithTheSettings) {
  auto settings = no_hotkeys();
  // F5 is shared by the recording role and Alpha, CapsLock by the picker and Beta.
  settings.recording_hotkey = "F5";
  settings.scenario_picker_hotkey = "CapsLock";
  const std::vector scenarios{scenario_with("a", "Alpha", "F5"),
                              scenario_with("b", "Beta", "CapsLock")};

  // The span covers Alpha alone: without the settings its F5 has nothing to collide with.
  EXPECT_TRUE(detect_hotkey_conflicts({scenarios.begin(), 1}).empty());
  // Rejected specs take no part once they are validated.
  EXPECT_EQ(detect_hotkey_conflicts_for_config(settings, scenarios),
            (std::vector<HotkeyConflict>{{"F5", "Open voice scenarios", "Alpha"}}));
}

TEST(ValidateHotkeyConfig, ARejectionWinsOverAnEarlierConflict) {
  auto settings = no_hotkeys();
  settings.recording_hotkey = "F5";
  // Alpha's F5 collides with the recording role ahead of Beta in the plan, yet the error must be
  // Beta's unknown key.
  const std::vector scenarios{scenario_with("a", "Alpha", "F5"),
                              scenario_with("b", "Beta", "Cmd+Xyz")};

  auto checked = validate_hotkey_config(settings, scenarios);

  ASSERT_FALSE(checked);
  const auto* rejected = std::get_if<HotkeyConfigError::Rejected>(&checked.error().value);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->action, "Beta");
  const auto value = nlohmann::json::parse(checked.error().to_ipc_error());
  EXPECT_EQ(value["code"], "hotkey.unknown_key");
  EXPECT_EQ(value["params"], (nlohmann::json{{"hotkey", "Cmd+Xyz"}, {"action", "Beta"}}));
  EXPECT_EQ(value["fallback"], "Настройки не сохранены: Beta — " + rejected->rejection.display());
}

TEST(ValidateHotkeyConfig, TheFirstConflictInPlanOrderIsTheError) {
  auto settings = no_hotkeys();
  // Three actions want the same combination. The settings role comes first in the plan and holds
  // it, the navigation role is the first to collide, and the scenario's later conflict is not
  // reported.
  settings.settings_hotkey = "Cmd+K";
  settings.next_scenario_hotkey = "Command+K";
  const std::vector scenarios{scenario_with("a", "Перевод", "Cmd+K")};

  auto checked = validate_hotkey_config(settings, scenarios);

  ASSERT_FALSE(checked);
  // The spec is the colliding action's spelling, "Command+K", not the holder's "Cmd+K".
  EXPECT_EQ(checked.error(), (HotkeyConfigError{HotkeyConfigError::Conflict{
                                 {"Command+K", "Open settings", "Next selected-text scenario"}}}));
  // A conflict built by hand, to check the parameter names and that a Cyrillic title survives the
  // JSON round trip.
  const auto value =
      nlohmann::json::parse(HotkeyConflict{"Cmd+K", "Open settings", "Перевод"}.to_ipc_error());
  EXPECT_EQ(value["params"]["firstAction"], "Open settings");
  EXPECT_EQ(value["params"]["conflictingAction"], "Перевод");
}

TEST(ValidateHotkeyConfig, CleanConfigurationsPass) {
  // The built-in settings and scenarios must fit together: a new default hotkey that is already
  // taken fails here.
  EXPECT_TRUE(validate_hotkey_config(settings::Settings{}, scenarios::Scenario::defaults()));
  EXPECT_TRUE(validate_hotkey_config(no_hotkeys(), {}));
}

}  // namespace conflicts_test
}  // namespace parlix::hotkey_registry
