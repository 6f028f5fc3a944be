#pragma once

// The one owner of the speech worker process parlix-voice-worker. It starts the worker on
// demand over a socket pair, routes what the worker sends (one reader thread per worker), copies
// the worker's log lines into ours (one stderr drain thread per worker), tells the front end the
// worker's status, restarts a dead worker behind a circuit breaker and a doubling back-off, and
// runs the requests and recognition passes of the rest of the application.
//
// Every operation may be called from any thread. Blocking operations (preload, passes, clip
// exchanges, shutdown) block the calling thread: run them on the runtime's blocking pool.
// One mutex guards the worker state; it is held for short steps only, never while waiting
// for the worker.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/wait.hpp"
#include "supervisor/worker_error.hpp"
#include "voice-protocol/msg.hpp"
#include "worker-channel/supervision.hpp"

namespace parlix::shell {
class EmitterLike;
}  // namespace parlix::shell

namespace parlix::supervisor {

inline constexpr std::string_view LOG_TARGET = "parlix_lib::supervisor";
// Payload: the status text ("idle", "decoding", …) as a JSON string.
inline constexpr std::string_view kStatusEvent = "voice-worker-status";

// Largest audio piece of one Segment request: 4,000,000 payload bytes.
inline constexpr std::size_t kMaxSegmentSamples = 1000000;

using Clock = std::chrono::steady_clock;

using ReplyResult = std::expected<msg::Outbound, WorkerError>;
using ReplyReceiver = runtime::OneshotReceiver<ReplyResult>;
using PassResult = std::expected<Transcribed, WorkerError>;
using TerminalReceiver = runtime::OneshotReceiver<PassResult>;
using ProgressSender = runtime::ChannelSender<msg::TranscribeProgress>;
// (segment index, text) of a live pass.
using SegmentText = std::pair<std::uint32_t, std::string>;
using SegmentTextSender = runtime::ChannelSender<SegmentText>;
// Audio buffers of a live pass, 16 kHz mono.
using AudioReceiver = runtime::ChannelReceiver<std::vector<float>>;

// A request on its way: its message id and where its reply will arrive.
struct PendingReply {
  std::uint64_t message_id = 0;
  ReplyReceiver reply;
};

// What the supervisor uses of the application: where status events go, and the directories
// that the worker start looks in. Given once at start-up.
struct AppHandle {
  std::shared_ptr<shell::EmitterLike> emitter;
  // Searched for "binaries/parlix-voice-worker" after the executable's own directory.
  std::optional<std::filesystem::path> resource_dir;
  // The application's per-user cache directory; the speech library's pipeline cache lives in
  // its "ggml-metal" folder.
  std::optional<std::filesystem::path> cache_dir;
};

// The fixed limits of the link. Production uses the defaults; tests shorten the waits.
struct SupervisorOptions {
  // Wait for the reply of Begin, Segment, Preload, CheckTermCoverage, EnhanceClip.
  std::chrono::nanoseconds reply_timeout = std::chrono::seconds(30);
  // Wait for the reply of Shutdown, and the pause between SIGTERM and the final kill.
  std::chrono::nanoseconds shutdown_reply_timeout = std::chrono::seconds(1);
  std::chrono::nanoseconds shutdown_term_pause = std::chrono::milliseconds(500);
  // How long a pass waits for the worker's answer after it sent its own Cancel.
  std::chrono::nanoseconds cancel_grace = std::chrono::seconds(2);
  // Restart back-off: first delay and cap.
  std::chrono::nanoseconds backoff_initial = std::chrono::milliseconds(250);
  std::chrono::nanoseconds backoff_cap = std::chrono::seconds(30);
  // Restart circuit breaker, one key per model configuration.
  std::uint32_t breaker_threshold = 3;
  std::chrono::nanoseconds breaker_cooldown = std::chrono::seconds(60);
  worker_channel::supervision::Now breaker_clock = Clock::now;
  // How the back-off delay is waited; tests note the delays instead.
  std::function<void(std::chrono::nanoseconds)> backoff_sleep;
  // Caps every pass budget (tests of hanging passes); none in production.
  std::optional<std::chrono::nanoseconds> pass_budget_cap;
  // The worker program; none: looked up beside the executable, then in the resources.
  std::optional<std::filesystem::path> worker_executable;
  // Fault-injection switches of the speech library for the worker (only those names pass).
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// The longest a recognition pass over `samples` 16 kHz samples may take: 0.2 × T + 10 s on the
// CPU (or with no runtime known), at least 600 s; on Metal 0.2 × T + 10 s, or 1.5 × T + 10 s
// for the "qwen3" backend; plus 10 s in every case.
std::chrono::nanoseconds pass_budget(const std::optional<msg::SttRuntime>& runtime,
                                     std::uint64_t samples);

// "no-config", else "<model path>:<provider>": GPU and CPU configurations of one model are
// separate breaker keys.
std::string breaker_key(const std::optional<msg::PreloadRequest>& config);

namespace detail {
struct Shared;
struct CancelSlot;
}  // namespace detail

// The owned background permit; released when dropped.
class PermitGuard {
 public:
  PermitGuard(PermitGuard&&) noexcept = default;
  // The held permit goes back before the mutex it belongs to may be dropped.
  PermitGuard& operator=(PermitGuard&& other) noexcept {
    if (this != &other) {
      guard_.reset();
      guard_ = std::move(other.guard_);
      mutex_ = std::move(other.mutex_);
    }
    return *this;
  }
  ~PermitGuard() = default;

