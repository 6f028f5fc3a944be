// Cost of replacing a settings-sized section file: temporary file, fsync, rename, and the
// fsync of the directory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "stats_file.hpp"

namespace atomic_write_bench {

std::filesystem::path bench_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "parlix-bench-XXXXXX").string();
  // mkdtemp fills in the X's inside the string's own buffer, so the pattern returned below is the
  // name of the directory just created; removing it is left to the caller.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// About 20 KB of pretty JSON shaped like a settings section.
parlix::json::OrderedValue settings_like_value() {
  parlix::json::OrderedValue v = parlix::json::OrderedValue::object();
  // The whole value is serialised again before each entry, and the loop stops once the text
  // reaches 20 * 1024 = 20480 bytes. This happens before the timed loop starts.
  for (int i = 0; v.dump(2).size() < 20 * 1024; ++i) {
    parlix::json::OrderedValue entry = parlix::json::OrderedValue::object();
    entry["display"] = "Термин номер " + std::to_string(i);
    entry["heard"] = parlix::json::OrderedValue::array({"termin", "term " + std::to_string(i)});
    entry["enabled"] = (i % 2) == 0;
    v["key" + std::to_string(i)] = entry;
  }
  return v;
}

void BM_AtomicWriteSettingsJson(benchmark::State& state) {
  const auto dir = bench_dir();
  const auto target = dir / "settings.json";
  const auto value = settings_like_value();
  for (auto _ : state) {
    // The directory starts empty, so the first pass creates the target and later ones replace it.
    auto r = parlix::stats_file::write_json_atomically(target, value);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  // Each pass writes the same value, so one file size serves for all iterations; it must be read
  // before the directory is removed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(target)));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AtomicWriteSettingsJson)->Unit(benchmark::kMicrosecond);

}  // namespace atomic_write_bench
