/*
 * Follows a usage record along its path: built for a session, marked started, taken out of the
 * active session, turned into a completion and written to a JSON file that the tests read back.
 * The fixture starts sessions on a real controller and looks at the stored rows, while the plain
 * tests call the building, timing and hour functions directly. A record has to be started before
 * it can be taken, so some tests set that flag by hand. The hour tests change the time zone of the
 * whole process, and each sets the zone it needs first.
 */
#include "flow/usage.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

// Usage accounting of a session on the real statistics file of a temporary data directory. The
// statistics are process-wide and count each request id once per process, so the cases number
// their sessions apart: they also pass when run together in one process.
namespace parlix::flow {
namespace usage_test {

using namespace std::chrono_literals;
using parlix::testing::LogCapture;
using scenario_usage_stats::ScenarioUsageOutcome;
using scenario_usage_stats::ScenarioUsageSource;
using scenarios::Scenario;

Scenario voice_scenario(std::string id) {
  return Scenario::voice_default(id, "Голос " + id, "mic", "{{input}}");
}

// A session number no earlier case of this process has used.
std::uint64_t unused_session_id() {
  // Steps of 1000 give each caller a range of its own: the first gets 1000, the next 2000, and a
  // case that starts eight sessions stays far below the next range.
  static std::uint64_t next = 0;
  return next += 1000;
}

class FlowUsageAccounting : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_EQ(scenario_usage_stats::init(dir_.path()), std::nullopt);
    (*state_.flow_controller.lock())->session_counter = unused_session_id();
  }

  std::filesystem::path file() const { return dir_ / "scenario_usage_stats.json"; }

  // The aggregates on disk, by scenario id.
  std::map<std::string, nlohmann::json> rows() const {
    // Rows are keyed by scenario alone, so if a scenario had two hourly buckets the later one in
    // the file would replace the earlier.
    std::map<std::string, nlohmann::json> out;
    const std::string text = parlix::testing::read_file(file());
    // Parsing an empty text would throw, so no content is treated as no rows.
    if (text.empty()) return out;
    const auto data = nlohmann::json::parse(text);
    for (const auto& row : data["hourly"]) {
      out[row["scenarioId"].get<std::string>()] = row;
    }
    return out;
  }

  // A session on `scenario` whose steps have started, as the drive task leaves it.
  std::uint64_t start_counted(const Scenario& scenario) {
    auto flow = state_.flow_controller.lock();
    // The session comes first and the usage second, because the record needs the id given out here
    // as its request id.
    const std::uint64_t id = *(*flow)->start_session({}, FlowPhase::ScenarioRunning, scenario.kind);
    (*flow)->active->data_mut()->usage = build_flow_usage(scenario, "", id);
    (*flow)->active->data_mut()->usage->started = true;
    return id;
  }

  // Declared before state_, so it is destroyed after it and the directory outlives the state.
  parlix::testing::TempDir dir_;
  AppState state_;
};

