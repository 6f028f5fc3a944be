#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "flow/state.hpp"
#include "history/model.hpp"
#include "recording/diagnostics.hpp"
#include "recording/postprocess.hpp"
#include "settings/settings.hpp"
#include "supervisor/supervisor.hpp"
#include "voice-protocol/msg.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

// A finished dictation's samples to text through the speech worker: the live stream's own
// result when it can be finished, else one batch pass with a single CPU retry, then
// post-processing and the dictation's history record. Every function blocks its caller: run
// it on the runtime's blocking pool.
namespace parlix::recording {

struct TranscriptOutcome {
  std::string text;
  // The worker's unsure words that survived post-processing.
  std::vector<std::string> low_confidence;
  // The text came from the CPU retry.
  bool cpu_fallback = false;

  friend bool operator==(const TranscriptOutcome&, const TranscriptOutcome&) = default;
};

// The error is a display text, plain or structured.
std::expected<TranscriptOutcome, std::string> transcribe_samples(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id, std::uint64_t generation,
    const settings::Settings& settings, std::span<const float> samples,
    const std::optional<InputStats>& input = std::nullopt);

// The live stream's result when the session still has its slot, else the batch pass with its
// retry; a worker error becomes its user-facing text.
std::expected<supervisor::Transcribed, std::string> transcribe_via_worker(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id, std::uint64_t generation,
    const msg::PreloadRequest& request, std::span<const float> samples);

// How long the live finish waits; production uses the defaults.
struct LiveFinishLimits {
  // Checks of the stream-stopped flag, `check_interval` apart.
  int stop_checks = 100;
  std::chrono::milliseconds check_interval{5};
  std::chrono::nanoseconds result_wait = std::chrono::seconds(600);
  // After giving the stream up: how long its cancelled pass may take to end, so that the
  // worker's session is closed before the batch pass begins.
  std::chrono::nanoseconds abandon_wait = std::chrono::seconds(5);
};

// Ends the live stream: sends the samples it has not streamed yet, closes its audio channel
// and waits for its text. The error is a short tag ("cancelled", "stream-not-stopped",
// "channel-closed", "flush-timeout", "stream-task-dropped", or a live_failure_kind).
std::expected<supervisor::Transcribed, std::string> finalize_live_stream(
    flow::LiveStreamSlot slot, std::span<const float> samples, const LiveFinishLimits& limits = {});

// One batch pass ("pipeline") under the background lease, with progress forwarded to the flow
// session and one CPU retry while the generation is still active. While it runs, and while it
// waits for the lease, the pass is the one `cancel_dictation_pass` ends; the end of its session
// ends it too. Cancelled before it took the lease (or for a session already gone), it sends
// nothing to the worker and leaves the worker's status alone.
supervisor::PassResult transcribe_with_retry(shell::App& app, app_state::AppState& state,
                                             std::uint64_t session_id, std::uint64_t generation,
                                             const msg::PreloadRequest& request,
                                             std::span<const float> samples);

// Cancels the dictation's batch pass on `supervisor`, when one runs, through the pass's own
// token: the pass itself then sends the worker's Cancel while it still holds the worker. A
// Cancel names no session, so one sent from outside could end whatever pass runs, a history
// job's included; this never does. False when no dictation's pass runs there.
bool cancel_dictation_pass(const supervisor::VoiceWorkerSupervisor& supervisor);

// Whether a failed pass is retried on the CPU: worker death, a time-out (the worker is killed
// first) and an open breaker of a configuration that is not already the CPU one. Logs why.
bool should_retry_on_cpu(supervisor::VoiceWorkerSupervisor& supervisor,
                         const supervisor::WorkerError& error, const msg::PreloadRequest& request,
                         std::size_t samples, supervisor::Clock::time_point pass_start);

// The CPU retry: preload of the fail-open configuration, then the pass. `may_transcribe` is
// asked between the two; false gives none (the caller keeps its first error). A success is
// marked as the CPU fallback.
std::optional<supervisor::PassResult> retry_pass(supervisor::VoiceWorkerSupervisor& supervisor,
                                                 const msg::PreloadRequest& request,
                                                 std::span<const float> samples,
                                                 std::string_view operation,
                                                 std::optional<supervisor::ProgressSender> progress,
                                                 std::stop_token cancel,
                                                 const std::function<bool()>& may_transcribe = {});

// `request`: the configuration of step one; with `cpu_fallback` the fields describe its CPU
// form. `session_decode_mode`: the active session's, else the setting applies.
history::SttParams stt_params(shell::App& app, app_state::AppState& state,
                              const settings::Settings& settings,
                              const std::optional<msg::PreloadRequest>& request, bool cpu_fallback,
                              std::optional<settings::SttDecodeMode> session_decode_mode);

history::Recognition recognized(history::Recognition recognition, std::string_view worker_text,
                                const PostprocessResult& postprocessed,
                                std::chrono::steady_clock::time_point postprocess_start);

// Status failed, the code of a structured error text or "stt.failed".
history::Recognition failed_recognition(history::Recognition recognition,
                                        std::string_view error_text);

// Whole milliseconds since `start`, 0 for a start in the future.
std::uint64_t millis_since(std::chrono::steady_clock::time_point start);

// The text the user sees for a worker error.
std::string worker_error_message(const supervisor::WorkerError& error);

// "worker-died", "cancelled", "worker-failed", "timeout" or "protocol-or-spawn".
std::string_view live_failure_kind(const supervisor::WorkerError& error);

}  // namespace parlix::recording
