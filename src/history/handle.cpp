/*
 * Carries requests from any thread to the one thread that owns the history and brings the answers
 * back. The constructor makes the channel and parks its receiving end in a slot shared by all
 * copies of the handle; start takes it out and moves it into the owner thread. The blocking
 * requests are refused while the slot is still full, whereas send, policy_changed and flush queue
 * regardless. The first part packs the policy into one word and maps error kinds to codes and
 * texts.
 */
#include "history/handle.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "history/owner.hpp"
#include "logging.hpp"
#include "runtime/thread_name.hpp"
#include "stats_file.hpp"

namespace parlix::history {

namespace {

constexpr std::string_view kHandleLog = "parlix_lib::history::owner";

}  // namespace

// ---- Policy ------------------------------------------------------------------------------

std::uint64_t HistoryPolicy::word() const {
  // << binds tighter than |, so each field is widened to 64 bits, shifted and then merged.
  // Enabled, text_only and 7 days give 1 << 40 | 1 << 32 | 7.
  return std::uint64_t{retention_days} | std::uint64_t{static_cast<std::uint8_t>(mode)} << 32 |
         std::uint64_t{enabled} << 40;
}

HistoryPolicy HistoryPolicy::from_word(std::uint64_t word) {
  const auto mode_number = static_cast<std::uint8_t>(word >> 32);
  HistoryPolicy policy;
  policy.retention_days = static_cast<std::uint32_t>(word);
  // The comparison relies on VoiceOnly being the highest mode number: a mode added after it would
  // read back as TextAndVoice until this bound moves.
  policy.mode = mode_number <= static_cast<std::uint8_t>(settings::HistoryMode::VoiceOnly)
                    ? static_cast<settings::HistoryMode>(mode_number)
                    : settings::HistoryMode::TextAndVoice;
  policy.enabled = (word >> 40 & 1) != 0;
  return policy;
}

// ---- Errors ------------------------------------------------------------------------------

std::string_view HistoryError::code() const {
  // There is no default label, so a compiler can warn when a new kind has no case; the return
  // after the switch serves a value outside the enumeration.
  switch (kind_) {
    case Kind::Disabled:
      return "history.disabled";
    case Kind::NotFound:
      return "history.not_found";
    case Kind::AudioMissing:
      return "history.audio_missing";
    case Kind::AudioFormat:
      return "history.audio_format";
    case Kind::Io:
    case Kind::Unavailable:
      return "history.io";
  }
  return "history.io";
}

std::string_view HistoryError::text() const {
  switch (kind_) {
    case Kind::Disabled:
      return "History is disabled";
    case Kind::NotFound:
      return "History entry not found";
    case Kind::AudioMissing:
      return "History audio not found";
    case Kind::AudioFormat:
      return "History audio format is not supported";
    case Kind::Io:
      return "History storage failure";
    case Kind::Unavailable:
      return "History is unavailable";
  }
  return "History is unavailable";
}

// ---- The handle --------------------------------------------------------------------------

HistoryHandle::HistoryHandle() : slot_(std::make_shared<StartSlot>()) {
  auto [tx, rx] = runtime::channel<HistoryCommand>();
  sender_ = std::move(tx);
  slot_->receiver.emplace(std::move(rx));
}

void HistoryHandle::start(const std::filesystem::path& root, std::uint64_t policy_word,
                          ChangeCallback on_change, OwnerOptions options) const {
  std::optional<runtime::ChannelReceiver<HistoryCommand>> receiver;
  {
    // Swapping under the lock lets exactly one caller win the receiver, even when two copies of
    // the handle start at once. The slot is never refilled, so an empty slot means that start has
    // been called.
    std::lock_guard lock(slot_->mutex);
    receiver.swap(slot_->receiver);
  }
  if (!receiver) {
    PARLIX_LOG_WARN(kHandleLog, "[history] owner already started");
    return;
  }
  Clock clock = options.clock ? std::move(options.clock) : Clock(&stats_file::now_ms);
  try {
    // Nobody joins the owner: it ends by itself once every handle is gone.
    runtime::spawn_thread("history-owner", [root, policy_word, on_change = std::move(on_change),
                                            clock = std::move(clock),
                                            interval = options.sweep_interval,
                                            on_exit = std::move(options.on_exit),
                                            app_version = std::move(options.app_version),
                                            commands = std::move(*receiver)]() mutable {
      // An exception that left the thread function would end the whole process, so it is logged
      // here instead. The owner lives inside this block and is destroyed before the channel is
      // closed and on_exit runs.
      try {
        Owner owner = Owner::open(root, policy_word, std::move(on_change), std::move(clock),
                                  std::move(app_version));
        owner.run(commands, interval);
      } catch (const std::exception& e) {
        PARLIX_LOG_ERROR(kHandleLog, "[history] owner failed: {}", e.what());
      } catch (...) {
        PARLIX_LOG_ERROR(kHandleLog, "[history] owner failed: unknown error");
      }
      // Requests still queued, and every later one, now answer Unavailable.
      commands = {};
      if (on_exit) on_exit();
    }).detach();
  } catch (const std::system_error& e) {
    // The receiver was moved into the closure and does not return to the slot, so a later start
    // counts as a second one.
    PARLIX_LOG_ERROR(kHandleLog, "[history] owner thread spawn failed: {}", e.what());
  }
}

// Sends one command and blocks without a time limit until its reply comes. make receives the
// sending end of the reply channel and builds the command around it. The lock covers only the look
// at the slot, so callers do not hold each other up while they wait. Never call this from the
// change callback: that runs on the owner thread, which would then wait for its own answer.
template <class T, class Make>
HistoryResult<T> HistoryHandle::request(Make make) const {
  {
    std::lock_guard lock(slot_->mutex);
    if (slot_->receiver) {
      // Never started (for example without a data directory): nobody would ever answer.
      PARLIX_LOG_DEBUG(kHandleLog, "[history] owner not started, request refused");
      return std::unexpected(HistoryError::Unavailable());
    }
  }
  auto [reply, answer] = runtime::oneshot<HistoryResult<T>>();
  if (!sender_.send(HistoryCommand(make(std::move(reply))))) {
    return std::unexpected(HistoryError::Unavailable());
  }
  auto got = answer.recv();
  // Empty when the reply end was dropped without an answer, for example because the owner ended
  // with the command still queued.
  if (!got) return std::unexpected(HistoryError::Unavailable());
  return std::move(*got);
}

HistoryResult<HistoryPage> HistoryHandle::list(HistoryQuery query) const {
  // The references captured here and in the requests below stay valid, because request calls make
  // before it returns.
  return request<HistoryPage>([&](Reply<HistoryPage> reply) {
    return HistoryCommand::List{.query = std::move(query), .reply = std::move(reply)};
  });
}

HistoryResult<HistoryFilters> HistoryHandle::filters() const {
  return request<HistoryFilters>([](Reply<HistoryFilters> reply) {
    return HistoryCommand::Filters{.reply = std::move(reply)};
  });
}

HistoryResult<EntryView> HistoryHandle::entry(const EntryId& id) const {
  return request<EntryView>([&](Reply<EntryView> reply) {
    return HistoryCommand::Entry{.id = id, .reply = std::move(reply)};
  });
}

HistoryResult<std::vector<std::uint8_t>> HistoryHandle::audio(const EntryId& id) const {
  return request<std::vector<std::uint8_t>>([&](Reply<std::vector<std::uint8_t>> reply) {
    return HistoryCommand::Audio{.id = id, .reply = std::move(reply)};
  });
}

HistoryResult<std::vector<float>> HistoryHandle::samples(const EntryId& id) const {
  return request<std::vector<float>>([&](Reply<std::vector<float>> reply) {
    return HistoryCommand::Samples{.id = id, .reply = std::move(reply)};
  });
}

HistoryResult<void> HistoryHandle::delete_entry(const EntryId& id) const {
  return request<void>([&](Reply<void> reply) {
    return HistoryCommand::Delete{.id = id, .reply = std::move(reply)};
  });
}

HistoryResult<void> HistoryHandle::clear() const {
  return request<void>(
      [](Reply<void> reply) { return HistoryCommand::Clear{.reply = std::move(reply)}; });
}

HistoryResult<void> HistoryHandle::delete_content(ContentKind kind) const {
  return request<void>([&](Reply<void> reply) {
    return HistoryCommand::DeleteContent{.kind = kind, .reply = std::move(reply)};
  });
}

HistoryResult<HistoryStorageStats> HistoryHandle::stats() const {
  return request<HistoryStorageStats>([](Reply<HistoryStorageStats> reply) {
    return HistoryCommand::Stats{.reply = std::move(reply)};
  });
}

HistoryResult<RetentionPreview> HistoryHandle::retention_preview(std::uint32_t days) const {
  return request<RetentionPreview>([&](Reply<RetentionPreview> reply) {
    return HistoryCommand::RetentionPreview{.days = days, .reply = std::move(reply)};
  });
}

HistoryResult<HistoryStatus> HistoryHandle::status() const {
  return request<HistoryStatus>(
      [](Reply<HistoryStatus> reply) { return HistoryCommand::Status{.reply = std::move(reply)}; });
}

HistoryResult<void> HistoryHandle::retry_save() const {
  return request<void>(
      [](Reply<void> reply) { return HistoryCommand::RetrySave{.reply = std::move(reply)}; });
}

HistoryResult<JobTicket> HistoryHandle::job_start(const EntryId& id, JobRow row) const {
  return request<JobTicket>([&](Reply<JobTicket> reply) {
    return HistoryCommand::JobStart{.id = id, .row = std::move(row), .reply = std::move(reply)};
  });
}

HistoryResult<void> HistoryHandle::job_cancel(std::uint64_t job_id) const {
  return request<void>([&](Reply<void> reply) {
    return HistoryCommand::JobCancel{.job_id = job_id, .reply = std::move(reply)};
  });
}

void HistoryHandle::policy_changed(std::uint64_t policy_word) const {
  send(HistoryCommand::PolicyChanged{.word = policy_word});
}

bool HistoryHandle::flush(std::chrono::milliseconds limit) const {
  auto [reply, answer] = runtime::oneshot<HistoryResult<void>>();
  if (!send(HistoryCommand::Flush{.reply = std::move(reply)})) return false;
  // Any answer counts, even one that holds an error. After a time-out the command stays queued and
  // the owner still works through it. The default stop_token can never ask for a stop, so only the
  // limit bounds the wait.
  return answer.recv(std::stop_token{}, limit).has_value();
}

// Does not look at the slot, which is why commands sent before the start are queued rather than
// refused.
bool HistoryHandle::send(HistoryCommand command) const {
  if (sender_.send(std::move(command))) return true;
  PARLIX_LOG_DEBUG(kHandleLog, "[history] owner gone, command dropped");
  return false;
}

}  // namespace parlix::history
