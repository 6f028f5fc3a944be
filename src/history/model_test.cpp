/*
 * Pins the JSON form of a history entry and the operations on it: search texts, stripping by
 * stored kinds, and scenario snapshots. The tests take the shared full or bare entry, change a
 * copy, and compare exact text or whole records with operator==. Two literals hold the expected
 * meta.json, so a renamed, added or reordered key fails as a text mismatch even when reader and
 * writer still agree with each other. Comparing whole records means a field changed by accident
 * fails a test just as a field forgotten does.
 */
#include "history/model.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/test_entries.hpp"
#include "json/json.hpp"
#include "scenarios/scenarios.hpp"
#include "tests/support/json_values.hpp"

namespace parlix::history {
namespace model_test {

using testing::bare_entry;
using testing::full_entry;

// meta.json of full_entry(), key for key as the record declares them.
constexpr std::string_view kFullEntryPretty = R"json({
  "schemaVersion": 2,
  "id": "018bcfe568012345",
  "startedAtMs": 1700000000000,
  "stoppedAtMs": 1700000000750,
  "durationMs": 750,
  "appVersion": "0.9.3",
  "app": {
    "name": "Text Editor",
    "bundleId": "org.gnome.TextEditor"
  },
  "stored": {
    "audio": true,
    "text": true
  },
  "audio": {
    "format": "wav_pcm_i16_16k_mono",
    "stage": "parent_capture_16k",
    "bytes": 24044,
    "samples": 12000,
    "missing": false
  },
  "capture": {
    "interrupted": true,
    "backend": "raw",
    "policy": {
      "enhancement": true,
      "inputGain": 0.7,
      "stage": "device"
    }
  },
  "selection": {
    "text": "Выделенный текст",
    "chars": 16
  },
  "live": {
    "status": "fallback",
    "sealed": true
  },
  "recognitions": [
    {
      "id": "r1",
      "origin": "live",
      "createdAtMs": 1700000001000,
      "params": {
        "modelId": "custom-ggml-large.bin",
        "modelName": "Large v3",
        "language": "ru",
        "decodeSpeed": 2,
        "decode": "beam_search(beam=5)",
        "decodeMode": "full_buffer",
        "hints": true,
        "hintsCount": 3,
        "enhancement": true,
        "enhancementMode": "auto",
        "vad": true,
        "chunking": true,
        "itnApplied": true,
        "dictionaryApplied": true,
        "provider": "cpu",
        "engine": "parakeet",
        "fallback": "fail_open_cpu"
      },
      "status": "ok",
      "errorCode": "stt.retry",
      "rawText": "привет мир двадцать",
      "text": "Привет, мир 20",
      "lowConfidence": [
        "мир",
        "20"
      ],
      "metrics": {
        "sttMs": 812,
        "postprocessMs": 4,
        "doubtful": 2
      },
      "attempts": 2
    }
  ],
  "runs": [
    {
      "id": "u1",
      "origin": "history",
      "recognitionId": "r1",
      "scenario": {
        "id": "translate",
        "title": "Перевод",
        "kind": "selection",
        "pipeline": {
          "source": "selectedText",
          "voiceInstruction": true,
          "processors": [
            {
              "id": "translate-step-1",
              "promptTemplate": "Translate: {{input}} ({{voice}})",
              "model": "qwen3:8b",
              "providerId": "local",
              "maxTokens": 512,
              "keepAlive": "5m",
              "disableThinking": true,
              "reasoningEffort": "low",
              "temperature": 0.7
            }
          ],
          "output": "clipboard"
        }
      },
      "startedAtMs": 1700000002000,
      "durationMs": 1500,
      "status": "clipboard_fallback",
      "warning": "guard_warned",
      "errorCode": "llm.timeout",
      "errorMessage": "Таймаут",
      "result": "Hello, world 20",
      "llm": [
        {
          "step": 0,
          "providerId": "local",
          "model": "qwen3:8b",
          "durationMs": 1400,
          "tokens": 42
        }
      ],
      "attempts": 3
    }
  ]
})json";

