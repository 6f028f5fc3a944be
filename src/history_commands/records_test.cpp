/*
 * Checks the argument readers and the result writers of the history commands through text. Each
 * reader is wrapped in a Summary that turns its result, of whatever type, into one string, so a
 * single table can hold cases for all of them. The loop parses a case's JSON, runs its reader and
 * compares the summary with the expected text. A second test dumps the answer records and compares
 * the compact JSON, key order included.
 */
#include "history_commands/records.hpp"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/index.hpp"
#include "history/test_entries.hpp"

namespace parlix::history_commands {
namespace records_test {

// What a reader made of its argument, in a few words, or "error: " and the reader's message.
using Summary = std::function<std::string(const json::Value&)>;

// T is deduced from the reader's signature and then hidden behind std::function, which lets
// readers with different result types share one table. The describe callable runs only on success;
// a failure gives the message with the "error: " prefix the test loop looks for.
template <class T, class Describe>
Summary summary(json::Result<T> (*reader)(const json::Value&), Describe describe) {
  // Both captures are copies because the returned function outlives this call.
  return [reader, describe](const json::Value& v) {
    auto read = reader(v);
    return read ? describe(*read) : "error: " + read.error().message;
  };
}

// Keeps absent and blank apart: null prints "-", while a text of three spaces prints as those
// spaces.
std::string or_dash(const std::optional<std::string>& text) { return text ? *text : "-"; }

// The limit is printed as read, so an explicit 0 shows as "0" and only an absent one as "-". A
// cursor prints as start and id, such as "-5/0000000000000009".
const Summary query = summary(&history::read_history_query, [](const history::HistoryQuery& q) {
  return fmt::format(
      "text={} app={} scenario={} cursor={} limit={}", or_dash(q.text), or_dash(q.app),
      or_dash(q.scenario),
      q.cursor ? fmt::format("{}/{}", q.cursor->startedAtMs, q.cursor->id.text()) : "-",
      q.limit ? std::to_string(*q.limit) : "-");
});
// The summary uses the log text, which is capitalised, while the JSON form is lower case: "audio"
// is read and prints "Audio".
const Summary kind = summary(&history::read_content_kind, [](history::ContentKind k) {
  return std::string(history::log_text(k));
});
// Indexed by the numeric value of the kind, so the names must keep the enumerators' order. The
// colon is printed even without an id, which makes an empty one visible as "diagnostics:".
const Summary target = summary(&read_copy_target, [](const CopyTarget& t) {
  constexpr const char* names[] = {"recognition", "rawRecognition", "run", "diagnostics"};
  return fmt::format("{}:{}", names[static_cast<int>(t.kind)], t.id);
});
// The flags print as digits in the order hints, enhancement, vad, postprocess, chunking. kParams
// sets the first, third and fifth, hence "10101". Without the int casts they would print as true
// and false.
const Summary params = summary(&read_retranscribe_params, [](const RetranscribeParams& p) {
  return fmt::format("{} {} {} {} {}{}{}{}{}", p.modelId, p.language, p.decodeSpeed,
                     settings::json_text(p.decodeMode), int(p.hints), int(p.enhancement),
                     int(p.vad), int(p.postprocess), int(p.chunking));
});
// Writes the list back through to_json, so these cases cover both directions. An element in array
// form or with an unknown key comes out as a plain three-key object.
const Summary diffs = summary(&read_setting_diffs, [](const std::vector<SettingDiff>& list) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& d : list) out.push_back(to_json(d));
  return json::dump_compact(out).value();
});

// Left without braces and without "decodeMode", so a case can append a mode of its own before
// closing the object.
const std::string kParams =
    R"("modelId":"custom-a.bin","language":"ru","decodeSpeed":2,"hints":true,)"
    R"("enhancement":false,"vad":true,"postprocess":false,"chunking":true)";

