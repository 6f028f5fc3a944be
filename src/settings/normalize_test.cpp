/*
 * Pins down how a stored settings record is brought into its allowed shape, with tables of inputs
 * and exact results. The cases call three steps of Settings, clamp_runtime_ranges,
 * normalize_hotkeys and sync_active_model_profile, as well as the free functions for term entries,
 * case folding and hotkey texts. Each step is called by itself, so a case shows what that step
 * changes and, in places, what it leaves to another. The expected limits, defaults and Russian
 * issue texts are spelled out here, so changing one in the code means changing its row too.
 */
#include "settings/normalize.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "support/log_capture.hpp"

namespace parlix::settings {
namespace normalize_test {

// Takes the record by value, so the caller's copy keeps its unclamped numbers. Cases rely on this
// to compare before with after, and to reuse one record for several inputs.
Settings clamped(Settings s) {
  s.clamp_runtime_ranges();
  return s;
}

// The steps are 7, 14, 30, 90, 180 and 365 days. A value between two steps goes to the higher one
// even when the lower is nearer, so 31 becomes 90 and history is not kept for less time than was
// asked. Above 365 there is no higher step and the value comes down to 365. Zero becomes 7 and
// does not act as a special "off" or "forever" value.
TEST(ClampRuntimeRanges, RetentionSnapsUpToTheNextAllowedValue) {
  struct Case {
    std::uint32_t days;
    std::uint32_t snapped;
  };
  for (const auto [days, snapped] :
       {Case{0, 7}, Case{7, 7}, Case{8, 14}, Case{14, 14}, Case{15, 30}, Case{30, 30}, Case{31, 90},
        Case{45, 90}, Case{91, 180}, Case{180, 180}, Case{181, 365}, Case{4294967295u, 365}}) {
    Settings s;
    s.history_retention_days = days;
    EXPECT_EQ(clamped(s).history_retention_days, snapped) << days;
  }
}

// The four fields have their own ranges, in order 1 to 120, 5 to 300, 1 to 120 and 5 to 600. Both
// ends are inclusive, as the third and fourth rows come back unchanged. The last row shows that
// fields are clamped one by one: 4 rises to 5 and 601 falls to 600 while both tens stay.
TEST(ClampRuntimeRanges, TimeoutsAreHeldToTheirRanges) {
  struct Case {
    NetworkTimeouts in;
    NetworkTimeouts out;
  };
  for (const auto& [in, out] : {
           Case{{0, 0, 0, 0}, {1, 5, 1, 5}},
           Case{{1000, 1000, 1000, 1000}, {120, 300, 120, 600}},
           Case{{1, 5, 1, 5}, {1, 5, 1, 5}},
           Case{{120, 300, 120, 600}, {120, 300, 120, 600}},
           Case{{10, 4, 10, 601}, {10, 5, 10, 600}},
       }) {
    Settings s;
    s.network_timeouts = in;
    // One number is enough to tell the rows apart in a failure message, because no two rows start
    // from the same value in any column.
    EXPECT_EQ(clamped(s).network_timeouts, out) << in.llm_connect_secs;
  }
}

TEST(ClampRuntimeRanges, NumbersArePulledToTheNearestAllowedValue) {
  Settings s;
  s.input_channel = 40;
  s.stt_threads = 20;
  s.stt_decode_speed = 255;
  s.stt_whisper_tail_paddings = 20000;
  const Settings c = clamped(s);
  EXPECT_EQ(c.input_channel, 32u);
  EXPECT_EQ(c.stt_threads, 16u);
  EXPECT_EQ(c.stt_decode_speed, 3);
  EXPECT_EQ(c.stt_whisper_tail_paddings, 10000);
  // Zero lies inside the range for channel and threads, so the defaults must come through as 0 and
  // not be raised to 1.
  EXPECT_EQ(clamped(Settings{}).input_channel, 0u);
  EXPECT_EQ(clamped(Settings{}).stt_threads, 0u);

  struct Padding {
    std::int32_t in;
    std::int32_t out;
  };
  // The lower end is -1, not 0: every smaller number becomes -1, while -1 and 0 remain two
  // different settings. The loop can go on using s because its other oversized numbers were
  // clamped only in copies.
  for (const auto [in, out] :
       {Padding{-5, -1}, Padding{-1, -1}, Padding{0, 0},
        Padding{std::numeric_limits<std::int32_t>::min(), -1}, Padding{10000, 10000}}) {
    s.stt_whisper_tail_paddings = in;
    EXPECT_EQ(clamped(s).stt_whisper_tail_paddings, out) << in;
  }
}

// Values that are not finite become 0 and do not go to the nearer end: plus infinity gives 0,
// whereas 12.5 gives 10. The finite check has to be separate from the clamp, since NaN compares
// false with both limits and would pass through an ordinary min and max comparison.
TEST(ClampRuntimeRanges, BlankPenaltyIsFiniteWithinZeroToTen) {
  struct Case {
    float in;
    float out;
  };
  for (const auto [in, out] :
       {Case{std::numeric_limits<float>::quiet_NaN(), 0.0f},
        Case{std::numeric_limits<float>::infinity(), 0.0f},
        Case{-std::numeric_limits<float>::infinity(), 0.0f}, Case{-3.0f, 0.0f}, Case{12.5f, 10.0f},
        Case{0.7f, 0.7f}, Case{10.0f, 10.0f}}) {
    Settings s;
    s.stt_blank_penalty = in;
    EXPECT_EQ(clamped(s).stt_blank_penalty, out) << in;
  }
}

// Thresholds are held to 0.05 to 0.95, but infinity and NaN take the default 0.35 instead of an
// end of the range. Speech and padding lengths stop at 2000 and silence at 3000; profile "d" sits
// on those limits. Each profile is clamped for itself, whether or not it belongs to the active
// model.
TEST(ClampRuntimeRanges, ProfilesAreClampedLikeTheWorkersParameters) {
  Settings s;
  s.stt_vad_profiles = {
      {"a",
       {.threshold = 1.5f, .min_speech_ms = 80, .min_silence_ms = 5000, .edge_padding_ms = 300}},
      {"b",
       {.threshold = std::numeric_limits<float>::infinity(),
        .min_speech_ms = 2500,
        .min_silence_ms = 500,
        .edge_padding_ms = 2500}},
      {"c",
       {.threshold = std::numeric_limits<float>::quiet_NaN(),
        .min_speech_ms = 0,
        .min_silence_ms = 0,
        .edge_padding_ms = 0}},
      {"d",
       {.threshold = 0.0f, .min_speech_ms = 2000, .min_silence_ms = 3000, .edge_padding_ms = 2000}},
  };
  // Only a truly empty language turns into "auto"; a single space is kept, so there is no trimming
  // here. Speed 9 falls to 3, the same cap as for the flat decode speed, and the flat language
  // follows the same rule as the profiles.
  s.stt_model_profiles = {{"a", {.language = "", .speed = 9}},
                          {"b", {.language = " ", .speed = 2}}};
  s.stt_language = "";
  const Settings c = clamped(s);
  EXPECT_EQ(c.stt_vad_profiles.at("a"), (SttVadProfile{.threshold = 0.95f,
                                                       .min_speech_ms = 80,
                                                       .min_silence_ms = 3000,
                                                       .edge_padding_ms = 300}));
  EXPECT_EQ(c.stt_vad_profiles.at("b"), (SttVadProfile{.threshold = 0.35f,
                                                       .min_speech_ms = 2000,
                                                       .min_silence_ms = 500,
                                                       .edge_padding_ms = 2000}));
  EXPECT_EQ(c.stt_vad_profiles.at("c").threshold, 0.35f);
  EXPECT_EQ(c.stt_vad_profiles.at("d").threshold, 0.05f);
  EXPECT_EQ(c.stt_model_profiles.at("a"), (SttModelProfile{.language = "auto", .speed = 3}));
  EXPECT_EQ(c.stt_model_profiles.at("b"), (SttModelProfile{.language = " ", .speed = 2}));
  EXPECT_EQ(c.stt_language, "auto");
}

// The match is exact and case-sensitive: "On" is not "on" and falls back to "off", and "Dark"
// falls back to "system". The row " raw" ends as "raw" because that is also the default, as the
// row with the empty text shows.
TEST(ClampRuntimeRanges, UnknownTextsBecomeTheirDefault) {
  struct Case {
    // A pointer to the member lets one table cover all five text fields; s.*field reaches the
    // chosen one for both the write and the check.
    std::string Settings::*field;
    std::string_view in;
    std::string_view out;
  };
  for (const auto& [field, in, out] : {
           Case{&Settings::speech_enhancement, "On", "off"},
           Case{&Settings::speech_enhancement, "auto", "auto"},
           Case{&Settings::speech_enhancement, "on", "on"},
           Case{&Settings::stt_provider, "metal", "auto"},
           Case{&Settings::stt_provider, "coreml", "coreml"},
           Case{&Settings::stt_provider, "cpu", "cpu"},
           Case{&Settings::audio_backend, "", "raw"},
           Case{&Settings::audio_backend, "voice", "voice"},
           Case{&Settings::audio_backend, " raw", "raw"},
           Case{&Settings::appearance, "Dark", "system"},
           Case{&Settings::appearance, "light", "light"},
           Case{&Settings::theme_style, "Brut", "gloss"},
           Case{&Settings::theme_style, "classic", "classic"},
       }) {
    Settings s;
    s.*field = std::string(in);
    EXPECT_EQ(clamped(s).*field, out) << in;
  }
}

// Known names pass unchanged and a lower-case "oklch(" value is mapped by its third number: 225 is
// blue, 40 orange, 190 teal, 335 pink and 295 violet. That number must match exactly, so 41 gives
// "theme", as do a missing third number, another notation and a name in the wrong case. Tabs and
// the no-break space separate numbers like blanks, and text after the closing bracket is ignored.
TEST(ClampRuntimeRanges, AccentColorsAreNamesAndOlderOklchValuesAreMapped) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const auto& [in, out] : {
           Case{"teal", "teal"},
           Case{"theme", "theme"},
           Case{"violet", "violet"},
           Case{"Blue", "theme"},
           Case{"oklch(0.62 0.19 225)", "blue"},
           Case{"oklch(0.7 0.12 40)", "orange"},
           Case{"oklch(0.7 0.12 40))", "orange"},
           Case{"oklch(0.7 0.12 41)", "theme"},
           Case{"oklch(  0.7\t\t0.12\u00a0190)", "teal"},
           Case{"oklch(0.7 0.12 335) / 0.5", "pink"},
           Case{"oklch(0.7 0.12 295 )", "violet"},
           Case{"oklch(0.7 0.12)", "theme"},
           Case{"OKLCH(0.7 0.12 225)", "theme"},
           Case{"#336699", "theme"},
           Case{"", "theme"},
       }) {
    Settings s;
    s.accent_color = std::string(in);
    EXPECT_EQ(clamped(s).accent_color, out) << in;
  }
}

