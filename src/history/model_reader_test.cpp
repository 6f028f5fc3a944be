/*
 * Checks the reading half of the history record: which JSON documents become a HistoryEntry, which
 * are refused and with what message. Most tests start from one fully filled entry, write it to
 * JSON, alter a few places through a shared helper and hand the result to the reader. A refusal or
 * a difference in the result can then be traced to the altered places alone. Repeated keys are
 * tested on raw text through the text parser instead, and the schema version check gets small
 * documents of its own.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/model.hpp"
#include "history/test_entries.hpp"
#include "json/json.hpp"
#include "tests/support/json_values.hpp"

namespace parlix::history {
namespace model_reader_test {

using ::parlix::testing::error_of;
using ::parlix::testing::value_of;

// One change to the written full entry: the value at a JSON pointer replaced by a JSON text,
// or, without a text, the key removed.
struct Change {
  // A non-owning view, like the value below; the tests pass string literals, which outlive every
  // use.
  std::string_view pointer;
  // `{}` and "null" are different changes: `{}` erases the key, while the text "null" leaves the
  // key in place with a JSON null as its value.
  std::optional<std::string_view> value;
};

// Applies the changes in the order given, so a later one sees the effect of an earlier one. Each
// call builds its own document, and no case can affect the next.
json::Value changed(const std::vector<Change>& changes) {
  // Writing gives an ordered value, reading takes a plain one; going through the compact text
  // converts between them.
  json::Value v = value_of(json::dump_compact(write_history_entry(testing::full_entry())).value());
  for (const auto& change : changes) {
    const json::Value::json_pointer pointer{std::string(change.pointer)};
    if (change.value) {
      // Assigning through a pointer also creates a final key that is not there yet, which is how a
      // test adds unknown keys such as "/runs/0/extra".
      v[pointer] = value_of(*change.value);
    } else {
      // Erasing needs the enclosing object and the last token: "/runs/0/llm/0/tokens" splits into
      // the object at "/runs/0/llm/0" and the key "tokens". The parent must be an object, since
      // erasing by name throws on an array. A misspelled key erases nothing and raises no error.
      v[pointer.parent_pointer()].erase(pointer.back());
    }
  }
  return v;
}

// The names in the declared order of EntryStatus, as the reader's message lists them. A new status
// has to be added here at the same position.
constexpr std::string_view kEntryStatuses =
    "`in_progress`, `done`, `fallback`, `empty_stt`, `stt_failed`, `not_delivered`, `failed`, "
    "`cancelled`, `interrupted`";

TEST(HistoryRecord, RefusesTheWholeEntryWithTheFirstProblemFound) {
  struct Case {
    std::vector<Change> changes;
    // The complete message, compared for equality, so a change of wording in the reader shows up
    // here.
    std::string error;
  };
  // The numbers sit just outside their types: 256 is one above the largest u8, 9223372036854775808
  // one above the largest i64. The case with two missing keys removes "llm" before "id" and still
  // expects `id`, so the order of the changes does not decide which is reported. The two refused
  // entry ids differ from each other in kind: one has 16 characters with upper-case letters, the
  // other is lower case but only 15 long.
  const std::vector<Case> cases = {
      // Missing required keys, at every level.
      {{{"/runs", {}}}, "missing field `runs`"},
      {{{"/recognitions/0/lowConfidence", {}}}, "missing field `lowConfidence`"},
      {{{"/runs/0/llm", {}}}, "missing field `llm`"},
      {{{"/recognitions/0/params/vad", {}}}, "missing field `vad`"},
      {{{"/capture/policy/stage", {}}}, "missing field `stage`"},
      {{{"/runs/0/scenario/pipeline/output", {}}}, "missing field `output`"},
      // Several missing: the first in table order.
      {{{"/runs/0/llm", {}}, {"/runs/0/id", {}}}, "missing field `id`"},
      // A bad value is named even when a required key is missing too.
      {{{"/runs", {}}, {"/durationMs", R"("x")"}}, R"(invalid type: string "x", expected u64)"},
      // Wrong JSON types; null is not a value of a required key.
      {{{"/audio/missing", "null"}}, "invalid type: null, expected a boolean"},
      {{{"/appVersion", "null"}}, "invalid type: null, expected a string"},
      {{{"/live/sealed", R"("true")"}}, R"(invalid type: string "true", expected a boolean)"},
      {{{"/id", "5"}}, "invalid type: integer `5`, expected a string"},
      {{{"/runs/0/recognitionId", "5"}}, "invalid type: integer `5`, expected a string"},
      {{{"/recognitions", "{}"}}, "invalid type: map, expected a sequence"},
      {{{"/app", R"("x")"}}, R"(invalid type: string "x", expected struct SourceApp)"},
      {{{"/capture/backend", "null"}}, "invalid type: null, expected string or map"},
      // Integers: sign, range, fractions.
      {{{"/schemaVersion", "-1"}}, "invalid value: integer `-1`, expected u32"},
      {{{"/schemaVersion", "1.5"}}, "invalid type: floating point `1.5`, expected u32"},
      {{{"/recognitions/0/params/decodeSpeed", "256"}},
       "invalid value: integer `256`, expected u8"},
      {{{"/recognitions/0/attempts", "1.0"}}, "invalid type: floating point `1.0`, expected u32"},
      {{{"/stoppedAtMs", "9223372036854775808"}},
       "invalid value: integer `9223372036854775808`, expected i64"},
      // Enumeration names are exact.
      {{{"/live/status", R"("Done")"}},
       fmt::format("unknown variant `Done`, expected one of {}", kEntryStatuses)},
      {{{"/live/status", R"("paused")"}},
       fmt::format("unknown variant `paused`, expected one of {}", kEntryStatuses)},
      {{{"/recognitions/0/status", R"("done")"}},
       "unknown variant `done`, expected one of `running`, `ok`, `empty`, `failed`, "
       "`cancelled`, `interrupted`"},
      {{{"/runs/0/status", R"("Inserted")"}},
       "unknown variant `Inserted`, expected one of `running`, `inserted`, `dispatched`, "
       "`typed`, `typing_stopped`, `clipboard`, `clipboard_fallback`, `previewed`, `empty`, "
       "`failed`, `cancelled`, `interrupted`"},
      {{{"/runs/0/warning", R"("oops")"}},
       "unknown variant `oops`, expected one of `llm_unprocessed`, `capture_interrupted`, "
       "`guard_warned`"},
      {{{"/runs/0/origin", R"("Live")"}}, "unknown variant `Live`, expected `live` or `history`"},
      {{{"/recognitions/0/params/decodeMode", R"("fast")"}},
       "unknown variant `fast`, expected `segmented` or `full_buffer`"},
      {{{"/recognitions/0/params/fallback", R"("gpu")"}},
       "unknown variant `gpu`, expected `fail_open_cpu`"},
      {{{"/runs/0/scenario/kind", R"("other")"}},
       "unknown variant `other`, expected `voice` or `selection`"},
      // The entry's own id must be an EntryId.
      {{{"/id", R"("0123456789ABCDEF")"}}, "history.invalid_id"},
      {{{"/id", R"("0123456789abcde")"}}, "history.invalid_id"},
  };
  // A failure prints the pointer of the first change, so every case needs at least one.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_history_entry(changed(c.changes))), c.error)
        << c.changes.front().pointer;
  }
  EXPECT_EQ(error_of(read_history_entry(value_of("5"))),
            "invalid type: integer `5`, expected struct HistoryEntry");
}

TEST(HistoryRecord, LeftOutOptionalKeysReadLikeNulls) {
  const HistoryEntry with_nulls = read_history_entry(changed({
                                                         {"/audio", "null"},
                                                         {"/selection", "null"},
                                                         {"/capture/policy", "null"},
                                                         {"/runs/0/llm/0/tokens", "null"},
                                                         {"/runs/0/durationMs", "null"},
                                                     }))
                                      .value();
  const HistoryEntry left_out = read_history_entry(changed({
                                                       {"/audio", {}},
                                                       {"/selection", {}},
                                                       {"/capture/policy", {}},
                                                       {"/runs/0/llm/0/tokens", {}},
                                                       {"/runs/0/durationMs", {}},
                                                   }))
                                    .value();
  // Equality alone would also hold if both readings wrongly kept the same value, so the checks
  // below confirm that the five fields are really empty.
  EXPECT_EQ(left_out, with_nulls);
  EXPECT_FALSE(left_out.audio);
  EXPECT_FALSE(left_out.selection);
  EXPECT_FALSE(left_out.capture.policy);
  EXPECT_FALSE(left_out.runs.front().llm.front().tokens);
  EXPECT_FALSE(left_out.runs.front().durationMs);
}

TEST(HistoryRecord, AudioMissingFlagDefaultsToFalse) {
  auto entry = read_history_entry(changed({{"/audio/missing", {}}}));
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_FALSE(entry->audio->missing);

  // The opposite value shows that the flag is read from the document and not simply left at its
  // default.
  entry = read_history_entry(changed({{"/audio/missing", "true"}}));
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_TRUE(entry->audio->missing);
}

TEST(HistoryRecord, UnknownKeysAnywhereAreSkipped) {
  auto entry = read_history_entry(changed({
      {"/extra", R"({"nested": [1, null]})"},
      {"/runs/0/extra", "null"},
      {"/recognitions/0/params/extra", "false"},
      {"/runs/0/scenario/icon", R"("globe")"},
  }));
  ASSERT_TRUE(entry) << entry.error().message;
  // Equality with the source entry shows two things: the added keys leave no trace, and writing
  // then reading the entry loses nothing.
  EXPECT_EQ(*entry, testing::full_entry());
}

TEST(HistoryRecord, AcceptsWhatTheTypesAllow) {
  // Any schema version is read; skipping newer ones is the caller's.
  auto entry = read_history_entry(changed({{"/schemaVersion", "7"}}));
  ASSERT_TRUE(entry) << entry.error().message;
  // The number from the document is kept, not replaced by kSchemaVersion.
  EXPECT_EQ(entry->schemaVersion, 7u);

  entry = read_history_entry(changed({{"/schemaVersion", "1"}}));
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->schemaVersion, 1u);

  // A 32-bit float is any number.
  entry = read_history_entry(changed({{"/capture/policy/inputGain", "1"}}));
  ASSERT_TRUE(entry) << entry.error().message;
  // The leniency goes one way: the integer 1 is good for a float field, whereas 1.0 is refused for
  // an integer field such as "attempts".
  EXPECT_EQ(entry->capture.policy->inputGain, 1.0f);

  // Row ids are free text; only the entry's id is checked.
  entry = read_history_entry(
      changed({{"/recognitions/0/id", R"("anything at all")"}, {"/runs/0/id", R"("")"}}));
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->recognitions.front().id, "anything at all");
  EXPECT_EQ(entry->runs.front().id, "");

  // An enumeration also as a one-key object with a null value.
  entry = read_history_entry(changed({{"/live/status", R"({"done": null})"}}));
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->live.status, EntryStatus::Done);
}

// Works on text because a parsed object holds each key only once, so a repetition would be lost
// before the reader could see it.
TEST(HistoryRecord, KeyGivenTwiceInOneObjectIsRefused) {
  const std::string text = json::dump_compact(write_history_entry(testing::full_entry())).value();
  std::string twice = text;
  // Position 1 is just behind the opening brace. The inserted pair becomes the first key, and the
  // entry's own "appVersion" further on is the repetition.
  twice.insert(1, R"("appVersion":"1.0",)");
  EXPECT_THAT(error_of(parse_history_entry(twice)),
              ::testing::StartsWith("duplicate field `appVersion`"));

  std::string nested = text;
  const auto at = nested.find(R"("sealed":)");
  // Inserting at npos would throw, so the test stops here if the compact form no longer contains
  // this exact spelling, without a space after the colon.
  ASSERT_NE(at, std::string::npos);
  nested.insert(at, R"("sealed":false,)");
  EXPECT_THAT(error_of(parse_history_entry(nested)),
              ::testing::StartsWith("duplicate field `sealed`"));

  EXPECT_THAT(error_of(parse_history_entry(text + "x")), ::testing::HasSubstr("line 1"));
}

TEST(HistoryRecord, OnlyAnIntegerSchemaVersionAboveTwoIsNewer) {
  struct Case {
    std::string_view document;
    bool newer;
  };
  // 18446744073709551615 is the largest unsigned 64-bit value; read as signed it would turn into
  // -1 and no longer count as newer. 3.0 is above 2 but parses as a floating point number, so it
  // is not newer. The array and the object without the key must give false as well, not an error.
  for (auto [document, newer] : {
           Case{R"({"schemaVersion": 3})", true},
           Case{R"({"schemaVersion": 18446744073709551615})", true},
           Case{R"({"schemaVersion": 2})", false},
           Case{R"({"schemaVersion": 0})", false},
           Case{R"({"schemaVersion": -1})", false},
           Case{R"({"schemaVersion": 2.5})", false},
           Case{R"({"schemaVersion": 3.0})", false},
           Case{R"({"schemaVersion": "3"})", false},
           Case{R"({"schemaVersion": null})", false},
           Case{R"({"version": 3})", false},
           Case{R"([3])", false},
       }) {
    EXPECT_EQ(has_newer_schema(value_of(document)), newer) << document;
  }
}

}  // namespace model_reader_test
}  // namespace parlix::history
