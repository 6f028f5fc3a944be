// The owner's side of history jobs, on a real owner thread with an injected clock: row ids,
// admission, job rows on disk or only in memory, cancellation, quiesce and the ephemeral list.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/handle.hpp"
#include "history/store.hpp"
#include "history/test_entries.hpp"
#include "history/test_owner.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::history {
namespace owner_jobs_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlix::testing::LogCapture;
using parlix::testing::read_file;
using parlix::testing::TempDir;
using settings::HistoryMode;
using testing::ChangeRecorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Base of the injected clock: now_ starts here, and the tests place entries and rows relative to
// it, so expected times are exact.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Packs the policy into the single word that start() and PolicyChanged take. With 30 days of
// retention, entries created five seconds before kNow are far too young to be swept during a test.
std::uint64_t policy(bool enabled = true, HistoryMode mode = HistoryMode::TextAndVoice) {
  return HistoryPolicy{.enabled = enabled, .mode = mode, .retention_days = 30}.word();
}

// Entry ids "00000000000000<nn>".
std::string entry_name(int n) { return fmt::format("000000000000{:04x}", n); }

// The row a re-recognition job hands in. The id is blank because the owner assigns it, and
// attempts is 5 so that a finished row can be told from a started one, which shows 1.
Recognition job_recognition(RecognitionStatus status = RecognitionStatus::Running) {
  Recognition r = testing::test_recognition();
  r.id = "";
  r.origin = Origin::History;
  r.status = status;
  r.attempts = 5;
  return r;
}

// The row of a re-run job. The duration is cleared, so any duration seen later was worked out by
// the owner from started_at_ms and its clock.
Run job_run(std::int64_t started_at_ms, RunStatus status = RunStatus::Running) {
  Run r = testing::test_run();
  r.id = "";
  r.origin = Origin::History;
  r.startedAtMs = started_at_ms;
  r.durationMs.reset();
  r.status = status;
  r.attempts = 5;
  return r;
}

// Fixture that drives the owner through its handle, as other threads would. Helpers that change
// state wait for the owner before they return, so a test can then read views, files and logs
// without racing its thread.
class OwnerJobs : public ::testing::Test {
 protected:
  // Call this before any other helper. The flush returns once the owner has answered, so opening
  // is finished and later log and change checks start from a settled state.
  void start(std::uint64_t word = policy()) {
    owner_.handle.start(root_, word, changes_.callback(),
                        owner_.options([this] { return now_.load(); }));
    ASSERT_TRUE(owner_.handle.flush(30s));
  }
  const HistoryHandle& handle() const { return owner_.handle; }
  // Commands carry no result back here, so the flush behind each one is what guarantees it was
  // handled. A failed ASSERT leaves only this helper, not the calling test.
  void send(HistoryCommand command) {
    ASSERT_TRUE(handle().send(std::move(command)));
    ASSERT_TRUE(handle().flush(30s));
  }
  // A stored entry with its live recognition "r1" and live run "u1".
  void create(std::string_view name) {
    const EntryId id = testing::test_id(name);
    // The entry starts 5000 ms before the clock's time, so a job started at kNow comes after it.
    send(HistoryCommand::Create{testing::entry_snapshot(id, kNow - 5000)});
    Recognition live = testing::test_recognition();
    live.status = RecognitionStatus::Ok;
    // Only a recognition is sent, so the first recognition job on such an entry gets "r2" while
    // the first run job gets "u1".
    send(HistoryCommand::LiveRecognition{id, std::move(live)});
  }
  // Starts a job that is expected to be accepted. A refusal is recorded as a failure and a dummy
  // ticket with job id 0 comes back, so the test carries on instead of reading an empty result.
  JobTicket job(std::string_view name, JobRow row) {
    auto ticket = handle().job_start(testing::test_id(name), std::move(row));
    EXPECT_TRUE(ticket.has_value()) << name;
    if (ticket) return std::move(*ticket);
    return JobTicket{
        .row_id = "", .operation = OperationContext(OperationId::history_job(0)), .job_id = 0};
  }
  // Hands in a job's final row. The job is addressed by its id alone, so the row's own id has no
  // say, and a row for a job that has ended is dropped with a debug log line.
  void finish(const JobTicket& ticket, JobRow row) {
    send(HistoryCommand::JobRow{.job_id = ticket.job_id, .row = std::move(row)});
  }
  // The entry as the owner shows it, including rows held only in memory. Set against on_disk(),
  // this tells ephemeral rows from saved ones.
  EntryView view(std::string_view name) const {
    auto shown = handle().entry(testing::test_id(name));
    EXPECT_TRUE(shown.has_value()) << name;
    return shown ? *shown : EntryView{};
  }
  // Parses meta.json directly, past the owner, to prove what was really saved. An unreadable file
  // gives a recorded failure and an empty entry.
  HistoryEntry on_disk(std::string_view name) const {
    const fs::path meta = store::entry_dir(root_, testing::test_id(name)) / "meta.json";
    auto entry = parse_history_entry(read_file(meta));
    EXPECT_TRUE(entry.has_value()) << name;
    return entry ? *entry : HistoryEntry{};
  }
  // Keeps the stored order, because several tests check where a row stands as well as its id.
  static std::vector<std::string> recognition_ids(const HistoryEntry& entry) {
    std::vector<std::string> ids;
    for (const auto& r : entry.recognitions) ids.push_back(r.id);
    return ids;
  }
  static std::vector<std::string> run_ids(const HistoryEntry& entry) {
    std::vector<std::string> ids;
    for (const auto& r : entry.runs) ids.push_back(r.id);
    return ids;
  }
  // Deletes the text content of the history. From then on, job rows of the entries created before
  // are ephemeral: shown in views but never written to meta.json.
  void remove_text() { ASSERT_TRUE(handle().delete_content(ContentKind::Text).has_value()); }

