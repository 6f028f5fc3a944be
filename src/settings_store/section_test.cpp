/*
 * Exercises saving, loading, rollback and factory reset on real files, including a saver killed in
 * mid-write and two savers racing each other. The tests arrange a section's files by hand, call
 * the section functions, and compare the bytes on disk, the recovery record and the logged errors.
 * Failures come from a directory standing in a file's place or from the file hook. The log capture
 * lasts for the whole test, so its counts include the set-up saves unless the test clears it.
 */
#include "settings_store/section.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "record_bar_placement/record_bar_placement.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/types.hpp"
#include "settings_store/test_support.hpp"
#include "stats_file.hpp"
#include "support/json_values.hpp"

namespace parlix::settings_store {
namespace section_test {

using parlix::testing::value_of;
using record_bar_placement::RecordBarPlacement;
using settings::SttTermEntry;
using Kind = SectionWriteError::Kind;

// The system's text for EISDIR, which is what reading or writing a name gives once block() has put
// a directory there.
constexpr std::string_view kIsADirectory = "Is a directory (os error 21)";

class SectionFiles : public testing::StoreTest {
 protected:
  // Zeroes the time stamp so that a record can be compared as fixed text. No record becomes
  // "none", which is not JSON and so cannot be confused with one.
  std::string recovery_json(const std::optional<SectionRecovery>& r) {
    if (!r) return "none";
    auto v = to_json(*r);
    v["detectedAt"] = 0;
    return parlix::testing::compact(v);
  }