// These values look extreme but have no limit in this step, so even the largest 64-bit number
// survives. The side-specific hotkey also stays, because hotkeys are changed only by
// normalize_hotkeys. The last check shows that the defaults already satisfy every range; a new
// default outside its range would fail here.
TEST(ClampRuntimeRanges, LeavesOtherKeysAsTheyAre) {
  Settings s;
  s.stt_idle_unload_secs = 18446744073709551615ull;
  s.llm_idle_unload_secs = 99999999;
  s.llm_context_size = 1;
  s.auto_update_check_interval_secs = 0;
  s.recording_hotkey = "LeftCmd+K";
  EXPECT_EQ(clamped(s), s);
  EXPECT_EQ(clamped(Settings{}), Settings{});
}

TEST(ClampRuntimeRanges, CleansTheTermDictionaryAndWarnsWithTheIssueCount) {
  // The capture must exist before the clamp runs, or the warning would be written before anything
  // listens.
  parlix::testing::LogCapture logs("parlix_lib::settings");
  Settings s;
  // Two issues arise: the blank display of the first entry and the empty form of the second. The
  // form "x" is not counted by itself, because its whole entry goes with the display.
  s.stt_term_entries = {{.display = " ", .heard_forms = {"x"}},
                        {.display = "API", .heard_forms = {"", "эй пи ай"}}};
  const Settings c = clamped(s);
  EXPECT_EQ(c.stt_term_entries,
            (std::vector<SttTermEntry>{{.display = "API", .heard_forms = {"эй пи ай"}}}));
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"term dictionary: dropped 2 invalid form(s)"});
  EXPECT_EQ(logs.warnings(), logs.messages());

  // A cleaned record causes no second warning, so the step can be repeated without filling the
  // log; the count stays at 1.
  clamped(c);
  EXPECT_EQ(logs.messages().size(), 1u);
}

