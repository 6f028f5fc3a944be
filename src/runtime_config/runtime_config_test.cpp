/*
 * Pins down the JSON that the configuration records are read from and written to. Payload tests go
 * through the text parser, except where errors of the nested readers are compared, which needs
 * ready-made values. Error messages and written texts are mostly compared in full, so a change of
 * wording or key order shows up here. Expected settings and scenario parts are taken from their
 * own readers and writers, which keeps these tests independent of how those parts look.
 */
#include "runtime_config/runtime_config.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace parlix::runtime_config {
namespace runtime_config_test {

using Keys = std::optional<std::vector<std::string>>;

TEST(SaveConfigurationPayload, ReadsBothFormsAndTellsNoneFromFalseAndFromAnEmptyList) {
  struct Case {
    std::string_view text;
    Keys dirty_keys;
    std::optional<bool> scenarios_dirty;
  };
  // Four objects, then arrays of two, three and four elements. The fourth object has its keys in
  // reverse order and an unknown "frontendVersion", which must be skipped.
  const Case cases[] = {
      {R"({"settings":{},"scenarios":[]})", std::nullopt, std::nullopt},
      {R"({"settings":{},"scenarios":[],"dirtySettingsKeys":null,"scenariosDirty":null})",
       std::nullopt, std::nullopt},
      {R"({"settings":{},"scenarios":[],"dirtySettingsKeys":[],"scenariosDirty":false})",
       std::vector<std::string>{}, false},
      {R"({"frontendVersion":"1.4.0","scenariosDirty":true,"dirtySettingsKeys":["uiLanguage"],)"
       R"("scenarios":[],"settings":{"uiLanguage":"en"}})",
       std::vector<std::string>{"uiLanguage"}, true},
      {R"([{},[]])", std::nullopt, std::nullopt},
      {R"([{},[],null])", std::nullopt, std::nullopt},
      {R"([{},[],["a","b"],false])", std::vector<std::string>{"a", "b"}, false},
  };
  for (const auto& c : cases) {
    const auto payload = parse_save_configuration_payload(c.text);
    ASSERT_TRUE(payload.has_value()) << c.text << ": " << payload.error().message;
    // Comparing optionals keeps the three states apart: no list differs from an empty list, just
    // as no flag differs from false.
    EXPECT_EQ(payload->dirty_settings_keys, c.dirty_keys) << c.text;
    EXPECT_EQ(payload->scenarios_dirty, c.scenarios_dirty) << c.text;
  }
  // Picks the case with "uiLanguage" by its index, so a case added above it shifts this.
  const auto edited = parse_save_configuration_payload(cases[3].text).value();
  EXPECT_EQ(edited.settings.ui_language, "en");
  EXPECT_TRUE(edited.scenarios.empty());
}

TEST(SaveConfigurationPayload, RefusesMalformedPayloadsWithTheReaderTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The two groups of array cases differ: too few elements are reported against the full count of
  // 4, although two are enough, and too many get a text of their own.
  const Case cases[] = {
      {R"({"scenarios":[]})", "missing field `settings`"},
      {R"({"settings":{}})", "missing field `scenarios`"},
      {R"({"settings":null,"scenarios":[]})", "invalid type: null, expected struct Settings"},
      {R"({"settings":{},"scenarios":null})", "invalid type: null, expected a sequence"},
      {R"({"settings":{},"scenarios":[],"scenariosDirty":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"settings":{},"scenarios":[],"dirtySettingsKeys":"uiLanguage"})",
       "invalid type: string \"uiLanguage\", expected a sequence"},
      {"[]", "invalid length 0, expected struct SaveConfigurationPayload with 4 elements"},
      {"[{}]", "invalid length 1, expected struct SaveConfigurationPayload with 4 elements"},
      {"[{},[],null,null,0]", "invalid length 5, expected fewer elements in array"},
      // Elements are read before the length is refused.
      {"[7,[],null,null,0]", "invalid type: integer `7`, expected struct Settings"},
      {R"("settings")",
       "invalid type: string \"settings\", expected struct SaveConfigurationPayload"},
      {"null", "invalid type: null, expected struct SaveConfigurationPayload"},
      {"true", "invalid type: boolean `true`, expected struct SaveConfigurationPayload"},
  };
  for (const auto& c : cases) {
    const auto payload = parse_save_configuration_payload(c.text);
    // Stops the test here, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(payload.has_value()) << c.text;
    EXPECT_EQ(payload.error().message, c.error) << c.text;
  }
}

TEST(SaveConfigurationPayload, AKeyGivenTwiceIsRefusedNamingTheKey) {
  // The base text already contains all four keys, so the one appended is the second. For
  // "settings" the text ends in "scenariosDirty":null,"settings":null}.
  for (const auto key : {"settings", "scenarios", "dirtySettingsKeys", "scenariosDirty"}) {
    const std::string text = R"({"settings":{},"scenarios":[],"dirtySettingsKeys":null,)"
                             R"("scenariosDirty":null,")" +
                             std::string(key) + R"(":null})";
    const auto payload = parse_save_configuration_payload(text);
    ASSERT_FALSE(payload.has_value()) << key;
    // Only the start is compared, which leaves open whatever the parser adds after the key.
    EXPECT_TRUE(payload.error().message.starts_with("duplicate field `" + std::string(key) + "`"))
        << payload.error().message;
  }
}

