/*
 * Checks how completions are counted, written and loaded: init on a temporary directory,
 * record_completion_with with a real or a failing writer, then current_data or get_snapshot. Where
 * a write succeeds, the data in memory is compared with the text of the file, because the two have
 * to agree. For the recording calls a reused key means the same request again, while a new key
 * with equal hour, scenario id, title and source lands in the same bucket. Two cases need no
 * process-wide state and call apply_completion or parse_stats_data directly.
 */
#include "scenario_usage_stats/scenario_usage_stats.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

// The statistics are process-wide; every test case runs as a process of its own.
namespace parlix::scenario_usage_stats {
namespace scenario_usage_stats_test {

namespace fs = std::filesystem;
using parlix::testing::read_file;
using parlix::testing::TempDir;
using parlix::testing::write_file;
using O = ScenarioUsageOutcome;

constexpr std::int64_t kNine = 1'767'250'800'000;  // a local 09:00
// One hour after kNine (3'600'000 ms). With id, title and source unchanged, the different hour
// alone has to open a second bucket.
constexpr std::int64_t kTen = kNine + 3'600'000;

// Id, title, hour and the default voice source are fixed here, so completions made by this helper
// share one bucket unless a test changes one of the four. The optional measures stay empty.
ScenarioUsageCompletion completion(std::string key, O outcome) {
  ScenarioUsageCompletion c;
  c.completion_key = std::move(key);
  c.scenarioId = "polish";
  c.scenarioTitle = "Причесать";
  c.bucketStartMs = kNine;
  c.outcome = outcome;
  return c;
}

// Passing std::nullopt for words or seconds stands for a request that did not report the measure;
// after one such success the bucket's sum is null for good.
ScenarioUsageCompletion voice(std::string key, O outcome, std::optional<std::uint64_t> words,
                              std::optional<std::uint64_t> seconds,
                              std::optional<std::uint64_t> duration) {
  auto c = completion(std::move(key), outcome);
  c.voice_word_count = words;
  c.voice_recording_seconds = seconds;
  c.successful_duration_ms = duration;
  return c;
}

// A Writer that touches no file and reports an error, so a test can fail a write without
// disturbing the directory. The text comes back unchanged from record_completion_with.
std::expected<void, std::string> failing(const fs::path&, std::string_view) {
  return std::unexpected("disk full");
}

std::string file_of(const TempDir& dir) { return read_file(dir / FILE_NAME); }

// The file holds exactly what the pretty writer makes of the counted data.
void expect_file_matches_data(const TempDir& dir) {
  // Compares byte for byte, so key order, indentation and stale buckets all show. It reads
  // current_data rather than get_snapshot, because the latter would retry pending writes and could
  // repair the file before the comparison.
  EXPECT_EQ(file_of(dir), json::dump_pretty(to_json(current_data())).value());
}

// Feeds the rows one after another into the same statistics, so the expected values are running
// totals and the order of the rows matters. Row 2 reports no seconds: the words go on from 12 to
// 15, 20 and 21, while the seconds stay null although later rows report them.
TEST(ScenarioUsage, CompletionsAppliedInOrderFillTheirBuckets) {
  struct Row {
    ScenarioUsageCompletion completion;
    // Number of buckets expected in the whole data after this row.
    std::size_t buckets;
    // The bucket the completion went to, after it.
    std::size_t bucket;
    std::uint64_t requests;
    std::uint64_t duration;
    std::optional<std::uint64_t> words;
    std::optional<std::uint64_t> seconds;
  };
  // Same hour, id and source as the rows before, but another title: the title is part of the
  // bucket's identity, so this one starts at one request.
  auto renamed = voice("6", O::Success, 1, 1, 10);
  renamed.scenarioTitle = "Причесать текст";
  auto at_ten = voice("7", O::Success, 2, 2, 20);  // 10:01, the hour after 09:59
  at_ten.bucketStartMs = kTen;
  const std::vector<Row> rows{
      {voice("1", O::Dispatched, 12, 7, 100), 1, 0, 1, 100, 12, 7},
      {voice("2", O::Success, 3, std::nullopt, 50), 1, 0, 2, 150, 15, std::nullopt},
      {voice("3", O::Dispatched, 5, 2, 25), 1, 0, 3, 175, 20, std::nullopt},
      // A failure counts its request only; an insertion adds no duration.
      {voice("4", O::Failed, 9, 9, 900), 1, 0, 4, 175, 20, std::nullopt},
      {voice("5", O::Inserted, 1, 1, std::nullopt), 1, 0, 5, 175, 21, std::nullopt},
      {renamed, 2, 1, 1, 10, 1, 1},
      {at_ten, 3, 2, 1, 20, 2, 2},
      // The same request again, after it was written: counted once.
      {voice("3", O::Dispatched, 5, 2, 25), 3, 0, 5, 175, 21, std::nullopt},
  };
  TempDir dir;
  // A directory without a file is a normal first start, not corruption, hence no result.
  ASSERT_EQ(init(dir.path()), std::nullopt);
  for (const auto& row : rows) {
    SCOPED_TRACE("completion " + row.completion.completion_key);
    // Stops at the first refused write, since the totals of the later rows build on this one.
    ASSERT_TRUE(record_completion_with(row.completion, persist_atomically));
    const auto data = current_data();
    ASSERT_EQ(data.hourly.size(), row.buckets);
    const auto& bucket = data.hourly[row.bucket];
    EXPECT_EQ(bucket.requestCount, row.requests);
    EXPECT_EQ(bucket.successfulDurationMs, row.duration);
    EXPECT_EQ(bucket.voiceWordCount, row.words);
    EXPECT_EQ(bucket.voiceRecordingSeconds, row.seconds);
    // Set by the first completion and left alone afterwards, also by the row of the next hour.
    EXPECT_EQ(data.detailedSinceMs, kNine);
    expect_file_matches_data(dir);
  }
  // The outcome counts of the first bucket add up to its five requests: 2 dispatched, 1 success, 1
  // failed, 1 inserted.
  const auto first = current_data().hourly[0];
  EXPECT_EQ(first.dispatchedCount, 2U);
  EXPECT_EQ(first.successCount, 1U);
  EXPECT_EQ(first.failedCount, 1U);
  EXPECT_EQ(first.insertedCount, 1U);
}

// Works on a local data object, so neither init nor a file is needed.
TEST(ScenarioUsage, OutcomesOutsideTheFiveAndSelectedTextAreCountedAsTheirSourceSays) {
  ScenarioUsageStatsData data;
  for (const auto outcome : {O::Cancelled, O::Empty})
    apply_completion(data, completion("c", outcome));
  // Not even detailedSinceMs is set, so an uncounted request cannot fix the start of the
  // statistics.
  EXPECT_EQ(data, ScenarioUsageStatsData{});

  auto selected = completion("s", O::ClipboardFallback);
  selected.source = ScenarioUsageSource::SelectedText;
  selected.selected_text_char_count = 40;
  selected.userBypassedProcessing = true;
  apply_completion(data, selected);
  selected.selected_text_char_count = 2;
  // Counted again although the key is the same: apply_completion does not look at keys, the
  // recording calls do. The character sums give 40 + 2 = 42.
  apply_completion(data, selected);
  ASSERT_EQ(data.hourly.size(), 1U);
  EXPECT_EQ(data.hourly[0].selectedTextCharCount, 42U);
  EXPECT_EQ(data.hourly[0].clipboardFallbackCount, 2U);
  EXPECT_EQ(data.hourly[0].userBypassedProcessingCount, 2U);
  EXPECT_EQ(data.hourly[0].voiceWordCount, std::nullopt);
}

// The first attempt leaves the key pending, the second brings the same key with a working writer.
// The pending entry is written once, giving one request instead of two.
TEST(ScenarioUsage, ARepeatedKeyMergesIntoThePendingCompletion) {
  TempDir dir;
  ASSERT_EQ(init(dir.path()), std::nullopt);
  EXPECT_EQ(record_completion_with(voice("1", O::Success, 4, 1, 10), failing).error(), "disk full");
  EXPECT_EQ(current_data(), ScenarioUsageStatsData{}) << "a failed write changes nothing";
  EXPECT_FALSE(fs::exists(dir / FILE_NAME));
  // The session reported again before anything was written: still one request.
  ASSERT_TRUE(record_completion_with(voice("1", O::Success, 4, 1, 10), persist_atomically));
  const auto data = current_data();
  ASSERT_EQ(data.hourly.size(), 1U);
  EXPECT_EQ(data.hourly[0].requestCount, 1U);
  expect_file_matches_data(dir);
}

// Covers both kinds of undo: completion 3 changes an existing bucket, completion 2 would create a
// new one for the next hour. After the failures the data must equal the copy taken before, with no
// empty bucket left behind.
TEST(ScenarioUsage, AFailedWriteRestoresTheBucketsItChanged) {
  TempDir dir;
  ASSERT_EQ(init(dir.path()), std::nullopt);
  ASSERT_TRUE(record_completion_with(voice("1", O::Success, 4, 1, 10), persist_atomically));
  const auto before = current_data();
  const auto file_before = file_of(dir);
  auto other = voice("2", O::Success, 1, 1, 1);
  other.bucketStartMs = kTen;
  EXPECT_FALSE(record_completion_with(voice("3", O::Success, 1, 1, 1), failing));
  EXPECT_FALSE(record_completion_with(other, failing));
  EXPECT_EQ(current_data(), before);
  EXPECT_EQ(file_of(dir), file_before);

  // Both pending ones go out with the next write, each once.
  ASSERT_TRUE(record_completion_with(voice("4", O::Success, 1, 1, 1), persist_atomically));
  const auto data = current_data();
  ASSERT_EQ(data.hourly.size(), 2U);
  // Completions 1, 3 and 4 share the nine o'clock bucket; completion 2 is alone in the ten o'clock
  // one.
  EXPECT_EQ(data.hourly[0].requestCount, 3U);
  EXPECT_EQ(data.hourly[1].requestCount, 1U);
  expect_file_matches_data(dir);
}

// The stored record also lacks several counters and carries an unknown key: absent counters load
// as 0, absent optional sums as null, and the unknown key is ignored.
TEST(ScenarioUsage, OlderKeyNamesLoadAndAreWrittenBackUnderTheNewOnes) {
  TempDir dir;
  write_file(dir / FILE_NAME,
             R"({"detailedSinceMs": 5, "hourly": [{"localHourStartMs": 5, "scenarioId": "a",)"
             R"( "scenarioTitleSnapshot": "A", "source": "voice", "requestCount": 1,)"
             R"( "successCount": 1, "successfulDurationMs": 2, "extra": true}]})");
  ASSERT_EQ(init(dir.path()), std::nullopt);
  const auto loaded = current_data();
  ASSERT_EQ(loaded.hourly.size(), 1U);
  EXPECT_EQ(loaded.hourly[0].bucketStartMs, 5);
  EXPECT_EQ(loaded.hourly[0].scenarioTitle, "A");
  EXPECT_EQ(loaded.hourly[0].failedCount, 0U);
  EXPECT_EQ(loaded.hourly[0].voiceWordCount, std::nullopt);

  // A completion for another bucket forces a rewrite, which shows that the loaded bucket is
  // written out under the new names too.
  ASSERT_TRUE(record_completion_with(completion("1", O::Success), persist_atomically));
  const auto text = file_of(dir);
  EXPECT_NE(text.find("\"bucketStartMs\": 5,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"scenarioTitle\": \"A\","), std::string::npos) << text;
  EXPECT_EQ(text.find("localHourStartMs"), std::string::npos) << text;
  EXPECT_EQ(text.find("scenarioTitleSnapshot"), std::string::npos) << text;
  expect_file_matches_data(dir);
}

TEST(ScenarioUsage, AnUnreadableRecordIsRefusedWhole) {
  // Leaves out the hour and successCount, so that each case can omit, repeat or supply them.
  const std::string row = R"("scenarioId":"a","scenarioTitle":"A","source":"voice",)"
                          R"("requestCount":1,"successfulDurationMs":2)";
  struct Case {
    std::string text;
    std::string error;
  };
  // In the fourth case the second source is both repeated and invalid; the repetition is what gets
  // reported.
  for (
      const auto& [text, error] : {
          Case{R"({"hourly":[{"bucketStartMs":5,)" + row + "}]}", "missing field `successCount`"},
          Case{R"({"hourly":[{"bucketStartMs":5,"localHourStartMs":5,"successCount":1,)" + row +
                   "}]}",
               "duplicate field `bucketStartMs`"},
          Case{R"({"detailedSinceMs":1,"detailedSinceMs":2})", "duplicate field `detailedSinceMs`"},
          Case{R"({"hourly":[{"bucketStartMs":5,"successCount":1,)" + row +
                   R"(,"source":"radio"}]})",
               "duplicate field `source`"},
          Case{
              R"({"hourly":[{"bucketStartMs":5,"successCount":1,"scenarioId":"a",)"
              R"("scenarioTitle":"A","source":"radio","requestCount":1,"successfulDurationMs":2}]})",
              "unknown variant `radio`"},
          Case{R"({"hourly":{}})", "invalid type: map"},
      }) {
    const auto read = parse_stats_data(text);
    ASSERT_FALSE(read.has_value()) << text;
    // Looks for a part of the message, so further text around it does not matter.
    EXPECT_NE(read.error().message.find(error), std::string::npos) << read.error().message;
  }
}

// One missing required counter makes the whole file count as damaged. The backup keeps its exact
// bytes, and init itself already puts the empty statistics in its place, before a completion
// arrives.
TEST(ScenarioUsage, AFileLackingACounterIsMovedAsideAndTheStatisticsStartEmpty) {
  TempDir dir;
  const std::string content =
      R"({"hourly":[{"bucketStartMs":5,"scenarioId":"a","scenarioTitle":"A","source":"voice",)"
      R"("requestCount":1,"successfulDurationMs":2}]})";
  write_file(dir / FILE_NAME, content);
  const auto corruption = init(dir.path());
  ASSERT_TRUE(corruption);
  EXPECT_EQ(corruption->source, "scenario_usage_stats");
  EXPECT_EQ(read_file(corruption->backup_path), content);
  EXPECT_EQ(current_data(), ScenarioUsageStatsData{});
  EXPECT_EQ(file_of(dir), "{\n  \"detailedSinceMs\": 0,\n  \"hourly\": []\n}");
}

TEST(ScenarioUsage, CompletionsWaitWhileTheFileCannotBeWrittenAndAReadWritesThemOnce) {
  parlix::testing::LogCapture logs("parlix_lib::scenario_usage_stats");
  TempDir dir;
  ASSERT_EQ(init(dir.path()), std::nullopt);
  // A directory where the temporary file goes fails every write, also as root.
  fs::create_directories(dir / "scenario_usage_stats.json.tmp" / "x");
  for (const auto* key : {"1", "2"}) {
    const auto recorded = record_completion_with(completion(key, O::Success), persist_atomically);
    ASSERT_FALSE(recorded);
    EXPECT_TRUE(recorded.error().starts_with("failed to write temporary file "))
        << recorded.error();
  }
  // The read retries both pending completions, fails, logs once and still answers with the
  // unchanged, empty statistics.
  EXPECT_EQ(get_snapshot(), ScenarioUsageStatsSnapshot{});
  EXPECT_EQ(logs.count("failed to retry pending scenario usage stats: failed to write "), 1U);

  fs::remove_all(dir / "scenario_usage_stats.json.tmp");
  // With the obstacle gone, the same read writes both completions in one go.
  const auto snapshot = get_snapshot();
  ASSERT_EQ(snapshot.hourly.size(), 1U);
  EXPECT_EQ(snapshot.hourly[0].successCount, 2U);
  expect_file_matches_data(dir);
  // Nothing is pending any more: a second read writes nothing.
  fs::remove(dir / FILE_NAME);
  // The answer comes from memory, so it stays the same although the file was deleted; the file not
  // coming back proves that no write took place.
  EXPECT_EQ(get_snapshot(), snapshot);
  EXPECT_FALSE(fs::exists(dir / FILE_NAME));
}

TEST(ScenarioUsage, AFileThatCouldNotBeReadIsNeverOverwritten) {
  TempDir dir;
  write_file(dir / FILE_NAME, R"({"detailedSinceMs": 7, "hourly": []})");
  stats_file::detail::set_file_reader(
      [](const fs::path&) -> std::expected<std::string, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
      });
  const auto corruption = init(dir.path());
  // The failing reader is needed for init alone and is taken back at once.
  stats_file::detail::set_file_reader(nullptr);
  ASSERT_TRUE(corruption);
  // Nothing was read, so nothing could be copied aside; the corruption is still reported, with an
  // empty path.
  EXPECT_EQ(corruption->backup_path, "");
  const auto recorded = record_completion_with(completion("1", O::Success), persist_atomically);
  ASSERT_FALSE(recorded);
  EXPECT_NE(recorded.error().find("could not be read at start-up"), std::string::npos);
  // The one-line text differs from the pretty layout, so even a rewrite of equal data would be
  // noticed.
  EXPECT_EQ(file_of(dir), R"({"detailedSinceMs": 7, "hourly": []})");
}

// The completion refused before init is kept. Both share one bucket, so the first write after the
// load counts 2 requests.
TEST(ScenarioUsage, BeforeTheLoadCompletionsWaitAndTheAnswerIsEmpty) {
  EXPECT_EQ(record_completion_with(completion("1", O::Inserted), persist_atomically).error(),
            "scenario usage stats state is not initialized");
  EXPECT_EQ(json::dump_compact(to_json(get_snapshot())).value(),
            R"({"detailedSinceMs":0,"hourly":[]})");
  TempDir dir;
  ASSERT_EQ(init(dir.path()), std::nullopt);
  // Written with the first completion after the load.
  ASSERT_TRUE(record_completion_with(completion("2", O::Success), persist_atomically));
  const auto data = current_data();
  ASSERT_EQ(data.hourly.size(), 1U);
  EXPECT_EQ(data.hourly[0].requestCount, 2U);
  expect_file_matches_data(dir);
}

}  // namespace scenario_usage_stats_test
}  // namespace parlix::scenario_usage_stats