// The last form equals the first after case folding and sits in the same entry, so it is dropped
// silently. Only the empty form and the one made of punctuation are reported, under their
// positions 1 and 2 in the input.
TEST(TermEntries, TrimsMergesAndReportsBadFormsByTheirInputIndex) {
  const auto r = normalize_term_entries(std::vector<SttTermEntry>{
      {.display = " API ", .heard_forms = {"эй пи ай", "", "!!!", "Эй Пи Ай"}}});
  EXPECT_EQ(r.entries,
            (std::vector<SttTermEntry>{{.display = "API", .heard_forms = {"эй пи ай"}}}));
  EXPECT_EQ(r.issues, (std::vector<std::string>{
                          "запись 0, форма 1: форма пустая или содержит перевод строки",
                          "запись 0, форма 2: форма без букв и цифр",
                      }));
}

// Ownership goes by input order and ignores case. "Jason" loses its only form to "JSON" and
// disappears, yet "Kubernetes" is still called entry 2 in the issues although it is second in the
// result. An index therefore points into the input and must not be used on the cleaned list.
TEST(TermEntries, AFormBelongsToTheFirstEntryThatHasIt) {
  const auto r = normalize_term_entries(std::vector<SttTermEntry>{
      {.display = "JSON", .heard_forms = {"джейсон"}},
      {.display = "Jason", .heard_forms = {"ДЖЕЙСОН"}},
      {.display = "Kubernetes", .heard_forms = {"кубернетис", "джейсон", "  кубер  "}},
  });
  EXPECT_EQ(r.entries, (std::vector<SttTermEntry>{
                           {.display = "JSON", .heard_forms = {"джейсон"}},
                           {.display = "Kubernetes", .heard_forms = {"кубернетис", "кубер"}},
                       }));
  EXPECT_EQ(r.issues, (std::vector<std::string>{
                          "запись 1, форма 0: та же форма уже принадлежит другой записи",
                          "запись 2, форма 1: та же форма уже принадлежит другой записи",
                      }));
}

