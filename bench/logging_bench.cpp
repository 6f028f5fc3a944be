// Cost of a record that the filter drops (no formatting at all) next to one that is formatted
// and written to the log file, and of a timing span when the level is info.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "logging.hpp"

namespace logging_bench {

namespace logging = parlix::logging;

// Outputs in a private temporary directory, without the console, for one benchmark.
class BenchOutputs {
 public:
  BenchOutputs() {
    std::string pattern = (std::filesystem::temp_directory_path() / "parlix-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    logging::Config config;
    config.log_dir = dir_ / "logs";
    config.console = false;
    if (!logging::init(config)) std::abort();
    logging::set_level(logging::Level::Info);
  }
  ~BenchOutputs() {
    logging::shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

void BM_FilteredOutDebugRecord(benchmark::State& state) {
  BenchOutputs outputs;
  const std::string name = "recording.ensure_capture_started";
  int i = 0;
  for (auto _ : state) {
    ++i;
    PARLIX_LOG_DEBUG("parlix_lib::recording", "session={} name={} ratio={:.3f}", i, name, 0.25 * i);
  }
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_FilteredOutDebugRecord);

void BM_InfoRecordWrittenToFile(benchmark::State& state) {
  BenchOutputs outputs;
  const std::string name = "recording.ensure_capture_started";
  int i = 0;
  for (auto _ : state) {
    ++i;
    PARLIX_LOG_INFO("parlix_lib::recording", "session={} name={} ratio={:.3f}", i, name, 0.25 * i);
  }
}
BENCHMARK(BM_InfoRecordWrittenToFile);

void BM_SpanAtInfo(benchmark::State& state) {
  BenchOutputs outputs;
  for (auto _ : state) {
    logging::Span span("runner.step", "flow:42");
    benchmark::DoNotOptimize(span.start);
  }
}
BENCHMARK(BM_SpanAtInfo);

}  // namespace logging_bench
