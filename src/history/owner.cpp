/*
 * Keeps the history in memory and on disk and serves commands against it. open() scans and repairs
 * the stored entries, then run() takes commands from a channel and finishes one before the next,
 * so handlers never interleave. Changes to an entry's rows pass admit(), which decides whether it
 * may still change, and update(), which edits a copy, derives the status and hands it to the
 * store. The index takes the change even if the disk refuses it; unwritten_ and pending_ remember
 * what RetrySave must write. Jobs add rows later, held only in memory when the entry keeps no
 * text.
 */
#include "history/owner.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <span>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "history/store.hpp"
#include "logging.hpp"
#include "mic_preview/mic_preview.hpp"
#include "runtime/wait.hpp"

namespace parlix::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOwnerLog = "parlix_lib::history::owner";
constexpr std::string_view kWriteErrorCode = "history.io";

// With no value this builds the successful result of a void request; with std::unexpected it
// builds the error. A requester that has gone away costs only a debug line, and whatever the
// command changed stands.
template <class T, class... V>
void answer(Reply<T>& reply, V&&... value) {
  if (!reply.send(HistoryResult<T>(std::forward<V>(value)...))) {
    PARLIX_LOG_DEBUG(kOwnerLog, "[history] requester gone before reply");
  }
}

// Running maps to InProgress, which recover_interrupted() later reads as work that has not ended.
// The delivered cases count as Done unless the warning says the LLM step was left out, which makes
// them Fallback.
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
      // The error code separates a typing that broke off from one that was stopped: with a code
      // the text was not delivered, without one the run counts as cancelled.
      return run.errorCode ? EntryStatus::NotDelivered : EntryStatus::Cancelled;
    case RunStatus::ClipboardFallback:
      return EntryStatus::Fallback;
    case RunStatus::Previewed:
    case RunStatus::Empty:
      return EntryStatus::Failed;
    case RunStatus::Failed:
      // The prefix of the code tells where the run failed: a code starting with output. gives
      // NotDelivered, while llm.timeout gives Failed. A run without a code is Failed too.
      return run.errorCode && run.errorCode->starts_with("output.") ? EntryStatus::NotDelivered
                                                                    : EntryStatus::Failed;
    case RunStatus::Cancelled:
      return EntryStatus::Cancelled;
    case RunStatus::Interrupted:
      return EntryStatus::Interrupted;
  }
  // Reached only with a value outside the enumeration. The switch has no default, so that a
  // compiler can warn when a new status is not handled.
  return EntryStatus::Failed;
}

bool is_running(const Recognition& row) { return row.status == RecognitionStatus::Running; }
bool is_running(const Run& row) { return row.status == RunStatus::Running; }

// The ephemeral list's length: the job results of as many entries without text.
constexpr std::size_t kEphemeralLimit = 8;

// An ephemeral row as it came: never stripped, its "attempts" its own.
template <class Row>
void replace_or_append(std::vector<Row>& rows, Row row) {
  // A row with a known id is overwritten in place, so rows keep the order in which they first
  // came.
  const auto same = std::find_if(rows.begin(), rows.end(),
                                 [&](const Row& existing) { return existing.id == row.id; });
  if (same == rows.end()) {
    rows.push_back(std::move(row));
  } else {
    *same = std::move(row);
  }
}

// Must clear the same fields as StoredKinds::strip does for a whole entry, or a text kept out on
// one path would come in on the other. Status, error code and metrics stay.
void strip_texts(Recognition& row) {
  row.rawText.reset();
  row.text.reset();
  row.lowConfidence.clear();
}

// The error code stays, because status_of_run() needs it to choose between NotDelivered and the
// other outcomes.
void strip_texts(Run& row) {
  row.errorMessage.reset();
  row.result.reset();
}

// Stops at the largest value, as unsigned addition would otherwise wrap the count round to 0.
std::uint32_t one_more(std::uint32_t attempts) {
  return attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
}

template <class Row>
void upsert_into(std::vector<Row>& rows, Row row, AttemptsRule rule, bool text_kept) {
  // Done before the row is placed anywhere, so neither the index nor meta.json gets a text the
  // entry does not keep.
  if (!text_kept) strip_texts(row);
  const auto same = std::find_if(rows.begin(), rows.end(),
                                 [&](const Row& existing) { return existing.id == row.id; });
  if (same == rows.end()) {
    // The count a live row brings along is ignored, and its first appearance is attempt 1. A job
    // row keeps its own, which JobStart has set to 1 for the first row.
    if (rule != AttemptsRule::JobRow) row.attempts = 1;
    rows.push_back(std::move(row));
    return;
  }
  switch (rule) {
    case AttemptsRule::LiveRecognition:
      // A row that replaces a running one finishes the same attempt; one that replaces a finished
      // row is a new attempt. So Running then Ok stays at 1, and another Ok after that gives 2.
      row.attempts = is_running(*same) ? same->attempts : one_more(same->attempts);
      break;
    case AttemptsRule::LiveRun:
      // Only a step from finished back to running starts a new attempt. Failed at 1, then Running,
      // gives 2, and the Inserted that follows stays at 2; two finished rows in a row do not raise
      // the count.
      row.attempts =
          is_running(row) && !is_running(*same) ? one_more(same->attempts) : same->attempts;
      break;
    case AttemptsRule::JobRow:
      break;
  }
  *same = std::move(row);
}

