/*
 * Checks atomic file replacement and the loading of small JSON records, which falls back to a
 * default when the stored text cannot be used. A sample record goes through load, which hands its
 * parser and serialiser to load_or_backup and gets back the value, an optional damage report and a
 * flag telling whether the file may be written. Tests that touch the disk use a temporary
 * directory of their own and often compare its whole listing, so a stray temporary or backup file
 * fails them. An injected file reader outlives the load it was set for and has to be reset.
 */
#include "stats_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::stats_file {
namespace stats_file_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The zero default is what a failed load is recognised by; the samples that hold a real value use
// 42, 7 or 5.
struct Counters {
  std::uint64_t a = 0;
};

// The object check has to come first, because indexing an array or a number by key throws in
// nlohmann::json. On an object, a missing "a" reads as null and so fails the unsigned check, as do
// -1 and 1.5.
json::Result<Counters> parse_counters(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object() || !(*v)["a"].is_number_unsigned()) {
    return std::unexpected(json::Error{"invalid type: expected struct Counters"});
  }
  return Counters{(*v)["a"].get<std::uint64_t>()};
}

json::OrderedValue counters_json(const Counters& c) {
  json::OrderedValue v = json::OrderedValue::object();
  v["a"] = c.a;
  return v;
}

// The label is not taken from the file name: it comes back as the report's `source` and starts the
// log lines.
Loaded<Counters> load(const fs::path& target, std::string_view label = "llm_stats") {
  return load_or_backup<Counters>(target, label, parse_counters, counters_json);
}

// Sorted because directory iteration has no defined order; subdirectories are listed too, but not
// entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StatsFile, TemporaryNameReplacesTheExtension) {
  struct Case {
    const char* target;
    const char* tmp;
  };
  // The suffix ".json.tmp" takes the place of the last extension, so a name without one gains both
  // parts: "plain" becomes "plain.json.tmp".
  for (auto [target, tmp] : {Case{"/d/meta.json", "/d/meta.json.tmp"},
                             Case{"/d/llm_stats.json", "/d/llm_stats.json.tmp"},
                             Case{"/d/plain", "/d/plain.json.tmp"}}) {
    EXPECT_EQ(temporary_path(target), fs::path(tmp)) << target;
  }
}

TEST(StatsFile, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto target = dir / "settings.json";
  write_file(target, "old");
  ASSERT_TRUE(write_text_atomically(target, "{\"a\":1}").has_value());
  EXPECT_EQ(read_file(target), "{\"a\":1}");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

// Two writers of one file at once, naming it in two spellings: every write succeeds, a reader
// only ever finds one of the two texts whole, and no temporary file or warning is left.
TEST(StatsFile, TwoWritersOfOneFileAtOnceEachReplaceItWhole) {
  TempDir dir;
  testing::LogCapture log("parlix_lib");
  const auto target = dir / "llm_stats.json";
  // Both texts are 65540 bytes long and differ in each filler byte, so a mixture or a cut-off copy
  // equals neither of them.
  const std::string texts[] = {"[\"" + std::string(64 * 1024, 'a') + "\"]",
                               "[\"" + std::string(64 * 1024, 'b') + "\"]"};
  // The file has to exist before the reading loop starts, or a read before the first replacement
  // would count as torn.
  ASSERT_TRUE(write_text_atomically(target, texts[0]).has_value());
  // Set to 2 before the threads start, so the reading loop cannot end before both writers have
  // done their 200 rounds.
  std::atomic<int> writing{2};
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  const auto writer = [&](const fs::path& name, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (auto written = write_text_atomically(name, text); !written) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(written.error());
      }
    }
    --writing;
  };
  std::thread first(writer, target, texts[0]);
  // std::thread keeps its own copy of the path and the text, so the temporary path built here
  // stays valid while the writer runs.
  std::thread second(writer, dir / "." / "llm_stats.json", texts[1]);
  int torn = 0;
  while (writing.load() > 0) {
    const auto seen = read_file(target);
    if (seen != texts[0] && seen != texts[1]) ++torn;
  }
  first.join();
  second.join();
  // The streamed operands are evaluated only when the check fails, so front() is not reached on an
  // empty list. After the joins the list needs no lock.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"llm_stats.json"});
  EXPECT_TRUE(log.warnings().empty()) << log.warnings().front();
}