  testing::LogCapture log_;
};

TEST_F(SectionFiles, EverySectionIsWrittenPrettyWithoutFinalNewlineToTheFileAndItsCopy) {
  const std::vector<SttTermEntry> terms = {{"Parlix", {"parlix", "par lix"}}};
  const auto placement = RecordBarPlacement::bottom_default();
  ASSERT_TRUE(save_section(dir_, kSettingsSection, value_of(R"({"b": 1, "a": [], "c": {}})")));
  ASSERT_TRUE(save_section(dir_, kSttTermsSection, terms));
  ASSERT_TRUE(save_section(dir_, kRecordBarPlacementSection, placement));
  ASSERT_TRUE(save_section(dir_, kOnboardingSection, true));

  struct Case {
    std::string_view name;
    std::string text;
  };
  // The settings keys went in as b, a, c and come out sorted, while the placement keeps its field
  // order with "version" first. Empty containers stay on one line.
  for (const auto& [name, text] : {
           Case{"settings", "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {}\n}"},
           Case{"stt_terms",
                "[\n  {\n    \"display\": \"Parlix\",\n    \"heardForms\": [\n      \"parlix\",\n"
                "      \"par lix\"\n    ]\n  }\n]"},
           Case{
               "record_bar_placement",
               "{\n  \"version\": \"2\",\n  \"mode\": \"bottom\",\n  \"x\": null,\n  \"y\": null,\n"
               "  \"monitor\": null\n}"},
           Case{"onboarding", "true"},
       }) {
    EXPECT_EQ(read(std::string(name) + ".json"), text) << name;
    EXPECT_EQ(read(std::string(name) + ".json.lkg"), text) << name;
  }
  // A second save must carry the copy along; a copy written only by the first save would still say
  // "true".
  ASSERT_TRUE(save_section(dir_, kOnboardingSection, false));
  EXPECT_EQ(read("onboarding.json"), "false");
  EXPECT_EQ(read("onboarding.json.lkg"), "false");
  // No temporary file is left behind.
  for (const auto& name : testing::file_names(dir_)) {
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
  EXPECT_TRUE(log_.errors().empty());
}

TEST_F(SectionFiles, TheCopyIsUpdatedOnlyAfterTheReadBackMatches) {
  // Gives the copy a known "false", which each failed save below has to leave alone.
  ASSERT_TRUE(save_section(dir_, kOnboardingSection, false));
  struct Case {
    // What the file holds when it is read back; none makes the read fail.
    std::optional<std::string> tampered;
    std::string error;
  };
  // The save writes "true". The first case has the same length, so only comparing the bytes can
  // find it; the second cannot be decoded, and the third cannot be read at all.
  for (const auto& [tampered, error] : {
           Case{"treu", "read-back bytes differ from written"},
           Case{"\xff\xfe", "stream did not contain valid UTF-8"},
           Case{std::nullopt, "disk went away"},
       }) {
    int live_reads = 0;
    testing::FileHookGuard hook(
        [&](FileOp op, const std::filesystem::path& path) -> std::optional<std::string> {
          if (op != FileOp::Read || path != dir_ / "onboarding.json") return std::nullopt;
          // The first read is of the current bytes, the second the read-back.
          if (++live_reads != 2) return std::nullopt;
          if (!tampered) return "disk went away";
          // Changing the file inside the hook, before the read goes on, places the change exactly
          // between the write and the read-back.
          parlix::testing::write_file(path, *tampered);
          return std::nullopt;
        });
    // From the second case on, the live file starts as what the case before left there ("treu",
    // then the undecodable bytes). Damage that can be read does not block a save, so each case
    // still gets as far as its read-back.
    auto saved = save_section(dir_, kOnboardingSection, true);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), (SectionWriteError{Kind::VerifyMismatch, error}));
    EXPECT_EQ(read("onboarding.json.lkg"), "false") << error;
  }
}

TEST_F(SectionFiles, AFailedCopyUpdateIsLoggedAndTheSaveStillSucceeds) {
  ASSERT_TRUE(save_section(dir_, kOnboardingSection, false));
  // This is the temporary name of the copy's write, not of the live file's, so the live write and
  // its read-back succeed and only the copy's update fails.
  block("onboarding.json.json.tmp");
  EXPECT_TRUE(save_section(dir_, kOnboardingSection, true));
  EXPECT_EQ(read("onboarding.json"), "true");
  // The copy is now one version behind the file; it still holds an earlier complete value, so it
  // remains usable as a fallback.
  EXPECT_EQ(read("onboarding.json.lkg"), "false");
  ASSERT_EQ(log_.errors().size(), 1u);
  EXPECT_TRUE(
      log_.errors()[0].starts_with("onboarding: failed to update last-known-good snapshot "))
      << log_.errors()[0];
}

TEST_F(SectionFiles, AFailedWriteKeepsTheOldFileAndSaysWhy) {
  ASSERT_TRUE(save_section(dir_, kOnboardingSection, false));
  // Blocks the live file's own temporary name, so the write fails before the old file is touched.
  block("onboarding.json.tmp");
  auto saved = save_section(dir_, kOnboardingSection, true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().debug(), "Write(\"failed to write temporary file " +
                                       (dir_ / "onboarding.json.tmp").string() + ": " +
                                       std::string(kIsADirectory) + "\")");
  EXPECT_EQ(read("onboarding.json"), "false");
}

TEST_F(SectionFiles, AMissingFileFallsBackToItsCopy) {
  struct Case {
    std::optional<std::string> copy;
    json::Value value;
    std::string recovery;
    std::size_t errors;
  };
  for (
      const auto& [copy, value, recovery, errors] : {
          // A section that was never written is not a recovery, and nothing is logged.
          Case{std::nullopt, nullptr, "none", 0},
          Case{
              R"({"a": 1})", value_of(R"({"a": 1})"),
              R"({"source":"settings","reason":{"reason":"restoredFromSnapshot","backup_path":""},"detectedAt":0})",
              0},
          Case{"{", nullptr, "none", 1},
      }) {
    // The live file is absent in all three cases; only the copy varies.
    std::filesystem::remove(dir_ / "settings.json.lkg");
    if (copy) write("settings.json.lkg", *copy);
    // Cleared for each case, so that the count below belongs to a single load. Only the damaged
    // copy "{" logs an error; restoring from a good one does not.
    log_.clear();
    auto loaded = load_section<json::Value>(dir_, kSettingsSection);
    EXPECT_EQ(loaded.value, value) << copy.value_or("no copy");
    EXPECT_EQ(recovery_json(loaded.recovery), recovery);
    EXPECT_EQ(log_.errors().size(), errors);
    // Loading must not rewrite the copy, so even the damaged one keeps its bytes.
    EXPECT_EQ(read("settings.json.lkg"), copy.value_or(""));
  }
}

TEST_F(SectionFiles, ADamagedFileIsCopiedAsideAndTheCopyRestored) {
  write("scenarios.json", "{");
  // Saving over the damaged file works because its bytes can be read, and it leaves the good copy
  // that the loads below fall back to.
  ASSERT_TRUE(save_section(dir_, kScenariosSection, scenarios::Scenario::defaults()));
  write("scenarios.json", "{");

  auto loaded = load_section<std::vector<scenarios::Scenario>>(dir_, kScenariosSection);
  EXPECT_EQ(loaded.value, scenarios::Scenario::defaults());
  const auto backup = dir_ / "scenarios.json.corrupted";
  EXPECT_EQ(parlix::testing::read_file(backup), "{");
  EXPECT_EQ(recovery_json(loaded.recovery),
            R"({"source":"scenarios","reason":{"reason":"restoredFromSnapshot","backup_path":")" +
                backup.string() + R"("},"detectedAt":0})");
  // The damaged file stays until the next save replaces it.
  EXPECT_EQ(read("scenarios.json"), "{");

  // A second corruption takes the name with the time added.
  write("scenarios.json", "[1");
  auto again = load_section<std::vector<scenarios::Scenario>>(dir_, kScenariosSection);
  ASSERT_TRUE(again.recovery);
  const auto& second = std::get<RecoveryRestoredFromSnapshot>(again.recovery->reason).backup_path;
  EXPECT_TRUE(second.starts_with(backup.string() + ".")) << second;
  // The two damaged texts differ, so these checks show that the second backup got its own file and
  // did not overwrite the first.
  EXPECT_EQ(parlix::testing::read_file(second), "[1");
  EXPECT_EQ(parlix::testing::read_file(backup), "{");
}