// Displays are compared after trimming but with their case, so "Kubernetes " joins the first entry
// while "kubernetes" stands alone. "Кубер" repeats a form that the merged entry already owns,
// which is no conflict and gives no issue.
TEST(TermEntries, EntriesWithOneDisplayMergeCaseSensitively) {
  const auto r = normalize_term_entries(std::vector<SttTermEntry>{
      {.display = "Kubernetes", .heard_forms = {"кубер"}},
      {.display = "kubernetes", .heard_forms = {"кубик"}},
      {.display = "Kubernetes ", .heard_forms = {"кубернетес", "Кубер"}},
  });
  EXPECT_EQ(r.entries, (std::vector<SttTermEntry>{
                           {.display = "Kubernetes", .heard_forms = {"кубер", "кубернетес"}},
                           {.display = "kubernetes", .heard_forms = {"кубик"}},
                       }));
  EXPECT_TRUE(r.issues.empty());
}

// A bad display costs the entry one issue and its forms are not looked at, so "x" is neither
// reported nor claimed. Trimming knows the wide blank U+3000, which leaves the second display
// empty. "Ёлка" and "ёлка" are two displays whose forms fold to the same text, so the later entry
// vanishes. An entry without forms vanishes with no issue. Digits are not limited to 0 to 9: an
// Arabic-Indic digit and a Roman numeral sign both count.
TEST(TermEntries, BadDisplaysAndFormsAreIssuesAndEmptyEntriesVanish) {
  const auto r = normalize_term_entries(std::vector<SttTermEntry>{
      {.display = "a\nb", .heard_forms = {"x"}},
      {.display = "\u3000", .heard_forms = {"x"}},
      {.display = "C++", .heard_forms = {"си\nплюс", "++", "си плюс плюс"}},
      {.display = "Ёлка", .heard_forms = {"ЁЛКА"}},
      {.display = "ёлка", .heard_forms = {"ёлка"}},
      {.display = "No forms", .heard_forms = {}},
      {.display = "Digits", .heard_forms = {"٣", "Ⅳ"}},
  });
  EXPECT_EQ(r.entries, (std::vector<SttTermEntry>{
                           {.display = "C++", .heard_forms = {"си плюс плюс"}},
                           {.display = "Ёлка", .heard_forms = {"ЁЛКА"}},
                           {.display = "Digits", .heard_forms = {"٣", "Ⅳ"}},
                       }));
  EXPECT_EQ(r.issues, (std::vector<std::string>{
                          "запись 0: написание пустое или содержит перевод строки",
                          "запись 1: написание пустое или содержит перевод строки",
                          "запись 2, форма 0: форма пустая или содержит перевод строки",
                          "запись 2, форма 1: форма без букв и цифр",
                          "запись 4, форма 0: та же форма уже принадлежит другой записи",
                      }));
}

