#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "history/entry_id.hpp"
#include "history/index.hpp"
#include "history/model.hpp"
#include "operation.hpp"
#include "runtime/channel.hpp"
#include "settings/types.hpp"

// The one way into the dictation history: every request travels over one unbounded channel
// to the "history-owner" thread, which alone touches the store and the index and handles the
// requests one at a time in arrival order. A reply therefore proves that everything sent
// before it, from any thread, is done.
namespace parlix::history {

// ---- Policy ------------------------------------------------------------------------------

// The three history settings as one word for the owner: bits 0-31 the retention days, 32-39
// the mode (0 text_and_voice, 1 text_only, 2 voice_only), bit 40 enabled.
struct HistoryPolicy {
  bool enabled = false;
  settings::HistoryMode mode = settings::HistoryMode::TextAndVoice;
  std::uint32_t retention_days = 30;

  std::uint64_t word() const;
  // A mode number this version does not know reads as text_and_voice.
  static HistoryPolicy from_word(std::uint64_t word);

  friend bool operator==(const HistoryPolicy&, const HistoryPolicy&) = default;
};

// ---- Errors ------------------------------------------------------------------------------

// The error of every history request.
class HistoryError {
 public:
  enum class Kind : std::uint8_t { Disabled, NotFound, AudioMissing, AudioFormat, Io, Unavailable };

  static HistoryError Disabled() { return HistoryError(Kind::Disabled); }
  static HistoryError NotFound() { return HistoryError(Kind::NotFound); }
  static HistoryError AudioMissing() { return HistoryError(Kind::AudioMissing); }
  static HistoryError AudioFormat() { return HistoryError(Kind::AudioFormat); }
  // `count`: how many items failed.
  static HistoryError Io(std::uint32_t count) { return HistoryError(Kind::Io, count); }
  // The owner is not running, was never started, or did not answer.
  static HistoryError Unavailable() { return HistoryError(Kind::Unavailable); }

  Kind kind() const { return kind_; }
  std::uint32_t count() const { return count_; }
  // "history.disabled", "history.not_found", "history.audio_missing", "history.audio_format",
  // "history.io" (Io and Unavailable alike).
  std::string_view code() const;
  // The display text: "History is disabled", ..., "History storage failure", "History is
  // unavailable".
  std::string_view text() const;

  friend bool operator==(const HistoryError&, const HistoryError&) = default;

 private:
  explicit HistoryError(Kind kind, std::uint32_t count = 0) : kind_(kind), count_(count) {}

  Kind kind_;
  std::uint32_t count_;
};

template <class T>
using HistoryResult = std::expected<T, HistoryError>;

// ---- Commands ----------------------------------------------------------------------------

// What a dictation hands over when its entry is opened.
struct CreateSnapshot {
  EntryId id;
  SourceApp app;
  CaptureInfo capture;
  std::optional<SelectionInput> selection;
  std::int64_t startedAtMs = 0;
  std::int64_t stoppedAtMs = 0;
  // 16 kHz mono; shared with the recording, never copied.
  std::shared_ptr<const std::vector<float>> samples;
};

// The row a history job fills.
using JobRow = std::variant<Recognition, Run>;

// A started job: the id of its row, a second handle on its operation (cancelled when the job
// is cancelled or its entry removed) and its number.
struct JobTicket {
  std::string row_id;
  OperationContext operation;
  std::uint64_t job_id = 0;
};

// The single-use reply channel of one request.
template <class T>
using Reply = runtime::OneshotSender<HistoryResult<T>>;

// One request to the owner. The kinds, in declaration order, with what they carry.
struct HistoryCommand {
  struct Create {
    CreateSnapshot snapshot;
  };
  struct LiveRecognition {
    EntryId id;
    Recognition recognition;
  };
  struct LiveRun {
    EntryId id;
    Run run;
  };
  struct Seal {
    EntryId id;
    EntryStatus status = EntryStatus::Cancelled;
  };
  struct PolicyChanged {
    std::uint64_t word = 0;
  };
  // Sent by nobody: the owner runs it on its hourly time-out.
  struct Sweep {};
  struct List {
    HistoryQuery query;
    Reply<HistoryPage> reply;
  };
  struct Filters {
    Reply<HistoryFilters> reply;
  };
  struct Entry {
    EntryId id;
    Reply<EntryView> reply;
  };
  struct Audio {
    EntryId id;
    Reply<std::vector<std::uint8_t>> reply;
  };
  struct Samples {
    EntryId id;
    Reply<std::vector<float>> reply;
  };
  struct Delete {
    EntryId id;
    Reply<void> reply;
  };
  struct Clear {
    Reply<void> reply;
  };
  struct DeleteContent {
    ContentKind kind = ContentKind::Text;
    Reply<void> reply;
  };
  struct Stats {
    Reply<HistoryStorageStats> reply;
  };
  struct RetentionPreview {
    std::uint32_t days = 0;
    Reply<history::RetentionPreview> reply;
  };
  struct Status {
    Reply<HistoryStatus> reply;
  };
  struct RetrySave {
    Reply<void> reply;
  };
  struct Flush {
    Reply<void> reply;
  };
  struct JobStart {
    EntryId id;
    history::JobRow row;
    Reply<JobTicket> reply;
  };
  struct JobRow {
    std::uint64_t job_id = 0;
    history::JobRow row;
  };
  struct JobCancel {
    std::uint64_t job_id = 0;
    Reply<void> reply;
  };
  struct ReleaseEphemeral {
    EntryId id;
  };
  struct QuiesceJobs {};