TEST(HistoryCommandReaders, ReadTheFrontEndsArgumentsAndRefuseTheRest) {
  struct Case {
    // Printed when a check fails, since the cases share one test and the assertion's position
    // alone would not tell which one it was.
    const char* name;
    Summary read;
    std::string json;
    std::string expected;
  };
  // Several inputs sit just past a limit: 4294967296 is 2 to the power 32, 256 is one more than
  // the 8-bit decodeSpeed holds, and one cursor id has 15 digits where 16 are accepted. The speed
  // cases also lack later required fields, which shows that a bad value is reported before a
  // missing field. "target raw" puts "id" before "kind" to show that key order does not matter.
  const std::vector<Case> cases{
      // HistoryQuery: the owner applies the page limits and blank texts; the reader only
      // checks the types.
      {"empty query", query, "{}", "text=- app=- scenario=- cursor=- limit=-"},
      {"limit 0", query, R"({"limit":0})", "text=- app=- scenario=- cursor=- limit=0"},
      {"limit 1000", query, R"({"limit":1000})", "text=- app=- scenario=- cursor=- limit=1000"},
      {"negative limit", query, R"({"limit":-1})", "error: invalid value: integer `-1`"},
      {"limit past 32 bits", query, R"({"limit":4294967296})", "error: invalid value"},
      {"blank text", query, R"({"text":"   "})", "text=    app=- scenario=- cursor=- limit=-"},
      {"nulls and unknown keys", query, R"({"text":null,"cursor":null,"x":[1]})",
       "text=- app=- scenario=- cursor=- limit=-"},
      {"array form", query, R"(["ё","b","c",{"startedAtMs":-5,"id":"0000000000000009"},7])",
       "text=ё app=b scenario=c cursor=-5/0000000000000009 limit=7"},
      {"array too long", query, R"(["a","b","c",null,1,2])", "error: invalid length 6"},
      {"cursor id of 15", query, R"({"cursor":{"startedAtMs":1,"id":"0123456789abcde"}})",
       "error: history.invalid_id"},
      {"cursor id upper case", query, R"({"cursor":{"startedAtMs":1,"id":"0123456789ABCDEF"}})",
       "error: history.invalid_id"},
      {"cursor without start", query, R"({"cursor":{"id":"0123456789abcdef"}})",
       "error: missing field `startedAtMs`"},
      {"cursor start fraction", query, R"({"cursor":{"startedAtMs":1.5,"id":"0123456789abcdef"}})",
       "error: invalid type: floating point `1.5`"},
      // ContentKind
      {"kind text", kind, R"("text")", "Text"},
      {"kind as object", kind, R"({"text":null})", "Text"},
      {"kind audio", kind, R"("audio")", "Audio"},
      {"kind capitalised", kind, R"("Audio")", "error: unknown variant `Audio`"},
      // CopyTarget
      {"target run", target, R"({"kind":"run","id":"u1"})", "run:u1"},
      {"target raw", target, R"({"id":"r2","kind":"rawRecognition"})", "rawRecognition:r2"},
      {"target id of any form", target, R"({"kind":"recognition","id":"не id"})",
       "recognition:не id"},
      {"target run without id", target, R"({"kind":"run"})", "error: missing field `id`"},
      {"diagnostics ignores id", target, R"({"kind":"diagnostics","id":5})", "diagnostics:"},
      {"target without kind", target, R"({"id":"u1"})", "error: missing field `kind`"},
      {"target unknown kind", target, R"({"kind":"Run","id":"u1"})",
       "error: unknown variant `Run`, expected one of `recognition`, `rawRecognition`, `run`, "
       "`diagnostics`"},
      {"target id not text", target, R"({"kind":"run","id":1})",
       "error: invalid type: integer `1`, expected a string"},
      {"target array", target, R"(["run","u3"])", "run:u3"},
      {"target array diagnostics", target, R"(["diagnostics"])", "diagnostics:"},
      {"target array short", target, R"(["run"])", "error: invalid length 0"},
      {"target not a record", target, R"("run")", "error: invalid type: string \"run\""},
      // RetranscribeParams
      {"params without mode", params, "{" + kParams + "}", "custom-a.bin ru 2 full_buffer 10101"},
      {"params segmented", params, "{" + kParams + R"(,"decodeMode":"segmented"})",
       "custom-a.bin ru 2 segmented 10101"},
      {"params unknown mode", params, "{" + kParams + R"(,"decodeMode":"Full_Buffer"})",
       "custom-a.bin ru 2 segmented 10101"},
      {"params mode not text", params, "{" + kParams + R"(,"decodeMode":1})",
       "error: invalid type: integer `1`, expected a string"},
      {"params hints number", params,
       R"({"modelId":"m","language":"ru","decodeSpeed":2,)"
       R"("hints":1,"enhancement":false,"vad":true,)"
       R"("postprocess":false,"chunking":true})",
       "error: invalid type: integer `1`, expected a boolean"},
      {"params speed 256", params, R"({"modelId":"m","language":"ru","decodeSpeed":256})",
       "error: invalid value: integer `256`"},
      {"params speed -1", params, R"({"modelId":"m","language":"ru","decodeSpeed":-1})",
       "error: invalid value: integer `-1`"},
      {"params first missing", params, R"({"modelId":"m","decodeSpeed":1,"vad":true})",
       "error: missing field `language`"},
      {"params later missing", params,
       R"({"modelId":"m","language":"ru","decodeSpeed":1,"hints":true,"enhancement":true,)"
       R"("vad":true,"postprocess":true})",
       "error: missing field `chunking`"},
      {"params array", params, R"(["m","en",0,"segmented",false,true,false,true,false])",
       "m en 0 segmented 01010"},
      {"params array short", params, R"(["m","en",0,"segmented",false,true,false,true])",
       "error: invalid length 8"},
      // SettingDiff lists
      {"diffs", diffs, R"([{"field":"decodeMode","from":"a","to":"b","x":1},["hints","1","2"]])",
       R"([{"field":"decodeMode","from":"a","to":"b"},{"field":"hints","from":"1","to":"2"}])"},
      {"diff field as object", diffs, R"([{"field":{"model":null},"from":"","to":"x"}])",
       R"([{"field":"model","from":"","to":"x"}])"},
      {"diff field case", diffs, R"([{"field":"Model","from":"","to":"x"}])",
       "error: unknown variant `Model`, expected one of `model`, `language`, `speed`, "
       "`decodeMode`, `hints`, `enhancement`"},
      {"diff without to", diffs, R"([{"field":"model","from":""}])", "error: missing field `to`"},
      {"diff from not text", diffs, R"([{"field":"model","from":3,"to":""}])",
       "error: invalid type: integer `3`, expected a string"},
      {"diffs not a list", diffs, R"({"field":"model"})", "error: invalid type: map"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    // Stops the test, because JSON that does not parse is a mistake in the table and there is no
    // value to read. The comparisons below use EXPECT, so one failing case does not hide the
    // others.
    ASSERT_TRUE(value.has_value()) << c.name;
    const std::string got = c.read(*value);
    // Errors are matched by their beginning, so a case may give just the part it cares about:
    // "error: invalid length 6" passes whatever the message adds after it. Successful summaries
    // must match in full.
    if (c.expected.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

// The comparison is on the exact compact text, so a reordered, renamed or dropped key fails even
// where the JSON would mean the same.
TEST(HistoryCommandRecords, ResultsAreWrittenWithTheirKeysInOrder) {
  // The two options are opposites: one has a provider label and no reason, the other a reason and
  // no label. Between them they show null for either optional, and "available" following from the
  // reason alone.
  const HistoryScenarioOption available{"fix", "Исправить", "Local, Cloud", std::nullopt};
  const HistoryScenarioOption refused{"answer", "Ответ", std::nullopt, "history.input_missing"};
  EXPECT_EQ(json::dump_compact(to_json(available)).value(),
            R"({"scenarioId":"fix","title":"Исправить","providerLabel":"Local, Cloud",)"
            R"("available":true,"reasonCode":null})");
  EXPECT_EQ(json::dump_compact(to_json(refused)).value(),
            R"({"scenarioId":"answer","title":"Ответ","providerLabel":null,"available":false,)"
            R"("reasonCode":"history.input_missing"})");
  // The largest 64-bit unsigned value; passing it through a signed or floating-point number would
  // change the digits.
  EXPECT_EQ(json::dump_compact(to_json(RetranscribeStarted{18446744073709551615u, "r3"})).value(),
            R"({"jobId":18446744073709551615,"recognitionId":"r3"})");
  EXPECT_EQ(json::dump_compact(to_json(HistoryJobStarted{4, "u2"})).value(),
            R"({"jobId":4,"runId":"u2"})");

  history::EntryView view;
  view.entry = history::testing::bare_entry();
  view.ephemeral = {"r1", "u1"};
  view.jobs = {{7, "r1"}};
  // Passed as a named object and therefore copied, so view.entry is still whole for the expected
  // text below.
  const auto detail = HistoryEntryDetail::of(view);
  const auto text = json::dump_compact(to_json(detail)).value();
  // The entry's part of the expectation comes from the same writer the code uses. This checks how
  // the entry, the row ids and the jobs are put together, not the format of the entry itself.
  EXPECT_EQ(text, R"({"entry":)" +
                      json::dump_compact(history::write_history_entry(view.entry)).value() +
                      R"(,"ephemeral":["r1","u1"],"jobs":[{"jobId":7,"rowId":"r1"}]})");
}

}  // namespace records_test
}  // namespace parlix::history_commands
