/*
 * Checks how the settings record is read from JSON and written back, and how the active model's id
 * and voice-activity profile are derived. Inputs pass as JSON text through read_ok or read_error,
 * and text_of turns a record back into text for searches and golden comparisons. One fully changed
 * record drives the round-trip and array tests, so it has to grow with the record. The tables pin
 * exact error messages, which makes the wording part of what is tested. The tests share no mutable
 * state except the golden files, which expect_golden may rewrite.
 */
#include "settings/settings.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parlix_test_paths.hpp"
#include "support/json_values.hpp"
#include "support/temp_dir.hpp"

// The settings record as the section file, the configuration snapshot and the configuration
// save carry it. The golden files are the expected writer texts; PARLIX_UPDATE_GOLDEN=1
// rewrites them after a deliberate change.
namespace parlix::settings {
namespace settings_test {

using parlix::testing::value_of;

// Holds the expected writer texts and also older_section.json, an input that expect_golden is
// never asked to rewrite.
const std::filesystem::path kTestData = PARLIX_SETTINGS_TESTDATA;

// Reports a failed read and then carries on with a default record, so the calling test keeps
// running. The streamed message is evaluated only when the expectation fails, which is why calling
// error() there does not touch a successful result.
Settings read_ok(std::string_view text) {
  auto s = read_settings(value_of(text));
  EXPECT_TRUE(s.has_value()) << text << ": " << s.error().message;
  return s.value_or(Settings{});
}

// An unexpected success is reported and gives an empty string, so a caller's comparison with a
// message fails as well.
std::string read_error(std::string_view text) {
  auto s = read_settings(value_of(text));
  EXPECT_FALSE(s.has_value()) << text;
  return s ? std::string() : s.error().message;
}

// After a failed write this returns an empty string. A caller that only checks that some key is
// absent would accept that, so the expectation here is what makes such a test fail.
std::string text_of(const Settings& s) {
  auto text = settings_to_text(s);
  EXPECT_TRUE(text.has_value()) << text.error().message;
  return text.value_or("");
}

// In update mode the file is written first and then still read back and compared, so a write that
// did not reach the disk intact shows up. The variable counts as set when its first character is
// 1; an unset or empty one leaves the file alone.
void expect_golden(const std::filesystem::path& name, const std::string& actual) {
  const auto path = kTestData / name;
  if (const char* update = std::getenv("PARLIX_UPDATE_GOLDEN"); update && *update == '1') {
    parlix::testing::write_file(path, actual);
  }
  EXPECT_EQ(actual, parlix::testing::read_file(path)) << path;
}

// Keys come out in the order the writer inserted them, which lets the caller check the writing
// order and not just the set of keys.
std::vector<std::string> object_keys(const json::OrderedValue& v) {
  std::vector<std::string> keys;
  for (const auto& [key, member] : v.items()) keys.push_back(key);
  return keys;
}

// A record in which every field differs from its default.
Settings changed_record() {
  // The three legacy fields stay at their defaults here: the writers never emit them, so a changed
  // value would be lost and the round trip would no longer compare equal. A new setting needs a
  // line here with a non-default value, or a writer that forgets it goes unnoticed.
  Settings s;
  s.stt_model_path = SttModelSelection::Configured("/models/whisper-small.gguf");
  s.stt_custom_model_paths = {"/a/b.gguf", "/c d/é.gguf"};
  s.recording_hotkey = "F5";
  s.scenario_picker_hotkey = "F6";
  s.settings_hotkey = "Cmd+Comma";
  s.ui_language = "ru";
  // The largest 64-bit unsigned value. It would not survive a detour through a double, so the
  // round trip also proves that integers are carried exactly.
  s.stt_idle_unload_secs = 18446744073709551615ull;
  s.llm_idle_unload_secs = 600;
  s.llm_context_size = 4096;
  s.auto_insert = false;
  s.typing_delivery = true;
  providers::Provider p;
  p.id = "p1";
  p.name = "Мой API";
  p.base_url = "https://example.test/v1";
  p.api_key_set = true;
  p.default_model = "m";
  p.api_kind = providers::ApiKind::from_text("futureKind");
  p.chatgpt = providers::ChatGptAuth{.account_id = "acc", .plan_type = "plus", .email = {}};
  p.auth = providers::ProviderAuth::SsoPending;
  p.max_retries = 5;
  p.timeout_secs = 90;
  s.providers = {p};
  s.default_provider_id = "p1";
  s.tray_voice_scenario_id = "voice-assistant";
  s.tray_selection_scenario_id = "fix-grammar";
  s.snap_enabled = false;
  s.launch_at_login = true;
  s.prev_scenario_hotkey = "A";
  s.next_scenario_hotkey = "B";
  s.voice_prev_scenario_hotkey = "C";
  s.voice_next_scenario_hotkey = "D";
  s.appearance = "dark";
  s.accent_color = "teal";
  s.theme_style = "brut";
  s.hide_from_dock = true;
  s.audio_backend = "voice";
  s.duck_system_audio_mode = DuckMode::Mute;
  s.duck_system_audio_level = DuckLevel::Strong;
  s.selected_audio_device = "USB Mic";
  s.boost_microphone_volume = true;
  s.input_channel = 2;
  s.stt_threads = 8;
  s.stt_provider = "cpu";
  s.stt_decode_speed = 1;
  s.stt_decode_mode = SttDecodeMode::FullBuffer;
  s.stt_speed_scale_v2 = true;
  s.raw_audio_default_v2 = true;
  // The smallest 64-bit signed value is written as a subtraction because the literal
  // 9223372036854775808 does not fit the signed type before the minus is applied.
  s.llm_reasoning_refusals = {{"p1::m", -9223372036854775807 - 1}, {"a::b", 1700000000}};
  s.llm_guardrails = {
      {"p1::m", {.few_shot = true, .output_check = providers::GuardCheckMode::Off}}};
  s.stt_model_profiles = {{"whisper-small.gguf", {.language = "ru", .speed = 2}}};
  s.stt_vad_profiles = {
      {"whisper-small.gguf",
       {.threshold = 0.5f, .min_speech_ms = 1, .min_silence_ms = 2, .edge_padding_ms = 3}}};
  s.stt_vad_enabled = false;
  s.stt_language = "ru";
  s.stt_whisper_tail_paddings = -1;
  s.stt_blank_penalty = 2.5f;
  s.stt_term_dictionary_enabled = true;
  s.stt_hotwords_biasing_enabled = true;
  s.speech_enhancement = "auto";
  s.stt_itn_mode = SttAutoMode::On;
  s.stt_chunk_long_audio_mode = SttAutoMode::Off;
  s.history_enabled = true;
  s.history_mode = HistoryMode::VoiceOnly;
  s.history_retention_days = 90;
  s.stt_term_entries = {{.display = "API", .heard_forms = {"эй пи ай"}}};
  s.auto_update_check_enabled = false;
  s.update_channel = UpdateChannel::Beta;
  s.auto_update_check_interval_secs = 3600;
  s.skipped_update_version = "1.2.3";
  s.last_update_check_at = "2024-01-01T00:00:00Z";
  s.log_level = LogLevel::Trace;
  s.network_timeouts = {.llm_connect_secs = 1,
                        .provider_check_secs = 2,
                        .download_connect_secs = 3,
                        .download_read_secs = 4};
  return s;
}

TEST(SettingsRecord, EmptyObjectReadsAsDefaultsAndWritesEveryKeyInOrder) {
  const Settings s = read_ok("{}");
  EXPECT_EQ(s, Settings{});
  expect_golden("default_settings.json", text_of(s) + "\n");

  const auto ordered = write_settings(s).value();
  const auto keys = object_keys(ordered);
  // Stops the test on a wrong count, since front() and back() below need a list that is not empty.
  ASSERT_EQ(keys.size(), 61u);
  const auto expected = settings_keys();
  // Ties the writer to settings_keys(): a key added to one but not to the other, or placed
  // elsewhere, fails here.
  EXPECT_EQ(keys, std::vector<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(keys.front(), "sttModelPath");
  EXPECT_EQ(keys.back(), "networkTimeouts");
}

// The value form is sorted by key, so accentColor leads, although sttModelPath leads in the text
// form.
TEST(SettingsRecord, ValueWriterSortsKeysAndKeepsTheFloatsShortestDigits) {
  const json::Value value = settings_to_value(Settings{}).value();
  const std::string text = json::dump_pretty(value).value();
  expect_golden("default_settings_value.json", text + "\n");
  EXPECT_EQ(value.begin().key(), "accentColor");
  // Overwritten on each pass, so after the loop it holds the final key in iteration order.
  std::string last;
  for (const auto& [key, member] : value.items()) last = key;
  EXPECT_EQ(last, "voicePrevScenarioHotkey");
  EXPECT_NE(text.find("\"sttBlankPenalty\": 0.7,"), std::string::npos) << text;

  // The settings section keeps neither the providers nor the terms.
  json::Value section = value;
  // Two of the 61 keys are removed, which leaves 59.
  section.erase("providers");
  section.erase("sttTermEntries");
  EXPECT_EQ(section.size(), 59u);
}

// The added profile puts a float inside a nested object, so the check covers more than the
// top-level penalty. Widened directly to a double, 0.35f would print as 0.3499999940395355.
TEST(SettingsRecord, TextWriterKeepsTheFloatsShortestDigits) {
  Settings s;
  s.stt_vad_profiles["m"] = SttVadProfile{};
  const std::string text = text_of(s);
  EXPECT_NE(text.find(R"("sttBlankPenalty":0.7,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("threshold":0.35,)"), std::string::npos) << text;
}

// The first half goes through text and a parse, the second hands the value over directly, so a
// loss in either form can be told apart.
TEST(SettingsRecord, BothWritersReadBackToTheSameRecord) {
  const Settings s = changed_record();
  EXPECT_EQ(read_ok(text_of(s)), s);
  const json::Value value = settings_to_value(s).value();
  auto back = read_settings(value);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, s);
}

// Each row gives an older spelling and the exact text expected under the current key. The model
// path is tried both as a bare string and as a tagged object, and both come out in the tagged
// form.
TEST(SettingsRecord, OlderKeyNamesFillTheirFieldAndAreNeverWritten) {
  struct Case {
    std::string_view json;
    std::string_view written;
  };
  for (const auto& [json_text, written] : {
           Case{R"({"globalHotkey": "F5"})", R"("recordingHotkey":"F5")"},
           Case{R"({"global_hotkey": "F6"})", R"("recordingHotkey":"F6")"},
           Case{R"({"whisperModelPath": "/m/a.gguf"})",
                R"("sttModelPath":{"kind":"configured","path":"/m/a.gguf"})"},
           Case{R"({"whisper_model_path": {"kind": "configured", "path": "/m/b.gguf"}})",
                R"("sttModelPath":{"kind":"configured","path":"/m/b.gguf"})"},
           Case{R"({"whisperIdleUnloadSecs": 60})", R"("sttIdleUnloadSecs":60)"},
           Case{R"({"whisper_idle_unload_secs": 61})", R"("sttIdleUnloadSecs":61)"},
           Case{R"({"whisperThreads": 4})", R"("sttThreads":4)"},
           Case{R"({"whisper_threads": 5})", R"("sttThreads":5)"},
           Case{R"({"whisperProvider": "cpu"})", R"("sttProvider":"cpu")"},
           Case{R"({"whisper_provider": "coreml"})", R"("sttProvider":"coreml")"},
       }) {
    const std::string text = text_of(read_ok(json_text));
    EXPECT_NE(text.find(written), std::string::npos) << json_text << " -> " << text;
    // The search is case-sensitive, so "whisper" catches the older key names but not the current
    // sttWhisperTailPaddings, which has a capital W.
    for (const auto old : {"globalHotkey", "global_hotkey", "whisper"}) {
      EXPECT_EQ(text.find(old), std::string::npos) << json_text << " -> " << text;
    }
  }
}

// The message names the current key even when neither given name is the current one: globalHotkey
// with global_hotkey is reported as recordingHotkey.
TEST(SettingsRecord, TwoNamesOfOneFieldAreADuplicateOfItsKey) {
  struct Case {
    std::string_view json;
    std::string_view field;
  };
  for (const auto& [json_text, field] : {
           Case{R"({"recordingHotkey": "A", "globalHotkey": "B"})", "recordingHotkey"},
           Case{R"({"globalHotkey": "A", "global_hotkey": "B"})", "recordingHotkey"},
           Case{R"({"whisperThreads": 1, "whisper_threads": 2})", "sttThreads"},
           Case{R"({"sttModelPath": "/a", "whisper_model_path": "/b"})", "sttModelPath"},
           Case{R"({"sttBeamSize": 1, "whisper_beam_size": 2})", "sttBeamSize"},
           Case{R"({"stt_decode_strategy": "greedy", "whisperDecodeStrategy": "x"})",
                "sttDecodeStrategy"},
       }) {
    EXPECT_EQ(read_error(json_text), fmt::format("duplicate field `{}`", field)) << json_text;
  }
}

// Several rows sit just past a limit: 4294967296 is one more than a u32 holds, and 2147483648 one
// more than an i32. Enumerations accept unknown words but still refuse a value that is not a
// string, as the logLevel row shows. The last row gets a general message because the model
// selection reader replaces the detailed error.
TEST(SettingsRecord, AValueOfTheWrongTypeFailsTheWholeRecord) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  for (const auto& [json_text, error] : {
           Case{"5", "invalid type: integer `5`, expected struct Settings"},
           Case{"\"x\"", "invalid type: string \"x\", expected struct Settings"},
           Case{R"({"settingsHotkey": null})", "invalid type: null, expected a string"},
           Case{R"({"autoInsert": 1})", "invalid type: integer `1`, expected a boolean"},
           Case{R"({"inputChannel": -1})", "invalid value: integer `-1`, expected u32"},
           Case{R"({"inputChannel": 4294967296})",
                "invalid value: integer `4294967296`, expected u32"},
           Case{R"({"llmContextSize": 1.5})", "invalid type: floating point `1.5`, expected u32"},
           Case{R"({"sttWhisperTailPaddings": 2147483648})",
                "invalid value: integer `2147483648`, expected i32"},
           Case{R"({"sttDecodeSpeed": "2"})", "invalid type: string \"2\", expected a number"},
           Case{R"({"sttBeamSize": 2.5})", "invalid type: floating point `2.5`, expected i32"},
           Case{R"({"sttDecodeStrategy": 1})", "invalid type: integer `1`, expected a string"},
           Case{R"({"sttBlankPenalty": "0.7"})", "invalid type: string \"0.7\", expected f32"},
           Case{R"({"logLevel": 3})", "invalid type: integer `3`, expected a string"},
           Case{R"({"historyMode": null})", "invalid type: null, expected a string"},
           Case{R"({"sttCustomModelPaths": ["/a", 1]})",
                "invalid type: integer `1`, expected a string"},
           Case{R"({"llmReasoningRefusals": {"a": 1.5}})",
                "invalid type: floating point `1.5`, expected i64"},
           Case{R"({"providers": [{"id": "a"}]})", "missing field `name`"},
           Case{R"({"llmGuardrails": {"a::m": {"fewShot": true}}})", "missing field `outputCheck`"},
           Case{R"({"networkTimeouts": {"llmConnectSecs": -1}})",
                "invalid value: integer `-1`, expected u32"},
           Case{R"({"sttTermEntries": [{"heardForms": []}]})", "missing field `display`"},
           Case{R"({"sttModelPath": null})",
                "data did not match any variant of untagged enum SttModelSelectionWire"},
       }) {
    EXPECT_EQ(read_error(json_text), error) << json_text;
  }
}

// Decode speed is the one number here that is bent to fit its type: 2.9 drops its fraction to 2,
// -4 becomes 0 and 300 becomes 255. Even so, 255 is only the limit of the type and not a useful
// range, which is left to the normalising steps. The other values are kept as given, and a float
// field also takes an integer.
TEST(SettingsRecord, LenientValuesReadWithoutClamping) {
  EXPECT_EQ(read_ok(R"({"sttDecodeSpeed": 2.9})").stt_decode_speed, 2);
  EXPECT_EQ(read_ok(R"({"sttDecodeSpeed": -4})").stt_decode_speed, 0);
  EXPECT_EQ(read_ok(R"({"sttDecodeSpeed": 300})").stt_decode_speed, 255);
  EXPECT_EQ(read_ok(R"({"sttBlankPenalty": 1})").stt_blank_penalty, 1.0f);
  EXPECT_EQ(read_ok(R"({"historyRetentionDays": 45})").history_retention_days, 45u);
  EXPECT_EQ(read_ok(R"({"sttWhisperTailPaddings": -5})").stt_whisper_tail_paddings, -5);
  EXPECT_EQ(read_ok(R"({"llmReasoningRefusals": {"b": -1, "a": 2}})").llm_reasoning_refusals,
            (std::map<std::string, std::int64_t>{{"a", 2}, {"b", -1}}));
}

// A missing update version is written as an explicit null and not left out, so the key count stays
// at 61. The searched text spans two keys and so also depends on their being neighbours in the
// writing order.
TEST(SettingsRecord, AbsentOptionalTextsAreWrittenAsNull) {
  const Settings s = read_ok(R"({"skippedUpdateVersion": null, "lastUpdateCheckAt": "t"})");
  EXPECT_EQ(s.skipped_update_version, std::nullopt);
  EXPECT_EQ(s.last_update_check_at, "t");
  const std::string text = text_of(s);
  EXPECT_NE(text.find(R"("skippedUpdateVersion":null,"lastUpdateCheckAt":"t")"), std::string::npos);
}

// The keys recording_hotkey and stt_language look like older spellings but are not accepted as
// such, unlike global_hotkey. They are skipped, and the hotkey and language stay at their
// defaults.
TEST(SettingsRecord, UnknownKeysAreSkippedWhateverTheirValue) {
  const Settings s = read_ok(
      R"({"extra": null, "n": 5, "nested": {"a": [1, {"b": null}]}, "recording_hotkey": "X",
          "stt_language": "ru", "hideFromDockLegacy": true})");
  EXPECT_EQ(s, Settings{});
  EXPECT_EQ(text_of(s), text_of(Settings{}));
}