// The kinds an entry keeps under the policy: its own flags, narrowed by the mode.
StoredKinds kept_kinds(const StoredKinds& stored, const HistoryPolicy& policy) {
  // Flags can only be cleared here, never set, so a kind the entry has given up does not return
  // under a more generous policy. With both flags set, TextOnly leaves just the text, and a
  // disabled policy leaves neither.
  return StoredKinds{
      .audio = policy.enabled && stored.audio && policy.mode != settings::HistoryMode::TextOnly,
      .text = policy.enabled && stored.text && policy.mode != settings::HistoryMode::VoiceOnly};
}

EntryStatus status_of_recognition(const Recognition& recognition) {
  switch (recognition.status) {
    case RecognitionStatus::Running:
    // A successful recognition does not end the entry: its text still has to be delivered by a
    // run, whose status then decides.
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

// The first live run decides, and without one the first live recognition. Rows of another origin
// are passed over, so a job run later from the history never alters how the recording itself
// ended. For example, a live recognition that is Ok gives InProgress until a live run that was
// Inserted turns it into Done.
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

Owner::Owner(fs::path root, std::uint64_t policy_word, ChangeCallback on_change, Clock clock,
             std::string app_version)
    : root_(std::move(root)),
      policy_word_(policy_word),
      on_change_(std::move(on_change)),
      clock_(std::move(clock)),
      app_version_(std::move(app_version)) {}

// A failed scan does not fail the opening: the owner starts with an empty index and reports
// indexReady as false through status().
Owner Owner::open(fs::path root, std::uint64_t policy_word, ChangeCallback on_change, Clock clock,
                  std::string app_version) {
  Owner owner(std::move(root), policy_word, std::move(on_change), std::move(clock),
              std::move(app_version));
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
      PARLIX_LOG_ERROR(kOwnerLog, "[history] scan failed: {}", scan.error());
      owner.index_ready_ = false;
    }
  }
  if (owner.index_ready_) {
    PARLIX_LOG_INFO(kOwnerLog, "[history] index ready entries={} corrupted={} skipped_newer={}",
                    entries.size(), owner.corrupted_, skipped_newer);
  }
  // Their JSON sizes are worked out once the owner is idle (Owner::run).
  for (auto& entry : entries) owner.index_.put_unsized(std::move(entry));
  // Both steps run before the first command, so no request sees a row left Running by an earlier
  // session. Either of them may already call the change callback, before the caller has received
  // the owner.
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
    // Entries at rest are skipped before the copy below is made, so opening a long history
    // rewrites only those that were cut off.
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
      // The rows must be marked before this, or derive_status() would still see them running. An
      // entry with a live recognition that is Ok but no run still derives InProgress; nothing will
      // continue it, so it becomes Interrupted.
      const EntryStatus derived = derive_status(entry);
      entry.live.status = derived == EntryStatus::InProgress ? EntryStatus::Interrupted : derived;
      changed = true;
    }
    if (!changed) continue;
    if (auto written = store::write_meta(root_, entry); !written) {
      // A retry writes it later.
      unwritten_.insert(id);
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
      // Set again before the sweep is handled, so the time a sweep takes does not push the next
      // one back.
      deadline = runtime::deadline_after(sweep_interval);
      handle(HistoryCommand::Sweep{});
      continue;
    }
    // Stays unset only when no sizes are pending and the deadline is time_point::max(), that is,
    // when nothing but a command can give the loop work.
    runtime::Timeout wait;
    if (index_.sizes_pending()) {
      // A zero wait turns the receive into a poll: a waiting command goes first, and sizes are
      // filled only when there is none.
      wait = runtime::Clock::duration::zero();
    } else if (deadline != runtime::Clock::time_point::max()) {
      // The deadline can pass between the check above and this subtraction, hence the lower bound
      // of zero.
      wait = std::max(deadline - runtime::Clock::now(), runtime::Clock::duration::zero());
    }
    auto command = commands.recv(std::stop_token{}, wait);
    if (command) {
      handle(std::move(*command));
      continue;
    }
    if (command.error() == runtime::RecvError::Closed) return;  // every sender is gone
    // Reached when the wait ran out without a command. If no sizes are pending, the loop goes
    // round and finds the deadline due.
    if (index_.sizes_pending()) index_.fill_sizes(kSizeSlice);
  }
}

// An exception ends this one command and not the loop. Nothing is rolled back, so a handler must
// leave its members consistent before any call that can throw. The command is visited as an
// lvalue, which lets handlers move parts out of it.
void Owner::handle(HistoryCommand command) {
  try {
    std::visit([this](auto& kind) { on(kind); }, command.kind);
  } catch (const std::exception& e) {
    PARLIX_LOG_ERROR(kOwnerLog, "[history] command failed: {}", e.what());
  } catch (...) {
    PARLIX_LOG_ERROR(kOwnerLog, "[history] command failed: unknown error");
  }
}

