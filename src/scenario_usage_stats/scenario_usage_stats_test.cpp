#include "scenario_usage_stats/scenario_usage_stats.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

// The statistics are process-wide; every test case runs as a process of its own.
namespace parlix::scenario_usage_stats {
namespace scenario_usage_stats_test {

ScenarioUsageCompletion completion(std::string key, ScenarioUsageOutcome outcome) {
  ScenarioUsageCompletion c;
  c.completion_key = std::move(key);
  c.scenarioId = "polish";
  c.scenarioTitle = "Причесать";
  c.bucketStartMs = 1'767'259'800'000;
  c.outcome = outcome;
  return c;
}

ScenarioUsageCompletion voice(std::optional<std::uint64_t> words,
                              std::optional<std::uint64_t> seconds, std::uint64_t duration) {
  auto c = completion("k", ScenarioUsageOutcome::Dispatched);
  c.voice_word_count = words;
  c.voice_recording_seconds = seconds;
  c.successful_duration_ms = duration;
  return c;
}

std::expected<void, std::string> write_for_real(const std::filesystem::path& path,
                                                const ScenarioUsageStatsData& data) {
  return persist_atomically(path, data);
}

TEST(ApplyCompletion, OptionalSumsStayNumbersOnlyWhileEverySuccessReportedThem) {
  ScenarioUsageStatsData data;
  apply_completion(data, voice(12, 7, 100));
  ASSERT_EQ(data.hourly.size(), 1U);
  EXPECT_EQ(data.detailedSinceMs, 1'767'259'800'000);
  EXPECT_EQ(data.hourly[0].voiceWordCount, 12U);
  EXPECT_EQ(data.hourly[0].voiceRecordingSeconds, 7U);
  apply_completion(data, voice(3, std::nullopt, 50));
  EXPECT_EQ(data.hourly[0].voiceWordCount, 15U);
  EXPECT_EQ(data.hourly[0].voiceRecordingSeconds, std::nullopt);
  apply_completion(data, voice(5, 2, 25));
  EXPECT_EQ(data.hourly[0].voiceWordCount, 20U);
  EXPECT_EQ(data.hourly[0].voiceRecordingSeconds, std::nullopt);
  EXPECT_EQ(data.hourly[0].dispatchedCount, 3U);
  EXPECT_EQ(data.hourly[0].successfulDurationMs, 175U);
}

TEST(ApplyCompletion, AFailureCountsOnlyItsRequestAndUncountedOutcomesNothing) {
  ScenarioUsageStatsData data;
  auto failed = voice(9, 9, 900);
  failed.outcome = ScenarioUsageOutcome::Failed;
  failed.userBypassedProcessing = true;
  apply_completion(data, failed);
  ASSERT_EQ(data.hourly.size(), 1U);
  const auto& row = data.hourly[0];
  EXPECT_EQ(row.requestCount, 1U);
  EXPECT_EQ(row.failedCount, 1U);
  EXPECT_EQ(row.userBypassedProcessingCount, 1U);
  EXPECT_EQ(row.successfulDurationMs, 0U);
  EXPECT_EQ(row.voiceWordCount, std::nullopt);

  for (const auto outcome : {ScenarioUsageOutcome::Cancelled, ScenarioUsageOutcome::Empty}) {
    apply_completion(data, completion("c", outcome));
  }
  EXPECT_EQ(data.hourly.size(), 1U);
  EXPECT_EQ(data.hourly[0].requestCount, 1U);

  // A new title or another hour is another bucket.
  auto renamed = completion("r", ScenarioUsageOutcome::Success);
  renamed.scenarioTitle = "Новое имя";
  apply_completion(data, renamed);
  auto later = completion("l", ScenarioUsageOutcome::Success);
  later.bucketStartMs += 3'600'000;
  apply_completion(data, later);
  EXPECT_EQ(data.hourly.size(), 3U);
  EXPECT_EQ(data.detailedSinceMs, 1'767'259'800'000);
}

TEST(StatsFile, ReadsOlderNamesAndDefaultsAndRefusesAMissingRequiredCounter) {
  const auto read = parse_stats_data(
      R"({"hourly":[{"localHourStartMs":5,"scenarioId":"a","scenarioTitleSnapshot":"A",)"
      R"("source":"voice","requestCount":1,"successCount":1,"successfulDurationMs":2}]})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->detailedSinceMs, 0);
  EXPECT_EQ(read->hourly[0].bucketStartMs, 5);
  EXPECT_EQ(read->hourly[0].scenarioTitle, "A");
  EXPECT_EQ(read->hourly[0].failedCount, 0U);
  EXPECT_EQ(json::dump_compact(to_json(*read)).value(),
            R"({"detailedSinceMs":0,"hourly":[{"bucketStartMs":5,"scenarioId":"a",)"
            R"("scenarioTitle":"A","source":"voice","requestCount":1,"successCount":1,)"
            R"("dispatchedCount":0,"insertedCount":0,"clipboardFallbackCount":0,"failedCount":0,)"
            R"("userBypassedProcessingCount":0,"successfulDurationMs":2,"voiceWordCount":null,)"
            R"("voiceRecordingSeconds":null,"selectedTextCharCount":null}]})");

  EXPECT_EQ(parse_stats_data(R"({"hourly":[{"bucketStartMs":5,"scenarioId":"a",)"
                             R"("scenarioTitle":"A","source":"voice","requestCount":1,)"
                             R"("successfulDurationMs":2}]})")
                .error()
                .message,
            "missing field `successCount`");
  EXPECT_FALSE(parse_stats_data(R"({"detailedSinceMs":1,"detailedSinceMs":2})"));
  EXPECT_FALSE(parse_stats_data(R"({"hourly":[{"bucketStartMs":5,"scenarioId":"a",)"
                                R"("scenarioTitle":"A","source":"radio","requestCount":1,)"
                                R"("successCount":1,"successfulDurationMs":2}]})"));
}

TEST(StatsFile, ADamagedFileIsMovedAsideAndTheStatisticsStartEmpty) {
  testing::TempDir dir;
  testing::write_file(dir / "scenario_usage_stats.json", R"({"hourly":[{"scenarioId":"a"}]})");
  const auto corruption = init(dir.path());
  ASSERT_TRUE(corruption);
  EXPECT_EQ(corruption->source, "scenario_usage_stats");
  EXPECT_EQ(current_data(), ScenarioUsageStatsData{});
  EXPECT_TRUE(std::filesystem::exists(corruption->backup_path)) << corruption->backup_path;
}

TEST(RecordCompletion, CompletionsBeforeTheLoadWaitAndAreCountedOnce) {
  EXPECT_EQ(record_completion_with(completion("1", ScenarioUsageOutcome::Inserted), write_for_real)
                .error(),
            "scenario usage stats state is not initialized");
  // The same request again merges into the pending one.
  EXPECT_FALSE(
      record_completion_with(completion("1", ScenarioUsageOutcome::Inserted), write_for_real));
  testing::TempDir dir;
  ASSERT_EQ(init(dir.path()), std::nullopt);

  int writes = 0;
  const Writer counting = [&](const std::filesystem::path& path, const ScenarioUsageStatsData& d) {
    ++writes;
    return persist_atomically(path, d);
  };
  ASSERT_TRUE(record_completion_with(completion("2", ScenarioUsageOutcome::Success), counting));
  EXPECT_EQ(writes, 1);
  ASSERT_TRUE(record_completion_with(completion("1", ScenarioUsageOutcome::Inserted), counting));
  EXPECT_EQ(writes, 1) << "a written request is not written again";

  const auto data = current_data();
  ASSERT_EQ(data.hourly.size(), 1U);
  EXPECT_EQ(data.hourly[0].requestCount, 2U);
  EXPECT_EQ(data.hourly[0].insertedCount, 1U);
  EXPECT_EQ(data.hourly[0].successCount, 1U);
  const auto on_disk = parse_stats_data(testing::read_file(dir / "scenario_usage_stats.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, data);
}

TEST(RecordCompletion, AFailedWriteKeepsTheDataAndThePendingCompletion) {
  testing::TempDir dir;
  ASSERT_EQ(init(dir.path()), std::nullopt);
  const Writer failing = [](const std::filesystem::path&,
                            const ScenarioUsageStatsData&) -> std::expected<void, std::string> {
    return std::unexpected("disk full");
  };
  EXPECT_EQ(record_completion_with(completion("1", ScenarioUsageOutcome::Success), failing).error(),
            "disk full");
  EXPECT_EQ(current_data(), ScenarioUsageStatsData{});
  ASSERT_TRUE(
      record_completion_with(completion("2", ScenarioUsageOutcome::Success), write_for_real));
  EXPECT_EQ(current_data().hourly.at(0).successCount, 2U);
}

}  // namespace scenario_usage_stats_test
}  // namespace parlix::scenario_usage_stats