TEST(SettingsRecord, LegacyFieldsAreReadButNeverWritten) {
  const Settings s = read_ok(
      R"({"whisperDecodeStrategy": "beam_search", "sttBeamSize": 4, "sttTerms": ["Kubernetes"]})");
  EXPECT_EQ(s.stt_decode_strategy, "beam_search");
  EXPECT_EQ(s.stt_beam_size, 4);
  EXPECT_EQ(s.stt_terms, std::vector<std::string>{"Kubernetes"});
  const std::string text = text_of(s);
  // The first two are fragments without a prefix, so they catch a legacy field under its stt name
  // as well as its whisper name. The closing quote in the third marks the end of the key.
  for (const auto key : {"DecodeStrategy", "BeamSize", "sttTerms\""}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  // For an optional legacy field null means the same as a missing key, while null in a plain
  // string field is an error.
  EXPECT_EQ(read_ok(R"({"sttBeamSize": null})").stt_beam_size, std::nullopt);
  EXPECT_EQ(read_ok(R"({"stt_beam_size": -3})").stt_beam_size, -3);
}

// Position alone decides the field in this form, so moving or inserting a field in the record
// changes what an existing array means.
TEST(SettingsRecord, ArrayFormFillsTheSixtyFourFieldsInDeclarationOrder) {
  EXPECT_EQ(read_ok("[]"), Settings{});

  // The written values, with the three legacy fields put in their declared places.
  const Settings s = changed_record();
  const json::OrderedValue written = write_settings(s).value();
  json::Value elements = json::Value::array();
  // Rebuilds the full list from the 61 written values: two legacy elements follow sttVadEnabled
  // and one follows sttTermEntries, which makes 64. The insertions must match the declaration
  // order, or later values land in the wrong fields.
  for (const auto& [key, member] : written.items()) {
    elements.push_back(json::Value(member));
    if (key == "sttVadEnabled") {
      elements.push_back("beam_search");
      elements.push_back(7);
    }
    if (key == "sttTermEntries") elements.push_back(json::Value::array({"legacy"}));
  }
  ASSERT_EQ(elements.size(), 64u);
  auto back = read_settings(elements);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // The array form does fill the legacy fields, so the expected record needs them on top of the
  // changed one.
  Settings expected = s;
  expected.stt_decode_strategy = "beam_search";
  expected.stt_beam_size = 7;
  expected.stt_terms = {"legacy"};
  EXPECT_EQ(*back, expected);

  // A shorter array leaves the rest at their defaults.
  EXPECT_EQ(read_ok(R"(["/m/a.gguf", [], "F5"])").recording_hotkey, "F5");
  EXPECT_EQ(read_ok(R"(["/m/a.gguf"])").active_model_id(), "a.gguf");

  // The extra element is null, which shows that the number of elements is refused and not the
  // value.
  elements.push_back(nullptr);
  auto longer = read_settings(elements);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().message, "invalid length 65, expected struct Settings with 64 elements");
}