  void release() { guard_.reset(); }

 private:
  friend class VoiceWorkerSupervisor;
  PermitGuard(std::shared_ptr<runtime::AsyncMutex<>> mutex, runtime::AsyncMutex<>::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}

  // Declared first so that the guard goes before the mutex it points into.
  std::shared_ptr<runtime::AsyncMutex<>> mutex_;
  std::optional<runtime::AsyncMutex<>::Guard> guard_;
};

// Proof that its holder owns the background permit, with the token a live dictation cancels
// (preempt_background) to take the worker over. Dropping it forgets the token, then frees the
// permit.
class BackgroundLease {
 public:
  BackgroundLease(BackgroundLease&&) noexcept = default;
  BackgroundLease& operator=(BackgroundLease&& other) noexcept;
  ~BackgroundLease();

  std::stop_token token() const { return token_.get_token(); }

 private:
  friend class VoiceWorkerSupervisor;
  BackgroundLease(PermitGuard permit, std::stop_source token,
                  std::shared_ptr<detail::CancelSlot> cancel_slot)
      : permit_(std::move(permit)),
        token_(std::move(token)),
        cancel_slot_(std::move(cancel_slot)) {}
  void drop() noexcept;

  std::optional<PermitGuard> permit_;
  std::stop_source token_;
  std::shared_ptr<detail::CancelSlot> cancel_slot_;
};

class VoiceWorkerSupervisor {
 public:
  // Starts nothing.
  static std::shared_ptr<VoiceWorkerSupervisor> create(SupervisorOptions options = {});
  // Kills a running worker (without a status event) and waits briefly for its threads.
  ~VoiceWorkerSupervisor();
  VoiceWorkerSupervisor(const VoiceWorkerSupervisor&) = delete;
  VoiceWorkerSupervisor& operator=(const VoiceWorkerSupervisor&) = delete;

  // Replaces the stored handle.
  void set_app_handle(AppHandle handle);

  // ---- Process ------------------------------------------------------------------------

  // Starts a worker unless one runs. Called by ensure_running.
  std::expected<void, WorkerError> spawn_worker();
  // Ends the current worker at once; waiting requests and the running pass get Killed, the
  // front end is told "idle". Not a crash: neither breaker nor back-off count it.
  void kill_process();
  // Counts a failed start: one more back-off attempt and a breaker failure.
  void record_spawn_failure();

  std::uint64_t generation() const;
  WorkerState state() const;
  // A model is loaded in the running worker.
  bool is_loaded() const;
  WorkerUiStatus ui_status() const;
  void set_ui_status(WorkerUiStatus status);
  // Sends the stored status to the front end, when a handle is set.
  void emit_ui_status();
  std::optional<Clock::time_point> last_used_at() const;
  // Counts as a use now, for the idle unload: a model loaded ahead of any pass is unloaded
  // after the quiet period like a used one.
  void note_use();
  std::optional<msg::SttRuntime> stt_runtime() const;
  std::vector<msg::BackendCaps> stt_runtime_caps() const;
  // The running worker's process id.
  std::optional<pid_t> worker_pid() const;

  // Raised on every preload, pass and clip exchange, and when a dictation starts recording; the
  // idle unloader compares readings.
  std::uint64_t activity_epoch() const;
  void note_activity();

  // The loaded worker was warmed up ahead of any dictation (the start-up's load): the idle
  // unload keeps it until something uses it. Any use, and a new worker, clears the mark.
  void note_warmed_ahead();
  bool warmed_ahead() const;
  // Preloads, passes and clip exchanges using the worker now.
  std::uint32_t uses() const;

