#include "history/owner.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <type_traits>

#include "history/store.hpp"
#include "logging.hpp"
#include "runtime/wait.hpp"

namespace parlix::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "parlix_lib::history::owner";
constexpr std::string_view kWriteErrorCode = "history.io";

template <class T, class... V>
void answer(Reply<T>& reply, V&&... value) {
  if (!reply.send(HistoryResult<T>(std::forward<V>(value)...))) {
    PARLIX_LOG_DEBUG(kLog, "[history] requester gone before reply");
  }
}

EntryStatus status_of_run(const Run& run) {
  switch (run.status) {
    case RunStatus::Running:
      return EntryStatus::InProgress;
    case RunStatus::Inserted:
    case RunStatus::Dispatched:
    case RunStatus::Typed:
    case RunStatus::Clipboard:
      return run.warning == RunWarning::LlmUnprocessed ? EntryStatus::Fallback : EntryStatus::Done;
    case RunStatus::TypingStopped:
      return run.errorCode ? EntryStatus::NotDelivered : EntryStatus::Cancelled;
    case RunStatus::ClipboardFallback:
      return EntryStatus::Fallback;
    case RunStatus::Previewed:
    case RunStatus::Empty:
      return EntryStatus::Failed;
    case RunStatus::Failed:
      return run.errorCode && run.errorCode->starts_with("output.") ? EntryStatus::NotDelivered
                                                                    : EntryStatus::Failed;
    case RunStatus::Cancelled:
      return EntryStatus::Cancelled;
    case RunStatus::Interrupted:
      return EntryStatus::Interrupted;
  }
  return EntryStatus::Failed;
}

EntryStatus status_of_recognition(const Recognition& recognition) {
  switch (recognition.status) {
    case RecognitionStatus::Running:
    case RecognitionStatus::Ok:
      return EntryStatus::InProgress;
    case RecognitionStatus::Empty:
      return EntryStatus::EmptyStt;
    case RecognitionStatus::Failed:
      return EntryStatus::SttFailed;
    case RecognitionStatus::Cancelled:
      return EntryStatus::Cancelled;
    case RecognitionStatus::Interrupted:
      return EntryStatus::Interrupted;
  }
  return EntryStatus::SttFailed;
}

}  // namespace

EntryStatus derive_status(const HistoryEntry& entry) {
  for (const auto& run : entry.runs) {
    if (run.origin == Origin::Live) return status_of_run(run);
  }
  for (const auto& recognition : entry.recognitions) {
    if (recognition.origin == Origin::Live) return status_of_recognition(recognition);
  }
  return EntryStatus::InProgress;
}

// ---- Opening -----------------------------------------------------------------------------

Owner::Owner(fs::path root, std::uint64_t policy_word, ChangeCallback on_change, Clock clock)
    : root_(std::move(root)),
      policy_word_(policy_word),
      on_change_(std::move(on_change)),
      clock_(std::move(clock)) {}

Owner Owner::open(fs::path root, std::uint64_t policy_word, ChangeCallback on_change, Clock clock) {
  Owner owner(std::move(root), policy_word, std::move(on_change), std::move(clock));
  std::vector<HistoryEntry> entries;
  std::uint32_t skipped_newer = 0;
  std::error_code unreadable;
  const fs::file_status root_status = fs::status(owner.root_, unreadable);
  // A root that does not exist yet holds nothing: there is nothing to scan or repair.
  if (!unreadable && fs::exists(root_status)) {
    auto scan = store::recover_and_scan(owner.root_);
    if (scan) {
      entries = std::move(scan->entries);
      owner.corrupted_ = scan->corrupted;
      skipped_newer = scan->skipped_newer;
    } else {
      PARLIX_LOG_ERROR(kLog, "[history] scan failed: {}", scan.error());
      owner.index_ready_ = false;
    }
  }
  if (owner.index_ready_) {
    PARLIX_LOG_INFO(kLog, "[history] index ready entries={} corrupted={} skipped_newer={}",
                    entries.size(), owner.corrupted_, skipped_newer);
  }
  // Their JSON sizes are worked out once the owner is idle (Owner::run).
  for (auto& entry : entries) owner.index_.put_unsized(std::move(entry));
  owner.recover_interrupted();
  owner.sweep();
  return owner;
}