// ---- Shared steps ------------------------------------------------------------------------

HistoryStatus Owner::status() const {
  return HistoryStatus{
      .indexReady = index_ready_, .lastWriteError = last_write_error_, .corrupted = corrupted_};
}

// Worked out afresh from the current policy and clock on each call, so a new retention applies to
// the very next command. An entry that started exactly at the cutoff is still kept.
std::int64_t Owner::cutoff() const { return retention_cutoff(policy().retention_days, now()); }

// An id points at one entry; nullopt is sent where the change is not tied to one, as after a
// sweep, a clear or a failed write. Exceptions stop here, because they would otherwise break off
// the calling handler before it has answered its request.
void Owner::changed(const std::optional<EntryId>& id) const {
  if (!on_change_) return;
  try {
    on_change_(id);
  } catch (const std::exception& e) {
    PARLIX_LOG_ERROR(kOwnerLog, "[history] change callback failed: {}", e.what());
  } catch (...) {
    PARLIX_LOG_ERROR(kOwnerLog, "[history] change callback failed: unknown error");
  }
}

void Owner::write_failed(std::string_view operation, const EntryId& id, std::string_view error) {
  PARLIX_LOG_ERROR(kOwnerLog, "[history] {} failed id={}: {}", operation, id, error);
  record_write_error();
  changed(std::nullopt);
}

// Kept apart from write_failed() for remove_content(), which runs once per entry and leaves the
// single notification to its caller.
void Owner::record_write_error() {
  last_write_error_ = LastWriteError{.code = std::string(kWriteErrorCode), .atMs = now()};
}

// Decides whether a command may touch the entry, and the first check that fails names the reason
// in the log. The result is good for the current command only, as a later one may change the
// policy, remove the entry or end the job.
std::optional<Admission> Owner::admit(const EntryId& id, std::string_view operation,
                                      bool check_sealed, bool check_job, std::uint64_t job_id) {
  const auto drop = [&](std::string_view reason) -> std::optional<Admission> {
    PARLIX_LOG_DEBUG(kOwnerLog, "[history] drop {} id={} reason={}", operation, id, reason);
    return std::nullopt;
  };
  const HistoryEntry* entry = index_.find(id);
  const bool stored = entry != nullptr;
  // An entry whose creation failed still takes changes. The stored flag then tells update() to
  // edit the pending copy, not the index.
  if (!stored && pending_ && pending_->entry.id == id) entry = &pending_->entry;
  if (entry == nullptr) return drop("missing");
  if (entry->startedAtMs < cutoff()) return drop("expired");
  const HistoryPolicy current = policy();
  if (!current.enabled) return drop("disabled");
  if (check_sealed && entry->live.sealed) return drop("sealed");
  if (check_job && !jobs_.contains(job_id)) return drop("no_job");
  const StoredKinds kept = kept_kinds(entry->stored, current);
  return Admission{.stored = stored, .audio_kept = kept.audio, .text_kept = kept.text};
}

template <class Change>
bool Owner::update(const EntryId& id, const Admission& admission, std::string_view operation,
                   Change&& change) {
  // The status is derived after the change, so a change that seals the entry keeps the status it
  // has set. For the same reason a job row added to a sealed entry leaves its status alone.
  const auto apply = [&](HistoryEntry& entry) {
    change(entry);
    if (!entry.live.sealed) entry.live.status = derive_status(entry);
  };
  if (!admission.stored) {
    // Reaches the disk with the entry itself, when a retry creates it.
    apply(pending_->entry);
    return true;
  }
  // The lookup is not checked, so the admission must come from admit() within the same command.
  // The edit goes to a copy, and the index takes it as a whole through put().
  HistoryEntry copy = *index_.find(id);
  apply(copy);
  return write_stored(std::move(copy), operation);
}

// False means only that the disk does not have the change; the index has it either way. Listeners
// are told in both cases, with the id on success and with nullopt through write_failed() on
// failure.
bool Owner::write_stored(HistoryEntry entry, std::string_view operation) {
  const EntryId id = entry.id;
  auto written = store::write_meta(root_, entry);
  // Kept even when the write failed: dropping the copy would lose the change (a delivered
  // result, a final status) for good, while a retry could still write it.
  index_.put(std::move(entry));
  if (!written) {
    unwritten_.insert(id);
    write_failed(operation, id, written.error());
    return false;
  }
  // The whole meta.json has just been written, so changes left over from earlier failed writes of
  // this entry are on disk as well.
  unwritten_.erase(id);
  changed(id);
  return true;
}

void Owner::upsert_row(HistoryEntry& entry, Recognition row, AttemptsRule rule, bool text_kept) {
  upsert_into(entry.recognitions, std::move(row), rule, text_kept);
}

void Owner::upsert_row(HistoryEntry& entry, Run row, AttemptsRule rule, bool text_kept) {
  upsert_into(entry.runs, std::move(row), rule, text_kept);
}