  LogCapture log_;
  TempDir dir_;
  fs::path root_ = dir_ / "history";
  // Atomic because the owner's thread reads it through the clock callback while the test thread
  // may move it forward.
  std::atomic<std::int64_t> now_{kNow};
  ChangeRecorder changes_;
  // Declared last so that it is destroyed first, while the clock, change recorder and directory it
  // was started with still exist.
  testing::RunningOwner owner_;
};

// A new row id must avoid ids held by any row of its kind, whether stored (r1), finished but
// ephemeral (r2) or still running (r3). Recognitions and runs are numbered apart.
TEST_F(OwnerJobs, RowIdsSkipStoredEphemeralAndRunningRowsOfTheirKind) {
  start();
  create(entry_name(1));
  remove_text();
  const JobTicket first = job(entry_name(1), job_recognition());
  EXPECT_EQ(first.row_id, "r2");
  finish(first, job_recognition(RecognitionStatus::Ok));
  // Finishing the job does not retire its row: r2 stays in the list and keeps its id taken, which
  // is why the next job gets r3.
  EXPECT_THAT(view(entry_name(1)).ephemeral, ElementsAre("r2"));

  const JobTicket third = job(entry_name(1), job_recognition());
  const JobTicket fourth = job(entry_name(1), job_recognition());
  const JobTicket run = job(entry_name(1), job_run(kNow));
  EXPECT_EQ(third.row_id, "r3");
  EXPECT_EQ(fourth.row_id, "r4");
  EXPECT_EQ(run.row_id, "u1");
  // Job ids, unlike row ids, come from one sequence shared by both kinds of job.
  EXPECT_THAT((std::vector{first.job_id, third.job_id, fourth.job_id, run.job_id}),
              ElementsAre(1u, 2u, 3u, 4u));
  // The operation is labelled with the job id, 2, and not with the number in the row id r3.
  EXPECT_EQ(third.operation.id().label(), "history:2");
  EXPECT_TRUE(log_.has(fmt::format(
      "[INFO][parlix_lib::history::owner] [history] job start id={} job=2 row=r3 ephemeral=true",
      entry_name(1))));
  const EntryView shown = view(entry_name(1));
  EXPECT_THAT(shown.jobs, UnorderedElementsAre(HistoryJobRef{.jobId = 2, .rowId = "r3"},
                                               HistoryJobRef{.jobId = 3, .rowId = "r4"},
                                               HistoryJobRef{.jobId = 4, .rowId = "u1"}));
  // All three job rows were handed in with 5 attempts. Finished r2 shows them, while r3 and r4
  // show 1, because starting a job sets the count itself.
  for (const auto& r : shown.entry.recognitions) {
    if (r.id != "r1") {
      EXPECT_EQ(r.attempts, r.id == "r2" ? 5u : 1u) << r.id;
    }
  }
}

