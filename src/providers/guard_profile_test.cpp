/*
 * Checks the reading and writing of guard modes, profiles and profile maps, in both directions.
 * Case tables pair an input with its expected result, and failures are compared by their full
 * message, so a changed wording in the JSON layer shows up here too. Round trips compare compact
 * text, which also pins the order of keys.
 */
#include "providers/guard_profile.hpp"
#include "support/json_values.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace parlix::providers {
namespace guard_profile_test {

using parlix::testing::compact;
using parlix::testing::value_of;

TEST(GuardCheckMode, OnlyExactOffAndWarnAreLenient) {
  struct Case {
    std::string_view text;
    GuardCheckMode mode;
  };
  // The rows after "block" differ from the lenient words by case, are unknown or are empty; each
  // has to come out as Block.
  for (const auto [text, mode] :
       {Case{"off", GuardCheckMode::Off}, Case{"warn", GuardCheckMode::Warn},
        Case{"block", GuardCheckMode::Block}, Case{"OFF", GuardCheckMode::Block},
        Case{"Warn", GuardCheckMode::Block}, Case{"strict", GuardCheckMode::Block},
        Case{"", GuardCheckMode::Block}}) {
    EXPECT_EQ(read_guard_check_mode(json::Value(std::string(text))).value(), mode) << text;
  }
  // The fallback to Block is for strings only: a number is an error.
  const auto number = read_guard_check_mode(value_of("1"));
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(log_text(GuardCheckMode::Block), "Block");
  EXPECT_EQ(json_text(GuardCheckMode::Warn), "warn");
}

TEST(LlmGuardProfile, BothKeysAreRequired) {
  struct Case {
    std::string_view json;
    std::string_view error;  // empty: reads
  };
  // An empty error marks a row that must parse, unknown keys and "OFF" included. An array is read
  // as fields by position, hence the message about length. In the last row the second "fewShot"
  // fills columns 19 to 27, and the error names the column of its closing quote.
  for (const auto& [json_text, error] : {
           Case{R"({"fewShot": true, "outputCheck": "warn", "extra": [1]})", ""},
           Case{R"({"fewShot": false, "outputCheck": "OFF"})", ""},
           Case{R"({"fewShot": false})", "missing field `outputCheck`"},
           Case{R"({"outputCheck": "off"})", "missing field `fewShot`"},
           Case{R"({"fewShot": false, "outputCheck": 1})",
                "invalid type: integer `1`, expected a string"},
           Case{R"({"fewShot": "yes", "outputCheck": "off"})",
                "invalid type: string \"yes\", expected a boolean"},
           Case{R"([true])", "invalid length 1, expected struct LlmGuardProfile with 2 elements"},
           Case{R"({"fewShot": true, "fewShot": false, "outputCheck": "off"})",
                "duplicate field `fewShot` at line 1 column 27"},
       }) {
    const auto p = parse_llm_guard_profile(json_text);
    if (error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a profile that was read.
      EXPECT_TRUE(p.has_value()) << json_text << ": " << p.error().message;
    } else {
      // ASSERT leaves the test at this point, which keeps the next line from asking a successful
      // result for its error.
      ASSERT_FALSE(p.has_value()) << json_text;
      EXPECT_EQ(p.error().message, error) << json_text;
    }
  }
}

TEST(LlmGuardProfile, WritesBackTheSameText) {
  // Written without spaces and with the keys in the writer's order, so that the output can be
  // compared as a string.
  const std::string text = R"({"fewShot":true,"outputCheck":"warn"})";
  const auto p = parse_llm_guard_profile(text);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (LlmGuardProfile{.few_shot = true, .output_check = GuardCheckMode::Warn}));
  EXPECT_EQ(compact(write_llm_guard_profile(*p)), text);
  // An unknown mode does not survive a round trip as text: "OFF" is read as Block and would be
  // written as "block".
  EXPECT_EQ(parse_llm_guard_profile(R"({"fewShot": false, "outputCheck": "OFF"})")->output_check,
            GuardCheckMode::Block);
}

TEST(LlmGuardrails, AreKeyedByProviderAndModelInByteOrder) {
  // The keys are given as b, a, B and must come back as B, a, b, since upper-case letters have
  // lower byte values than lower-case ones.
  const auto map = read_llm_guardrails(value_of(
      R"({"b::m": {"fewShot": false, "outputCheck": "off"},
          "a::m": {"fewShot": true, "outputCheck": "block"},
          "B::m": {"fewShot": true, "outputCheck": "warn"}})"));
  ASSERT_TRUE(map.has_value()) << map.error().message;
  EXPECT_EQ(compact(write_llm_guardrails(*map)),
            R"({"B::m":{"fewShot":true,"outputCheck":"warn"},)"
            R"("a::m":{"fewShot":true,"outputCheck":"block"},)"
            R"("b::m":{"fewShot":false,"outputCheck":"off"}})");
  EXPECT_EQ(guardrails_key("local-engine", "qwen"), "local-engine::qwen");
  // The only entry lacks "outputCheck", which refuses the whole map rather than skipping that
  // entry.
  EXPECT_FALSE(read_llm_guardrails(value_of(R"({"a::m": {"fewShot": true}})")).has_value());
  EXPECT_FALSE(read_llm_guardrails(value_of("[]")).has_value());
}

TEST(LlmGuardProfile, AnAbsentCatalogProfileIsWrittenNull) {
  EXPECT_EQ(compact(write_optional_llm_guard_profile(std::nullopt)), "null");
  EXPECT_EQ(read_optional_llm_guard_profile(value_of("null")).value(), std::nullopt);
  const LlmGuardProfile p{.few_shot = false, .output_check = GuardCheckMode::Block};
  // The writer returns an ordered value while the reader takes a plain one, hence the conversion
  // in between.
  EXPECT_EQ(
      read_optional_llm_guard_profile(json::Value(write_optional_llm_guard_profile(p))).value(), p);
}

}  // namespace guard_profile_test
}  // namespace parlix::providers