TEST(StatsFile, JsonIsWrittenPrettyWithoutTrailingNewline) {
  TempDir dir;
  const auto target = dir / "meta.json";
  json::OrderedValue v = json::OrderedValue::object();
  // "z" goes in before "a" to show that insertion order is kept and keys are not sorted.
  v["z"] = 1;
  v["a"] = json::OrderedValue::array({true, "ё"});
  v["empty"] = json::OrderedValue::object();
  ASSERT_TRUE(write_json_atomically(target, v).has_value());
  EXPECT_EQ(read_file(target),
            "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    \"ё\"\n  ],\n  \"empty\": {}\n}");
}

TEST(StatsFile, UnserialisableValueWritesNothing) {
  TempDir dir;
  const auto target = dir / "meta.json";
  json::OrderedValue v = json::OrderedValue::object();
  // A lone 0xFF byte is not valid UTF-8, so the value cannot be turned into JSON text.
  v["bad"] = std::string("\xff");
  const auto r = write_json_atomically(target, v);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("failed to serialize " + target.string() + ": ")) << r.error();
  // Not even a temporary file appears: serialising fails before anything is opened.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(StatsFile, FailedTemporaryWriteLeavesTargetAlone) {
  TempDir dir;
  const auto target = dir / "llm_stats.json";
  write_file(target, "[1]");
  // Running as root defeats permission tricks: a directory on the temporary name fails the open.
  fs::create_directory(dir / "llm_stats.json.tmp");
  const auto r = write_text_atomically(target, "[2]");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("failed to write temporary file " +
                                    (dir / "llm_stats.json.tmp").string() + ": "))
      << r.error();
  EXPECT_EQ(read_file(target), "[1]");
  // Clearing up after the failure must not remove what already stood on the temporary name.
  EXPECT_TRUE(fs::is_directory(dir / "llm_stats.json.tmp"));
}