// Absent values stay in the text as null and empty lists as [], so a reader finds the same
// top-level keys here as in the full entry. The adjacent literals join into one string that is
// compared byte for byte, so no space or line break may slip in between the pieces.
constexpr std::string_view kBareEntryCompact =
    R"({"schemaVersion":2,"id":"0000000000000001","startedAtMs":0,"stoppedAtMs":0,)"
    R"("durationMs":0,"appVersion":"0.9.3","app":{"name":null,"bundleId":null},)"
    R"("stored":{"audio":false,"text":true},"audio":null,)"
    R"("capture":{"interrupted":false,"backend":"voice","policy":null},"selection":null,)"
    R"("live":{"status":"in_progress","sealed":false},"recognitions":[],"runs":[]})";

// Unwraps the dump without looking at it first, so it suits only entries whose dump must succeed.
// A test where the dump itself is in question calls json::dump_pretty and asserts on the result.
std::string pretty(const HistoryEntry& entry) {
  return json::dump_pretty(write_history_entry(entry)).value();
}

std::string compact(const HistoryEntry& entry) {
  return json::dump_compact(write_history_entry(entry)).value();
}

// ---- Writing and reading back --------------------------------------------------------------

TEST(HistoryEntry, FullEntryIsWrittenWithEveryKeyInDeclaredOrderAndReadsBackEqual) {
  const HistoryEntry entry = full_entry();
  // The text comparison guards the key order, which equality of the parsed records below cannot
  // see.
  EXPECT_EQ(pretty(entry), kFullEntryPretty);

  // Parses the literal, not the text just written, so the reader is held to the fixed form even
  // when the writer has drifted from it.
  auto back = parse_history_entry(kFullEntryPretty);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, entry);
}

TEST(HistoryEntry, AbsentValuesAreWrittenAsNullAndEmptyListsAsBrackets) {
  const HistoryEntry entry = bare_entry();
  EXPECT_EQ(compact(entry), kBareEntryCompact);

  auto back = parse_history_entry(kBareEntryCompact);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, entry);
  EXPECT_FALSE(back->audio);
  EXPECT_FALSE(back->selection);
}

TEST(HistoryEntry, NestedNullsReadBackAsAbsent) {
  HistoryEntry entry = full_entry();
  entry.app = SourceApp{};
  // A character count without its text is a valid state, not a broken one: stripping the text from
  // an entry leaves exactly this behind.
  entry.selection = SelectionInput{.text = std::nullopt, .chars = 9};
  auto& recognition = entry.recognitions.front();
  recognition.params.modelName.reset();
  recognition.params.decodeMode.reset();
  recognition.params.enhancementMode.reset();
  recognition.params.engine.reset();
  recognition.params.fallback.reset();
  recognition.errorCode.reset();
  recognition.rawText.reset();
  recognition.text.reset();
  recognition.lowConfidence.clear();
  auto& run = entry.runs.front();
  run.recognitionId.reset();
  run.durationMs.reset();
  run.warning.reset();
  run.errorCode.reset();
  run.errorMessage.reset();
  run.result.reset();
  run.llm.front().tokens.reset();
  run.scenario.pipeline.processors.clear();

  const std::string text = pretty(entry);
  auto back = parse_history_entry(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, entry);
  // The match can only come from the run, as the entry's own durationMs is a number and the LLM
  // step's is 1400. The leading :: is needed for gmock, because plain testing finds a nearer
  // namespace inside parlix first.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("durationMs": null)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("lowConfidence": [])"));
}