TEST_F(SectionFiles, ADamagedFileWithoutAUsableCopyGivesTheEmptyValue) {
  write("stt_terms.json", "not json");
  write("stt_terms.json.lkg", "[{");
  auto loaded = load_section<std::vector<SttTermEntry>>(dir_, kSttTermsSection);
  // Neither file parses, so the record says "corrupted" instead of "restoredFromSnapshot", but it
  // still names the backup of the live file.
  EXPECT_TRUE(loaded.value.empty());
  EXPECT_EQ(recovery_json(loaded.recovery),
            R"({"source":"stt_terms","reason":{"reason":"corrupted","backup_path":")" +
                (dir_ / "stt_terms.json.corrupted").string() + R"("},"detectedAt":0})");
  // The damaged section, the saved backup and the damaged copy.
  const auto errors = log_.errors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_TRUE(errors[0].starts_with("stt_terms: corrupted section ")) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("stt_terms: saved corrupted original as backup at "))
      << errors[1];
  EXPECT_TRUE(errors[2].starts_with("stt_terms: corrupted last-known-good snapshot ")) << errors[2];
  // Only the live file is copied aside; the damaged copy stays in place and gets just a log line.
  EXPECT_EQ(read("stt_terms.json.lkg"), "[{");
}

// A file far larger than any section is moved aside without being read, so a start does not
// wait on it; one of exactly the limit is still read (and here is damage like any other).
TEST_F(SectionFiles, AnOutsizedFileIsMovedAsideUnreadAndTheCopyUsed) {
  ASSERT_TRUE(save_section(dir_, kScenariosSection, scenarios::Scenario::defaults()));
  const auto live = dir_ / "scenarios.json";
  // One byte over the limit, 16777217 in all, is the smallest size that is refused. Growing a file
  // this way fills it with zero bytes.
  std::filesystem::resize_file(live, stats_file::kMaxRecordBytes + 1);

  auto loaded = load_section<std::vector<scenarios::Scenario>>(dir_, kScenariosSection);
  EXPECT_EQ(loaded.value, scenarios::Scenario::defaults());
  const auto backup = dir_ / "scenarios.json.corrupted";
  EXPECT_EQ(recovery_json(loaded.recovery),
            R"({"source":"scenarios","reason":{"reason":"restoredFromSnapshot","backup_path":")" +
                backup.string() + R"("},"detectedAt":0})");
  // The file was moved and not copied, so its name is free, unlike after ordinary damage, where
  // the live file stays in place.
  EXPECT_FALSE(exists("scenarios.json"));
  EXPECT_EQ(std::filesystem::file_size(backup), stats_file::kMaxRecordBytes + 1);
  const auto errors = log_.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "scenarios: corrupted section \"" + live.string() +
                           "\": file is larger than 16777216 bytes");
  EXPECT_TRUE(errors[1].starts_with("scenarios: saved corrupted original as backup at "));

  // With the copy outsized too: the empty value, and the copy waits for the next save.
  std::filesystem::resize_file(dir_ / "scenarios.json.lkg", stats_file::kMaxRecordBytes + 1);
  write("scenarios.json", "[");
  // Exactly at the limit the file is read, but "[" followed by zero bytes is not JSON, so it takes
  // the path of ordinary damage.
  std::filesystem::resize_file(live, stats_file::kMaxRecordBytes);
  auto both = load_section<std::vector<scenarios::Scenario>>(dir_, kScenariosSection);
  EXPECT_TRUE(both.value.empty());
  ASSERT_TRUE(both.recovery);
  EXPECT_TRUE(std::holds_alternative<RecoveryCorrupted>(both.recovery->reason));
  EXPECT_TRUE(exists("scenarios.json")) << "a file of the limit is read and copied aside";
  // An outsized copy is not moved aside; it keeps its name and size until a save replaces it.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "scenarios.json.lkg"),
            stats_file::kMaxRecordBytes + 1);
  EXPECT_TRUE(log_.errors().back().starts_with("scenarios: corrupted last-known-good snapshot "));
  ASSERT_TRUE(save_section(dir_, kScenariosSection, scenarios::Scenario::defaults()));
  EXPECT_EQ(read("scenarios.json.lkg"), read("scenarios.json"));
}

