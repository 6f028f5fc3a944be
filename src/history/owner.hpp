#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "history/entry_id.hpp"
#include "history/handle.hpp"
#include "history/index.hpp"
#include "history/model.hpp"
#include "operation.hpp"
#include "runtime/channel.hpp"

namespace parlix::history {

// The entry's status from its first live run, else its first live recognition, else
// "in_progress".
EntryStatus derive_status(const HistoryEntry& entry);

// A running history job.
struct Job {
  EntryId entry_id;
  // The id of the recognition or run the job fills.
  std::string row_id;
  OperationContext operation;
  // The job's rows live only in memory.
  bool ephemeral = false;
};

// Job rows of an entry that keeps no text: never written, shown with the entry.
struct Ephemeral {
  std::vector<Run> runs;
  std::vector<Recognition> recognitions;
};

// A new entry whose first write failed, held until a retry succeeds, it expires or it is
// removed.
struct PendingEntry {
  HistoryEntry entry;
  std::shared_ptr<const std::vector<float>> samples;
};

// Where an admitted update lands, and which kinds of content the entry keeps under the current
// policy.
struct Admission {
  // False: the pending entry.
  bool stored = false;
  bool audio_kept = false;
  bool text_kept = false;
};

// How a row merged into an entry counts its "attempts".
enum class AttemptsRule {
  // A replaced row gains one unless it was still running.
  LiveRecognition,
  // A replaced row gains one when it starts running again.
  LiveRun,
  // The row's own count.
  JobRow,
};

// The dictation history's one owner. Lives on the "history-owner" thread and is touched by no
// other: it holds no lock, and every command runs to its end before the next one starts.
class Owner {
 public:
  // Opens the store under `root`: the start-up scan (skipped when the root does not exist
  // yet), the index, the recovery of work a crash left running, and one retention sweep.
  // `app_version` goes into every new entry.
  static Owner open(std::filesystem::path root, std::uint64_t policy_word, ChangeCallback on_change,
                    Clock clock, std::string app_version);

  // Serves commands until every sender is gone, with a retention sweep every
  // `sweep_interval` however busy the channel is.
  void run(runtime::ChannelReceiver<HistoryCommand>& commands,
           std::chrono::milliseconds sweep_interval);

  // One command, to its end. A failure inside never escapes: it is logged, and a request
  // whose reply was not sent then answers Unavailable.
  void handle(HistoryCommand command);

  // Removes every expired entry (and an expired pending entry).
  void sweep();

  const Index& index() const { return index_; }
  HistoryPolicy policy() const { return HistoryPolicy::from_word(policy_word_); }
  HistoryStatus status() const;

 private:
  Owner(std::filesystem::path root, std::uint64_t policy_word, ChangeCallback on_change,
        Clock clock, std::string app_version);

  void recover_interrupted();
  std::int64_t now() const { return clock_(); }
  std::int64_t cutoff() const;
  void changed(const std::optional<EntryId>& id) const;
  // Records a failed write: the error log line, the last write error, a change without id.
  void write_failed(std::string_view operation, const EntryId& id, std::string_view error);
  void record_write_error();

  // Whether an update of `id` may go ahead; a refusal is logged as
  // "[history] drop <operation> id=<id> reason=<reason>".
  std::optional<Admission> admit(const EntryId& id, std::string_view operation, bool check_sealed,
                                 bool check_job, std::uint64_t job_id = 0);
  // Applies `change` to the admitted entry: the pending one in memory only, a stored one on a
  // copy that is then written (write_stored). The live status is derived again unless sealed.
  // False when the write of a stored entry failed.
  template <class Change>
  bool update(const EntryId& id, const Admission& admission, std::string_view operation,
              Change&& change);
  // Puts a changed copy of a stored entry into the index and writes it. A failed write keeps
  // the copy in the index, marked unwritten, so that later updates start from it and a retry
  // writes it; false then.
  bool write_stored(HistoryEntry entry, std::string_view operation);
  // Merges the row into the entry's list of its kind by id, without its texts unless
  // `text_kept`.
  static void upsert_row(HistoryEntry& entry, Recognition row, AttemptsRule rule, bool text_kept);
  static void upsert_row(HistoryEntry& entry, Run row, AttemptsRule rule, bool text_kept);
  // Creates the entry on disk and indexes it; on failure it becomes the pending entry (with
  // its samples). True when written.
  bool persist_new(HistoryEntry entry, std::shared_ptr<const std::vector<float>> samples);
  // Removes one kind of content from a stored entry; false when that failed.
  bool remove_content(const EntryId& id, ContentKind kind);

  HistoryResult<EntryView> entry_view(const EntryId& id) const;
  HistoryResult<std::vector<std::uint8_t>> read_audio(const EntryId& id) const;
  HistoryResult<void> remove_entry(const EntryId& id);
  template <class Pred>
  void drop_jobs(Pred matches);
  // The smallest free "r<n>" or "u<n>" of the entry: free of its shown rows and of the rows
  // its running jobs will fill (a job's rows can leave the view while it runs).
  std::string fresh_row_id(const EntryView& view, bool recognition) const;
  // Stores a job's row: in the ephemeral list for an ephemeral job, else in the entry. False
  // only when the entry's write failed.
  bool write_job_row(std::uint64_t job_id, JobRow row);
  // Cancels the job's operation, marks its running row cancelled and forgets it.
  void cancel_job(std::uint64_t job_id);
  // Replaces or appends rows of the ephemeral element of `id`, which moves to the end.
  template <class Change>
  void refresh_ephemeral(const EntryId& id, Change&& change);

  // The command kinds.
  void on(HistoryCommand::Create& c);
  void on(HistoryCommand::LiveRecognition& c);
  void on(HistoryCommand::LiveRun& c);
  void on(HistoryCommand::Seal& c);
  void on(HistoryCommand::PolicyChanged& c);
  void on(HistoryCommand::Sweep& c);
  void on(HistoryCommand::List& c);
  void on(HistoryCommand::Filters& c);
  void on(HistoryCommand::Entry& c);
  void on(HistoryCommand::Audio& c);
  void on(HistoryCommand::Samples& c);
  void on(HistoryCommand::Delete& c);
  void on(HistoryCommand::Clear& c);
  void on(HistoryCommand::DeleteContent& c);
  void on(HistoryCommand::Stats& c);
  void on(HistoryCommand::RetentionPreview& c);
  void on(HistoryCommand::Status& c);
  void on(HistoryCommand::RetrySave& c);
  void on(HistoryCommand::Flush& c);
  void on(HistoryCommand::JobStart& c);
  void on(HistoryCommand::JobRow& c);
  void on(HistoryCommand::JobCancel& c);
  void on(HistoryCommand::ReleaseEphemeral& c);
  void on(HistoryCommand::QuiesceJobs& c);

  std::filesystem::path root_;
  Index index_;
  // Least recently updated first, at most 8, one per entry.
  std::deque<std::pair<EntryId, Ephemeral>> ephemeral_;
  std::optional<PendingEntry> pending_;
  // Stored entries whose last change is only in the index: its write failed.
  std::unordered_set<EntryId> unwritten_;
  std::optional<LastWriteError> last_write_error_;
  std::uint64_t policy_word_ = 0;
  ChangeCallback on_change_;
  Clock clock_;
  std::string app_version_;
  std::unordered_map<std::uint64_t, Job> jobs_;
  std::uint64_t next_job_id_ = 1;
  std::uint32_t corrupted_ = 0;
  bool index_ready_ = true;
};

}  // namespace parlix::history
