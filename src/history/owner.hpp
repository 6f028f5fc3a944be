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

// The dictation history's one owner. Lives on the "history-owner" thread and is touched by no
// other: it holds no lock, and every command runs to its end before the next one starts.
class Owner {
 public:
  // Opens the store under `root`: the start-up scan (skipped when the root does not exist
  // yet), the index, the recovery of work a crash left running, and one retention sweep.
  static Owner open(std::filesystem::path root, std::uint64_t policy_word, ChangeCallback on_change,
                    Clock clock);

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
        Clock clock);

  void recover_interrupted();
  std::int64_t now() const { return clock_(); }
  std::int64_t cutoff() const;
  void changed(const std::optional<EntryId>& id) const;
  // Records a failed write: the error log line, the last write error, a change without id.
  void write_failed(std::string_view operation, const EntryId& id, std::string_view error);
  HistoryResult<void> remove_entry(const EntryId& id);
  template <class Pred>
  void drop_jobs(Pred matches);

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
  // A kind whose handling is not part of this version yet: dropped with a debug line, so a
  // waiting requester gets Unavailable.
  void not_handled(std::string_view kind);

  std::filesystem::path root_;
  Index index_;
  // Least recently updated first, at most 8, one per entry.
  std::deque<std::pair<EntryId, Ephemeral>> ephemeral_;
  std::optional<PendingEntry> pending_;
  std::optional<LastWriteError> last_write_error_;
  std::uint64_t policy_word_ = 0;
  ChangeCallback on_change_;
  Clock clock_;
  std::unordered_map<std::uint64_t, Job> jobs_;
  std::uint64_t next_job_id_ = 1;
  std::uint32_t corrupted_ = 0;
  bool index_ready_ = true;
};

}  // namespace parlix::history
