#pragma once

// The supervisor's shared state, seen by its own operations, the request layer and the
// reader thread of every worker process. Internal to the supervisor module.

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "supervisor/command.hpp"
#include "supervisor/supervisor.hpp"
#include "unique_fd.hpp"

namespace parlix::supervisor::detail {

using ReplySender = runtime::OneshotSender<ReplyResult>;
using TerminalSender = runtime::OneshotSender<PassResult>;

using Fd = UniqueFd;

// A request waiting for its reply.
struct PendingSlot {
  ReplySender reply;
  // Begin of a pass: becomes the terminal slot the moment the worker accepts, so that no event
  // of the new session can arrive before the pass listens for it.
  std::optional<TerminalSender> terminal_on_accept;
  // End of a pass: the worker answers it only to refuse it, and a refusal ends the pass.
  bool ends_pass = false;
};

// Everything about the current worker; guarded by Shared::mutex.
struct Inner {
  Inner(const SupervisorOptions& options);

  std::optional<ChildProcess> child;
  Fd socket;
  std::map<std::uint64_t, PendingSlot> pending;
  std::optional<TerminalSender> terminal;
  std::optional<ProgressSender> progress;
  std::optional<SegmentTextSender> segments;
  std::vector<msg::BackendCaps> caps;
  worker_channel::supervision::Breaker breaker;
  std::optional<msg::PreloadRequest> preload_config;
  std::optional<msg::SttRuntime> runtime;
  worker_channel::supervision::Backoff backoff;
  std::optional<Clock::time_point> last_used;
  std::uint64_t generation = 0;
  std::uint64_t next_message_id = 1;
  std::uint64_t preloaded_generation = 0;
  bool loaded = false;
  WorkerState state = WorkerState::Stopped;
  WorkerUiStatus ui_status = WorkerUiStatus::Idle;
  // Cancel requests written so far; a pass compares readings to notice a Cancel that went out
  // while it was setting up, before its Begin reached the worker.
  std::uint64_t cancels = 0;
  // Preloads, passes and clip exchanges under way (UseHold).
  std::uint32_t uses = 0;
  // Loaded ahead of any dictation and not used since.
  bool warmed_ahead = false;
  // Told to unload (an idle unload that was then called off) and not loaded again since.
  bool model_dropped = false;
};

// Detached threads of the supervisor still running; the destructor waits for them briefly.
struct ThreadCount {
  std::mutex mutex;
  std::condition_variable done;
  int live = 0;
};

struct Shared {
  explicit Shared(SupervisorOptions o) : options(std::move(o)), inner(options) {}

  const SupervisorOptions options;

  std::mutex mutex;
  Inner inner;

  // Fired when the worker is killed, so that a write blocked on a worker that stopped reading
  // gives up without the state lock. Lock order: mutex before link_mutex.
  std::mutex link_mutex;
  std::stop_source link_stop;

  // Lock order: mutex before app_mutex; never both in emit_status.
  std::mutex app_mutex;
  std::optional<AppHandle> app;

  ThreadCount threads;

  std::atomic<std::uint64_t> activity_epoch{0};
};

// One use of the worker (a preload, a pass, a clip exchange) for as long as it lives; the idle
// unload neither asks a worker in use to unload nor ends it. Taken before the first request.
class UseHold {
 public:
  explicit UseHold(Shared& shared) : shared_(shared) {
    // The epoch first: an unload that checks between the two sees the use in one or the other.
    shared_.activity_epoch.fetch_add(1);
    std::lock_guard lock(shared_.mutex);
    ++shared_.inner.uses;
    shared_.inner.warmed_ahead = false;
  }
  ~UseHold() {
    std::lock_guard lock(shared_.mutex);
    --shared_.inner.uses;
  }
  UseHold(const UseHold&) = delete;
  UseHold& operator=(const UseHold&) = delete;

 private:
  Shared& shared_;
};

// The worker is free for the idle unload: nothing uses it and nothing did since `epoch` was
// read. Shared::mutex held.
inline bool unused_since(const Shared& shared, std::uint64_t epoch) {
  return shared.inner.uses == 0 && shared.activity_epoch.load() == epoch;
}

// The token of the running background pass; its own lock, never held with Shared::mutex.
struct CancelSlot {
  std::mutex mutex;
  std::optional<std::stop_source> token;
};

// Restores the back-off after a successful start, to the configured first delay.
void reset_backoff(Inner& inner, const SupervisorOptions& options);

// Stores the runtime; a line to log at info level when engine, device or backend changed.
std::optional<std::string> record_runtime(Inner& inner, msg::SttRuntime runtime,
                                          std::optional<std::chrono::nanoseconds> load_time);

// Sends the stored status to the front end.
void emit_status(Shared& shared);

}  // namespace parlix::supervisor::detail