// "json" is a display of its own, but its form folds to the one "JSON" already has, so nothing is
// left of it. The blank and the lone "!" fall to the same rules as entries do.
TEST(TermEntries, LegacyTermsBecomeTheirOwnDisplayAndForm) {
  EXPECT_EQ(migrate_legacy_terms(std::vector<std::string>{"Kubernetes", " ", "JSON", "json", "!"}),
            (std::vector<SttTermEntry>{{.display = "Kubernetes", .heard_forms = {"Kubernetes"}},
                                       {.display = "JSON", .heard_forms = {"JSON"}}}));
}

// Ё stands outside the run from А to Я in Unicode, so it needs its own handling and its own check.
// Ä, Ö and Ω show that other capitals stay, which means two forms differing only in such letters
// count as different.
TEST(FoldCase, LowersLatinAndRussianCapitalsOnly) {
  EXPECT_EQ(fold_case("ABC xyz АБВЁЯ абвёя ÄÖ Ω"), "abc xyz абвёя абвёя ÄÖ Ω");
  EXPECT_EQ(fold_case("Привет, МИР"), "привет, мир");
}

// Names are matched with their case, so "leftcmd" is not a side modifier. Blanks around the pieces
// go only when there is a "+" to split at, hence " RightCmd " keeps its own. Empty pieces survive
// splitting and joining, which keeps "Cmd++" whole, and modifiers that become equal are not
// merged.
TEST(SideSpecificCombo, SideModifiersBecomeGeneric) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const auto& [in, out] : {
           Case{"RightCommand+Space", "Cmd+Space"},
           Case{" LeftAlt + K", "Option+K"},
           Case{"LeftShift", "LeftShift"},
           Case{" RightCmd ", " RightCmd "},
           Case{"leftcmd+K", "leftcmd+K"},
           Case{"Cmd++", "Cmd++"},
           Case{"RightMeta+LeftCtrl+RightControl+RightShift+A", "Cmd+Ctrl+Ctrl+Shift+A"},
           Case{"LeftOption+RightOption+LeftCommand+LeftMeta", "Option+Option+Cmd+Cmd"},
           Case{"+", "+"},
           Case{"", ""},
       }) {
    EXPECT_EQ(normalize_side_specific_combo(in), out) << in;
  }
}

TEST(SideSpecificCombo, AppliesToTheSevenHotkeysOfARecord) {
  Settings s;
  // A modifier alone has no "+", so it keeps its side inside a record as well; the other six
  // fields show the replacement.
  s.scenario_picker_hotkey = "RightOption";
  s.settings_hotkey = "LeftCmd+Comma";
  s.prev_scenario_hotkey = "RightAlt+ArrowLeft";
  s.next_scenario_hotkey = "LeftAlt+ArrowRight";
  s.voice_prev_scenario_hotkey = "RightCommand+ArrowLeft";
  s.voice_next_scenario_hotkey = "LeftControl+ArrowRight";
  s.recording_hotkey = "RightShift + F5";
  s.normalize_hotkeys();
  EXPECT_EQ(s.recording_hotkey, "Shift+F5");
  EXPECT_EQ(s.scenario_picker_hotkey, "RightOption");
  EXPECT_EQ(s.settings_hotkey, "Cmd+Comma");
  EXPECT_EQ(s.prev_scenario_hotkey, "Option+ArrowLeft");
  EXPECT_EQ(s.next_scenario_hotkey, "Option+ArrowRight");
  EXPECT_EQ(s.voice_prev_scenario_hotkey, "Cmd+ArrowLeft");
  EXPECT_EQ(s.voice_next_scenario_hotkey, "Ctrl+ArrowRight");
}

