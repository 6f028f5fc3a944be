/*
 * Pins the JSON behaviour of the small settings records and enumerations: which inputs the readers
 * accept, the exact error texts, and the key order of the writers. Input text is turned into a
 * value by value_of before a reader sees it, except for parse_stt_term_entries, which takes the
 * text itself. Written records are mostly compared as compact text, so a reordered key or a longer
 * float fails a test. The enumeration tests also capture the log, because some fallbacks must warn
 * and others must stay quiet.
 */
#include "settings/types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_values.hpp"
#include "support/log_capture.hpp"

namespace parlix::settings {
namespace types_test {

using parlix::testing::compact;
using parlix::testing::error_of;
using parlix::testing::value_of;

TEST(NetworkTimeouts, MissingKeysTakeTheirDefaults) {
  EXPECT_EQ(read_network_timeouts(value_of(R"({"llmConnectSecs": 30})")).value(),
            (NetworkTimeouts{.llm_connect_secs = 30,
                             .provider_check_secs = 15,
                             .download_connect_secs = 10,
                             .download_read_secs = 15}));
  // The positional array may stop early: 1 and 2 fill the first two fields in declaration order
  // and the last two keep 10 and 15. Reordering the struct's fields would change what such an
  // array means.
  EXPECT_EQ(read_network_timeouts(value_of("[1, 2]")).value(),
            (NetworkTimeouts{.llm_connect_secs = 1,
                             .provider_check_secs = 2,
                             .download_connect_secs = 10,
                             .download_read_secs = 15}));
  EXPECT_EQ(error_of(read_network_timeouts(value_of(R"({"llmConnectSecs": -1})"))),
            "invalid value: integer `-1`, expected u32");
  // Too many elements are refused rather than cut off, unlike too few.
  EXPECT_EQ(error_of(read_network_timeouts(value_of("[1, 2, 3, 4, 5]"))),
            "invalid length 5, expected struct NetworkTimeouts with 4 elements");
  // A null is not treated as an empty object, so it does not yield the defaults.
  EXPECT_EQ(error_of(read_network_timeouts(value_of("null"))),
            "invalid type: null, expected struct NetworkTimeouts");
  EXPECT_EQ(
      compact(write_network_timeouts({})),
      R"({"llmConnectSecs":10,"providerCheckSecs":15,"downloadConnectSecs":10,"downloadReadSecs":15})");
}

TEST(SttVadProfile, ReadsWithDefaultsAndWritesItsFloatWithItsShortestDigits) {
  EXPECT_EQ(read_stt_vad_profile(value_of("{}")).value(), SttVadProfile{});
  // The integer 1 is accepted for the float field, while the string "0.5" below is not converted.
  EXPECT_EQ(
      read_stt_vad_profile(value_of(R"({"threshold": 1, "edgePaddingMs": 7})")).value(),
      (SttVadProfile{
          .threshold = 1.0f, .min_speech_ms = 80, .min_silence_ms = 500, .edge_padding_ms = 7}));
  EXPECT_EQ(error_of(read_stt_vad_profile(value_of(R"({"threshold": "0.5"})"))),
            "invalid type: string \"0.5\", expected f32");
  // 4294967296 is 2^32, one more than a 32-bit unsigned value can hold. It has to fail instead of
  // wrapping round to 0.
  EXPECT_EQ(error_of(read_stt_vad_profile(value_of(R"({"minSpeechMs": 4294967296})"))),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(compact(write_stt_vad_profile({})),
            R"({"threshold":0.35,"minSpeechMs":80,"minSilenceMs":500,"edgePaddingMs":300})");
  // The same record converted to json::Value comes out with its keys sorted, so field order holds
  // only while the value stays an OrderedValue. The float is still 0.35 after the conversion.
  EXPECT_EQ(json::dump_compact(json::Value(write_stt_vad_profile({}))).value(),
            R"({"edgePaddingMs":300,"minSilenceMs":500,"minSpeechMs":80,"threshold":0.35})");
}

TEST(SttModelProfile, SpeedIsReadLeniently) {
  struct Case {
    std::string_view json;
    std::string language;
    std::uint8_t speed;
  };
  // Out-of-range speeds saturate at the limits of the byte, not at the 0 to 3 of a clamped
  // profile: 2.9 truncates to 2, 1000 and 1e300 give 255, and -0.5 gives 0. 18446744073709551615
  // is the largest unsigned 64-bit integer, so the reader must also cope with numbers beyond the
  // signed range.
  for (const auto& [json_text, language, speed] : {
           Case{R"({"language": "ru", "speed": 2.9})", "ru", 2},
           Case{R"({"speed": 1000})", "", 255},
           Case{R"({"speed": -0.5})", "", 0},
           Case{R"({"speed": 1e300})", "", 255},
           Case{R"({"speed": 18446744073709551615})", "", 255},
           Case{"{}", "", 0},
       }) {
    auto p = read_stt_model_profile(value_of(json_text));
    // A fatal assertion, because the lines below dereference the result. The streamed error() is
    // evaluated only when the assertion fails, which is when an error exists.
    ASSERT_TRUE(p.has_value()) << json_text << ": " << p.error().message;
    EXPECT_EQ(p->language, language) << json_text;
    EXPECT_EQ(p->speed, speed) << json_text;
  }
  EXPECT_EQ(error_of(read_stt_model_profile(value_of(R"({"speed": "2"})"))),
            "invalid type: string \"2\", expected a number");
  // The leniency covers the number's size, not its type: a null speed fails, whereas a missing one
  // becomes 0.
  EXPECT_EQ(error_of(read_stt_model_profile(value_of(R"({"speed": null})"))),
            "invalid type: null, expected a number");
  EXPECT_EQ(compact(write_stt_model_profile({.language = "ru", .speed = 2})),
            R"({"language":"ru","speed":2})");
}

TEST(SttTermEntry, DisplayIsRequiredAndFormsDefaultToNone) {
  EXPECT_EQ(error_of(read_stt_term_entry(value_of(R"({"heardForms": ["a"]})"))),
            "missing field `display`");
  EXPECT_EQ(read_stt_term_entry(value_of(R"({"display": "API"})")).value(),
            (SttTermEntry{.display = "API", .heard_forms = {}}));
  EXPECT_EQ(error_of(read_stt_term_entry(value_of(R"({"display": "A", "heardForms": [1]})"))),
            "invalid type: integer `1`, expected a string");

  // Round trip through the pretty form, with one heard form outside ASCII and one entry whose list
  // is empty; both must come back equal.
  const std::vector<SttTermEntry> list = {{.display = "API", .heard_forms = {"эй пи ай"}},
                                          {.display = "JSON", .heard_forms = {}}};
  const std::string text = json::dump_pretty(write_stt_term_entries(list)).value();
  EXPECT_EQ(parse_stt_term_entries(text).value(), list);
  // Parsing from text lets the error carry a position. Column 27 is the closing quote of the
  // second "display" key, so the duplicate is reported at the key, before its value is read.
  EXPECT_EQ(error_of(parse_stt_term_entries(R"([{"display": "a", "display": "b"}])")),
            "duplicate field `display` at line 1 column 27");
}

TEST(SttTermCoverage, WritesSupportedThenForms) {
  const SttTermCoverage coverage{.supported = true,
                                 .forms = {{.form = "джейсон", .inserted = true}}};
  EXPECT_EQ(compact(write_stt_term_coverage(coverage)),
            R"({"supported":true,"forms":[{"form":"джейсон","inserted":true}]})");
}

TEST(SttModelSelection, ReadsThePlainAndTheTaggedForms) {
  struct Case {
    std::string_view json;
    std::optional<std::string_view> path;  // none: not configured
  };
  for (const auto& [json_text, path] : {
           Case{R"("/models/a.gguf")", "/models/a.gguf"},
           Case{R"(" /models/a.gguf ")", " /models/a.gguf "},
           Case{R"("  ")", std::nullopt},
           Case{R"("")", std::nullopt},
           Case{R"("\u2003\n")", std::nullopt},
           Case{R"({"kind": "notConfigured"})", std::nullopt},
           Case{R"({"path": 5, "kind": "notConfigured"})", std::nullopt},
           Case{R"({"kind": "configured", "path": ""})", ""},
           Case{R"({"path": " /x ", "kind": "configured", "extra": 1})", " /x "},
           Case{R"({"kind": 1, "path": "/y"})", "/y"},
           Case{R"({"kind": 0})", std::nullopt},
       }) {
    auto s = read_stt_model_selection(value_of(json_text));
    ASSERT_TRUE(s.has_value()) << json_text << ": " << s.error().message;
    if (path) {
      // Must be fatal: configured_path() holds nothing when the model is not configured, and the
      // next line dereferences it.
      ASSERT_TRUE(s->is_configured()) << json_text;
      EXPECT_EQ(s->configured_path()->native(), *path) << json_text;
    } else {
      EXPECT_FALSE(s->is_configured()) << json_text;
    }
  }
}

TEST(SttModelSelection, AnythingElseMatchesNoVariant) {
  // Near misses of the tagged form: a missing or null path, a kind in the wrong case, kind numbers
  // other than 0 and 1, and the positional array that the record readers would take. All of them
  // end in the same message, so the text does not say which part was wrong.
  for (const auto json_text :
       {"null", "5", "true", "[]", R"(["configured", "/x"])", "{}", R"({"path": "/x"})",
        R"({"kind": "configured"})", R"({"kind": "configured", "path": 5})",
        R"({"kind": "configured", "path": null})", R"({"kind": "Configured", "path": "/x"})",
        R"({"kind": 2})", R"({"kind": -1})", R"({"kind": null})"}) {
    EXPECT_EQ(error_of(read_stt_model_selection(value_of(json_text))),
              "data did not match any variant of untagged enum SttModelSelectionWire")
        << json_text;
  }
}

TEST(SttModelSelection, IsAlwaysWrittenTagged) {
  EXPECT_EQ(compact(write_stt_model_selection(SttModelSelection::NotConfigured()).value()),
            R"({"kind":"notConfigured"})");
  EXPECT_EQ(
      compact(write_stt_model_selection(SttModelSelection::Configured("/m/a b.gguf")).value()),
      R"({"kind":"configured","path":"/m/a b.gguf"})");
  // The byte 0xFE never occurs in UTF-8, so this path cannot become a JSON string and the writer
  // returns an error instead of altering it.
  const auto bad = write_stt_model_selection(SttModelSelection::Configured("/m/\xfe"));
  EXPECT_EQ(error_of(bad), "path contains invalid UTF-8 characters");
}

TEST(SettingsEnumerations, UnknownTextsFallBackSilentlyWhereTheyDoNotLog) {
  // The capture has to exist before the first read, or a warning logged by that read would be
  // missed.
  parlix::testing::LogCapture logs("parlix_lib::settings");
  EXPECT_EQ(read_log_level(value_of(R"("warn")")).value(), LogLevel::Info);
  EXPECT_EQ(read_log_level(value_of(R"("trace")")).value(), LogLevel::Trace);
  EXPECT_EQ(read_log_level(value_of(R"("Debug")")).value(), LogLevel::Info);
  EXPECT_EQ(read_update_channel(value_of(R"("Beta")")).value(), UpdateChannel::Stable);
  EXPECT_EQ(read_update_channel(value_of(R"("beta")")).value(), UpdateChannel::Beta);
  EXPECT_EQ(read_stt_auto_mode(value_of(R"("yes")")).value(), SttAutoMode::Auto);
  EXPECT_EQ(read_stt_auto_mode(value_of(R"("off")")).value(), SttAutoMode::Off);
  EXPECT_EQ(read_stt_decode_mode(value_of(R"("full")")).value(), SttDecodeMode::Segmented);
  EXPECT_EQ(read_stt_decode_mode(value_of(R"("full_buffer")")).value(), SttDecodeMode::FullBuffer);
  // The duck and history readers do warn on unknown texts, so they get only known ones here; this
  // shows that a recognised text logs nothing.
  EXPECT_EQ(read_duck_mode(value_of(R"("mute")")).value(), DuckMode::Mute);
  EXPECT_EQ(read_duck_level(value_of(R"("light")")).value(), DuckLevel::Light);
  EXPECT_EQ(read_history_mode(value_of(R"("voice_only")")).value(), HistoryMode::VoiceOnly);
  // front() is reached only when the check fails, and then the list has at least one message.
  EXPECT_TRUE(logs.messages().empty()) << logs.messages().front();
}

TEST(SettingsEnumerations, UnknownDuckAndHistoryTextsWarnWithTheTextQuoted) {
  parlix::testing::LogCapture logs("parlix_lib::settings");
  EXPECT_EQ(read_duck_mode(value_of(R"("loud")")).value(), DuckMode::Off);
  // "Off" gives the same value as a recognised "off" would, so only the warning shows that the
  // match is case-sensitive.
  EXPECT_EQ(read_duck_mode(value_of(R"("Off")")).value(), DuckMode::Off);
  EXPECT_EQ(read_duck_level(value_of(R"("max")")).value(), DuckLevel::Medium);
  EXPECT_EQ(read_history_mode(value_of(R"("te\"xt\\")")).value(), HistoryMode::TextAndVoice);
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 R"(unknown duck_system_audio_mode "loud", using off)",
                                 R"(unknown duck_system_audio_mode "Off", using off)",
                                 R"(unknown duck_system_audio_level "max", using medium)",
                                 R"(unknown history_mode "te\"xt\\", using text_and_voice)",
                             }));
  // Equal lists mean that each captured message was logged at warning level.
  EXPECT_EQ(logs.warnings(), logs.messages());
}

TEST(SettingsEnumerations, ANonStringIsATypeError) {
  EXPECT_EQ(error_of(read_log_level(value_of("3"))),
            "invalid type: integer `3`, expected a string");
  // The fallback applies to unknown strings only; a null is an error and does not become Off.
  EXPECT_EQ(error_of(read_duck_mode(value_of("null"))), "invalid type: null, expected a string");
  EXPECT_EQ(error_of(read_stt_decode_mode(value_of("{}"))), "invalid type: map, expected a string");
  // An absent decode mode is written as null, although read_stt_decode_mode refuses a non-string.
  // A caller reading it back has to handle null first.
  EXPECT_EQ(compact(write_optional_stt_decode_mode(std::nullopt)), "null");
  EXPECT_EQ(compact(write_optional_stt_decode_mode(SttDecodeMode::FullBuffer)), R"("full_buffer")");
}

// The two spellings must stay apart: log_text gives "Strong", which the case-sensitive readers
// would not recognise, and json_text gives the "strong" that belongs in the JSON.
TEST(SettingsEnumerations, LogTextsAreTheVariantNames) {
  EXPECT_EQ(log_text(DuckMode::Duck), "Duck");
  EXPECT_EQ(log_text(DuckLevel::Strong), "Strong");
  EXPECT_EQ(json_text(DuckLevel::Strong), "strong");
  EXPECT_EQ(json_text(HistoryMode::TextOnly), "text_only");
}

}  // namespace types_test
}  // namespace parlix::settings
