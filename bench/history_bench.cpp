// The history at its expected largest, 10000 dictations: the owner's opening of the store
// (start-up scan, index, recovery, sweep) must stay under 2 s, and a page of 50 listed with a
// text filter under 20 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/index.hpp"
#include "history/model.hpp"
#include "history/owner.hpp"
#include "history/test_entries.hpp"
#include "json/json.hpp"

namespace history_bench {

namespace fs = std::filesystem;
namespace history = parlix::history;

constexpr std::size_t kEntries = 10000;
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;

const std::vector<std::string> kWords = {
    "привет", "встреча", "завтра",  "проект", "отчёт",  "письмо",  "клиент", "договор",
    "срочно", "звонок",  "неделя",  "бюджет", "задача", "команда", "релиз",  "тест",
    "review", "deploy",  "meeting", "draft",  "итоги",  "планы",   "ёлка",   "счёт"};

std::string sentence(std::mt19937& random, int words) {
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (i > 0) text += ' ';
    text += kWords[pick(random)];
  }
  return text;
}

// A dictation of about a minute: its pass, its scenario run with the answer, a few apps.
history::HistoryEntry dictation(std::size_t n, std::mt19937& random) {
  history::HistoryEntry e = history::testing::full_entry();
  e.id = history::EntryId::compose(kNow - static_cast<std::int64_t>(n) * kMinute,
                                   static_cast<std::uint32_t>(n));
  e.startedAtMs = kNow - static_cast<std::int64_t>(n) * kMinute;
  e.stoppedAtMs = e.startedAtMs + 40'000;
  e.app.bundleId = fmt::format("org.app{}", n % 7);
  e.recognitions[0].origin = history::Origin::Live;
  e.recognitions[0].text = sentence(random, 80);
  e.recognitions[0].rawText = sentence(random, 80);
  e.runs[0].origin = history::Origin::Live;
  e.runs[0].scenario.id = fmt::format("scenario-{}", n % 5);
  e.runs[0].result = sentence(random, 60);
  e.selection->text = sentence(random, 10);
  e.stored.text = n % 10 != 0;  // one in ten recorded without text
  if (!e.stored.text) history::StoredKinds{.audio = true, .text = false}.strip(e);
  return e;
}

std::vector<history::HistoryEntry> dictations() {
  std::mt19937 random(17);
  std::vector<history::HistoryEntry> entries;
  entries.reserve(kEntries);
  for (std::size_t n = 0; n < kEntries; ++n) entries.push_back(dictation(n, random));
  return entries;
}

// The store as an earlier run left it, written directly (without the per-file flushes of the
// store, which only the set-up would pay for), and removed when the program ends.
class BenchStore {
 public:
  BenchStore() {
    std::string pattern = (fs::temp_directory_path() / "parlix-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base_ = pattern;
    root_ = base_ / "history";
    for (const auto& entry : dictations()) {
      const fs::path dir = root_ / "entries" / entry.id.text();
      fs::create_directories(dir);
      std::ofstream(dir / "meta.json")
          << parlix::json::dump_pretty(write_history_entry(entry)).value();
      std::ofstream(dir / "audio.wav") << std::string(44, '\0');
    }
  }
  ~BenchStore() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  const fs::path& root() const { return root_; }

 private:
  fs::path base_;
  fs::path root_;
};

const fs::path& store_root() {
  static const BenchStore store;
  return store.root();
}

void BM_HistoryOpen10000Entries(benchmark::State& state) {
  const fs::path& root = store_root();
  const std::uint64_t policy =
      history::HistoryPolicy{.enabled = true,
                             .mode = parlix::settings::HistoryMode::TextAndVoice,
                             .retention_days = 365}
          .word();
  std::size_t indexed = 0;
  for (auto _ : state) {
    history::Owner owner = history::Owner::open(
        root, policy, {}, [] { return kNow; }, "1.0.0");
    indexed = owner.index().size();
    benchmark::DoNotOptimize(indexed);
  }
  if (indexed != kEntries) state.SkipWithError("not every entry was indexed");
}
BENCHMARK(BM_HistoryOpen10000Entries)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HistoryListPageWithTextFilter(benchmark::State& state) {
  history::Index index;
  for (auto& entry : dictations()) index.put(std::move(entry));
  history::HistoryQuery query;
  query.text = "Отчет срочно";  // folded: matches "отчёт срочно" as well
  query.limit = 50;
  std::size_t items = 0;
  for (auto _ : state) {
    const history::HistoryPage page = index.list(query);
    items = page.items.size();
    benchmark::DoNotOptimize(items);
  }
  if (items != 50) state.SkipWithError("the filter did not fill a page");
}
BENCHMARK(BM_HistoryListPageWithTextFilter)->Unit(benchmark::kMillisecond);

}  // namespace history_bench
