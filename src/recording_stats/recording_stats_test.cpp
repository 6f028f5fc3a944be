#include "recording_stats/recording_stats.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

// The totals are process-wide; every test case runs as a process of its own.
namespace parlix::recording_stats {
namespace recording_stats_test {

using namespace std::chrono_literals;
using parlix::testing::read_file;
using parlix::testing::TempDir;
using parlix::testing::write_file;

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

// A monotonic clock that moves only when the test says so.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  MonotonicClock clock() {
    return [this] { return now; };
  }
};

enum class Op { Start, Finish, Take, Cancel, Wait };

struct Step {
  Op op;
  // The token given to finish, take and cancel; the one start must return.
  std::uint64_t token = 0;
  // What take returns; for Wait, the milliseconds the clock moves.
  std::optional<std::uint64_t> value = std::nullopt;
  // The debug line the step logs, if any.
  std::string log = "";
};

struct Sequence {
  const char* name;
  std::uint64_t first_token;
  std::vector<Step> steps;
};

TEST(RecordingLifecycle, TransitionsFollowTheCurrentTokenOnTheInjectedClock) {
  const std::string stale_finish = "ignoring stale recording stats finish for token ";
  const std::string stale_cancel = "ignoring stale recording stats cancel for token ";
  const std::vector<Sequence> sequences{
      {"whole seconds, taken once",
       1,
       {{Op::Start, 1},
        {Op::Wait, 0, 2900},
        {Op::Take, 1, std::nullopt},  // still capturing: nothing, and it keeps running
        {Op::Finish, 1},
        {Op::Take, 1, 2},
        {Op::Take, 1, std::nullopt},
        {Op::Cancel, 1},  // after the take: nothing to cancel, nothing logged
        {Op::Start, 2},
        {Op::Wait, 0, 400},
        {Op::Finish, 2},
        {Op::Take, 2, 0}}},
      {"a newer start makes the older token stale",
       1,
       {{Op::Start, 1},
        {Op::Start, 2},
        {Op::Wait, 0, 5000},
        {Op::Finish, 1, std::nullopt, stale_finish + "SessionToken(1)"},
        {Op::Cancel, 1, std::nullopt, stale_cancel + "SessionToken(1)"},
        {Op::Take, 1, std::nullopt},
        {Op::Finish, 2},
        {Op::Take, 2, 5}}},
      {"cancelling a finished capture discards its seconds",
       1,
       {{Op::Start, 1},
        {Op::Wait, 0, 3000},
        {Op::Finish, 1},
        {Op::Cancel, 1},
        {Op::Take, 1, std::nullopt},
        {Op::Finish, 1}}},  // idle: nothing happens, nothing is logged
      {"after the largest token comes 1",
       kLargest,
       {{Op::Start, kLargest}, {Op::Start, 1}, {Op::Start, 2}}},
  };
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    parlix::testing::LogCapture logs("parlix_lib::recording_stats");
    ManualClock clock;
    Lifecycle lifecycle(clock.clock(), sequence.first_token);
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = sequence.steps[i];
      const SessionToken token{step.token};
      const std::size_t lines_before = logs.records().size();
      switch (step.op) {
        case Op::Start:
          EXPECT_EQ(lifecycle.start_session(), token);
          break;
        case Op::Finish:
          lifecycle.finish_capture(token);
          break;
        case Op::Take:
          EXPECT_EQ(lifecycle.take_finished_capture(token), step.value);
          break;
        case Op::Cancel:
          lifecycle.cancel_session(token);
          break;
        case Op::Wait:
          clock.now += std::chrono::milliseconds(*step.value);
          break;
      }
      const auto records = logs.records();
      if (step.log.empty()) {
        EXPECT_EQ(records.size(), lines_before);
      } else {
        ASSERT_EQ(records.size(), lines_before + 1);
        EXPECT_EQ(records.back().message, step.log);
        EXPECT_EQ(records.back().level, logging::Level::Debug);
      }
    }
  }
}

TEST(RecordingTotals, AreReadOnceAndTheFileIsLeftAsItWas) {
  struct Case {
    std::string content;
    RecordingStatsSnapshot totals;
  };
  for (const auto& [content, totals] :
       {Case{R"({"totalSeconds": 3600})", {3600, 0}}, Case{"{}", {0, 0}},
        Case{R"({"sessionCount": 4, "totalSeconds": 90, "later": [1]})", {90, 4}}}) {
    TempDir dir;
    write_file(dir / FILE_NAME, content);
    EXPECT_EQ(init(dir.path()), std::nullopt) << content;
    EXPECT_EQ(get_recording_stats(), totals) << content;
    EXPECT_EQ(read_file(dir / FILE_NAME), content);
  }
  EXPECT_EQ(json::dump_compact(to_json(RecordingStatsSnapshot{3600, 0})).value(),
            R"({"totalSeconds":3600,"sessionCount":0})");
}

TEST(RecordingTotals, AMissingFileGivesZerosWithoutAReport) {
  TempDir dir;
  EXPECT_EQ(init(dir.path()), std::nullopt);
  EXPECT_EQ(get_recording_stats(), (RecordingStatsSnapshot{0, 0}));
  EXPECT_FALSE(std::filesystem::exists(dir / FILE_NAME));
}

TEST(RecordingTotals, BeforeStartUpTheTotalsAreZero) {
  EXPECT_EQ(get_recording_stats(), (RecordingStatsSnapshot{0, 0}));
}

TEST(RecordingTotals, ADamagedFileIsMovedAsideOnceAndReported) {
  struct Case {
    std::string content;
  };
  for (const auto& [content] : {Case{"not json"}, Case{R"({"totalSeconds": -1})"},
                                Case{R"({"totalSeconds": 1, "totalSeconds": 2})"}, Case{"3"}}) {
    TempDir dir;
    write_file(dir / FILE_NAME, content);
    const auto report = init(dir.path());
    ASSERT_TRUE(report.has_value()) << content;
    EXPECT_EQ(report->source, "recording_stats");
    EXPECT_EQ(read_file(report->backup_path), content);
    EXPECT_EQ(get_recording_stats(), (RecordingStatsSnapshot{0, 0}));
    // The file is never written by the totals, so a second start would otherwise copy and
    // report the same damage again.
    EXPECT_EQ(init(dir.path()), std::nullopt) << content;
  }
}

}  // namespace recording_stats_test
}  // namespace parlix::recording_stats