TEST(SaveConfigurationPayload, ErrorsOfTheSettingsAndScenarioReadersPassThroughUnchanged) {
  // Two fields are wrong here. Which one is reported is up to the settings reader; the payload
  // reader only has to give the same answer.
  const auto settings = json::parse(R"({"uiLanguage":5,"autoInsert":"no"})").value();
  const auto scenarios = json::parse(R"([{"id":"a","title":3}])").value();
  // A braced list of pairs that each begin with a string becomes an object, so this is the object
  // form without going through text.
  const auto bad_settings = read_save_configuration_payload(
      json::Value{{"settings", settings}, {"scenarios", json::Value::array()}});
  ASSERT_FALSE(bad_settings.has_value());
  // Compares the whole error, not just its message, so wrapping it or adding context on the way up
  // would fail.
  EXPECT_EQ(bad_settings.error(), settings::read_settings(settings).error());
  const auto bad_scenarios = read_save_configuration_payload(
      json::Value{{"settings", json::Value::object()}, {"scenarios", scenarios}});
  ASSERT_FALSE(bad_scenarios.has_value());
  EXPECT_EQ(bad_scenarios.error(), scenarios::read_scenarios(scenarios).error());
}

TEST(HotkeyApplyReport, IsWrittenInTableOrderWithNullForNoSettingsHotkeyError) {
  // A default report still writes all four keys: the missing error as null, the lists as [].
  EXPECT_EQ(hotkey_apply_report_to_text({}).value(),
            R"({"settingsHotkeyError":null,"scenarioNavErrors":[],"scenarioHotkeyErrors":[],)"
            R"("hotkeyConflictErrors":[]})");
  const HotkeyApplyReport report{"Hotkey: занято", {"nav"}, {"a", "b"}, {"conflict"}};
  EXPECT_EQ(hotkey_apply_report_to_text(report).value(),
            R"({"settingsHotkeyError":"Hotkey: занято","scenarioNavErrors":["nav"],)"
            R"("scenarioHotkeyErrors":["a","b"],"hotkeyConflictErrors":["conflict"]})");
}

TEST(RuntimeConfigSnapshot, IsWrittenAsSettingsScenariosAndVersionInThatOrder) {
  RuntimeConfigSnapshot snapshot;
  snapshot.settings.ui_language = "ru";
  snapshot.scenarios = {scenarios::Scenario::voice_assistant()};
  snapshot.app_version = "0.9.2";
  // Both parts are rendered by their own writers, so the test fixes only the frame around them:
  // the three keys, their order and the version.
  const std::string settings = settings::settings_to_text(snapshot.settings).value();
  const std::string scenarios =
      json::dump_compact(scenarios::write_scenarios(snapshot.scenarios)).value();
  const std::string expected =
      R"({"settings":)" + settings + R"(,"scenarios":)" + scenarios + R"(,"appVersion":"0.9.2"})";
  EXPECT_EQ(runtime_config_snapshot_to_text(snapshot).value(), expected);

  const ConfigApplyResult result{snapshot, HotkeyApplyReport{}};
  // The snapshot text must appear inside the result exactly as it does on its own.
  EXPECT_EQ(config_apply_result_to_text(result).value(),
            R"({"config":)" + expected +
                R"(,"hotkeyReport":{"settingsHotkeyError":null,)"
                R"("scenarioNavErrors":[],"scenarioHotkeyErrors":[],"hotkeyConflictErrors":[]}})");
}

TEST(RuntimeConfigSnapshot, ASettingsRecordThatCannotBeWrittenFailsTheWholeSnapshot) {
  RuntimeConfigSnapshot snapshot;
  // The byte 0xFF never occurs in UTF-8, so this path cannot become a JSON string. The escape ends
  // at the dot because a dot is no hex digit; a letter from a to f there would be taken into it.
  snapshot.settings.stt_model_path =
      settings::SttModelSelection::Configured(std::filesystem::path("/models/\xff.gguf"));
  const auto text = runtime_config_snapshot_to_text(snapshot);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), settings::settings_to_text(snapshot.settings).error());
  // The failure must also pass through the enclosing result, which gives no partial text.
  EXPECT_FALSE(config_apply_result_to_text({snapshot, {}}).has_value());
}

}  // namespace runtime_config_test
}  // namespace parlix::runtime_config