  // The idle unload's request and end. Each is checked and done under the state lock: nothing
  // may use the worker and the activity epoch must still read `epoch`, so a use that begins
  // meanwhile either keeps the worker or finds it gone and starts a fresh one. The end answers
  // false when it kept the worker. The request is not sent (none) when no worker runs or
  // the worker is or was used since.
  std::optional<PendingReply> request_unload_if_unused(std::uint64_t epoch);
  bool kill_if_unused(std::uint64_t epoch);

  const SupervisorOptions& options() const;
  std::chrono::nanoseconds reply_timeout() const { return options().reply_timeout; }

  // ---- Requests -----------------------------------------------------------------------

  // Writes one request (audio as `payload` for Segment) and registers its reply slot; fails
  // with SpawnFailed "worker not running" when no worker runs (it starts none).
  std::expected<PendingReply, WorkerError> send_request_with_payload(
      const msg::Request& request, std::span<const std::uint8_t> payload = {});
  // The reply, Timeout after `limit`, Died (generation 0) when the slot closes empty.
  ReplyResult await_response(std::chrono::nanoseconds limit, ReplyReceiver reply);

  // Observers of the running pass, bound to the worker of `generation`: Died with that
  // generation when the worker has been replaced since. A new one replaces the old.
  std::expected<TerminalReceiver, WorkerError> register_terminal(std::uint64_t generation);
  std::expected<void, WorkerError> register_progress(std::uint64_t generation,
                                                     ProgressSender sender);
  std::expected<void, WorkerError> register_segment_observer(std::uint64_t generation,
                                                             SegmentTextSender sender);
  // The pass result, Timeout after `limit`, Died (`generation`) when the slot closes empty.
  PassResult await_terminal(std::chrono::nanoseconds limit, TerminalReceiver terminal,
                            std::uint64_t generation);

  // Starts the worker when none runs: breaker check, back-off delay, spawn.
  std::expected<void, WorkerError> ensure_running();
  // Loads the configuration in the worker; it becomes the configuration restarts preload.
  std::expected<void, WorkerError> preload(const msg::PreloadRequest& request);

  // One batch pass over a finished recording ("pipeline" or "segmented_replay"). `cancel`
  // (for instance a BackgroundLease's token) ends the pass as cancelled when it fires.
  PassResult transcribe_impl(std::span<const float> samples, std::string_view operation,
                             std::optional<ProgressSender> progress = std::nullopt,
                             std::stop_token cancel = {});
  // The live pass of a dictation: preloads `config`, streams every buffer of `audio` until the
  // channel closes, forwards segment texts to `segments`, and returns the final text. A fired
  // `cancel` cancels the worker's session.
  PassResult transcribe_live_stream(const msg::PreloadRequest& config, std::stop_token cancel,
                                    AudioReceiver audio, SegmentTextSender segments);
  std::expected<msg::Response::TermCoverageChecked, WorkerError> check_term_coverage(
      std::vector<std::string> forms);

  // ---- Clip exchange (clip.cpp) -----------------------------------------------------------

  // Has the worker process a clip (noise suppression when `enhance`, then the level stage with
  // `input_gain`); the clip travels through two exchange files.
  std::expected<std::vector<float>, WorkerError> replay_clip(std::span<const float> samples,
                                                             std::optional<float> input_gain,
                                                             bool enhance);
  // replay_clip with no gain and enhancement on.
  std::expected<std::vector<float>, WorkerError> enhance_clip(std::span<const float> samples);

  // ---- The background permit ------------------------------------------------------------

  // Waits for the one permit that serialises passes.
  PermitGuard lease();
  // As lease(), but gives up (nothing) when `stop` fires or `timeout` passes.
  std::optional<PermitGuard> lease(std::stop_token stop, runtime::Timeout timeout);
  // Never waits: nothing when the permit is held.
  std::optional<BackgroundLease> try_lock_background();
  // Callers of lease() queued behind the holder now.
  std::size_t background_waiters() const { return background_permit_->waiting(); }
  // Cancels the running background pass for a live dictation; false when there is none.
  bool preempt_background();
  // Sends Cancel for whatever pass runs; errors are ignored.
  void cancel_session();

  // Asks the worker to exit (Shutdown, then SIGTERM through the owned child, then a kill).
  void shutdown();

 private:
  explicit VoiceWorkerSupervisor(SupervisorOptions options);

  PassResult finish_pass(PassResult outcome);

  std::shared_ptr<detail::Shared> shared_;
  std::shared_ptr<runtime::AsyncMutex<>> background_permit_;
  std::shared_ptr<detail::CancelSlot> background_cancel_;
};

}  // namespace parlix::supervisor