TEST_F(FlowUsageAccounting, EachOutcomeCountsAsTheStatisticsDefine) {
  struct Case {
    std::string scenario;
    ScenarioUsageOutcome outcome;
    bool bypassed;
    // The counters expected of its bucket; none: not counted at all.
    std::optional<nlohmann::json> counts;
    bool timed;
  };
  const std::vector<Case> cases = {
      {"dispatched", ScenarioUsageOutcome::Dispatched, false,
       nlohmann::json{{"requestCount", 1}, {"dispatchedCount", 1}}, true},
      {"clipboard", ScenarioUsageOutcome::Success, false,
       nlohmann::json{{"requestCount", 1}, {"successCount", 1}}, true},
      {"fallback", ScenarioUsageOutcome::ClipboardFallback, false,
       nlohmann::json{{"requestCount", 1}, {"clipboardFallbackCount", 1}}, true},
      {"inserted", ScenarioUsageOutcome::Inserted, false,
       nlohmann::json{{"requestCount", 1}, {"insertedCount", 1}}, false},
      // Typing stopped by secure input or an internal failure.
      {"secure-input", ScenarioUsageOutcome::Failed, false,
       nlohmann::json{{"requestCount", 1}, {"failedCount", 1}}, false},
      {"bypass", ScenarioUsageOutcome::Inserted, true,
       nlohmann::json{
           {"requestCount", 1}, {"insertedCount", 1}, {"userBypassedProcessingCount", 1}},
       false},
      {"cancelled", ScenarioUsageOutcome::Cancelled, false, std::nullopt, false},
      {"empty", ScenarioUsageOutcome::Empty, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::uint64_t id = start_counted(voice_scenario(c.scenario));
    {
      // The inner scope releases the controller before take_active_flow_usage works on the same
      // state.
      auto flow = state_.flow_controller.lock();
      auto& usage = *(*flow)->active->data_mut()->usage;
      // Moving the start back 1500 ms gives a known minimum duration without sleeping. The real
      // time spent since then only adds to it, hence the check for at least 1500 further down.
      usage.started_instant -= 1500ms;
      usage.user_bypassed_processing = c.bypassed;
      usage.voice_word_count = 4;
    }
    auto taken = take_active_flow_usage(state_, id);
    ASSERT_TRUE(taken && *taken) << c.scenario;
    persist_flow_usage_best_effort(std::move(*taken), c.outcome, "complete_flow_output");
  }

  // All cases are written before the first is checked, so the comparison also shows that the
  // scenarios do not mix in one file.
  const auto on_disk = rows();
  for (const auto& c : cases) {
    const auto row = on_disk.find(c.scenario);
    if (!c.counts) {
      EXPECT_EQ(row, on_disk.end()) << c.scenario;
      continue;
    }
    ASSERT_NE(row, on_disk.end()) << c.scenario;
    // Counters the case does not name are expected to be 0, so an outcome that also raised another
    // counter would fail. For the bypass case three counters are 1 and the other four 0.
    for (const char* counter :
         {"requestCount", "successCount", "dispatchedCount", "insertedCount",
          "clipboardFallbackCount", "failedCount", "userBypassedProcessingCount"}) {
      EXPECT_EQ(row->second[counter], c.counts->value(counter, 0)) << c.scenario << " " << counter;
    }
    if (c.timed) {
      EXPECT_GE(row->second["successfulDurationMs"].get<std::uint64_t>(), 1500U) << c.scenario;
    } else {
      EXPECT_EQ(row->second["successfulDurationMs"], 0) << c.scenario;
    }
    // All cases set four words, yet a failed outcome stores null for them rather than 4 or 0.
    EXPECT_EQ(row->second["voiceWordCount"],
              c.outcome == ScenarioUsageOutcome::Failed ? nlohmann::json() : nlohmann::json(4))
        << c.scenario;
    EXPECT_EQ(row->second["source"], "voice");
    EXPECT_EQ(row->second["scenarioTitle"], "Голос " + c.scenario);
  }
}

// Walks one record through its states: built but not started, started, taken, then asked for under
// a wrong id and after the session is gone. The order matters, since each check relies on the
// state the one before left.
TEST_F(FlowUsageAccounting, ARecordNeverStartedIsNeverTaken) {
  const Scenario scenario = voice_scenario("v");
  std::uint64_t id = 0;
  {
    auto flow = state_.flow_controller.lock();
    id = *(*flow)->start_session({}, FlowPhase::RecordingForScenario, scenario.kind);
    (*flow)->active->data_mut()->usage = build_flow_usage(scenario, "", id);
  }
  // The outer dereference needs a successful result, so having nothing to take is not an error.
  // That the record also stays in place shows below, where the same id is marked and taken.
  EXPECT_EQ(*take_active_flow_usage(state_, id), std::nullopt);
  EXPECT_EQ(*take_active_flow_usage(state_, std::nullopt), std::nullopt);
  EXPECT_TRUE(mark_flow_usage_started(state_, std::nullopt));

  ASSERT_TRUE(mark_flow_usage_started(state_, id));
  const auto taken = take_active_flow_usage(state_, id);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->request_id, std::to_string(id));
  // Taken once: the session no longer holds it.
  EXPECT_EQ(*take_active_flow_usage(state_, id), std::nullopt);

  EXPECT_EQ(mark_flow_usage_started(state_, id + 4).error(),
            fmt::format("Flow session is no longer active for async completion: expected #{}, "
                        "active Some({})",
                        id + 4, id));
  (void)(*state_.flow_controller.lock())->clear_session();
  // With the session cleared, even the id that was valid a moment ago gives an error.
  EXPECT_EQ(take_active_flow_usage(state_, id).error(),
            fmt::format("Flow session is no longer active for async completion: expected #{}, "
                        "active None",
                        id));
}