  using Kind = std::variant<Create, LiveRecognition, LiveRun, Seal, PolicyChanged, Sweep, List,
                            Filters, Entry, Audio, Samples, Delete, Clear, DeleteContent, Stats,
                            RetentionPreview, Status, RetrySave, Flush, JobStart, JobRow, JobCancel,
                            ReleaseEphemeral, QuiesceJobs>;

  template <class T>
  requires std::is_constructible_v<Kind, T&&> HistoryCommand(T&& kind)
      : kind(std::forward<T>(kind)) {}

  Kind kind;
};

// ---- The handle --------------------------------------------------------------------------

// Told after changes, on the owner thread, with the entry id or with none (several entries).
using ChangeCallback = std::function<void(const std::optional<EntryId>& entry_id)>;
// Wall-clock milliseconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;

// How the owner runs; tests shorten the sweep and watch the thread end.
struct OwnerOptions {
  // stats_file::now_ms when empty.
  Clock clock;
  std::chrono::milliseconds sweep_interval = std::chrono::hours(1);
  // Called on the owner thread as its last step, after the owner is gone.
  std::function<void()> on_exit;
  // The application's version text, the "appVersion" of every new entry.
  std::string app_version;
};

// Cloneable handle to the "history-owner" thread; every clone reaches the same owner. Created
// long before the owner runs: commands sent before the start wait in the channel, but
// requests that wait for a reply fail at once with Unavailable until the owner is started, so
// a history that never starts (no data directory) never leaves a caller waiting. Thread-safe.
class HistoryHandle {
 public:
  HistoryHandle();

  // Starts the owner once: it opens the store under `root` (scan, recovery, sweep) and then
  // serves commands. A second call logs "[history] owner already started" and does nothing.
  void start(const std::filesystem::path& root, std::uint64_t policy_word, ChangeCallback on_change,
             OwnerOptions options = {}) const;

  // Requests that block until the owner answers (callers on the runtime use a blocking task).
  HistoryResult<HistoryPage> list(HistoryQuery query) const;
  HistoryResult<HistoryFilters> filters() const;
  HistoryResult<EntryView> entry(const EntryId& id) const;
  HistoryResult<std::vector<std::uint8_t>> audio(const EntryId& id) const;
  HistoryResult<std::vector<float>> samples(const EntryId& id) const;
  HistoryResult<void> delete_entry(const EntryId& id) const;
  HistoryResult<void> clear() const;
  HistoryResult<void> delete_content(ContentKind kind) const;
  HistoryResult<HistoryStorageStats> stats() const;
  HistoryResult<RetentionPreview> retention_preview(std::uint32_t days) const;
  HistoryResult<HistoryStatus> status() const;
  HistoryResult<void> retry_save() const;
  HistoryResult<JobTicket> job_start(const EntryId& id, JobRow row) const;
  HistoryResult<void> job_cancel(std::uint64_t job_id) const;

  // Queued even before the start; no reply.
  void policy_changed(std::uint64_t policy_word) const;
  // True when the owner confirmed, within `limit`, that everything sent before is done; false
  // on time-out or when the owner is gone. Queued even before the start.
  bool flush(std::chrono::milliseconds limit) const;
  // Commands without a reply (create, live updates, seal, job rows, release, quiesce). False,
  // with a debug line, when the owner is gone.
  bool send(HistoryCommand command) const;

 private:
  struct StartSlot {
    std::mutex mutex;
    // Holds the receiving end until the owner is started.
    std::optional<runtime::ChannelReceiver<HistoryCommand>> receiver;
  };

  template <class T, class Make>
  HistoryResult<T> request(Make make) const;

  runtime::ChannelSender<HistoryCommand> sender_;
  std::shared_ptr<StartSlot> slot_;
};

}  // namespace parlix::history