TEST_F(OwnerJobs, OnlyAStoredEntryOfAnEnabledHistoryTakesAJob) {
  start();
  // The pending entry: its first write failed.
  const EntryId pending = testing::test_id(entry_name(2));
  {
    // Only the write of this entry's meta.json fails. The guard ends with the block, so the
    // refusal below comes from the entry not being stored and not from a disk that is still full.
    testing::HookGuard fault(
        [dir = store::entry_dir(root_, pending)](
            store::detail::FileOp op, const fs::path& at) -> std::optional<std::error_code> {
          if (op == store::detail::FileOp::Write && at == dir / "meta.json")
            return std::make_error_code(std::errc::no_space_on_device);
          return std::nullopt;
        });
    create(entry_name(2));
  }
  EXPECT_EQ(handle().job_start(pending, job_recognition()).error(), HistoryError::NotFound());
  EXPECT_EQ(handle().job_start(testing::test_id(entry_name(3)), job_recognition()).error(),
            HistoryError::NotFound());

  create(entry_name(4));
  // Sealing closes the live part of an entry only; a sealed, cancelled entry still accepts a job.
  send(HistoryCommand::Seal{.id = testing::test_id(entry_name(4)),
                            .status = EntryStatus::Cancelled});
  EXPECT_EQ(job(entry_name(4), job_recognition()).row_id, "r2");

  send(HistoryCommand::PolicyChanged{.word = policy(false)});
  EXPECT_EQ(handle().job_start(testing::test_id(entry_name(4)), job_recognition()).error(),
            HistoryError::Disabled());
  // Disabling history stops new jobs but leaves the running one alone. Its id is 1 although two
  // starts were refused before it, so a refusal uses up no job id.
  EXPECT_THAT(view(entry_name(4)).jobs, ElementsAre(HistoryJobRef{.jobId = 1, .rowId = "r2"}));
}

TEST_F(OwnerJobs, JobRowsReachMetaJsonOnlyWhenTheEntryKeepsText) {
  start();
  create(entry_name(5));
  const JobTicket kept = job(entry_name(5), job_recognition());
  // The running row is saved when the job starts, before any result arrives.
  EXPECT_THAT(recognition_ids(on_disk(entry_name(5))), ElementsAre("r1", "r2"));
  Recognition done = job_recognition(RecognitionStatus::Ok);
  done.id = "r1";  // a job fills only its own row
  finish(kept, done);
  const HistoryEntry disk = on_disk(entry_name(5));
  ASSERT_THAT(recognition_ids(disk), ElementsAre("r1", "r2"));
  EXPECT_EQ(disk.recognitions[0].origin, Origin::Live);
  EXPECT_EQ(disk.recognitions[1].status, RecognitionStatus::Ok);
  EXPECT_EQ(disk.recognitions[1].attempts, 5u);
  // Job rows have the origin History and do not move the entry's live status, even when one ends
  // with Ok.
  EXPECT_EQ(disk.live.status, EntryStatus::InProgress);
  EXPECT_THAT(view(entry_name(5)).jobs, IsEmpty());

  remove_text();
  const std::string meta_before =
      read_file(store::entry_dir(root_, testing::test_id(entry_name(5))) / "meta.json");
  // Empties the recorder, so the check below counts only the changes made by this one job.
  changes_.take();
  const JobTicket ephemeral = job(entry_name(5), job_run(kNow));
  finish(ephemeral, job_run(kNow, RunStatus::Previewed));
  const EntryView shown = view(entry_name(5));
  EXPECT_THAT(shown.ephemeral, ElementsAre("u1"));
  ASSERT_THAT(run_ids(shown.entry), ElementsAre("u1"));
  EXPECT_EQ(shown.entry.runs[0].result, testing::test_run().result);
  EXPECT_EQ(shown.entry.runs[0].status, RunStatus::Previewed);
  EXPECT_EQ(read_file(store::entry_dir(root_, testing::test_id(entry_name(5))) / "meta.json"),
            meta_before);
  // Two notifications: one for the start and one for the finish. Ephemeral rows are announced even
  // though the file stays the same.
  EXPECT_THAT(changes_.take(),
              ElementsAre(testing::test_id(entry_name(5)), testing::test_id(entry_name(5))));

  // Releasing drops the row itself from the shown entry, not merely its mark in the ephemeral
  // list.
  send(HistoryCommand::ReleaseEphemeral{testing::test_id(entry_name(5))});
  EXPECT_THAT(view(entry_name(5)).ephemeral, IsEmpty());
  EXPECT_THAT(run_ids(view(entry_name(5)).entry), IsEmpty());
  EXPECT_TRUE(log_.has(fmt::format(
      "[DEBUG][parlix_lib::history::owner] [history] ephemeral released id={}", entry_name(5))));
}