TEST_F(SectionFiles, UndecodableBytesAreTreatedLikeDamageNotLikeAFailedRead) {
  // In UTF-8 the byte 0xe9 opens a three-byte sequence, but a quote follows it here, so the text
  // cannot be decoded although the read itself succeeds.
  const std::string undecodable = "\"caf\xe9\"";
  write("settings.json", undecodable);
  write("settings.json.lkg", R"({"appearance": "dark"})");

  auto loaded = load_section<json::Value>(dir_, kSettingsSection);
  EXPECT_EQ(loaded.value, value_of(R"({"appearance": "dark"})"));
  ASSERT_TRUE(loaded.recovery);
  EXPECT_EQ(std::get<RecoveryRestoredFromSnapshot>(loaded.recovery->reason).backup_path,
            (dir_ / "settings.json.corrupted").string());
  EXPECT_EQ(read("settings.json.corrupted"), undecodable);
  EXPECT_EQ(log_.errors()[0], "settings: corrupted section \"" + (dir_ / "settings.json").string() +
                                  "\": stream did not contain valid UTF-8");

  // The bytes can be read, so they do not block the save that replaces them.
  ASSERT_TRUE(save_section(dir_, kSettingsSection, loaded.value));
  EXPECT_EQ(read("settings.json"), "{\n  \"appearance\": \"dark\"\n}");
}

TEST_F(SectionFiles, AnUnreadableFileIsReportedAndBlocksItsSave) {
  // A directory exists under the live name, so this is neither a missing file nor a damaged one:
  // there are no bytes to back up or parse.
  block("onboarding.json");
  auto loaded = load_section<bool>(dir_, kOnboardingSection);
  EXPECT_FALSE(loaded.value);
  EXPECT_EQ(
      recovery_json(loaded.recovery),
      R"js({"source":"onboarding","reason":{"reason":"unreadable","detail":"Is a directory (os error 21)"},"detectedAt":0})js");
  // The copy is not consulted for a file that exists but cannot be read.
  EXPECT_EQ(log_.errors().size(), 1u);

  auto saved = save_section(dir_, kOnboardingSection, true);
  ASSERT_FALSE(saved);
  // Blocked is printed without a message, unlike the other kinds.
  EXPECT_EQ(saved.error().debug(), "Blocked");
  // The refusal comes before any write, so the save does not create a copy either.
  EXPECT_FALSE(exists("onboarding.json.lkg"));
}

