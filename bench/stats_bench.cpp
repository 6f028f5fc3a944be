// The statistics files are rewritten whole after every change, under their locks. Recording one
// call into a full call log, or one completion into a usage file of 2000 buckets, must cost no
// more than 1.1 times the atomic write of the same data: the writers keep the text of what did
// not change instead of serialising everything again. Each benchmark times both in turns and
// fails when the ratio is above the target.
#include <benchmark/benchmark.h>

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

// Times `measured` and `baseline` in turns; the measured time is the benchmark's.
template <class Measured, class Baseline>
void compare(benchmark::State& state, Measured measured, Baseline baseline) {
  Clock::duration measured_total{};
  Clock::duration baseline_total{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    measured();
    const auto t1 = Clock::now();
    baseline();
    const auto t2 = Clock::now();
    measured_total += t1 - t0;
    baseline_total += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double ratio = std::chrono::duration<double>(measured_total).count() /
                       std::chrono::duration<double>(baseline_total).count();
  state.counters["ratio_to_write_json"] = ratio;
  if (ratio > kTargetRatio) state.SkipWithError("slower than 1.1x the atomic write of its data");
}

void BM_LlmStatsRecordCallIntoAFullLog(benchmark::State& state) {
  const parlix::testing::TempDir temp;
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
BENCHMARK(BM_LlmStatsRecordCallIntoAFullLog)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ScenarioUsageRecordCompletionIn2000Buckets(benchmark::State& state) {
  namespace usage = parlix::scenario_usage_stats;
  const parlix::testing::TempDir temp;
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
  std::uint64_t next = 0;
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
    ->Unit(benchmark::kMicrosecond);

}  // namespace stats_bench