// The key is the file name of the model path, "small.gguf", not the whole path. The new
// voice-activity profile holds the defaults 0.35, 80, 500 and 300, while the new model profile
// copies the flat language and speed, so those two stay as they were.
TEST(SyncActiveModelProfile, AModelWithoutProfilesGetsOneOfEachKind) {
  Settings s;
  s.stt_model_path = SttModelSelection::Configured("/models/small.gguf");
  s.stt_language = "en";
  s.stt_decode_speed = 1;
  s.sync_active_model_profile();
  EXPECT_EQ(s.stt_vad_profiles, (std::map<std::string, SttVadProfile>{{"small.gguf",
                                                                       {.threshold = 0.35f,
                                                                        .min_speech_ms = 80,
                                                                        .min_silence_ms = 500,
                                                                        .edge_padding_ms = 300}}}));
  EXPECT_EQ(
      s.stt_model_profiles,
      (std::map<std::string, SttModelProfile>{{"small.gguf", {.language = "en", .speed = 1}}}));
  EXPECT_EQ(s.stt_language, "en");
  EXPECT_EQ(s.stt_decode_speed, 1);
}

// The stored profile overwrites the flat keys, not the other way round, so a changed flat language
// is lost here unless the profile is changed too. Only the active model is touched: "other.gguf"
// keeps its entry and gains no voice-activity profile.
TEST(SyncActiveModelProfile, TheStoredModelProfileWinsOverTheFlatKeys) {
  Settings s;
  s.stt_model_path = SttModelSelection::Configured("/models/small.gguf");
  s.stt_model_profiles["small.gguf"] = {.language = "ru", .speed = 2};
  s.stt_model_profiles["other.gguf"] = {.language = "de", .speed = 0};
  const SttVadProfile vad{
      .threshold = 0.6f, .min_speech_ms = 1, .min_silence_ms = 2, .edge_padding_ms = 3};
  s.stt_vad_profiles["small.gguf"] = vad;
  s.sync_active_model_profile();
  EXPECT_EQ(s.stt_language, "ru");
  EXPECT_EQ(s.stt_decode_speed, 2);
  EXPECT_EQ(s.stt_vad_profiles.size(), 1u);
  EXPECT_EQ(s.stt_vad_profiles.at("small.gguf"), vad);
  EXPECT_EQ(s.stt_model_profiles.size(), 2u);
}

// All three selections give an empty model id, the last two because "/" and a path ending in ".."
// name no file. Without the early exit, profiles would be stored under an empty key.
TEST(SyncActiveModelProfile, DoesNothingWithoutAnActiveModel) {
  for (const auto& selection :
       {SttModelSelection::NotConfigured(), SttModelSelection::Configured("/"),
        SttModelSelection::Configured("/models/..")}) {
    Settings s;
    s.stt_model_path = selection;
    s.sync_active_model_profile();
    EXPECT_TRUE(s.stt_vad_profiles.empty());
    EXPECT_TRUE(s.stt_model_profiles.empty());
  }
}

// These texts exist twice, in the functions and in the initial values of Settings. They have to
// change together, or a record read with a key missing would differ from a fresh one.
TEST(Defaults, MatchTheRecordsDefaults) {
  const Settings s;
  EXPECT_EQ(default_appearance(), s.appearance);
  EXPECT_EQ(default_theme_style(), s.theme_style);
  EXPECT_EQ(default_accent_color(), s.accent_color);
  EXPECT_EQ(default_stt_provider(), s.stt_provider);
  EXPECT_EQ(default_audio_backend(), s.audio_backend);
  EXPECT_EQ(default_speech_enhancement(), s.speech_enhancement);
  EXPECT_EQ(default_prev_scenario_hotkey(), s.prev_scenario_hotkey);
  EXPECT_EQ(default_next_scenario_hotkey(), s.next_scenario_hotkey);
  EXPECT_EQ(default_voice_prev_scenario_hotkey(), s.voice_prev_scenario_hotkey);
  EXPECT_EQ(default_voice_next_scenario_hotkey(), s.voice_next_scenario_hotkey);
}

}  // namespace normalize_test
}  // namespace parlix::settings
