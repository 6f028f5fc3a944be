// The statistics files are rewritten whole after every change, under their locks. Recording one
// call into a full call log, or one completion into a usage file of 2000 buckets, must cost no
// more than 1.1 times the atomic write of the same data: the writers keep the text of what did
// not change instead of serialising everything again. Each benchmark times both in turns and
// fails when the ratio is above the target.
//
// The files live in memory (/dev/shm) where there is such a folder: both sides write the same
// bytes, so a disk adds the same flush to each, and on a busy machine its waits (whole journal
// commits) are far larger and more uneven than what the two sides do differently.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "llm_stats/llm_stats.hpp"
#include "scenario_usage_stats/scenario_usage_stats.hpp"
#include "stats_file.hpp"
#include "support/temp_dir.hpp"

namespace stats_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr double kTargetRatio = 1.1;
constexpr std::size_t kJudgedIterations = 50;

parlix::llm_stats::LlmCallRecord call_record(std::int64_t timestamp) {
  parlix::llm_stats::LlmCallRecord r;
  r.timestamp = 1'767'259'800'000 + timestamp;
  r.providerId = "cloud-provider";
  r.providerName = "Облачный провайдер";
  r.model = "gpt-4.1-mini";
  r.scenarioId = "fix-grammar";
  r.scenarioTitle = "Исправить грамматику";
  r.promptTokens = 812;
  r.completionTokens = 96;
  r.durationMs = 1450;
  r.success = true;
  return r;
}

parlix::testing::TempDir in_memory() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return parlix::testing::TempDir("/dev/shm");
  return parlix::testing::TempDir();
}

Clock::duration median(std::vector<Clock::duration> times) {
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2),
                   times.end());
  return times[times.size() / 2];
}

// Times `measured` and `baseline` in turns, each first every other time, so that neither always
// follows the other's flush; the measured time is the benchmark's. The ratio is of the medians:
// a flush to disk now and then waits for other programs' writes, whichever call makes it.
template <class Measured, class Baseline>
void compare(benchmark::State& state, Measured measured, Baseline baseline) {
  std::vector<Clock::duration> measured_times;
  std::vector<Clock::duration> baseline_times;
  const auto timed = [](auto& f) {
    const auto start = Clock::now();
    f();
    return Clock::now() - start;
  };
  for (auto _ : state) {
    Clock::duration m{};
    if (measured_times.size() % 2 == 0) {
      m = timed(measured);
      baseline_times.push_back(timed(baseline));
    } else {
      baseline_times.push_back(timed(baseline));
      m = timed(measured);
    }
    measured_times.push_back(m);
    state.SetIterationTime(std::chrono::duration<double>(m).count());
  }
  if (measured_times.empty()) return;
  using Micros = std::chrono::duration<double, std::micro>;
  const double measured_us = Micros(median(measured_times)).count();
  const double baseline_us = Micros(median(baseline_times)).count();
  const double ratio = measured_us / baseline_us;
  state.counters["median_us"] = measured_us;
  state.counters["write_json_median_us"] = baseline_us;
  state.counters["ratio_to_write_json"] = ratio;
  // The library first runs a few iterations to size the run; a median of those says nothing.
  if (measured_times.size() >= kJudgedIterations && ratio > kTargetRatio) {
    const std::string error = "median " + std::to_string(measured_us) + " us against " +
                              std::to_string(baseline_us) +
                              " us for the atomic write of the same data: above 1.1 times";
    state.SkipWithError(error.c_str());
  }
}

void BM_LlmStatsRecordCallIntoAFullLog(benchmark::State& state) {
  const parlix::testing::TempDir temp = in_memory();
  const fs::path& dir = temp.path();
  std::vector<parlix::llm_stats::LlmCallRecord> records;
  for (int i = 0; i < 1000; ++i) records.push_back(call_record(i));
  auto text = parlix::json::dump_pretty(parlix::llm_stats::to_json(records));
  if (!text) std::abort();
  if (!parlix::stats_file::write_text_atomically(dir / parlix::llm_stats::FILE_NAME, *text)) {
    std::abort();
  }
  if (parlix::llm_stats::init(dir)) std::abort();
  // The same thousand records, the shape every call leaves in the file.
  const auto same_data = parlix::llm_stats::to_json(records);
  const auto baseline_target = dir / "baseline.json";
  std::int64_t next = 1000;
  compare(
      state, [&] { parlix::llm_stats::record_call(call_record(next++)); },
      [&] {
        if (!parlix::stats_file::write_json_atomically(baseline_target, same_data)) std::abort();
      });
}
BENCHMARK(BM_LlmStatsRecordCallIntoAFullLog)
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

void BM_ScenarioUsageRecordCompletionIn2000Buckets(benchmark::State& state) {
  namespace usage = parlix::scenario_usage_stats;
  const parlix::testing::TempDir temp = in_memory();
  const fs::path& dir = temp.path();
  usage::ScenarioUsageStatsData data;
  for (int i = 0; i < 2000; ++i) {
    usage::ScenarioUsageCompletion c;
    c.completion_key = "seed-" + std::to_string(i);
    c.scenarioId = "scenario-" + std::to_string(i % 10);
    c.scenarioTitle = "Сценарий номер " + std::to_string(i % 10);
    c.bucketStartMs = 1'767'225'600'000 + static_cast<std::int64_t>(i / 10) * 3'600'000;
    c.outcome = usage::ScenarioUsageOutcome::Success;
    c.successful_duration_ms = 2400;
    c.voice_word_count = 31;
    c.voice_recording_seconds = 9;
    usage::apply_completion(data, c);
  }
  auto text = parlix::json::dump_pretty(usage::to_json(data));
  if (!text) std::abort();
  if (!parlix::stats_file::write_text_atomically(dir / usage::FILE_NAME, *text)) std::abort();
  if (usage::init(dir)) std::abort();
  const auto same_data = usage::to_json(data);
  const auto baseline_target = dir / "baseline.json";
  // Keys written stay written for the process, across the runs of this benchmark.
  static std::uint64_t next = 0;
  compare(
      state,
      [&] {
        usage::ScenarioUsageCompletion c;
        c.completion_key = std::to_string(next++);
        c.scenarioId = "scenario-5";
        c.scenarioTitle = "Сценарий номер 5";
        c.bucketStartMs = 1'767'225'600'000 + 100 * 3'600'000;
        c.outcome = usage::ScenarioUsageOutcome::Dispatched;
        c.successful_duration_ms = 1800;
        c.voice_word_count = 12;
        c.voice_recording_seconds = 4;
        if (!usage::record_completion_with(std::move(c), usage::persist_atomically)) std::abort();
      },
      [&] {
        if (!parlix::stats_file::write_json_atomically(baseline_target, same_data)) std::abort();
      });
}
BENCHMARK(BM_ScenarioUsageRecordCompletionIn2000Buckets)
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace stats_bench
