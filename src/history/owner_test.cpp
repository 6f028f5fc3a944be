/*
 * Drives the history owner directly on the test's own thread, without a handle or a worker thread.
 * Entries are first written to disk through the store; opening an owner then scans them, repairs
 * work left running by a crash and sweeps what retention no longer keeps. Commands go in through
 * handle(), which answers before it returns. The tests compare the owner's index with the files,
 * the log and the recorded change notifications, and file hooks make chosen disk steps fail. The
 * last test needs no owner and checks how an entry's status follows from its rows.
 */
#include "history/owner.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/store.hpp"
#include "history/test_entries.hpp"
#include "history/test_owner.hpp"
#include "logging.hpp"
#include "runtime/channel.hpp"
#include "stats_file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::history {
namespace owner_test {

namespace fs = std::filesystem;
using parlix::testing::LogCapture;
using parlix::testing::read_file;
using parlix::testing::TempDir;
using parlix::testing::write_file;
using ::testing::ElementsAre;

// The time the injected clock gives unless a test moves it. Entry ages below are written as
// distances from it, so retention limits can be tested exactly.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

using testing::HookGuard;

// Packs a policy into the word that opening and PolicyChanged take. Retention is the part these
// tests vary, so it comes first and has no default.
std::uint64_t policy(std::uint32_t days, bool enabled = true) {
  return HistoryPolicy{
      .enabled = enabled, .mode = settings::HistoryMode::TextAndVoice, .retention_days = days}
      .word();
}

// An entry that ended normally: done, sealed and without running work, so opening has nothing to
// repair. Tests that need a crashed entry overwrite its live state and rows.
HistoryEntry stored(std::string_view id, std::int64_t started_at_ms) {
  HistoryEntry e = testing::bare_entry();
  e.id = testing::test_id(id);
  e.startedAtMs = started_at_ms;
  e.stoppedAtMs = started_at_ms + 1000;
  e.live = LiveState{.status = EntryStatus::Done, .sealed = true};
  return e;
}

Recognition recognition(Origin origin, RecognitionStatus status) {
  Recognition r = testing::test_recognition();
  r.origin = origin;
  r.status = status;
  return r;
}

Run run(Origin origin, RunStatus status) {
  Run r = testing::test_run();
  r.origin = origin;
  r.status = status;
  // The warning and error code also affect the derived status, so they are cleared and a case that
  // needs one sets it itself.
  r.warning.reset();
  r.errorCode.reset();
  return r;
}

// Fixture for an owner that lives in the test body. The files and the clock are set up first,
// because opening already scans, repairs and sweeps.
class HistoryOwner : public ::testing::Test {
 protected:
  // Writes through the store and not through an owner, so the entry is known to an owner only if
  // it is put there before open().
  void put(HistoryEntry entry) { ASSERT_TRUE(store::create(root_, entry, std::nullopt)); }

  // Reads the saved state, past the index. A file that does not parse makes value() throw, which
  // fails the test at once.
  HistoryEntry on_disk(std::string_view id) {
    return parse_history_entry(
               read_file(store::entry_dir(root_, testing::test_id(id)) / "meta.json"))
        .value();
  }

  // Both callbacks capture the fixture, so they see a later change of now_ and append to the same
  // list. The owner must not outlive the fixture, which holds because each test keeps it as a
  // local.
  Owner open(std::uint64_t word) {
    return Owner::open(
        root_, word, [this](const std::optional<EntryId>& id) { changes_.push_back(id); },
        [this] { return now_; }, "0.9.3");
  }

  // Sends a query and returns its answer. The make argument builds the command around the reply
  // end of a one-shot channel, so one helper serves every query type. T must be given explicitly,
  // since it cannot be deduced from the arguments.
  template <class T, class Make>
  HistoryResult<T> ask(Owner& owner, Make make) {
    auto [reply, answer] = runtime::oneshot<HistoryResult<T>>();
    owner.handle(make(std::move(reply)));
    // No waiting is needed, since handle() runs on this thread and must have answered by the time
    // it returns. A missing answer is recorded as a failure and turned into Unavailable.
    auto got = answer.try_recv();
    EXPECT_TRUE(got.has_value()) << "no answer";
    return got ? std::move(*got) : std::unexpected(HistoryError::Unavailable());
  }