TEST(HistoryEntry, EveryEnumerationNameRoundTrips) {
  HistoryEntry entry = bare_entry();
  // Counts from 0 to the last enumerator, so the values must be contiguous and Interrupted must
  // stay the last one; a status added behind it would not be tested. The same holds for the loops
  // below, with GuardWarned as the last warning.
  for (int i = 0; i <= static_cast<int>(EntryStatus::Interrupted); ++i) {
    entry.live.status = static_cast<EntryStatus>(i);
    auto back = parse_history_entry(compact(entry));
    ASSERT_TRUE(back) << json_text(entry.live.status);
    EXPECT_EQ(back->live.status, entry.live.status);
  }
  for (int i = 0; i <= static_cast<int>(RecognitionStatus::Interrupted); ++i) {
    const auto status = static_cast<RecognitionStatus>(i);
    auto back = read_recognition_status(json::Value(std::string(json_text(status))));
    ASSERT_TRUE(back) << json_text(status);
    EXPECT_EQ(*back, status);
  }
  for (int i = 0; i <= static_cast<int>(RunStatus::Interrupted); ++i) {
    const auto status = static_cast<RunStatus>(i);
    auto back = read_run_status(json::Value(std::string(json_text(status))));
    ASSERT_TRUE(back) << json_text(status);
    EXPECT_EQ(*back, status);
  }
  for (int i = 0; i <= static_cast<int>(RunWarning::GuardWarned); ++i) {
    const auto warning = static_cast<RunWarning>(i);
    auto back = read_run_warning(json::Value(std::string(json_text(warning))));
    ASSERT_TRUE(back) << json_text(warning);
    EXPECT_EQ(*back, warning);
  }
  // The two spellings serve different readers: json_text gives the stored form, such as
  // clipboard_fallback in the full entry, while log_text gives the enumerator's own name,
  // ClipboardFallback.
  EXPECT_EQ(json_text(CaptureBackend::Voice), "voice");
  EXPECT_EQ(json_text(Origin::History), "history");
  EXPECT_EQ(log_text(RecognitionStatus::Ok), "Ok");
  EXPECT_EQ(log_text(RunStatus::TypingStopped), "TypingStopped");
  EXPECT_EQ(log_text(RunStatus::ClipboardFallback), "ClipboardFallback");
}

TEST(HistoryEntry, ExtraKeysAreDroppedWhenTheEntryIsWrittenBack) {
  json::Value value = ::parlix::testing::value_of(kFullEntryPretty);
  // One unknown key sits at the top and one deep inside a run's scenario, since each nested record
  // is read separately and either level could refuse it. The text comparison at the end also
  // proves that no known key was lost on the way.
  value["extra"] = 1;
  value["runs"][0]["scenario"]["icon"] = "x";
  auto back = read_history_entry(value);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(pretty(*back), kFullEntryPretty);
}

// JSON has no number for NaN or infinity, so the writer has to substitute one. An infinity becomes
// the largest float of the same sign, and NaN becomes a fixed value that depends on the field.
TEST(HistoryEntry, NonFiniteFloatsAreWrittenAsNumbersThatReadBack) {
  struct Case {
    float gain;
    float expected;
  };
  constexpr float kMax = std::numeric_limits<float>::max();
  for (auto [gain, expected] : {Case{std::numeric_limits<float>::quiet_NaN(), 1.0f},
                                Case{std::numeric_limits<float>::infinity(), kMax},
                                Case{-std::numeric_limits<float>::infinity(), -kMax}}) {
    HistoryEntry entry = full_entry();
    entry.capture.policy->inputGain = gain;
    entry.runs.front().scenario.pipeline.processors.front().temperature = gain;

    auto back = parse_history_entry(pretty(entry));
    ASSERT_TRUE(back) << gain << ": " << back.error().message;
    // The comparison is exact, so the largest float must be written with enough digits to come
    // back as the very same value.
    EXPECT_EQ(back->capture.policy->inputGain, expected) << gain;
    const float temperature = back->runs.front().scenario.pipeline.processors.front().temperature;
    // The expected column holds the gain's replacement for NaN, 1.0, but the temperature falls
    // back to 0.3, so that case is told apart here.
    EXPECT_EQ(temperature, std::isnan(gain) ? 0.3f : expected) << gain;
  }
}