// Work that was running when the application ended can never finish: it is marked
// interrupted, and an entry still in progress is sealed.
void Owner::recover_interrupted() {
  const auto needs_recovery = [](const HistoryEntry& e) {
    return e.live.status == EntryStatus::InProgress ||
           std::any_of(e.runs.begin(), e.runs.end(),
                       [](const Run& r) { return r.status == RunStatus::Running; }) ||
           std::any_of(e.recognitions.begin(), e.recognitions.end(),
                       [](const Recognition& r) { return r.status == RecognitionStatus::Running; });
  };
  for (const auto& id : index_.ids()) {
    if (!needs_recovery(*index_.find(id))) continue;
    HistoryEntry entry = *index_.find(id);
    bool changed = false;
    for (auto& run : entry.runs) {
      if (run.status == RunStatus::Running) {
        run.status = RunStatus::Interrupted;
        changed = true;
      }
    }
    for (auto& recognition : entry.recognitions) {
      if (recognition.status == RecognitionStatus::Running) {
        recognition.status = RecognitionStatus::Interrupted;
        changed = true;
      }
    }
    if (entry.live.status == EntryStatus::InProgress) {
      entry.live.sealed = true;
      const EntryStatus derived = derive_status(entry);
      entry.live.status = derived == EntryStatus::InProgress ? EntryStatus::Interrupted : derived;
      changed = true;
    }
    if (!changed) continue;
    if (auto written = store::write_meta(root_, entry); !written) {
      write_failed("recover", id, written.error());
    }
    // The index shows the repaired state even when the disk could not take it.
    index_.put(std::move(entry));
  }
}

// ---- The loop ----------------------------------------------------------------------------

void Owner::run(runtime::ChannelReceiver<HistoryCommand>& commands,
                std::chrono::milliseconds sweep_interval) {
  // Rows sized per slice of idle time: a request waits at most for one slice.
  constexpr std::size_t kSizeSlice = 256;
  auto deadline = runtime::deadline_after(sweep_interval);
  while (true) {
    // The deadline is never moved by commands: the sweep comes once per interval however busy
    // the channel is.
    if (runtime::Clock::now() >= deadline) {
      deadline = runtime::deadline_after(sweep_interval);
      handle(HistoryCommand::Sweep{});
      continue;
    }
    runtime::Timeout wait;
    if (index_.sizes_pending()) {
      wait = runtime::Clock::duration::zero();
    } else if (deadline != runtime::Clock::time_point::max()) {
      wait = std::max(deadline - runtime::Clock::now(), runtime::Clock::duration::zero());
    }
    auto command = commands.recv(std::stop_token{}, wait);
    if (command) {
      handle(std::move(*command));
      continue;
    }
    if (command.error() == runtime::RecvError::Closed) return;  // every sender is gone
    if (index_.sizes_pending()) index_.fill_sizes(kSizeSlice);
  }
}

void Owner::handle(HistoryCommand command) {
  try {
    std::visit([this](auto& kind) { on(kind); }, command.kind);
  } catch (const std::exception& e) {
    PARLIX_LOG_ERROR(kLog, "[history] command failed: {}", e.what());
  } catch (...) {
    PARLIX_LOG_ERROR(kLog, "[history] command failed: unknown error");
  }
}

// ---- Shared steps ------------------------------------------------------------------------

HistoryStatus Owner::status() const {
  return HistoryStatus{
      .indexReady = index_ready_, .lastWriteError = last_write_error_, .corrupted = corrupted_};
}

std::int64_t Owner::cutoff() const { return retention_cutoff(policy().retention_days, now()); }

void Owner::changed(const std::optional<EntryId>& id) const {
  if (!on_change_) return;
  try {
    on_change_(id);
  } catch (const std::exception& e) {
    PARLIX_LOG_ERROR(kLog, "[history] change callback failed: {}", e.what());
  } catch (...) {
    PARLIX_LOG_ERROR(kLog, "[history] change callback failed: unknown error");
  }
}

void Owner::write_failed(std::string_view operation, const EntryId& id, std::string_view error) {
  PARLIX_LOG_ERROR(kLog, "[history] {} failed id={}: {}", operation, id, error);
  last_write_error_ = LastWriteError{.code = std::string(kWriteErrorCode), .atMs = now()};
  changed(std::nullopt);
}