TEST_F(OwnerJobs, TheNinthEphemeralEntryPushesOutTheLeastRecentlyUpdated) {
  start();
  for (int n = 10; n < 19; ++n) create(entry_name(n));
  remove_text();
  // Entries 10 to 17 fill the eight places. Entry 18 exists but has no job row yet.
  for (int n = 10; n < 18; ++n) finish(job(entry_name(n), job_run(kNow)), job_run(kNow));
  EXPECT_THAT(view(entry_name(10)).ephemeral, ElementsAre("u1"));
  // Refreshed entries move to the end: the oldest is now 11.
  finish(job(entry_name(10), job_run(kNow)), job_run(kNow));
  // Starting is enough to take a place. The order is now 12 to 17, 10, 18, so entry 11 has gone
  // while 10 survives with both of its rows.
  job(entry_name(18), job_run(kNow));
  EXPECT_THAT(view(entry_name(10)).ephemeral, ElementsAre("u1", "u2"));
  EXPECT_THAT(view(entry_name(11)).ephemeral, IsEmpty());
  EXPECT_THAT(run_ids(view(entry_name(11)).entry), IsEmpty());
  EXPECT_THAT(view(entry_name(18)).ephemeral, ElementsAre("u1"));
}

// Being pushed out of the ephemeral list removes a row but does not end its job, so row ids must
// also be checked against the running jobs.
TEST_F(OwnerJobs, RunningJobsNeverShareARowIdWhenTheirRowsLeftTheList) {
  start();
  for (int n = 20; n < 29; ++n) create(entry_name(n));
  remove_text();
  const JobTicket running = job(entry_name(20), job_recognition());
  EXPECT_EQ(running.row_id, "r2");
  for (int n = 21; n < 29; ++n) job(entry_name(n), job_recognition());
  // The premise of the test: entries 21 to 28 took all eight places, so r2 is no longer visible
  // anywhere although its job still runs.
  ASSERT_THAT(view(entry_name(20)).ephemeral, IsEmpty());
  const JobTicket second = job(entry_name(20), job_recognition());
  // Judged by the visible rows alone, r2 would look free. Handing it out again would let two jobs
  // fill the same row.
  EXPECT_EQ(second.row_id, "r3");
  finish(running, job_recognition(RecognitionStatus::Ok));
  // The finished row is put back under its own id and appended, hence r3 before r2.
  EXPECT_THAT(recognition_ids(view(entry_name(20)).entry), ElementsAre("r1", "r3", "r2"));
}

TEST_F(OwnerJobs, CancelMarksTheRunningRowAndEndsTheJob) {
  start();
  create(entry_name(30));
  // Cancelling an unknown job counts as success and logs nothing, so a caller may cancel a job
  // that has already ended.
  ASSERT_TRUE(handle().job_cancel(99).has_value());
  EXPECT_THAT(log_.messages(), Not(::testing::Contains(HasSubstr("job cancelled"))));

  const JobTicket run = job(entry_name(30), job_run(kNow));
  const JobTicket recognition = job(entry_name(30), job_recognition());
  // The clock moves only after both jobs have started, so the cancelled run's duration is (kNow +
  // 2500) - kNow = 2500 ms.
  now_ = kNow + 2500;
  ASSERT_TRUE(handle().job_cancel(run.job_id).has_value());
  ASSERT_TRUE(handle().job_cancel(recognition.job_id).has_value());
  // The ticket's operation sees the owner's cancellation, which is how the code doing the work
  // learns that it should stop.
  EXPECT_TRUE(run.operation.is_cancelled());
  EXPECT_TRUE(recognition.operation.is_cancelled());
  const HistoryEntry disk = on_disk(entry_name(30));
  ASSERT_THAT(run_ids(disk), ElementsAre("u1"));
  EXPECT_EQ(disk.runs[0].status, RunStatus::Cancelled);
  EXPECT_EQ(disk.runs[0].durationMs, 2500u);
  ASSERT_THAT(recognition_ids(disk), ElementsAre("r1", "r2"));
  // Only the job's own row is marked; the live recognition beside it keeps its status.
  EXPECT_EQ(disk.recognitions[0].status, RecognitionStatus::Ok);
  EXPECT_EQ(disk.recognitions[1].status, RecognitionStatus::Cancelled);
  EXPECT_TRUE(log_.has(fmt::format(
      "[INFO][parlix_lib::history::owner] [history] job cancelled job={}", run.job_id)));

  // The re-recognition's late row finds no job.
  finish(recognition, job_recognition(RecognitionStatus::Cancelled));
  EXPECT_TRUE(log_.has(fmt::format(
      "[DEBUG][parlix_lib::history::owner] [history] drop job update job={} reason=no_job",
      recognition.job_id)));
  EXPECT_THAT(view(entry_name(30)).jobs, IsEmpty());
}