TEST(HistoryEntry, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  HistoryEntry entry = full_entry();
  // Three ways for bytes to be invalid: \xe9 opens a three-byte sequence that never follows, \xff
  // cannot occur in UTF-8 at all, and \xc3 lacks its second byte. Each must turn into one U+FFFD
  // while the valid characters before it survive.
  entry.app.name = std::string("Caf\xe9");
  entry.recognitions.front().lowConfidence.push_back("\xff");
  entry.runs.front().scenario.pipeline.processors.front().promptTemplate = "p\xc3";

  // Checked here instead of through pretty(), since a dump that refuses such bytes is the very
  // failure this test looks for.
  auto written = json::dump_pretty(write_history_entry(entry));
  ASSERT_TRUE(written) << written.error().message;
  auto back = parse_history_entry(*written);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->app.name, "Caf\uFFFD");
  EXPECT_EQ(back->recognitions.front().lowConfidence.back(), "\uFFFD");
  EXPECT_EQ(back->runs.front().scenario.pipeline.processors.front().promptTemplate, "p\uFFFD");
}

TEST(HistoryEntry, AudioReferenceCountsHeaderAndTwoBytesPerSample) {
  EXPECT_EQ(AudioRef::wav_16k(0), (AudioRef{.format = "wav_pcm_i16_16k_mono",
                                            .stage = "parent_capture_16k",
                                            .bytes = 44,
                                            .samples = 0,
                                            .missing = false}));
  // The 44 header bytes plus 16000 samples of two bytes give 32044. By the same rule the full
  // entry's 12000 samples give the 24044 seen in its JSON.
  EXPECT_EQ(AudioRef::wav_16k(16000).bytes, 32044u);
}

TEST(HistoryEntry, SearchTextsFollowRecognitionsThenRunsThenSelection) {
  HistoryEntry entry = full_entry();
  Recognition second = testing::test_recognition();
  second.id = "r2";
  second.text = "второй";
  // Without a raw text this row adds one string instead of two, and no empty placeholder takes its
  // place in the list.
  second.rawText.reset();
  entry.recognitions.push_back(second);
  // ElementsAre fixes both order and completeness: within a recognition the final text comes
  // before the raw one, and of the run only the result counts. Its error message and prompt
  // template must not turn up.
  EXPECT_THAT(search_texts(entry),
              ::testing::ElementsAre("Привет, мир 20", "привет мир двадцать", "второй",
                                     "Hello, world 20", "Выделенный текст"));

  // The texts are still filled in at this point, so the flag alone has to keep them out of the
  // search.
  entry.stored.text = false;
  EXPECT_THAT(search_texts(entry), ::testing::IsEmpty());
}

// ---- Stripping -----------------------------------------------------------------------------

TEST(StoredKinds, StrippingTextRemovesEveryTextAndKeepsEverythingElse) {
  const HistoryEntry original = full_entry();
  HistoryEntry entry = original;
  // The flags name the kinds to keep, not the kinds to remove, so text = false is what clears the
  // texts.
  StoredKinds{.audio = true, .text = false}.strip(entry);

  // Built by hand from the untouched original and compared whole, so the test fails both when a
  // text survives and when anything else is removed.
  HistoryEntry expected = original;
  expected.selection->text.reset();
  expected.recognitions.front().rawText.reset();
  expected.recognitions.front().text.reset();
  expected.recognitions.front().lowConfidence.clear();
  expected.runs.front().errorMessage.reset();
  expected.runs.front().result.reset();
  EXPECT_EQ(entry, expected);
  // The owner sets `stored` itself.
  EXPECT_EQ(entry.stored, original.stored);
  EXPECT_EQ(entry.selection->chars, 16u);
  EXPECT_EQ(entry.recognitions.front().errorCode, "stt.retry");
  EXPECT_EQ(entry.runs.front().errorCode, "llm.timeout");
}