  TempDir dir_;
  fs::path root_ = dir_ / "history";
  // A plain integer is enough here, unlike with a real owner thread, because the clock is read on
  // the test's own thread.
  std::int64_t now_ = kNow;
  std::vector<std::optional<EntryId>> changes_;
};

// ---- Opening -----------------------------------------------------------------------------

TEST_F(HistoryOwner, MissingRootIsAReadyEmptyHistoryAndStaysUncreated) {
  LogCapture log;
  Owner owner = open(policy(30));
  EXPECT_TRUE(owner.index().empty());
  EXPECT_EQ(owner.status(), HistoryStatus{});
  EXPECT_TRUE(
      log.has("[INFO][parlix_lib::history::owner] [history] index ready entries=0 "
              "corrupted=0 skipped_newer=0"));
  // Opening only looks. A user without any history gets no directory on disk from it.
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(HistoryOwner, ScannedEntriesAreIndexedAndDamageIsCounted) {
  LogCapture log;
  put(stored("0000000000000001", kNow - kHour));
  put(stored("0000000000000002", kNow - 2 * kHour));
  const fs::path damaged = store::entries_dir(root_) / "0000000000000003";
  fs::create_directories(damaged);
  // A lone brace is not valid JSON, so this entry counts as corrupted and stays out of the index.
  write_file(damaged / "meta.json", "{");
  const fs::path newer = store::entries_dir(root_) / "0000000000000004";
  fs::create_directories(newer);
  // A schema version above the supported one is counted apart from damage: the entry is skipped,
  // and corrupted stays at 1.
  write_file(newer / "meta.json", R"({"schemaVersion": 9})");
  Owner owner = open(policy(30));
  EXPECT_THAT(owner.index().ids(), ElementsAre(testing::test_id("0000000000000001"),
                                               testing::test_id("0000000000000002")));
  EXPECT_EQ(owner.status(),
            (HistoryStatus{.indexReady = true, .lastWriteError = std::nullopt, .corrupted = 1}));
  EXPECT_TRUE(log.has("[history] index ready entries=2 corrupted=1 skipped_newer=1"));
  // The first scan is not announced as a change, even when it finds damaged entries.
  EXPECT_TRUE(changes_.empty());
}

TEST_F(HistoryOwner, ScanFailureLeavesAnEmptyIndexThatIsNotReady) {
  LogCapture log;
  fs::create_directories(root_);
  // A regular file stands where the entries directory belongs, so creating that directory fails
  // and the scan with it.
  write_file(store::entries_dir(root_), "in the way");
  Owner owner = open(policy(30));
  EXPECT_TRUE(owner.index().empty());
  // This flag is what separates a failed scan from a history that is truly empty, as the index is
  // empty in both cases.
  EXPECT_FALSE(owner.status().indexReady);
  EXPECT_TRUE(log.has("[ERROR][parlix_lib::history::owner] [history] scan failed: create "));
  EXPECT_FALSE(log.has("index ready"));
}

// After a crash nothing can still be running, so opening turns running rows into interrupted ones,
// seals the entry and settles its status, in the index and on disk alike.
TEST_F(HistoryOwner, WorkLeftRunningByACrashIsInterruptedAndTheEntrySealed) {
  struct Case {
    const char* id;
    EntryStatus status_before;
    bool sealed_before;
    std::vector<Recognition> recognitions;
    // Qualified because the test body is a member of a class derived from ::testing::Test, where
    // plain Run would find that class's own member function.
    std::vector<history::Run> runs;
    EntryStatus status_after;
  };
  // The cases in order: a running recognition; a delivered run that was never sealed, which still
  // becomes Done; no rows at all; a finished recognition with its run still running; and a sealed
  // entry with running history jobs, which keeps Done while only those jobs' rows are interrupted.
  const std::vector<Case> cases = {
      {"00000000000000a1",
       EntryStatus::InProgress,
       false,
       {recognition(Origin::Live, RecognitionStatus::Running)},
       {},
       EntryStatus::Interrupted},
      {"00000000000000a2",
       EntryStatus::InProgress,
       false,
       {recognition(Origin::Live, RecognitionStatus::Ok)},
       {run(Origin::Live, RunStatus::Inserted)},
       EntryStatus::Done},
      {"00000000000000a3", EntryStatus::InProgress, false, {}, {}, EntryStatus::Interrupted},
      {"00000000000000a4",
       EntryStatus::InProgress,
       false,
       {recognition(Origin::Live, RecognitionStatus::Ok)},
       {run(Origin::Live, RunStatus::Running)},
       EntryStatus::Interrupted},
      {"00000000000000a5",
       EntryStatus::Done,
       true,
       {recognition(Origin::Live, RecognitionStatus::Ok),
        recognition(Origin::History, RecognitionStatus::Running)},
       {run(Origin::Live, RunStatus::Inserted), run(Origin::History, RunStatus::Running)},
       EntryStatus::Done},
  };
  for (const auto& c : cases) {
    HistoryEntry e = stored(c.id, kNow - kHour);
    e.live = LiveState{.status = c.status_before, .sealed = c.sealed_before};
    e.recognitions = c.recognitions;
    e.runs = c.runs;
    put(e);
  }
  // Sealed and with nothing running, so it needs no repair. Its text is kept from before opening
  // to show that the file is not touched.
  HistoryEntry untouched = stored("00000000000000a6", kNow - kHour);
  put(untouched);
  const std::string untouched_text = read_file(store::entry_dir(root_, untouched.id) / "meta.json");

  Owner owner = open(policy(30));
  for (const auto& c : cases) {
    const HistoryEntry disk = on_disk(c.id);
    const HistoryEntry* indexed = owner.index().find(testing::test_id(c.id));
    ASSERT_NE(indexed, nullptr) << c.id;
    // The repaired entry must be the same in both places, or the index would show something that
    // the next start could not find on disk.
    EXPECT_EQ(*indexed, disk) << c.id;
    EXPECT_TRUE(disk.live.sealed) << c.id;
    EXPECT_EQ(disk.live.status, c.status_after) << c.id;
    for (const auto& r : disk.recognitions) {
      EXPECT_NE(r.status, RecognitionStatus::Running) << c.id;
    }
    for (const auto& r : disk.runs) EXPECT_NE(r.status, RunStatus::Running) << c.id;
  }
  EXPECT_EQ(on_disk("00000000000000a1").recognitions[0].status, RecognitionStatus::Interrupted);
  // The second recognition is the history job's; the live one before it had already ended with Ok.
  EXPECT_EQ(on_disk("00000000000000a5").recognitions[1].status, RecognitionStatus::Interrupted);
  EXPECT_EQ(on_disk("00000000000000a5").runs[1].status, RunStatus::Interrupted);
  EXPECT_EQ(read_file(store::entry_dir(root_, untouched.id) / "meta.json"), untouched_text);
  EXPECT_TRUE(changes_.empty());
}

// A repair that cannot be saved is still applied in memory, so the user sees a settled entry, and
// the save is kept for a later retry.
TEST_F(HistoryOwner, FailedRecoveryWriteStillShowsTheRepairedEntry) {
  LogCapture log;
  HistoryEntry e = stored("00000000000000b1", kNow - kHour);
  e.live = LiveState{.status = EntryStatus::InProgress, .sealed = false};
  e.recognitions = {recognition(Origin::Live, RecognitionStatus::Running)};
  put(e);
  const fs::path meta = store::entry_dir(root_, e.id) / "meta.json";
  // Installed after put(), so the crashed entry itself is written normally and only the later
  // repair of it fails.
  HookGuard hook(
      [&](store::detail::FileOp op, const fs::path& path) -> std::optional<std::error_code> {
        if (op == store::detail::FileOp::Write && path == meta) {
          return std::make_error_code(std::errc::no_space_on_device);
        }
        return std::nullopt;
      });
  // Moved away from kNow so that the error's time, kNow + 5, shows that the injected clock was
  // read.
  now_ = kNow + 5;
  Owner owner = open(policy(30));
  EXPECT_EQ(owner.index().find(e.id)->live.status, EntryStatus::Interrupted);
  // The old status is still on disk here, so another crash now would lead to the same repair at
  // the next opening.
  EXPECT_EQ(on_disk("00000000000000b1").live.status, EntryStatus::InProgress);
  EXPECT_EQ(owner.status().lastWriteError,
            (LastWriteError{.code = "history.io", .atMs = kNow + 5}));
  // This failure is announced without an entry id, as a change that is not tied to one entry.
  EXPECT_THAT(changes_, ElementsAre(std::nullopt));
  EXPECT_TRUE(
      log.has("[ERROR][parlix_lib::history::owner] [history] recover failed "
              "id=00000000000000b1: write " +
              meta.string() + ": No space left on device (os error 28)"));

  // Kept for a retry, which writes the repair once the disk takes it again.
  store::detail::set_file_hook({});
  EXPECT_TRUE(ask<void>(owner, [](Reply<void> r) {
                return HistoryCommand::RetrySave{.reply = std::move(r)};
              }).has_value());
  EXPECT_EQ(on_disk("00000000000000b1").live.status, EntryStatus::Interrupted);
  // A successful retry also clears the recorded error, so the status does not go on reporting a
  // solved problem.
  EXPECT_EQ(owner.status().lastWriteError, std::nullopt);
}

// ---- Retention ---------------------------------------------------------------------------

TEST_F(HistoryOwner, OpeningSweepsWhatRetentionNoLongerKeeps) {
  LogCapture log;
  put(stored("00000000000000c1", kNow - 2 * kDay));
  put(stored("00000000000000c2", kNow - kHour));
  // With one day of retention the two-day-old entry goes and the hour-old one stays.
  Owner owner = open(policy(1));
  EXPECT_THAT(owner.index().ids(), ElementsAre(testing::test_id("00000000000000c2")));
  EXPECT_FALSE(fs::exists(store::entry_dir(root_, testing::test_id("00000000000000c1"))));
  // Removal passes through the trash directory. That directory is left behind but empty, so no
  // content of the removed entry remains there.
  EXPECT_TRUE(fs::is_empty(store::trash_dir(root_)));
  EXPECT_TRUE(log.has("[INFO][parlix_lib::history::owner] [history] retention removed=1 of=1"));
  EXPECT_THAT(changes_, ElementsAre(std::nullopt));
}

// Zero means neither "delete everything" nor "keep forever". The entries lie an hour on each side
// of one day: 23 hours is kept, 25 hours is removed.
TEST_F(HistoryOwner, RetentionOfZeroDaysActsAsOneDay) {
  put(stored("00000000000000d1", kNow - 23 * kHour));
  put(stored("00000000000000d2", kNow - 25 * kHour));
  Owner owner = open(policy(0));
  EXPECT_THAT(owner.index().ids(), ElementsAre(testing::test_id("00000000000000d1")));
}

TEST_F(HistoryOwner, ShorterRetentionTakesEffectAtOnce) {
  LogCapture log;
  put(stored("00000000000000e1", kNow - 2 * kDay));
  put(stored("00000000000000e2", kNow - 10 * kDay));
  put(stored("00000000000000e3", kNow - kHour));
  Owner owner = open(policy(30));
  // All three ages, two days, ten days and one hour, lie within 30 days, so the removals below can
  // only come from the new policy.
  EXPECT_EQ(owner.index().size(), 3u);
  EXPECT_TRUE(changes_.empty());
  // The policy command sweeps by itself; no separate Sweep is needed for a shorter retention to
  // take effect.
  owner.handle(HistoryCommand::PolicyChanged{.word = policy(1)});
  EXPECT_THAT(owner.index().ids(), ElementsAre(testing::test_id("00000000000000e3")));
  EXPECT_EQ(owner.policy().retention_days, 1u);
  EXPECT_TRUE(log.has("[history] retention removed=2 of=2"));
  // One notification covers the whole sweep, although two entries were removed.
  EXPECT_THAT(changes_, ElementsAre(std::nullopt));
  owner.handle(HistoryCommand::Sweep{});  // nothing more to remove: no log, no change
  EXPECT_EQ(log.count("[history] retention removed="), 1u);
  EXPECT_EQ(changes_.size(), 1u);
}

TEST_F(HistoryOwner, SweepCountsOnlyTheEntriesItCouldRemove) {
  LogCapture log;
  put(stored("00000000000000f1", kNow - 2 * kDay));
  put(stored("00000000000000f2", kNow - 3 * kDay));
  const fs::path stuck = store::entry_dir(root_, testing::test_id("00000000000000f1"));
  // Only moving f1 to the trash fails; f2 is removed as usual. One stuck entry must not stop the
  // sweep.
  HookGuard hook(
      [&](store::detail::FileOp op, const fs::path& path) -> std::optional<std::error_code> {
        if (op == store::detail::FileOp::Trash && path == stuck) {
          return std::make_error_code(std::errc::device_or_resource_busy);
        }
        return std::nullopt;
      });
  Owner owner = open(policy(1));
  // The entry that could not be removed stays in the index, so what is shown still matches the
  // disk.
  EXPECT_THAT(owner.index().ids(), ElementsAre(testing::test_id("00000000000000f1")));
  // The first number counts entries really removed, the second those that were due: f1 and f2 were
  // both too old, but only f2 went.
  EXPECT_TRUE(log.has("[history] retention removed=1 of=2"));
  EXPECT_TRUE(log.has("[history] delete failed id=00000000000000f1: trash " + stuck.string()));
}

// ---- Queries -----------------------------------------------------------------------------

TEST_F(HistoryOwner, QueriesAreAnsweredFromTheIndex) {
  put(stored("0000000000000101", kNow - 2 * kDay));
  put(stored("0000000000000102", kNow - kHour));
  Owner owner = open(policy(30));
  const auto page = ask<HistoryPage>(owner, [](Reply<HistoryPage> r) {
    return HistoryCommand::List{.query = {}, .reply = std::move(r)};
  });
  ASSERT_TRUE(page.has_value());
  // Compared as serialized bodies, so every field that reaches the caller has to match a direct
  // query of the index.
  EXPECT_EQ(to_body(*page), to_body(owner.index().list({})));
  EXPECT_EQ(page->items.size(), 2u);

  const auto filters = ask<HistoryFilters>(owner, [](Reply<HistoryFilters> r) {
    return HistoryCommand::Filters{.reply = std::move(r)};
  });
  EXPECT_EQ(to_body(*filters), to_body(owner.index().filters()));

  const auto stats = ask<HistoryStorageStats>(owner, [](Reply<HistoryStorageStats> r) {
    return HistoryCommand::Stats{.reply = std::move(r)};
  });
  EXPECT_EQ(stats->entries, 2u);
  EXPECT_EQ(stats->firstAtMs, kNow - 2 * kDay);

  const auto preview = ask<RetentionPreview>(owner, [](Reply<RetentionPreview> r) {
    // The number of days comes from the request, not from the active policy of 30 days, so a
    // setting can be tried before it is applied.
    return HistoryCommand::RetentionPreview{.days = 1, .reply = std::move(r)};
  });
  EXPECT_EQ(preview->entries, 1u);
  // The limit is the clock's time less the requested days. The entry two days old is before it and
  // the hour-old one is not, hence one entry.
  EXPECT_EQ(preview->olderThanMs, kNow - kDay);
  EXPECT_EQ(owner.index().size(), 2u);  // a preview removes nothing

  const auto status = ask<HistoryStatus>(
      owner, [](Reply<HistoryStatus> r) { return HistoryCommand::Status{.reply = std::move(r)}; });
  EXPECT_EQ(*status, HistoryStatus{});

  const auto flushed =
      ask<void>(owner, [](Reply<void> r) { return HistoryCommand::Flush{.reply = std::move(r)}; });
  EXPECT_TRUE(flushed.has_value());
}

TEST_F(HistoryOwner, AnswerNobodyWaitsForIsLogged) {
  LogCapture log;
  Owner owner = open(policy(30));
  // The receiving end is moved into a block that ends at once, which destroys it. The requester is
  // therefore gone before the command is handled, and the owner should log that and carry on.
  auto [reply, answer] = runtime::oneshot<HistoryResult<HistoryStatus>>();
  { auto gone = std::move(answer); }
  owner.handle(HistoryCommand::Status{.reply = std::move(reply)});
  EXPECT_TRUE(log.has("[DEBUG][parlix_lib::history::owner] [history] requester gone before reply"));
}

// ---- Status derivation ---------------------------------------------------------------------

TEST(HistoryOwnerStatus, EntryStatusFollowsTheFirstLiveRunElseTheFirstLiveRecognition) {
  struct RunCase {
    RunStatus status;
    std::optional<RunWarning> warning;
    std::optional<std::string> code;
    EntryStatus entry;
  };
  // A warning or error code can change the outcome. LlmUnprocessed turns a delivered run into
  // Fallback, while GuardWarned leaves it Done. A code such as "output.typing" turns TypingStopped
  // from Cancelled into NotDelivered. The match is case-sensitive: "Output.paste" stays Failed.
  for (const auto& c : std::vector<RunCase>{
           {RunStatus::Running, {}, {}, EntryStatus::InProgress},
           {RunStatus::Inserted, {}, {}, EntryStatus::Done},
           {RunStatus::Dispatched, RunWarning::LlmUnprocessed, {}, EntryStatus::Fallback},
           {RunStatus::Typed, RunWarning::GuardWarned, {}, EntryStatus::Done},
           {RunStatus::Clipboard, {}, {}, EntryStatus::Done},
           {RunStatus::TypingStopped, {}, {}, EntryStatus::Cancelled},
           {RunStatus::TypingStopped, {}, "output.typing", EntryStatus::NotDelivered},
           {RunStatus::ClipboardFallback, {}, {}, EntryStatus::Fallback},
           {RunStatus::Previewed, {}, {}, EntryStatus::Failed},
           {RunStatus::Empty, {}, {}, EntryStatus::Failed},
           {RunStatus::Failed, {}, "output.paste", EntryStatus::NotDelivered},
           {RunStatus::Failed, {}, "Output.paste", EntryStatus::Failed},
           {RunStatus::Failed, {}, {}, EntryStatus::Failed},
           {RunStatus::Cancelled, {}, {}, EntryStatus::Cancelled},
           {RunStatus::Interrupted, {}, {}, EntryStatus::Interrupted},
       }) {
    HistoryEntry e = testing::bare_entry();
    history::Run later = run(Origin::Live, RunStatus::Inserted);
    history::Run first = run(Origin::Live, c.status);
    first.warning = c.warning;
    first.errorCode = c.code;
    // The run under test stands between two decoys. A failed history run comes first and a
    // successful live run comes after it, so taking simply the first or the last run would give
    // wrong results.
    e.runs = {run(Origin::History, RunStatus::Failed), first, later};
    // A failed live recognition is present in every case, yet SttFailed never results, because a
    // live run takes precedence.
    e.recognitions = {recognition(Origin::Live, RecognitionStatus::Failed)};
    EXPECT_EQ(derive_status(e), c.entry) << log_text(c.status) << " " << c.code.value_or("-");
  }
  struct RecognitionCase {
    RecognitionStatus status;
    EntryStatus entry;
  };
  // Ok still means in progress, because a recognized text has yet to be delivered by a run. An
  // empty recognition has a status of its own, apart from a failed one.
  for (auto [status, entry] :
       {RecognitionCase{RecognitionStatus::Running, EntryStatus::InProgress},
        RecognitionCase{RecognitionStatus::Ok, EntryStatus::InProgress},
        RecognitionCase{RecognitionStatus::Empty, EntryStatus::EmptyStt},
        RecognitionCase{RecognitionStatus::Failed, EntryStatus::SttFailed},
        RecognitionCase{RecognitionStatus::Cancelled, EntryStatus::Cancelled},
        RecognitionCase{RecognitionStatus::Interrupted, EntryStatus::Interrupted}}) {
    HistoryEntry e = testing::bare_entry();
    // This run was inserted by a history job, so it does not count and the decision falls to the
    // recognitions. There, too, the failed history row in front must be passed over.
    e.runs = {run(Origin::History, RunStatus::Inserted)};
    e.recognitions = {recognition(Origin::History, RecognitionStatus::Failed),
                      recognition(Origin::Live, status)};
    EXPECT_EQ(derive_status(e), entry) << log_text(status);
  }
  // A new entry has no rows yet and is in progress. At opening, such an entry becomes interrupted
  // instead, as case a3 of the crash test shows.
  EXPECT_EQ(derive_status(testing::bare_entry()), EntryStatus::InProgress);
}

}  // namespace owner_test
}  // namespace parlix::history