template <class Pred>
void Owner::drop_jobs(Pred matches) {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (matches(it->second)) {
      it->second.operation.cancel();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

HistoryResult<void> Owner::remove_entry(const EntryId& id) {
  drop_jobs([&](const Job& job) { return job.entry_id == id; });
  std::erase_if(ephemeral_, [&](const auto& element) { return element.first == id; });
  if (pending_ && pending_->entry.id == id) {
    pending_.reset();
    if (!index_.contains(id)) return {};
  }
  if (!index_.contains(id)) return std::unexpected(HistoryError::NotFound());
  if (auto trashed = store::delete_entry(root_, id); !trashed) {
    PARLIX_LOG_ERROR(kLog, "[history] delete failed id={}: {}", id, trashed.error());
    return std::unexpected(HistoryError::Io(1));
  }
  index_.remove(id);
  return {};
}

void Owner::sweep() {
  const std::int64_t cut = cutoff();
  if (pending_ && pending_->entry.startedAtMs < cut) pending_.reset();
  std::vector<EntryId> expired;
  for (const auto& row : index_.rows()) {
    if (row->entry.startedAtMs < cut) expired.push_back(row->entry.id);
  }
  if (expired.empty()) return;
  std::size_t removed = 0;
  for (const auto& id : expired) {
    if (remove_entry(id)) ++removed;
  }
  store::purge_trash(root_);
  PARLIX_LOG_INFO(kLog, "[history] retention removed={} of={}", removed, expired.size());
  changed(std::nullopt);
}

// ---- Commands ----------------------------------------------------------------------------

void Owner::not_handled(std::string_view kind) {
  PARLIX_LOG_DEBUG(kLog, "[history] drop {} reason=not_handled", kind);
}

void Owner::on(HistoryCommand::Create&) { not_handled("create"); }
void Owner::on(HistoryCommand::LiveRecognition&) { not_handled("recognition"); }
void Owner::on(HistoryCommand::LiveRun&) { not_handled("run"); }
void Owner::on(HistoryCommand::Seal&) { not_handled("seal"); }

void Owner::on(HistoryCommand::PolicyChanged& c) {
  policy_word_ = c.word;
  // A shorter retention takes effect at once.
  sweep();
}

void Owner::on(HistoryCommand::Sweep&) { sweep(); }
void Owner::on(HistoryCommand::List& c) { answer(c.reply, index_.list(c.query)); }
void Owner::on(HistoryCommand::Filters& c) { answer(c.reply, index_.filters()); }
void Owner::on(HistoryCommand::Entry&) { not_handled("entry"); }
void Owner::on(HistoryCommand::Audio&) { not_handled("audio"); }
void Owner::on(HistoryCommand::Samples&) { not_handled("samples"); }
void Owner::on(HistoryCommand::Delete&) { not_handled("delete"); }
void Owner::on(HistoryCommand::Clear&) { not_handled("clear"); }
void Owner::on(HistoryCommand::DeleteContent&) { not_handled("delete_content"); }
void Owner::on(HistoryCommand::Stats& c) { answer(c.reply, index_.stats()); }

void Owner::on(HistoryCommand::RetentionPreview& c) {
  answer(c.reply, index_.retention_preview(c.days, now()));
}

void Owner::on(HistoryCommand::Status& c) { answer(c.reply, status()); }
void Owner::on(HistoryCommand::RetrySave&) { not_handled("retry_save"); }

// Commands are handled in arrival order, so the answer alone proves the earlier ones done.
void Owner::on(HistoryCommand::Flush& c) { answer(c.reply); }

void Owner::on(HistoryCommand::JobStart&) { not_handled("job_start"); }
void Owner::on(HistoryCommand::JobRow&) { not_handled("job"); }
void Owner::on(HistoryCommand::JobCancel&) { not_handled("job_cancel"); }
void Owner::on(HistoryCommand::ReleaseEphemeral&) { not_handled("release_ephemeral"); }
void Owner::on(HistoryCommand::QuiesceJobs&) { not_handled("quiesce"); }

}  // namespace parlix::history