TEST(StoredKinds, StrippingAudioRemovesOnlyTheAudioReference) {
  HistoryEntry entry = full_entry();
  StoredKinds{.audio = false, .text = true}.strip(entry);
  HistoryEntry expected = full_entry();
  expected.audio.reset();
  EXPECT_EQ(entry, expected);
}

TEST(StoredKinds, StrippingIsIdempotentAndKeepingBothChangesNothing) {
  for (const StoredKinds kinds : {StoredKinds{true, true}, StoredKinds{true, false},
                                  StoredKinds{false, true}, StoredKinds{false, false}}) {
    HistoryEntry once = full_entry();
    kinds.strip(once);
    // Stripping twice does happen: the owner strips an entry on creation and, if its first write
    // failed, strips it again on a retry.
    HistoryEntry twice = once;
    kinds.strip(twice);
    EXPECT_EQ(twice, once) << kinds.audio << kinds.text;
    if (kinds.audio && kinds.text) {
      EXPECT_EQ(once, full_entry());
    }
  }
}

TEST(StoredKinds, StrippingTextFromAnEntryWithoutSelectionStillClearsRecognitionsAndRuns) {
  HistoryEntry entry = full_entry();
  // A missing selection must not end the stripping early, so the recognition and the run are
  // checked as well.
  entry.selection.reset();
  entry.audio.reset();
  StoredKinds{.audio = false, .text = false}.strip(entry);
  EXPECT_FALSE(entry.selection);
  EXPECT_FALSE(entry.audio);
  EXPECT_FALSE(entry.recognitions.front().text);
  EXPECT_FALSE(entry.runs.front().result);
}

// ---- Scenario snapshots --------------------------------------------------------------------

TEST(ScenarioSnapshot, CopiesIdTitleKindAndPipelineOnly) {
  scenarios::Scenario scenario;
  scenario.id = "translate";
  scenario.title = "Перевод";
  scenario.icon = "globe";
  scenario.kind = scenarios::ScenarioKind::Selection;
  scenario.order = 4;
  scenario.pipeline = testing::test_pipeline();
  scenario.hotkey = "Ctrl+Alt+T";
  scenario.enabled = false;
  scenario.system = true;

  const ScenarioSnapshot snapshot = ScenarioSnapshot::of(scenario);
  EXPECT_EQ(snapshot, (ScenarioSnapshot{.id = "translate",
                                        .title = "Перевод",
                                        .kind = scenarios::ScenarioKind::Selection,
                                        .pipeline = testing::test_pipeline()}));
  // The prefix has pipeline following kind directly, so an icon or order written between them
  // would break the match.
  EXPECT_THAT(::parlix::testing::compact(write_scenario_snapshot(snapshot)),
              ::testing::StartsWith(R"({"id":"translate","title":"Перевод","kind":"selection",)"
                                    R"("pipeline":{"source":"selectedText",)"));
}

TEST(ScenarioSnapshot, KeepsWhatRanAfterTheScenarioIsEdited) {
  scenarios::Scenario scenario;
  scenario.id = "translate";
  scenario.title = "Перевод";
  scenario.kind = scenarios::ScenarioKind::Selection;
  scenario.pipeline = testing::test_pipeline();
  const ScenarioSnapshot snapshot = ScenarioSnapshot::of(scenario);

  // Edits every copied field except the id, and the pipeline both inside an existing step and in
  // its length. A snapshot that shared the step list with the scenario, not copied it, would
  // change along with it.
  scenario.title = "Translate";
  scenario.kind = scenarios::ScenarioKind::Voice;
  scenario.pipeline.processors.front().promptTemplate = "changed";
  scenario.pipeline.processors.push_back(scenarios::LlmStep{});

  EXPECT_EQ(snapshot.title, "Перевод");
  EXPECT_EQ(snapshot.kind, scenarios::ScenarioKind::Selection);
  EXPECT_EQ(snapshot.pipeline, testing::test_pipeline());
}

}  // namespace model_test
}  // namespace parlix::history