// A job start is all or nothing. If the running row cannot be saved, the caller gets an error, and
// the row, the job and any pending save are all taken back.
TEST_F(OwnerJobs, AJobWhoseFirstRowCannotBeWrittenIsRefusedAndLeavesNothingBehind) {
  start();
  create(entry_name(35));
  const EntryId id = testing::test_id(entry_name(35));
  const fs::path meta = store::entry_dir(root_, id) / "meta.json";
  const std::string written = read_file(meta);
  {
    const testing::HookGuard full(
        [meta](store::detail::FileOp op, const fs::path& at) -> std::optional<std::error_code> {
          if (op == store::detail::FileOp::Write && at == meta) {
            return std::make_error_code(std::errc::no_space_on_device);
          }
          return std::nullopt;
        });
    const auto refused = handle().job_start(id, job_recognition());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), HistoryError::Io(1));
    EXPECT_TRUE(log_.has("[history] job start failed id=" + entry_name(35)));
    // Checked while the disk is still full: the row must be gone from memory too, not just missing
    // from the file.
    const EntryView shown = view(entry_name(35));
    EXPECT_THAT(shown.jobs, IsEmpty());
    EXPECT_THAT(recognition_ids(shown.entry), ElementsAre("r1"));
  }
  EXPECT_EQ(read_file(meta), written);
  // Nothing of the refused job is left over for a retry of the save.
  ASSERT_TRUE(handle().retry_save().has_value());
  // A leftover pending save would now succeed and add r2 to the file, so unchanged bytes show that
  // nothing was queued.
  EXPECT_EQ(read_file(meta), written);

  // The same entry takes a job again, with the row id the refused one would have had, and
  // that job can be cancelled.
  const JobTicket again = job(entry_name(35), job_recognition());
  EXPECT_EQ(again.row_id, "r2");
  ASSERT_TRUE(handle().job_cancel(again.job_id).has_value());
  EXPECT_TRUE(again.operation.is_cancelled());
  const HistoryEntry disk = on_disk(entry_name(35));
  ASSERT_THAT(recognition_ids(disk), ElementsAre("r1", "r2"));
  EXPECT_EQ(disk.recognitions[1].status, RecognitionStatus::Cancelled);
  EXPECT_THAT(view(entry_name(35)).jobs, IsEmpty());
}

// Deletion cancels the jobs of that entry only. A result that arrives afterwards is dropped, so it
// cannot bring the deleted directory back.
TEST_F(OwnerJobs, DeletingTheEntryCancelsItsJob) {
  start();
  create(entry_name(31));
  create(entry_name(32));
  const JobTicket doomed = job(entry_name(31), job_recognition());
  const JobTicket other = job(entry_name(32), job_recognition());
  ASSERT_TRUE(handle().delete_entry(testing::test_id(entry_name(31))).has_value());
  EXPECT_TRUE(doomed.operation.is_cancelled());
  EXPECT_FALSE(other.operation.is_cancelled());
  finish(doomed, job_recognition(RecognitionStatus::Ok));
  EXPECT_TRUE(log_.has(fmt::format(
      "[DEBUG][parlix_lib::history::owner] [history] drop job update job={} reason=no_job",
      doomed.job_id)));
  EXPECT_FALSE(fs::exists(store::entry_dir(root_, testing::test_id(entry_name(31)))));
}

TEST_F(OwnerJobs, QuiesceCancelsEveryJobAndEmptiesTheEphemeralList) {
  start();
  create(entry_name(40));
  create(entry_name(41));
  remove_text();
  // Leaves entry 41 with a finished ephemeral row and no running job, so quiescing has to clear
  // finished rows as well as running ones.
  finish(job(entry_name(41), job_run(kNow)), job_run(kNow, RunStatus::Previewed));
  const JobTicket a = job(entry_name(40), job_run(kNow));
  const JobTicket b = job(entry_name(41), job_recognition());
  send(HistoryCommand::QuiesceJobs{});
  EXPECT_TRUE(a.operation.is_cancelled());
  EXPECT_TRUE(b.operation.is_cancelled());
  // Two, not three: the job that had already finished is not cancelled again, and the quiesce line
  // counts the same way.
  EXPECT_EQ(log_.count("[history] job cancelled job="), 2u);
  EXPECT_TRUE(log_.has("[INFO][parlix_lib::history::owner] [history] quiesce jobs=2"));
  for (int n : {40, 41}) {
    const EntryView shown = view(entry_name(n));
    EXPECT_THAT(shown.ephemeral, IsEmpty()) << n;
    EXPECT_THAT(shown.jobs, IsEmpty()) << n;
    EXPECT_THAT(run_ids(shown.entry), IsEmpty()) << n;
  }
}

}  // namespace owner_jobs_test
}  // namespace parlix::history