TEST_F(SectionFiles, TheSettingsFileIsNeverOverwrittenWhileItHoldsTheOlderStore) {
  const std::string older = R"({"scenarios": []})";
  write("settings.json", older);
  auto saved = save_section(dir_, kSettingsSection, value_of("{}"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, Kind::Blocked);
  EXPECT_EQ(read("settings.json"), older);
  EXPECT_EQ(log_.errors(),
            std::vector<std::string>{"settings: refusing to overwrite unmigrated unified store \"" +
                                     (dir_ / "settings.json").string() + "\""});

  // Other sections may hold such keys, and a settings file that is not JSON is replaced.
  write("scenarios.json", older);
  // The object in this file is not a scenario list, but the older-store check applies to the
  // settings section alone, so the save goes ahead.
  EXPECT_TRUE(save_section(dir_, kScenariosSection, std::vector<scenarios::Scenario>{}));
  // The text names an older-store key but breaks off after it. The check needs a parsed object, so
  // this counts as plain damage and may be replaced.
  write("settings.json", "{\"settings\":");
  EXPECT_TRUE(save_section(dir_, kSettingsSection, value_of("{}")));
  EXPECT_EQ(read("settings.json"), "{}");
}

// A process killed at any point of a save leaves a section the next start reads as one of the
// saved versions: never the empty value, never a recovery. The kills land at random points of a
// loop of saves big enough to be cut in the middle of its writes.
TEST_F(SectionFiles, ASaverKilledAtAnyPointLeavesASavedVersion) {
  const std::string padding(64 * 1024, 'x');
  // The number tells which save a file came from, and the padding shows whether the text arrived
  // whole.
  const auto version = [&](std::int64_t n) {
    json::Value v = json::Value::object();
    v["saveNumber"] = n;
    v["padding"] = padding;
    return v;
  };
  // Puts a live file and a copy in place before the first kill, so each later load has a saved
  // version to find.
  ASSERT_TRUE(save_section(dir_, kSettingsSection, version(0)));
  std::int64_t last = 0;
  // The fixed seed repeats the same delays, but where each kill lands still depends on how fast
  // the child runs.
  std::mt19937 random(20261218);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
      // Numbering goes on from the last version found, so a later save always has a higher number.
      // The loop has no end of its own; only the kill or a failed save stops it.
      for (std::int64_t n = last + 1;; ++n) {
        // _exit skips the exit handlers and buffers inherited from the test process. A failed save
        // thus ends as an exit status and not as a signal, which the WIFSIGNALED check below tells
        // apart.
        if (!save_section(dir_, kSettingsSection, version(n))) ::_exit(1);
      }
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 200000)(random));
    // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up its files.
    ASSERT_EQ(::kill(saver, SIGKILL), 0);
    int status = 0;
    // Waiting makes sure the child is gone before its files are read, and collects it so that no
    // zombie stays behind.
    ASSERT_EQ(::waitpid(saver, &status, 0), saver);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver failed on its own: " << status;

    auto loaded = load_section<json::Value>(dir_, kSettingsSection);
    EXPECT_EQ(recovery_json(loaded.recovery), "none");
    ASSERT_TRUE(loaded.value.is_object()) << loaded.value.dump().substr(0, 200);
    const auto n = loaded.value.value("saveNumber", std::int64_t{-1});
    // Killed during save 12, the child leaves 11 or 12 in the live file. Equality with last is
    // allowed because a short delay can end the child before its first save of the round is
    // through.
    EXPECT_GE(n, last);
    EXPECT_EQ(loaded.value.value("padding", std::string()), padding);
    last = n;
  }
  EXPECT_TRUE(log_.errors().empty()) << log_.errors().front();
  // Without this the test would also pass if each kill came before the first save was through.
  EXPECT_GT(last, 0) << "no save ever finished";
}