TEST_F(FlowUsageAccounting, OneRequestReportedTwiceIsCountedOnce) {
  const std::uint64_t id = start_counted(voice_scenario("twice"));
  // A copy is kept so that the same request id can be reported twice; the differing caller names
  // play no part in the counting.
  const auto usage = **take_active_flow_usage(state_, id);
  persist_flow_usage_best_effort(usage, ScenarioUsageOutcome::Dispatched, "complete_flow_output");
  persist_flow_usage_best_effort(usage, ScenarioUsageOutcome::Dispatched, "hide_main_window");
  EXPECT_EQ(rows()["twice"]["requestCount"], 1);
  persist_flow_usage_best_effort(std::nullopt, ScenarioUsageOutcome::Dispatched, "x");
  EXPECT_EQ(rows()["twice"]["requestCount"], 1);
}

TEST_F(FlowUsageAccounting, AFailedWriteIsLoggedAndGoesOutWithTheNextCompletion) {
  LogCapture logs("parlix_lib::flow");
  const std::uint64_t first = start_counted(voice_scenario("first"));
  const auto first_usage = **take_active_flow_usage(state_, first);
  // A directory where the file goes: the rename onto it fails, also for root.
  std::filesystem::create_directory(file());
  persist_flow_usage_best_effort(first_usage, ScenarioUsageOutcome::Dispatched,
                                 "complete_flow_output");
  const auto warnings = logs.warnings();
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_TRUE(warnings[0].starts_with("complete_flow_output: flow usage persistence failed: "))
      << warnings[0];
  EXPECT_NE(warnings[0].find("scenario_usage_stats.json"), std::string::npos) << warnings[0];

  // Clearing the path lets the next write succeed. One later completion then brings out both rows,
  // and no second warning is logged.
  std::filesystem::remove(file());
  const std::uint64_t second = start_counted(voice_scenario("second"));
  persist_flow_usage_best_effort(**take_active_flow_usage(state_, second),
                                 ScenarioUsageOutcome::Inserted, "complete_flow_output");
  const auto on_disk = rows();
  EXPECT_EQ(on_disk.at("first")["dispatchedCount"], 1);
  EXPECT_EQ(on_disk.at("second")["insertedCount"], 1);
  EXPECT_EQ(logs.warnings().size(), 1U);
}

// Stands outside the fixture because the file must exist before init() is called, and SetUp would
// already have run init() on a directory without it.
TEST(FlowUsageAccountingFile, RowsOfAnEarlierRunAreKept) {
  parlix::testing::TempDir dir;
  parlix::testing::write_file(dir / "scenario_usage_stats.json", R"({
  "detailedSinceMs": 1700000000000,
  "hourly": [{"localHourStartMs": 1700000000000, "scenarioId": "old", "scenarioTitleSnapshot": "Старый",
    "source": "selected_text", "requestCount": 3, "successCount": 3, "successfulDurationMs": 900,
    "selectedTextCharCount": 42}]
})");
  ASSERT_EQ(scenario_usage_stats::init(dir.path()), std::nullopt);
  const Scenario scenario = voice_scenario("new");
  FlowUsage usage = build_flow_usage(scenario, "", unused_session_id());
  usage.started = true;
  persist_flow_usage_best_effort(usage, ScenarioUsageOutcome::Dispatched, "complete_flow_output");

  const auto data =
      nlohmann::json::parse(parlix::testing::read_file(dir / "scenario_usage_stats.json"));
  EXPECT_EQ(data["detailedSinceMs"], 1700000000000);
  ASSERT_EQ(data["hourly"].size(), 2U);
  // localHourStartMs and scenarioTitleSnapshot come back as bucketStartMs and scenarioTitle,
  // absent counters as 0 and absent voice figures as null. The bucket start is kept as read:
  // 1700000000000 lies 800000 ms after a full UTC hour and is not rounded.
  EXPECT_EQ(data["hourly"][0], (nlohmann::json{{"bucketStartMs", 1700000000000},
                                               {"scenarioId", "old"},
                                               {"scenarioTitle", "Старый"},
                                               {"source", "selected_text"},
                                               {"requestCount", 3},
                                               {"successCount", 3},
                                               {"dispatchedCount", 0},
                                               {"insertedCount", 0},
                                               {"clipboardFallbackCount", 0},
                                               {"failedCount", 0},
                                               {"userBypassedProcessingCount", 0},
                                               {"successfulDurationMs", 900},
                                               {"voiceWordCount", nullptr},
                                               {"voiceRecordingSeconds", nullptr},
                                               {"selectedTextCharCount", 42}}));
  EXPECT_EQ(data["hourly"][1]["scenarioId"], "new");
}

