#include "stats_file.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace parlix::stats_file {
namespace stats_file_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Counters {
  std::uint64_t a = 0;
};

json::Result<Counters> parse_counters(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object() || !(*v)["a"].is_number_unsigned()) {
    return std::unexpected(json::Error{"invalid type: expected struct Counters"});
  }
  return Counters{(*v)["a"].get<std::uint64_t>()};
}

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

TEST(StatsFile, JsonIsWrittenPrettyWithoutTrailingNewline) {
  TempDir dir;
  const auto target = dir / "meta.json";
  json::OrderedValue v = json::OrderedValue::object();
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
  v["bad"] = std::string("\xff");
  const auto r = write_json_atomically(target, v);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("failed to serialize " + target.string() + ": ")) << r.error();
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
  EXPECT_TRUE(fs::is_directory(dir / "llm_stats.json.tmp"));
}

TEST(StatsFile, FailedRenameKeepsPreviousContentAndRemovesTemporaryFile) {
  TempDir dir;
  const auto target = dir / "meta.json";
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
  auto fixed_clock = [] { return std::int64_t{1718000000000}; };
  auto pick = [&] {
    const auto p = detail::unique_backup_path_at(target, "corrupted", fixed_clock);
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
  auto [value, report] =
      load_or_backup<Counters>(dir / "llm_stats.json", "llm_stats", parse_counters);
  EXPECT_EQ(value.a, 0u);
  EXPECT_FALSE(report.has_value());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(StatsFile, LoadingAValidFileGivesItsValue) {
  TempDir dir;
  write_file(dir / "recording_stats.json", R"({"a": 42})");
  auto [value, report] =
      load_or_backup<Counters>(dir / "recording_stats.json", "recording_stats", parse_counters);
  EXPECT_EQ(value.a, 42u);
  EXPECT_FALSE(report.has_value());
}

TEST(StatsFile, DamagedFileIsCopiedAsideAndReported) {
  struct Case {
    std::string content;
  };
  for (const auto& [content] : {Case{""}, Case{"   \n"}, Case{"{\"a\": "}}) {
    TempDir dir;
    const auto target = dir / "llm_stats.json";
    write_file(target, content);
    const auto before = now_ms();
    auto [value, report] = load_or_backup<Counters>(target, "llm_stats", parse_counters);
    EXPECT_EQ(value.a, 0u);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->source, "llm_stats");
    EXPECT_EQ(report->backup_path, (dir / "llm_stats.json.corrupted").string());
    EXPECT_GE(report->detected_at, before);
    EXPECT_EQ(read_file(dir / "llm_stats.json.corrupted"), content);
    EXPECT_EQ(read_file(target), content) << "the damaged file stays in place";

    // The next start with the same damage makes a second, time-stamped backup.
    auto [again, second] = load_or_backup<Counters>(target, "llm_stats", parse_counters);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->backup_path.starts_with((dir / "llm_stats.json.corrupted.").string()))
        << second->backup_path;
  }
}

TEST(StatsFile, InvalidUtf8IsNeitherBackedUpNorReported) {
  TempDir dir;
  const auto target = dir / "scenario_usage_stats.json";
  write_file(target, "{\"a\": \"\xff\"}");
  auto [value, report] = load_or_backup<Counters>(target, "scenario_usage_stats", parse_counters);
  EXPECT_EQ(value.a, 0u);
  EXPECT_FALSE(report.has_value());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"scenario_usage_stats.json"});
}

TEST(StatsFile, UnwritableBackupStillReportsWithEmptyPath) {
  TempDir dir;
  const auto target = dir / "llm_stats.json";
  write_file(target, "not json");
  // A dangling link counts as a free name, and writing through it fails.
  ASSERT_EQ(::symlink((dir / "missing" / "x").c_str(), (dir / "llm_stats.json.corrupted").c_str()),
            0);
  auto [value, report] = load_or_backup<Counters>(target, "llm_stats", parse_counters);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->backup_path, "");
}

TEST(StatsFile, CorruptionReportJsonKeys) {
  const StatsCorruption c{"llm_stats", "/d/llm_stats.json.corrupted", 1718000000000};
  EXPECT_EQ(
      to_json(c).dump(),
      R"({"source":"llm_stats","backupPath":"/d/llm_stats.json.corrupted","detectedAt":1718000000000})");
}

}  // namespace stats_file_test
}  // namespace parlix::stats_file