// Two savers of one section at once, over and over: every save passes its read-back, a reader
// only ever finds one of the two versions whole, and the copy ends as the file does.
TEST_F(SectionFiles, TwoSaversOfOneSectionAtOnceEachSaveWholeAndVerified) {
  const auto version = [](std::string_view who) {
    json::Value v = json::Value::object();
    v["who"] = who;
    // Each version is filled with its own letter, so a file mixed from both would match neither
    // text.
    v["padding"] = std::string(16 * 1024, who[0]);
    return v;
  };
  const json::Value versions[] = {version("a"), version("b")};
  // The exact text of each version is worked out beforehand, so the reading loop only has to
  // compare strings.
  const std::string texts[] = {*section_text(versions[0]), *section_text(versions[1])};
  ASSERT_TRUE(save_section(dir_, kSettingsSection, versions[0]));
  // Starts at the number of savers; each takes one off when its loop ends, and the reader stops at
  // zero.
  std::atomic<int> saving{2};
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  const auto saver = [&](const json::Value& value) {
    for (int i = 0; i < 150; ++i) {
      if (auto saved = save_section(dir_, kSettingsSection, value); !saved) {
        // Both threads append to one vector, so the lock is needed; the main thread looks at it
        // only after both joins.
        std::lock_guard lock(failures_mutex);
        failures.push_back(saved.error().debug());
      }
    }
    --saving;
  };
  // std::thread copies its arguments unless they are wrapped; the references stay valid because
  // both threads are joined before the versions go out of scope.
  std::thread first(saver, std::cref(versions[0]));
  std::thread second(saver, std::cref(versions[1]));
  int torn = 0;
  while (saving.load() > 0) {
    const auto seen = read("settings.json");
    // The reader looks at the file while the savers replace it. A missing or half-written file
    // would match neither text and count as torn.
    if (seen != texts[0] && seen != texts[1]) ++torn;
  }
  first.join();
  second.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_EQ(torn, 0);
  const auto live = read("settings.json");
  EXPECT_TRUE(live == texts[0] || live == texts[1]) << live.substr(0, 40);
  // Holds because one lock covers both the live write and the copy's update. Otherwise one saver
  // could write a to the file, the other write b to the file and the copy, and the first then put
  // a in the copy, leaving b beside a.
  EXPECT_EQ(read("settings.json.lkg"), live);
  auto loaded = load_section<json::Value>(dir_, kSettingsSection);
  EXPECT_EQ(recovery_json(loaded.recovery), "none");
  for (const auto& name : testing::file_names(dir_)) {
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
  EXPECT_TRUE(log_.errors().empty()) << log_.errors().front();
  EXPECT_TRUE(log_.warnings().empty()) << log_.warnings().front();
}

TEST(SectionForms, OnlyAnObjectWithAnOlderStoreKeyIsTheOlderStore) {
  struct Case {
    std::string_view text;
    bool legacy;
  };
  // The key alone decides, whatever its value: null, a number and an empty object all count. An
  // array or a string that merely contains the word does not.
  for (const auto& [text, legacy] : {
           Case{R"({"settings": {}})", true},
           Case{R"({"stt_term_entries_v2": null})", true},
           Case{R"({"recordBarPlacement": 1})", true},
           Case{R"({"onboarding_done": true})", true},
           Case{R"({"appearance": "dark", "scenarios": []})", true},
           Case{R"({"appearance": "dark"})", false},
           Case{R"(["settings"])", false},
           Case{R"("settings")", false},
       }) {
    EXPECT_EQ(is_legacy_form(value_of(text)), legacy) << text;
  }
  // The quotes inside the message are escaped, so the printed form has one clear start and end.
  EXPECT_EQ((SectionWriteError{Kind::VerifyMismatch, "a \"b\""}).debug(),
            "VerifyMismatch(\"a \\\"b\\\"\")");
  EXPECT_EQ((SectionWriteError{Kind::Serialize, "x"}).debug(), "Serialize(\"x\")");
}

TEST_F(SectionFiles, ARollbackPutsBothFilesBackAsTheyWere) {
  const auto live = dir_ / "settings.json";
  struct Case {
    std::string_view what;
    std::optional<std::string> live;
    std::optional<std::string> lkg;
  };
  // The rollback works on bytes and not on parsed values, so the damaged "{" has to come back as
  // it was.
  for (const auto& [what, before_live, before_lkg] : {
           Case{"both existed", "{\"a\": 1}", "{\"a\": 1}"},
           Case{"neither existed", std::nullopt, std::nullopt},
           // An older copy outlives a live file that went missing; a rollback keeps it.
           Case{"only an older copy existed", std::nullopt, "{\"a\": 0}"},
           Case{"the file was damaged, its copy good", "{", "{\"a\": 0}"},
       }) {
    std::filesystem::remove(live);
    std::filesystem::remove(dir_ / "settings.json.lkg");
    if (before_live) write("settings.json", *before_live);
    if (before_lkg) write("settings.json.lkg", *before_lkg);
    // Has to be read before the save, which replaces both files with the new version.
    const auto before = read_section_bytes(live);
    ASSERT_TRUE(save_section(dir_, kSettingsSection, value_of(R"({"a": 2})"))) << what;

    ASSERT_TRUE(restore_section_bytes(live, before)) << what;
    // A file that did not exist before must be gone again, since a leftover one would be loaded as
    // a saved section.
    EXPECT_EQ(exists("settings.json"), before_live.has_value()) << what;
    EXPECT_EQ(read("settings.json"), before_live.value_or("")) << what;
    EXPECT_EQ(exists("settings.json.lkg"), before_lkg.has_value()) << what;
    EXPECT_EQ(read("settings.json.lkg"), before_lkg.value_or("")) << what;
  }

  // A live file without a copy leaves its bytes as the copy too.
  std::filesystem::remove(dir_ / "settings.json.lkg");
  write("settings.json", "{}");
  // Here the earlier state is "{}" for the file and nothing for the copy, so the file's bytes are
  // used for both.
  EXPECT_TRUE(restore_section_bytes(live, read_section_bytes(live)));
  EXPECT_EQ(read("settings.json.lkg"), "{}");

  // A failed put-back says why.
  testing::FileHookGuard hook([](FileOp op, const std::filesystem::path&) {
    // Only writes fail, so the error below comes from putting bytes back and not from reading or
    // removing a file.
    return op == FileOp::Write ? std::optional<std::string>("disk full") : std::nullopt;
  });
  EXPECT_EQ(restore_section_bytes(live, SectionBytes{"{}", std::nullopt}).error(), "disk full");
}

TEST_F(SectionFiles, AFactoryResetWritesTheDefaultScenariosAndRemovesTheResetFiles) {
  for (const auto* name : {"settings.json", "settings.json.lkg", "settings.json.migrated",
                           "onboarding.json", "onboarding.json.lkg", "stt_terms.json",
                           "record_bar_placement.json", "settings.json.corrupted"}) {
    write(name, "{}");
  }
  ASSERT_TRUE(reset_section_files(dir_));
  // Of the eight files written above, five are removed and three stay. The new scenarios.json and
  // its copy bring the total to five.
  EXPECT_EQ(
      testing::file_names(dir_),
      (std::set<std::string>{"record_bar_placement.json", "scenarios.json", "scenarios.json.lkg",
                             "settings.json.corrupted", "stt_terms.json"}));
  EXPECT_EQ(read("scenarios.json"), *section_text(scenarios::Scenario::defaults()));
}

TEST_F(SectionFiles, AFactoryResetThatCannotWriteTheScenariosRemovesNothing) {
  write("settings.json", "{}");
  // The two obstacles stop the scenario save at different steps: a directory as the live file
  // makes it Blocked, and one under the temporary name lets it get as far as the write.
  for (const auto& [obstacle, error] :
       {std::pair<std::string, std::string>{"scenarios.json", "Blocked"},
        {"scenarios.json.tmp", "Write(\"failed to write temporary file " +
                                   (dir_ / "scenarios.json.tmp").string() + ": " +
                                   std::string(kIsADirectory) + "\")"}}) {
    block(obstacle);
    auto reset = reset_section_files(dir_);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(), "scenarios defaults: " + error);
    EXPECT_TRUE(exists("settings.json"));
    // Cleared for the next round, which would otherwise report Blocked again instead of its own
    // write error.
    unblock(obstacle);
  }
}

}  // namespace section_test
}  // namespace parlix::settings_store