TEST(FlowUsageRecord, CountsTheSelectionInUnicodeScalarValuesAndOnlyForSelectedText) {
  const Scenario selection = Scenario::selection_default("fix", "Исправить", "check", "{{text}}");
  const FlowUsage usage = build_flow_usage(selection, "héllo", 12);
  // "é" takes two bytes in UTF-8, so the text has 6 bytes but 5 scalar values; a count of bytes
  // would fail here.
  EXPECT_EQ(usage.selected_text_char_count, 5U);
  EXPECT_EQ(usage.source, ScenarioUsageSource::SelectedText);
  EXPECT_EQ(usage.request_id, "12");
  EXPECT_EQ(usage.scenario_id, "fix");
  EXPECT_EQ(usage.scenario_title, "Исправить");
  EXPECT_FALSE(usage.started);
  EXPECT_FALSE(usage.user_bypassed_processing);

  const FlowUsage voice = build_flow_usage(voice_scenario("v"), "héllo", 13);
  EXPECT_EQ(voice.selected_text_char_count, std::nullopt);
  EXPECT_EQ(voice.source, ScenarioUsageSource::Voice);
}

TEST(FlowUsageRecord, TheDurationCountsOnlyForTimedOutcomes) {
  FlowUsage usage = build_flow_usage(voice_scenario("v"), "", 1);
  // Passing the end time makes the duration exact, 2500 ms, where the test on disk can only check
  // a lower bound.
  const auto now = usage.started_instant + 2500ms;
  EXPECT_EQ(usage_completion(usage, ScenarioUsageOutcome::Dispatched, now).successful_duration_ms,
            2500U);
  EXPECT_EQ(usage_completion(usage, ScenarioUsageOutcome::Inserted, now).successful_duration_ms,
            std::nullopt);
  EXPECT_EQ(usage_completion(usage, ScenarioUsageOutcome::Failed, now).successful_duration_ms,
            std::nullopt);
  // The key is the request id, and the bucket is the hour fixed when the record was built, not the
  // hour of completion.
  const auto completion = usage_completion(usage, ScenarioUsageOutcome::Success, now);
  EXPECT_EQ(completion.completion_key, "1");
  EXPECT_EQ(completion.bucketStartMs, static_cast<std::int64_t>(usage.hour_start));
}

// 2026-01-01T10:20:30.500Z.
constexpr auto kInstant = std::chrono::system_clock::time_point(1'767'262'830'500ms);

// With an offset of 5:30 the local hours begin at half past in UTC, so rounding down in UTC alone
// would give 10:00 instead of 09:30.
TEST(FlowUsageHour, TheBucketStartsAtTheLocalFullHourUnderAHalfHourOffset) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // 15:50:30 in India; its hour began at 09:30 UTC.
  EXPECT_EQ(local_hour_start_ms(kInstant), 1'767'259'800'000U);
  // The record reads the clock itself. Taking the hour before and after brackets its value, so the
  // test also holds when the hour changes in between.
  const auto before = local_hour_start_ms(std::chrono::system_clock::now());
  const FlowUsage usage = build_flow_usage(voice_scenario("v"), "", 1);
  const auto after = local_hour_start_ms(std::chrono::system_clock::now());
  EXPECT_GE(usage.hour_start, before);
  EXPECT_LE(usage.hour_start, after);
  EXPECT_EQ(usage.hour_start % 1'800'000, 0U);
}

TEST(FlowUsageHour, UnderUtcTheBucketIsTheUtcHour) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 20 minutes and 30.5 seconds, 1,230,500 ms, are cut off the instant.
  EXPECT_EQ(local_hour_start_ms(kInstant), 1'767'261'600'000U);
  // A time before 1970 cannot be held in the unsigned result, and 0 is given instead of a wrapped
  // number.
  EXPECT_EQ(local_hour_start_ms(std::chrono::system_clock::time_point(-5s)), 0U);
}

}  // namespace usage_test
}  // namespace parlix::flow