// The byte ff never occurs in UTF-8, and c3 opens a two-byte sequence that the following dot does
// not complete. In the second record a good path comes first, so the check has to reach later list
// elements too.
TEST(SettingsRecord, WritingFailsForAModelPathThatIsNotUtf8) {
  Settings model;
  model.stt_model_path = SttModelSelection::Configured("/models/\xff.gguf");
  Settings custom;
  custom.stt_custom_model_paths = {"/ok.gguf", "/bad\xc3.gguf"};
  for (const Settings& s : {model, custom}) {
    auto text = settings_to_text(s);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
    auto value = settings_to_value(s);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message, "path contains invalid UTF-8 characters");
  }
}

TEST(SettingsRecord, OlderStoredSectionReadsAndWritesBackUnderTheCurrentKeys) {
  const std::string stored = parlix::testing::read_file(kTestData / "older_section.json");
  ASSERT_FALSE(stored.empty());
  const Settings s = read_ok(stored);
  // Reading alone leaves the legacy values as they were stored; turning the strategy into a decode
  // speed is a separate step of the settings load.
  EXPECT_EQ(s.stt_decode_strategy, "greedy");
  EXPECT_EQ(s.stt_terms, (std::vector<std::string>{"Kubernetes", "JSON"}));
  // Uses the ordered form, so the expected file has the keys in writing order and not sorted as in
  // the value form.
  expect_golden("older_section.expected.json",
                json::dump_pretty(write_settings(s).value()).value() + "\n");
}