TEST(StatsFile, FailedRenameKeepsPreviousContentAndRemovesTemporaryFile) {
  TempDir dir;
  const auto target = dir / "meta.json";
  // A file cannot be renamed over a directory, so the temporary file is written in full and the
  // last step alone fails.
  fs::create_directory(target);
  write_file(target / "keep", "x");
  const auto r = write_text_atomically(target, "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("failed to replace " + target.string() + ": ")) << r.error();
  EXPECT_EQ(read_file(target / "keep"), "x");
  EXPECT_FALSE(fs::exists(dir / "meta.json.tmp"));
}

TEST(StatsFile, BackupNamesTakeLabelThenTimeThenCounter) {
  TempDir dir;
  const auto target = dir / "llm_stats.json";
  // A clock that stands still makes the picks collide within one millisecond, which brings the
  // counter into play.
  auto fixed_clock = [] { return std::int64_t{1718000000000}; };
  auto pick = [&] {
    const auto p = detail::unique_backup_path_at(target, "corrupted", fixed_clock);
    // Creating the file takes the name, so the next pick has to move on: plain label, then time,
    // then time with .1 and .2.
    write_file(p, "");
    return p.filename().string();
  };
  EXPECT_EQ(pick(), "llm_stats.json.corrupted");
  EXPECT_EQ(pick(), "llm_stats.json.corrupted.1718000000000");
  EXPECT_EQ(pick(), "llm_stats.json.corrupted.1718000000000.1");
  EXPECT_EQ(pick(), "llm_stats.json.corrupted.1718000000000.2");
  EXPECT_EQ(unique_backup_path(dir / "settings.json", "migrated").filename(),
            "settings.json.migrated");
}

TEST(StatsFile, LoadingAMissingFileGivesDefaultAndCreatesNothing) {
  TempDir dir;
  auto loaded = load(dir / "llm_stats.json");
  EXPECT_EQ(loaded.value.a, 0u);
  EXPECT_FALSE(loaded.report.has_value());
  // A missing file is not damage: there is nothing to lose, so a later save may create it.
  EXPECT_TRUE(loaded.writable);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(StatsFile, LoadingAValidFileGivesItsValue) {
  TempDir dir;
  write_file(dir / "recording_stats.json", R"({"a": 42})");
  auto loaded = load(dir / "recording_stats.json", "recording_stats");
  EXPECT_EQ(loaded.value.a, 42u);
  EXPECT_FALSE(loaded.report.has_value());
  EXPECT_TRUE(loaded.writable);
  // A rewrite would have pretty-printed the object over three lines, so the unchanged compact text
  // shows that a valid file is only read.
  EXPECT_EQ(read_file(dir / "recording_stats.json"), R"({"a": 42})");
}

// Invalid UTF-8 counts as damage like text that does not parse: a file that is never written
// again would otherwise be thrown away unseen at the next write of the default.
TEST(StatsFile, DamagedFileIsCopiedAsideReportedAndReplacedByTheDefault) {
  struct Case {
    std::string content;
  };
  for (const auto& [content] :
       {Case{""}, Case{"   \n"}, Case{"{\"a\": "}, Case{"{\"a\": \"\xff\xfe\"}"}}) {
    TempDir dir;
    const auto target = dir / "llm_stats.json";
    write_file(target, content);
    // Taken before the load, as the lower bound for the report's detection time.
    const auto before = now_ms();
    auto loaded = load(target);
    EXPECT_EQ(loaded.value.a, 0u);
    ASSERT_TRUE(loaded.report.has_value());
    EXPECT_EQ(loaded.report->source, "llm_stats");
    EXPECT_EQ(loaded.report->backup_path, (dir / "llm_stats.json.corrupted").string());
    EXPECT_GE(loaded.report->detected_at, before);
    EXPECT_TRUE(loaded.writable);
    // The last case holds bytes that are not UTF-8, so the copy has to be made from the raw bytes,
    // not from decoded text.
    EXPECT_EQ(read_file(dir / "llm_stats.json.corrupted"), content) << "byte for byte";
    EXPECT_EQ(read_file(target), "{\n  \"a\": 0\n}");

    // The next start finds the default: no second copy, no second report.
    auto again = load(target);
    EXPECT_FALSE(again.report.has_value());
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"llm_stats.json", "llm_stats.json.corrupted"}));
  }
}

TEST(StatsFile, UnreadableFileIsReportedWithoutBackupAndLeftUnwritten) {
  parlix::testing::LogCapture logs("parlix_lib::stats_file");
  struct Case {
    std::errc error;
  };
  for (const auto& [error] : {Case{std::errc::permission_denied}, Case{std::errc::io_error},
                              Case{std::errc::is_a_directory}}) {
    TempDir dir;
    const auto target = dir / "scenario_usage_stats.json";
    write_file(target, "{\"a\": 7}");
    // Makes the load see the chosen error although the file itself is readable, so the case does
    // not depend on permissions or on the user running it.
    detail::set_file_reader(
        [error](const fs::path&) -> std::expected<std::string, std::error_code> {
          return std::unexpected(std::make_error_code(error));
        });
    auto loaded = load(target, "scenario_usage_stats");
    // Reset before the checks, since a failing ASSERT_TRUE returns from the test and would leave
    // the injected reader in place for later tests.
    detail::set_file_reader(nullptr);
    EXPECT_EQ(loaded.value.a, 0u);
    ASSERT_TRUE(loaded.report.has_value());
    EXPECT_EQ(loaded.report->source, "scenario_usage_stats");
    EXPECT_EQ(loaded.report->backup_path, "");
    // A read error says nothing about the content, which may be intact. Writing is therefore
    // refused, so that the default cannot replace {"a": 7}.
    EXPECT_FALSE(loaded.writable);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"scenario_usage_stats.json"});
    EXPECT_EQ(read_file(target), "{\"a\": 7}");
  }
  EXPECT_EQ(logs.count("scenario_usage_stats: failed to read "), 3u);
}