// Creates the entry on disk and only then shows it in the index. On failure it is held in pending_
// with its samples, so it can be updated and retried but is neither listed nor found by
// entry_view().
bool Owner::persist_new(HistoryEntry entry, std::shared_ptr<const std::vector<float>> samples) {
  std::optional<std::span<const float>> audio;
  // The span only views the vector, so samples must stay alive through create(); it is moved away
  // only afterwards, in the failure branch.
  if (samples) audio = std::span<const float>(*samples);
  const EntryId id = entry.id;
  if (auto created = store::create(root_, entry, audio); !created) {
    // A newer failure replaces an older pending entry: only one is ever held.
    pending_ = PendingEntry{.entry = std::move(entry), .samples = std::move(samples)};
    write_failed("create", id, created.error());
    return false;
  }
  PARLIX_LOG_DEBUG(kOwnerLog, "[history] created id={} audio_bytes={}", id,
                   entry.audio ? entry.audio->bytes : 0);
  index_.put(std::move(entry));
  changed(id);
  return true;
}

HistoryResult<EntryView> Owner::entry_view(const EntryId& id) const {
  const HistoryEntry* stored = index_.find(id);
  if (stored == nullptr) return std::unexpected(HistoryError::NotFound());
  // The rows held in memory are joined to a copy, never to the indexed entry, so a later write
  // cannot carry them to the disk. Their ids are listed separately, so the receiver can tell them
  // from stored rows.
  EntryView view{.entry = *stored, .ephemeral = {}, .jobs = {}};
  const auto element = std::find_if(ephemeral_.begin(), ephemeral_.end(),
                                    [&](const auto& e) { return e.first == id; });
  if (element != ephemeral_.end()) {
    const Ephemeral& rows = element->second;
    for (const auto& r : rows.recognitions) view.ephemeral.push_back(r.id);
    for (const auto& r : rows.runs) view.ephemeral.push_back(r.id);
    view.entry.recognitions.insert(view.entry.recognitions.end(), rows.recognitions.begin(),
                                   rows.recognitions.end());
    view.entry.runs.insert(view.entry.runs.end(), rows.runs.begin(), rows.runs.end());
  }
  for (const auto& [job_id, job] : jobs_) {
    if (job.entry_id == id)
      view.jobs.push_back(HistoryJobRef{.jobId = job_id, .rowId = job.row_id});
  }
  return view;
}

HistoryResult<std::vector<std::uint8_t>> Owner::read_audio(const EntryId& id) const {
  const HistoryEntry* stored = index_.find(id);
  if (stored == nullptr) return std::unexpected(HistoryError::NotFound());
  if (!stored->audio || stored->audio->missing)
    return std::unexpected(HistoryError::AudioMissing());
  auto bytes = store::read_audio(root_, id);
  // The caller gets the same error as for an entry without audio; the actual cause goes to the
  // log.
  if (!bytes) {
    PARLIX_LOG_WARN(kOwnerLog, "[history] read audio failed id={}: {}", id, bytes.error());
    return std::unexpected(HistoryError::AudioMissing());
  }
  return std::move(*bytes);
}