// The rows cover paths without a normal last component, which give an empty id, and paths where a
// trailing separator or dot is passed over, such as "/models//dir/." giving "dir". The byte ff
// turns into the three bytes of the replacement character.
TEST(ActiveModel, IdIsTheFileNameOfTheSelectedModel) {
  struct Case {
    std::optional<std::string_view> path;
    std::string_view id;
  };
  for (const auto& [path, id] : {
           Case{"/Users/a/models/small-q5.gguf", "small-q5.gguf"},
           Case{std::nullopt, ""},
           Case{"", ""},
           Case{"/", ""},
           Case{"/models/..", ""},
           Case{"..", ""},
           Case{".", ""},
           Case{"/models/dir/", "dir"},
           Case{"/models//dir/.", "dir"},
           Case{"./small.gguf", "small.gguf"},
           Case{"/models/\xff.gguf", "\xef\xbf\xbd.gguf"},
       }) {
    Settings s;
    // Calling Configured directly keeps an empty path as a configured one, so the row with ""
    // differs from the row without a path, though both give an empty id.
    if (path) s.stt_model_path = SttModelSelection::Configured(std::string(*path));
    EXPECT_EQ(s.active_model_id(), id) << path.value_or("(not configured)");
  }
}

TEST(ActiveModel, VadParamsComeFromTheActiveModelsProfileUnclamped) {
  Settings s;
  EXPECT_EQ(s.active_vad_params(), msg::SttVadParams{});
  // With no model selected the active id is the empty string, so a profile stored under the empty
  // key is the one found.
  s.stt_vad_profiles[""] = {
      .threshold = 0.9f, .min_speech_ms = 1, .min_silence_ms = 2, .edge_padding_ms = 3};
  EXPECT_EQ(s.active_vad_params().threshold, 0.9f);

  s.stt_model_path = SttModelSelection::Configured("/m/small.gguf");
  // A selected model without its own profile gets the defaults and does not fall back to the entry
  // under the empty key.
  EXPECT_EQ(s.active_vad_params(), msg::SttVadParams{});
  // A threshold of 1.5 and 9000 ms must come back untouched, because the getter does not clamp.
  s.stt_vad_profiles["small.gguf"] = {
      .threshold = 1.5f, .min_speech_ms = 9000, .min_silence_ms = 7, .edge_padding_ms = 8};
  const auto params = s.active_vad_params();
  EXPECT_EQ(params.threshold, 1.5f);
  EXPECT_EQ(params.min_speech_ms, 9000u);
  EXPECT_EQ(params.min_silence_ms, 7u);
  EXPECT_EQ(params.edge_padding_ms, 8u);
}

}  // namespace settings_test
}  // namespace parlix::settings