// Read whole, a stray huge file would hold the start-up; it is moved aside unread instead.
TEST(StatsFile, OutsizedFileIsMovedAsideUnreadAndReported) {
  parlix::testing::LogCapture logs("parlix_lib::stats_file");
  TempDir dir;
  const auto target = dir / "recording_stats.json";
  write_file(target, R"({"a": 5})");
  // Growing the file fills it with zero bytes up to one byte over the limit: 16777217 against
  // 16777216.
  fs::resize_file(target, kMaxRecordBytes + 1);
  auto loaded = load(target, "recording_stats");
  EXPECT_EQ(loaded.value.a, 0u);
  ASSERT_TRUE(loaded.report.has_value());
  EXPECT_EQ(loaded.report->backup_path, (dir / "recording_stats.json.corrupted").string());
  EXPECT_TRUE(loaded.writable);
  // Unlike a small damaged file, no default is written in its place; the target name is simply
  // free, which is why `writable` holds.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"recording_stats.json.corrupted"});
  EXPECT_EQ(fs::file_size(dir / "recording_stats.json.corrupted"), kMaxRecordBytes + 1);
  EXPECT_EQ(logs.count("recording_stats: corrupted file "), 1u);
  EXPECT_EQ(logs.count("file is larger than 16777216 bytes"), 1u);

  // Where it cannot be moved it stays, unread and unwritten.
  write_file(target, "");
  fs::resize_file(target, kMaxRecordBytes + 1);
  // Without write permission on the directory, the file inside it cannot be renamed.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  // The mode is put back right after this load, before a check can return early, because the
  // directory cannot be emptied without it.
  auto stuck = load(target, "recording_stats");
  ::chmod(dir.path().c_str(), 0700);
  // Root is not bound by directory permissions, so the move succeeds there and these checks would
  // not apply.
  if (::geteuid() != 0) {
    ASSERT_TRUE(stuck.report.has_value());
    EXPECT_EQ(stuck.report->backup_path, "");
    EXPECT_FALSE(stuck.writable);
    EXPECT_EQ(fs::file_size(target), kMaxRecordBytes + 1);
  }
}

TEST(StatsFile, ReadingStopsAtTheLimitWhateverTheFileSaysOfItsSize) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  // The limit is inclusive: ten bytes pass a limit of 10 and fail a limit of 9.
  EXPECT_EQ(read_file_bytes(dir / "f", 10).value(), "0123456789");
  EXPECT_EQ(read_file_bytes(dir / "f", 9).error(), std::errc::file_too_large);
  // A file without a size of its own is counted while it is read.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Opening a pipe blocks until the other end is opened too, so writing and reading need separate
  // threads.
  std::thread writer([&] { write_file(dir / "pipe", std::string(100, 'x')); });
  EXPECT_EQ(read_file_bytes(dir / "pipe", 50).error(), std::errc::file_too_large);
  writer.join();
}

TEST(StatsFile, UnwritableBackupReportsWithEmptyPathAndLeavesTheFile) {
  TempDir dir;
  const auto target = dir / "llm_stats.json";
  write_file(target, "not json");
  // A dangling link counts as a free name, and writing through it fails.
  ASSERT_EQ(::symlink((dir / "missing" / "x").c_str(), (dir / "llm_stats.json.corrupted").c_str()),
            0);
  auto loaded = load(target);
  ASSERT_TRUE(loaded.report.has_value());
  EXPECT_EQ(loaded.report->backup_path, "");
  // With no copy made, the target holds the only trace of the old content, so it must not be
  // overwritten.
  EXPECT_FALSE(loaded.writable);
  EXPECT_EQ(read_file(target), "not json");
}

TEST(StatsFile, CorruptionReportJsonKeys) {
  const StatsCorruption c{"llm_stats", "/d/llm_stats.json.corrupted", 1718000000000};
  // Comparing the dumped text fixes the key order and the camel-case names, and shows the time as
  // a number rather than a string.
  EXPECT_EQ(
      to_json(c).dump(),
      R"({"source":"llm_stats","backupPath":"/d/llm_stats.json.corrupted","detectedAt":1718000000000})");
}

}  // namespace stats_file_test
}  // namespace parlix::stats_file