template <class Pred>
void Owner::drop_jobs(Pred matches) {
  // The operation is cancelled before the erase, which destroys the job, and erase() supplies the
  // next valid iterator.
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (matches(it->second)) {
      it->second.operation.cancel();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

// Jobs and in-memory rows go first and stay gone even when the disk refuses the deletion; the
// entry then remains in the index for another try. Purging the trash and notifying listeners are
// left to the callers, so a sweep does each once for many entries.
HistoryResult<void> Owner::remove_entry(const EntryId& id) {
  drop_jobs([&](const Job& job) { return job.entry_id == id; });
  std::erase_if(ephemeral_, [&](const auto& element) { return element.first == id; });
  if (pending_ && pending_->entry.id == id) {
    pending_.reset();
    // An entry that was only pending has nothing on disk, so dropping it is already a complete
    // removal.
    if (!index_.contains(id)) return {};
  }
  if (!index_.contains(id)) return std::unexpected(HistoryError::NotFound());
  if (auto trashed = store::delete_entry(root_, id); !trashed) {
    PARLIX_LOG_ERROR(kOwnerLog, "[history] delete failed id={}: {}", id, trashed.error());
    return std::unexpected(HistoryError::Io(1));
  }
  index_.remove(id);
  unwritten_.erase(id);
  return {};
}

// The id must be in the index. Returns true when there was nothing to remove, so DeleteContent
// counts only real failures.
bool Owner::remove_content(const EntryId& id, ContentKind kind) {
  HistoryEntry copy = *index_.find(id);
  if (kind == ContentKind::Text) {
    if (!copy.stored.text) return true;
    copy.stored.text = false;
    StoredKinds{.audio = true, .text = false}.strip(copy);
  } else {
    if (!copy.audio && !copy.stored.audio) return true;
    // The file goes first. Written the other way round, a failed delete would leave a
    // meta.json without audio beside a file that no later removal would ever look at again.
    if (copy.audio) {
      if (auto deleted = store::delete_audio(root_, id); !deleted) {
        PARLIX_LOG_ERROR(kOwnerLog, "[history] delete content failed id={}: {}", id,
                         deleted.error());
        return false;
      }
    }
    copy.stored.audio = false;
    copy.audio.reset();
  }
  auto written = store::write_meta(root_, copy);
  // The removal stands in the index even when meta.json could not take it; a retry writes it.
  index_.put(std::move(copy));
  if (!written) {
    PARLIX_LOG_ERROR(kOwnerLog, "[history] delete content failed id={}: {}", id, written.error());
    unwritten_.insert(id);
    record_write_error();
    return false;
  }
  unwritten_.erase(id);
  return true;
}

void Owner::sweep() {
  const std::int64_t cut = cutoff();
  if (pending_ && pending_->entry.startedAtMs < cut) pending_.reset();
  // The ids are collected first because remove_entry() changes the index that is being walked
  // here. An entry that cannot be removed stays indexed and comes up again at the next sweep.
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
  PARLIX_LOG_INFO(kOwnerLog, "[history] retention removed={} of={}", removed, expired.size());
  changed(std::nullopt);
}

// ---- Commands ----------------------------------------------------------------------------

void Owner::on(HistoryCommand::Create& c) {
  CreateSnapshot& snapshot = c.snapshot;
  const HistoryPolicy current = policy();
  if (!current.enabled) {
    PARLIX_LOG_DEBUG(kOwnerLog, "[history] drop create id={} reason=disabled", snapshot.id);
    return;
  }
  // The pending entry is checked too, since its id is not in the index and a second create would
  // otherwise go through.
  if (index_.contains(snapshot.id) || (pending_ && pending_->entry.id == snapshot.id)) {
    PARLIX_LOG_WARN(kOwnerLog, "[history] drop create id={} reason=duplicate", snapshot.id);
    return;
  }
  HistoryEntry entry;
  entry.schemaVersion = kSchemaVersion;
  entry.id = snapshot.id;
  entry.startedAtMs = snapshot.startedAtMs;
  entry.stoppedAtMs = snapshot.stoppedAtMs;
  if (snapshot.samples) {
    // The sample count takes precedence over the two clock times. Multiplying before dividing
    // keeps the part below a second: 12000 samples at 16 kHz give 750 ms, where dividing first
    // would give 0.
    entry.durationMs = snapshot.samples->size() * 1000 / store::kSampleRate;
  } else if (snapshot.stoppedAtMs > snapshot.startedAtMs) {
    // In unsigned arithmetic the difference of any two 64-bit times fits.
    entry.durationMs = static_cast<std::uint64_t>(snapshot.stoppedAtMs) -
                       static_cast<std::uint64_t>(snapshot.startedAtMs);
  }
  entry.appVersion = app_version_;
  entry.app = std::move(snapshot.app);
  // The flags are fixed by the policy at creation, and later calls to kept_kinds() can only narrow
  // them.
  entry.stored = kept_kinds(StoredKinds{.audio = true, .text = true}, current);
  entry.capture = std::move(snapshot.capture);
  entry.selection = std::move(snapshot.selection);
  entry.stored.strip(entry);
  // Without this the recording would still be handed to the store for an entry that keeps no
  // audio.
  if (!entry.stored.audio) snapshot.samples.reset();
  persist_new(std::move(entry), std::move(snapshot.samples));
}

void Owner::on(HistoryCommand::LiveRecognition& c) {
  const auto admission = admit(c.id, "recognition", true, false);
  if (!admission) return;
  update(c.id, *admission, "recognition", [&](HistoryEntry& entry) {
    upsert_row(entry, std::move(c.recognition), AttemptsRule::LiveRecognition,
               admission->text_kept);
  });
}

void Owner::on(HistoryCommand::LiveRun& c) {
  const auto admission = admit(c.id, "run", true, false);
  if (!admission) return;
  update(c.id, *admission, "run", [&](HistoryEntry& entry) {
    upsert_row(entry, std::move(c.run), AttemptsRule::LiveRun, admission->text_kept);
  });
}

void Owner::on(HistoryCommand::Seal& c) {
  // The sealed check makes the first seal final: a second one is dropped and cannot replace the
  // status.
  const auto admission = admit(c.id, "seal", true, false);
  if (!admission) return;
  update(c.id, *admission, "seal", [&](HistoryEntry& entry) {
    // Sealed with the status given: it is not derived again.
    entry.live = LiveState{.status = c.status, .sealed = true};
    // Once the entry is sealed no live command is admitted, so a live row still running could
    // never be finished and is closed here. Running rows of other origins belong to jobs, which
    // may go on.
    for (auto& row : entry.recognitions) {
      if (row.origin == Origin::Live && is_running(row)) row.status = RecognitionStatus::Cancelled;
    }
    for (auto& row : entry.runs) {
      if (row.origin == Origin::Live && is_running(row)) row.status = RunStatus::Cancelled;
    }
  });
}

void Owner::on(HistoryCommand::PolicyChanged& c) {
  // Must come before the sweep, which reads the retention from it. Entries already stored are not
  // stripped by the new policy; it governs rows that arrive later.
  policy_word_ = c.word;
  // A shorter retention takes effect at once.
  sweep();
}

void Owner::on(HistoryCommand::Sweep&) { sweep(); }
void Owner::on(HistoryCommand::List& c) { answer(c.reply, index_.list(c.query)); }
void Owner::on(HistoryCommand::Filters& c) { answer(c.reply, index_.filters()); }
void Owner::on(HistoryCommand::Entry& c) { answer(c.reply, entry_view(c.id)); }
void Owner::on(HistoryCommand::Audio& c) { answer(c.reply, read_audio(c.id)); }

void Owner::on(HistoryCommand::Samples& c) {
  auto bytes = read_audio(c.id);
  if (!bytes) {
    answer(c.reply, std::unexpected(bytes.error()));
    return;
  }
  auto samples = mic_preview::decode_wav_i16(*bytes);
  if (!samples) {
    answer(c.reply, std::unexpected(HistoryError::AudioFormat()));
    return;
  }
  answer(c.reply, std::move(*samples));
}

void Owner::on(HistoryCommand::Delete& c) {
  auto removed = remove_entry(c.id);
  if (removed) {
    store::purge_trash(root_);
    PARLIX_LOG_INFO(kOwnerLog, "[history] deleted id={}", c.id);
    changed(c.id);
  }
  answer(c.reply, std::move(removed));
}

void Owner::on(HistoryCommand::Clear& c) {
  // The disk goes first: if it fails, the handler leaves the memory untouched and jobs keep
  // running.
  if (auto cleared = store::clear(root_); !cleared) {
    PARLIX_LOG_ERROR(kOwnerLog, "[history] clear failed: {}", cleared.error());
    answer(c.reply, std::unexpected(HistoryError::Io(1)));
    return;
  }
  const std::size_t entries = index_.size();
  // A row that arrives later from one of these jobs finds no job and is dropped, so it cannot
  // bring back a cleared entry.
  drop_jobs([](const Job&) { return true; });
  ephemeral_.clear();
  index_.clear();
  unwritten_.clear();
  pending_.reset();
  last_write_error_.reset();
  corrupted_ = 0;
  store::purge_trash(root_);
  PARLIX_LOG_INFO(kOwnerLog, "[history] cleared entries={}", entries);
  changed(std::nullopt);
  answer(c.reply);
}

void Owner::on(HistoryCommand::DeleteContent& c) {
  std::uint32_t failed = 0;
  for (const auto& id : index_.ids()) {
    // A failure does not stop the loop; the number of entries that failed is what the requester
    // receives in the error.
    if (!remove_content(id, c.kind)) ++failed;
  }
  // Only memory is changed here, as the entry has no files yet. With the flag cleared, a later
  // retry cannot write the removed kind.
  if (pending_) {
    HistoryEntry& entry = pending_->entry;
    if (c.kind == ContentKind::Text) {
      entry.stored.text = false;
      StoredKinds{.audio = true, .text = false}.strip(entry);
    } else {
      entry.stored.audio = false;
      entry.audio.reset();
      pending_->samples.reset();
    }
  }
  PARLIX_LOG_INFO(kOwnerLog, "[history] delete content kind={} failed={}", log_text(c.kind),
                  failed);
  changed(std::nullopt);
  if (failed > 0) {
    answer(c.reply, std::unexpected(HistoryError::Io(failed)));
  } else {
    answer(c.reply);
  }
}

void Owner::on(HistoryCommand::Stats& c) { answer(c.reply, index_.stats()); }

void Owner::on(HistoryCommand::RetentionPreview& c) {
  answer(c.reply, index_.retention_preview(c.days, now()));
}

void Owner::on(HistoryCommand::Status& c) { answer(c.reply, status()); }

// Writes what earlier writes left only in memory: every unwritten stored entry, then the
// pending one. The last write error stays until nothing is left unwritten.
void Owner::on(HistoryCommand::RetrySave& c) {
  bool saved = false;
  for (const auto& id : index_.ids()) {
    if (!unwritten_.contains(id)) continue;
    if (auto written = store::write_meta(root_, *index_.find(id)); !written) {
      write_failed("retry", id, written.error());
      continue;
    }
    unwritten_.erase(id);
    saved = true;
  }
  bool pending_failed = false;
  if (pending_) {
    // Taken out of pending_ first, because persist_new() fills pending_ again when the creation
    // fails once more.
    PendingEntry pending = std::move(*pending_);
    pending_.reset();
    const HistoryPolicy current = policy();
    if (!current.enabled) {
      // Put back whole, so the entry can still be saved once history is enabled again.
      pending_ = std::move(pending);
      if (saved) changed(std::nullopt);
      answer(c.reply, std::unexpected(HistoryError::Disabled()));
      return;
    }
    if (pending.entry.startedAtMs < cutoff()) {
      saved = true;  // dropped instead: the warning goes away all the same
    } else {
      HistoryEntry& entry = pending.entry;
      // The policy may have changed since the recording was made, so the kinds are narrowed and
      // the content stripped again before anything reaches the disk.
      entry.stored = kept_kinds(entry.stored, current);
      entry.stored.strip(entry);
      if (!entry.stored.audio) pending.samples.reset();
      if (persist_new(std::move(entry), std::move(pending.samples))) {
        saved = true;
      } else {
        pending_failed = true;
      }
    }
  }
  // Two entries still unwritten plus a pending one that failed again give 3, the number sent back
  // with the error.
  const auto left = static_cast<std::uint32_t>(unwritten_.size()) + (pending_failed ? 1u : 0u);
  if (left == 0) last_write_error_.reset();
  if (saved) changed(std::nullopt);
  if (left > 0) {
    answer(c.reply, std::unexpected(HistoryError::Io(left)));
  } else {
    answer(c.reply);
  }
}

// Commands are handled in arrival order, so the answer alone proves the earlier ones done.
void Owner::on(HistoryCommand::Flush& c) { answer(c.reply); }

// ---- Jobs --------------------------------------------------------------------------------

std::string Owner::fresh_row_id(const EntryView& view, bool recognition) const {
  const char prefix = recognition ? 'r' : 'u';
  const auto taken = [&](const std::string& id) {
    if (recognition) {
      for (const auto& row : view.entry.recognitions) {
        if (row.id == id) return true;
      }
    } else {
      for (const auto& row : view.entry.runs) {
        if (row.id == id) return true;
      }
    }
    // A running job's row may be in neither list, for example when its in-memory rows were pushed
    // out, so the ids held by jobs count as taken too.
    for (const auto& [job_id, job] : jobs_) {
      if (job.entry_id == view.entry.id && job.row_id == id) return true;
    }
    return false;
  };
  // Takes the lowest free number: with r1 in the entry and r2 held by a job the result is r3,
  // while u1 would still be free for a run.
  for (std::uint64_t n = 1;; ++n) {
    std::string id = fmt::format("{}{}", prefix, n);
    if (!taken(id)) return id;
  }
}

template <class Change>
void Owner::refresh_ephemeral(const EntryId& id, Change&& change) {
  // The entry's rows are taken out, changed and added again at the back, so the front holds the
  // entry that has gone longest without a change. An entry without rows starts with an empty set.
  Ephemeral rows;
  const auto element = std::find_if(ephemeral_.begin(), ephemeral_.end(),
                                    [&](const auto& e) { return e.first == id; });
  if (element != ephemeral_.end()) {
    rows = std::move(element->second);
    ephemeral_.erase(element);
  }
  change(rows);
  ephemeral_.emplace_back(id, std::move(rows));
  // The ninth entry pushes out the front one, which is never the one just added.
  if (ephemeral_.size() > kEphemeralLimit) ephemeral_.pop_front();
  changed(id);
}

// Returns false only when the disk refused the row. A row that is dropped, or kept in memory only,
// counts as true, and JobStart relies on this to undo a start only after a failed write.
bool Owner::write_job_row(std::uint64_t job_id, JobRow row) {
  const auto found = jobs_.find(job_id);
  if (found == jobs_.end()) return true;
  const Job& job = found->second;
  const EntryId id = job.entry_id;
  // The sealed check is off because jobs add rows to recordings that have already ended.
  const auto admission = admit(id, "job", false, true, job_id);
  if (!admission) return true;
  if (job.ephemeral) {
    refresh_ephemeral(id, [&](Ephemeral& rows) {
      std::visit(
          [&](auto& r) {
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, Recognition>) {
              replace_or_append(rows.recognitions, std::move(r));
            } else {
              replace_or_append(rows.runs, std::move(r));
            }
          },
          row);
    });
    return true;
  }
  return update(id, *admission, "job", [&](HistoryEntry& entry) {
    std::visit(
        [&](auto& r) {
          upsert_row(entry, std::move(r), AttemptsRule::JobRow, admission->text_kept);
        },
        row);
  });
}

void Owner::cancel_job(std::uint64_t job_id) {
  const auto found = jobs_.find(job_id);
  if (found == jobs_.end()) return;
  const Job job = found->second;
  job.operation.cancel();
  const std::int64_t at = now();
  // Touches only this job's row and only while it is running, so a row that has already finished
  // keeps its result.
  const auto mark = [&](std::vector<Recognition>& recognitions, std::vector<Run>& runs) {
    for (auto& row : recognitions) {
      if (row.id == job.row_id && is_running(row)) row.status = RecognitionStatus::Cancelled;
    }
    for (auto& row : runs) {
      if (row.id == job.row_id && is_running(row)) {
        row.status = RunStatus::Cancelled;
        // A run started at 1700000002000 and cancelled at 1700000003500 gets 1500 ms. If the clock
        // was set back in between, the result is 0 and not a huge unsigned number.
        row.durationMs = at > row.startedAtMs ? static_cast<std::uint64_t>(at) -
                                                    static_cast<std::uint64_t>(row.startedAtMs)
                                              : 0;
      }
    }
  };
  if (job.ephemeral) {
    const bool held = std::any_of(ephemeral_.begin(), ephemeral_.end(),
                                  [&](const auto& e) { return e.first == job.entry_id; });
    // Rows already pushed out of the list are not brought back (nor is another pushed out).
    if (held) {
      refresh_ephemeral(job.entry_id, [&](Ephemeral& rows) { mark(rows.recognitions, rows.runs); });
    } else {
      // The rows are gone but the job was part of the entry's view, so listeners are still told.
      changed(job.entry_id);
    }
  } else if (const auto admission = admit(job.entry_id, "job_cancel", false, true, job_id)) {
    update(job.entry_id, *admission, "job_cancel",
           [&](HistoryEntry& entry) { mark(entry.recognitions, entry.runs); });
  }
  // Erased last, because admit() above checks that the job still exists.
  jobs_.erase(job_id);
  PARLIX_LOG_INFO(kOwnerLog, "[history] job cancelled job={}", job_id);
}

void Owner::on(HistoryCommand::JobStart& c) {
  const auto admission = admit(c.id, "job_start", false, false);
  // A pending entry is refused as well: jobs work only on entries in the index. An expired entry
  // is also reported as not found.
  if (!admission || !admission->stored) {
    answer(c.reply,
           std::unexpected(policy().enabled ? HistoryError::NotFound() : HistoryError::Disabled()));
    return;
  }
  auto view = entry_view(c.id);
  if (!view) {
    answer(c.reply, std::unexpected(view.error()));
    return;
  }
  const bool recognition = std::holds_alternative<Recognition>(c.row);
  std::string row_id = fresh_row_id(*view, recognition);
  std::visit(
      [&](auto& r) {
        // The caller's id and count are overwritten, so a job can neither replace an existing row
        // nor start at another attempt.
        r.id = row_id;
        r.attempts = 1;
      },
      c.row);
  const std::uint64_t job_id = next_job_id_++;
  const OperationContext operation(OperationId::history_job(job_id));
  // Fixed for the life of the job: if the entry keeps no text when the job starts, its rows go to
  // memory and never to meta.json.
  const bool ephemeral = !admission->text_kept;
  jobs_.emplace(
      job_id,
      Job{.entry_id = c.id, .row_id = row_id, .operation = operation, .ephemeral = ephemeral});
  PARLIX_LOG_INFO(kOwnerLog, "[history] job start id={} job={} row={} ephemeral={}", c.id, job_id,
                  row_id, ephemeral);
  // What the index held before the first row, put back when that row cannot be written: the
  // job is then refused as a whole, and no row stays "running" for a job nobody runs.
  const HistoryEntry before = *index_.find(c.id);
  // The entry may already have had an older change waiting for the disk. Its mark must survive the
  // undo below, or RetrySave would skip that change.
  const bool was_unwritten = unwritten_.contains(c.id);
  // The job has to be registered before this call, which looks it up to find the entry and the
  // place for the row.
  if (!write_job_row(job_id, std::move(c.row))) {
    jobs_.erase(job_id);
    index_.put(before);
    if (!was_unwritten) unwritten_.erase(c.id);
    PARLIX_LOG_WARN(kOwnerLog, "[history] job start failed id={} job={}: first row not written",
                    c.id, job_id);
    changed(c.id);
    answer(c.reply, std::unexpected(HistoryError::Io(1)));
    return;
  }
  answer(c.reply, JobTicket{.row_id = std::move(row_id), .operation = operation, .job_id = job_id});
}

void Owner::on(HistoryCommand::JobRow& c) {
  const auto found = jobs_.find(c.job_id);
  if (found == jobs_.end()) {
    PARLIX_LOG_DEBUG(kOwnerLog, "[history] drop job update job={} reason=no_job", c.job_id);
    return;
  }
  // A job can only fill its own row.
  std::visit([&](auto& r) { r.id = found->second.row_id; }, c.row);
  // The result is not needed: if the disk refuses, the row stays in the index and RetrySave writes
  // it. The job ends either way, so a second row for it is dropped.
  write_job_row(c.job_id, std::move(c.row));
  // Finished: its operation is left alone.
  jobs_.erase(c.job_id);
}

void Owner::on(HistoryCommand::JobCancel& c) {
  // An unknown or finished job is no error, so a cancel that crosses with the job's last row is
  // still answered with success.
  cancel_job(c.job_id);
  answer(c.reply);
}

void Owner::on(HistoryCommand::ReleaseEphemeral& c) {
  // A job still running for the entry is not cancelled, and its final row will put the entry back
  // into the list.
  const auto removed = std::erase_if(ephemeral_, [&](const auto& e) { return e.first == c.id; });
  if (removed > 0) PARLIX_LOG_DEBUG(kOwnerLog, "[history] ephemeral released id={}", c.id);
}

void Owner::on(HistoryCommand::QuiesceJobs&) {
  // The ids are copied first because cancel_job() erases from jobs_, which would invalidate the
  // iterator of a loop over it.
  std::vector<std::uint64_t> running;
  running.reserve(jobs_.size());
  for (const auto& [job_id, job] : jobs_) running.push_back(job_id);
  for (const std::uint64_t job_id : running) cancel_job(job_id);
  ephemeral_.clear();
  PARLIX_LOG_INFO(kOwnerLog, "[history] quiesce jobs={}", running.size());
}

}  // namespace parlix::history
