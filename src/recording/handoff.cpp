/*
 * Takes a finished dictation from its samples to text and leaves a record of the attempt in the
 * history. The text comes from the live stream when that can be completed, and otherwise from a
 * batch pass over the whole recording, repeated on the CPU after certain worker failures. The
 * session may end or move to a new generation at any moment, so the generation is checked again
 * before a retry, before postprocessing and when the record is stored. A process-wide slot holds
 * the running dictation pass's stop source, which lets a cancel reach that pass and no other.
 */
#include "recording/handoff.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/models.hpp"
#include "error.hpp"
#include "flow/session.hpp"
#include "history/handle.hpp"
#include "history/live.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "recording/preload.hpp"
#include "stats_file.hpp"

namespace parlix::recording {

namespace {

constexpr std::string_view kHandoffLog = "parlix_lib::recording";
// The retry lines belong to the worker link's story of a pass.
constexpr std::string_view kRetryLogTarget = supervisor::LOG_TARGET;

// The unsent tail of a live recording goes out in pieces no larger than one worker segment.
constexpr std::size_t kLiveChunkSamples = supervisor::kMaxSegmentSamples;
constexpr double kSampleRate = 16000.0;

using supervisor::PassResult;
using supervisor::Transcribed;
using supervisor::WorkerError;
using Kind = WorkerError::Kind;

// The preload takes no token, so a cancel during the model load has no effect before
// transcribe_impl receives it.
PassResult preload_then_pass(supervisor::VoiceWorkerSupervisor& supervisor,
                             const msg::PreloadRequest& request, std::span<const float> samples,
                             std::string_view operation,
                             std::optional<supervisor::ProgressSender> progress,
                             std::stop_token cancel) {
  if (auto loaded = supervisor.preload(request); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  return supervisor.transcribe_impl(samples, operation, std::move(progress), std::move(cancel));
}

// The live slot of the session, taken out, when the session is still at that generation.
std::optional<flow::LiveStreamSlot> take_live_slot(app_state::AppState& state,
                                                   std::uint64_t session_id,
                                                   std::uint64_t generation) {
  auto flow = lock_state(state.flow_controller, "stop_and_transcribe");
  if (!flow) {
    PARLIX_LOG_WARN(kHandoffLog, "[live] live stream not taken: {}", flow.error().display());
    return std::nullopt;
  }
  auto& active = (*flow)->active;
  // Both must match: the same session at a newer generation has a stream of its own that must not
  // be taken here.
  if (!active || active->session_id != session_id || active->generation != generation) {
    return std::nullopt;
  }
  std::optional<flow::LiveStreamSlot> slot = std::move(active->live_stream);
  // Moving from an optional leaves it engaged, so without the reset the session would still seem
  // to own a stream.
  active->live_stream.reset();
  return slot;
}

// Looks only at the session and not at its generation. On nullopt, stt_params uses the decode mode
// from the settings.
std::optional<settings::SttDecodeMode> session_decode_mode(app_state::AppState& state,
                                                           std::uint64_t session_id) {
  auto flow = lock_state(state.flow_controller, "stop_and_transcribe");
  if (!flow) return std::nullopt;
  const auto& active = (*flow)->active;
  if (!active || active->session_id != session_id) return std::nullopt;
  const auto* data = active->data();
  if (data == nullptr) return std::nullopt;
  return data->decode_mode;
}

// Gives the stream up: its pass is cancelled and may end before the batch pass begins.
void abandon_live_stream(flow::LiveStreamSlot& slot, const LiveFinishLimits& limits) {
  // The cancel goes first, so the closed audio channel is not taken for a normal end of the
  // recording. The wait is bounded by abandon_wait, and whatever arrives is dropped.
  slot.cancel.request_stop();
  slot.audio_tx = {};
  (void)slot.result_rx.recv(std::stop_token{}, limits.abandon_wait);
}

std::string_view enhancement_text(msg::EnhancementMode mode) {
  switch (mode) {
    case msg::EnhancementMode::On:
      return "on";
    case msg::EnhancementMode::Auto:
      return "auto";
    case msg::EnhancementMode::Off:
      break;
  }
  return "off";
}

// Counts the lines that hold more than white space. For "a\n\n b" the pieces are "a", "" and " b",
// which gives 2.
std::uint32_t hint_lines(std::string_view hotwords) {
  std::uint32_t lines = 0;
  std::size_t start = 0;
  while (start <= hotwords.size()) {
    // Without a further newline, find gives npos and min turns it into the text's size; start then
    // becomes size + 1 and the loop ends.
    const auto end = std::min(hotwords.find('\n', start), hotwords.size());
    if (!json::trim_white_space(hotwords.substr(start, end - start)).empty()) ++lines;
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Clamped at zero before the cast, since a negative count would turn into a huge unsigned
  // number.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

// ---- Error texts -------------------------------------------------------------------------

std::string worker_error_message(const WorkerError& error) {
  if (error.kind == Kind::Timeout) {
    return error::err_structured("stt.timeout",
                                 "voice-worker transcription timed out; worker reset");
  }
  // Among the failures reported by the worker, only this code is passed on in structured form; the
  // others go through display().
  if (error.kind == Kind::Failed && error.code == "stt.model_onnx_unsupported") {
    return error::err_structured(*error.code, error.text);
  }
  return error.display();
}

// Short labels for the reason a live stream was given up. transcribe_via_worker only logs them
// before it falls back to the batch pass.
std::string_view live_failure_kind(const WorkerError& error) {
  switch (error.kind) {
    case Kind::Died:
      return "worker-died";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Failed:
      return "worker-failed";
    case Kind::Timeout:
      return "timeout";
    case Kind::SpawnFailed:
    case Kind::Protocol:
    case Kind::Killed:
    case Kind::BreakerOpen:
      break;
  }
  return "protocol-or-spawn";
}

// ---- Records -----------------------------------------------------------------------------

history::SttParams stt_params(shell::App& app, app_state::AppState& state,
                              const settings::Settings& settings,
                              const std::optional<msg::PreloadRequest>& request, bool cpu_fallback,
                              std::optional<settings::SttDecodeMode> session_mode) {
  history::SttParams params;
  // A copy, so that describing the fallback below leaves the caller's request alone.
  std::optional<msg::PreloadRequest> used = request;
  if (used && cpu_fallback) {
    // The text came from the fail-open configuration: describe that one.
    used->options.provider = "cpu";
    used->enhancement = msg::EnhancementMode::Off;
    used->vad_path.reset();
  }
  if (used) {
    std::filesystem::path model(used->model_path);
    // "…/parakeet-ru/" still names the folder "parakeet-ru".
    if (!model.has_filename()) model = model.parent_path();
    const std::string file_name = json::utf8_lossy(model.filename().string());
    const bool downloaded = commands::models::downloaded_stt_model_at(app, model).has_value();
    // A model outside the downloaded set is marked by a prefix: a folder "my-model" is recorded as
    // "custom-my-model".
    params.modelId = downloaded ? file_name : "custom-" + file_name;
    params.language = used->options.language.value_or(settings.stt_language);
    params.decode = decode_label(used->options.decode_strategy);
    params.hintsCount = hint_lines(used->options.hotwords);
    params.hints = params.hintsCount > 0;
    // True only for On. Auto is recorded as false here and can be told from Off only by
    // enhancementMode.
    params.enhancement = used->enhancement == msg::EnhancementMode::On;
    params.enhancementMode = std::string(enhancement_text(used->enhancement));
    params.vad = used->vad_path.has_value();
    params.chunking = used->chunk_long_audio;
  } else {
    params.language = settings.stt_language;
  }
  params.decodeSpeed = settings.stt_decode_speed;
  // The session's own mode wins, because the settings may hold a different one by the time the
  // record is made.
  params.decodeMode = session_mode.value_or(settings.stt_decode_mode);
  const auto runtime =
      state.supervisor ? state.supervisor->stt_runtime() : std::optional<msg::SttRuntime>();
  // What the worker reports wins over what was requested: a request for "auto" that ran on the CPU
  // is recorded as "cpu". Without a report the requested provider is all there is.
  if (runtime) {
    params.provider = runtime->device == msg::SttDevice::Metal ? "metal" : "cpu";
    params.engine = runtime->engine;
  } else if (used) {
    params.provider = used->options.provider;
  }
  if (cpu_fallback) params.fallback = history::SttFallback::FailOpenCpu;
  return params;
}

history::Recognition recognized(history::Recognition recognition, std::string_view worker_text,
                                const PostprocessResult& postprocessed,
                                std::chrono::steady_clock::time_point postprocess_start) {
  // A pass that gives only white space is a success with the status Empty, not a failure.
  recognition.status = json::trim_white_space(postprocessed.text).empty()
                           ? history::RecognitionStatus::Empty
                           : history::RecognitionStatus::Ok;
  recognition.params.itnApplied = postprocessed.itn_applied;
  recognition.params.dictionaryApplied = postprocessed.dictionary_applied;
  recognition.metrics.postprocessMs = millis_since(postprocess_start);
  // Clamped so that an oversized count stays at the maximum instead of wrapping to a small number.
  recognition.metrics.doubtful = static_cast<std::uint32_t>(
      std::min<std::size_t>(postprocessed.surviving_words.size(), UINT32_MAX));
  // Keeps the worker's text beside the processed one, so the effect of postprocessing can be seen
  // later.
  recognition.rawText = std::string(worker_text);
  recognition.text = postprocessed.text;
  recognition.lowConfidence = postprocessed.surviving_words;
  return recognition;
}

history::Recognition failed_recognition(history::Recognition recognition,
                                        std::string_view error_text) {
  recognition.status = history::RecognitionStatus::Failed;
  // A structured error keeps its own code; a text without one is filed as "stt.failed".
  recognition.errorCode = flow::flow_error_metadata(error_text).code.value_or("stt.failed");
  return recognition;
}

// ---- Live finish ---------------------------------------------------------------------------

std::expected<Transcribed, std::string> finalize_live_stream(flow::LiveStreamSlot slot,
                                                             std::span<const float> samples,
                                                             const LiveFinishLimits& limits) {
  // A stream that was already cancelled cannot be trusted to hold the whole text, so it is closed
  // and reported as an error.
  if (slot.cancel.stop_requested()) {
    abandon_live_stream(slot, limits);
    return std::unexpected("cancelled");
  }
  // Asks the pump to stop, then waits for its confirmation. Until that arrives streamed_samples
  // can still grow, and sending the tail now could repeat or reorder audio.
  slot.pump_stop_requested->store(true, std::memory_order_release);
  bool stopped = false;
  // The wait is bounded by stop_checks times check_interval: 10 checks at 20 ms would give about
  // 200 ms.
  for (int i = 0; i < limits.stop_checks; ++i) {
    if (slot.pump_finished->load(std::memory_order_acquire)) {
      stopped = true;
      break;
    }
    std::this_thread::sleep_for(limits.check_interval);
  }
  if (!stopped) {
    // The stream may still be feeding: its text would miss whatever it did not send, so the
    // whole recording goes to the batch pass instead.
    abandon_live_stream(slot, limits);
    return std::unexpected("stream-not-stopped");
  }

  const std::uint64_t streamed = slot.streamed_samples->load(std::memory_order_acquire);
  // Continues where the pump stopped: with 40000 samples and 32000 streamed, only the last 8000
  // are sent. A count beyond the recording is clamped to its size, and then nothing is sent.
  for (std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(streamed, samples.size()));
       at < samples.size(); at += kLiveChunkSamples) {
    const auto chunk = samples.subspan(at, std::min(kLiveChunkSamples, samples.size() - at));
    // A failed send means that the receiving side is gone, so no complete text can come from this
    // stream.
    if (!slot.audio_tx.send(std::vector<float>(chunk.begin(), chunk.end()))) {
      abandon_live_stream(slot, limits);
      return std::unexpected("channel-closed");
    }
  }
  // Closing the channel marks the end of the audio. Without it the stream would keep waiting for
  // more and the receive below would run into its time limit.
  slot.audio_tx = {};

  auto result = slot.result_rx.recv(std::stop_token{}, limits.result_wait);
  if (!result) {
    if (result.error() == runtime::RecvError::TimedOut) {
      // Only asks the stream to stop and does not wait again, as result_wait has already been used
      // up.
      slot.cancel.request_stop();
      return std::unexpected("flush-timeout");
    }
    // The other receive errors mean that the result's sender went away without an answer.
    return std::unexpected("stream-task-dropped");
  }
  if (!*result) return std::unexpected(std::string(live_failure_kind(result->error())));
  return std::move(**result);
}

// ---- Batch pass and its retry ---------------------------------------------------------------

bool should_retry_on_cpu(supervisor::VoiceWorkerSupervisor& supervisor, const WorkerError& error,
                         const msg::PreloadRequest& request, std::size_t samples,
                         supervisor::Clock::time_point pass_start) {
  // Decides and also prepares: after a timeout it kills the worker as a side effect, so call it
  // once for each failed pass and only when the pass has really ended.
  switch (error.kind) {
    case Kind::Died:
      PARLIX_LOG_WARN(kRetryLogTarget,
                      "voice-worker died during STT; retrying the same recording on CPU");
      return true;
    case Kind::Timeout: {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                              supervisor::Clock::now() - pass_start)
                              .count();
      PARLIX_LOG_WARN(kRetryLogTarget,
                      "voice-worker STT timed out: audio {:.1f} s, waited {} ms; resetting "
                      "worker, retrying on CPU",
                      static_cast<double>(samples) / kSampleRate, waited);
      // The worker may still be busy with the pass that overran. Killing it first makes the retry
      // start on a new process.
      supervisor.kill_process();
      return true;
    }
    case Kind::BreakerOpen:
      // The retry would run on the CPU as well, so a CPU request stopped by the breaker has
      // nothing else to fall back to.
      if (request.options.provider == "cpu") return false;
      PARLIX_LOG_INFO(kRetryLogTarget,
                      "voice-worker breaker open for GPU config; using CPU config");
      return true;
    // Cancellations, failures the worker reports itself, and spawn, protocol or killed errors are
    // final.
    default:
      return false;
  }
}

// nullopt means that may_transcribe refused and the caller keeps its first error. A returned
// result replaces the first one even when it is an error too.
std::optional<PassResult> retry_pass(supervisor::VoiceWorkerSupervisor& supervisor,
                                     const msg::PreloadRequest& request,
                                     std::span<const float> samples, std::string_view operation,
                                     std::optional<supervisor::ProgressSender> progress,
                                     std::stop_token cancel,
                                     const std::function<bool()>& may_transcribe) {
  const auto cpu = fail_open_retry_config(request);
  // Resets the worker after a second timeout so that the next pass does not meet a stuck process.
  // There is no third attempt.
  const auto timed_out = [&](const WorkerError& error) {
    if (error.kind != Kind::Timeout) return;
    PARLIX_LOG_WARN(kRetryLogTarget, "voice-worker CPU retry timed out; resetting worker");
    supervisor.kill_process();
  };
  if (auto loaded = supervisor.preload(cpu); !loaded) {
    timed_out(loaded.error());
    return PassResult(std::unexpected(std::move(loaded.error())));
  }
  // An empty function counts as permission. The check sits after the preload because loading can
  // take long enough for the answer to change.
  if (may_transcribe && !may_transcribe()) return std::nullopt;
  auto result =
      supervisor.transcribe_impl(samples, operation, std::move(progress), std::move(cancel));
  if (!result) {
    timed_out(result.error());
    return result;
  }
  // Tells stt_params to describe the CPU configuration and to mark the record as a fallback.
  result->cpu_fallback = true;
  return result;
}

namespace {

// The token of the dictation's batch pass on one supervisor while it runs. Its own lock, taken
// alone.
struct DictationSlot {
  std::mutex mutex;
  // Serves only as an identity to compare with and is never dereferenced.
  const supervisor::VoiceWorkerSupervisor* supervisor = nullptr;
  std::optional<std::stop_source> token;
};

DictationSlot& dictation_slot() {
  // One slot for the whole process: a pass that registers later replaces the earlier entry.
  static DictationSlot slot;
  return slot;
}

// Fires its stop source when the token it is attached to fires.
struct StopWith {
  // A copied stop source shares its state with the original, so stopping this one stops the pass's
  // own.
  std::stop_source source;
  void operator()() noexcept { source.request_stop(); }
};

// Registers a dictation's pass for `cancel_dictation_pass` while it lives; the pass also stops
// when `session` fires, at once when it already has.
class DictationPass {
 public:
  DictationPass(const supervisor::VoiceWorkerSupervisor& supervisor, std::stop_token session)
      : follow_(std::move(session), StopWith{token_}) {
    auto& slot = dictation_slot();
    std::lock_guard lock(slot.mutex);
    slot.supervisor = &supervisor;
    slot.token = token_;
  }
  ~DictationPass() {
    auto& slot = dictation_slot();
    std::lock_guard lock(slot.mutex);
    // Clears only its own entry. A cancel may have emptied the slot meanwhile, or another pass may
    // have replaced it, and that newer registration has to stay.
    if (slot.token && *slot.token == token_) {
      slot.token.reset();
      slot.supervisor = nullptr;
    }
  }
  DictationPass(const DictationPass&) = delete;
  DictationPass& operator=(const DictationPass&) = delete;

  std::stop_token token() const { return token_.get_token(); }

 private:
  // Declared before follow_, whose callback copies it during construction, possibly firing it at
  // once.
  std::stop_source token_;
  std::stop_callback<StopWith> follow_;
};

// What else ends the dictation's pass: the operation of its session, which every end of the
// session cancels. A cancel can come before the pass registers (the record bar's cancel finds no
// pass, then ends the session): a session already gone gives a fired token, so that cancel is
// still seen. A session at another generation gives none; the generation checks drop its text.
std::stop_token session_stop(app_state::AppState& state, std::uint64_t session_id,
                             std::uint64_t generation) {
  auto flow = lock_state(state.flow_controller, "stop_and_transcribe");
  // Without the lock the session cannot be read, and an empty token never fires: the pass runs on
  // and the later generation checks decide.
  if (!flow) return {};
  const auto& active = (*flow)->active;
  if (!active || active->session_id != session_id) {
    std::stop_source gone;
    gone.request_stop();
    // The token shares the stop state, so it stays fired after the local source is gone.
    return gone.get_token();
  }
  if (active->generation != generation) return {};
  return active->operation.token();
}

}  // namespace

bool cancel_dictation_pass(const supervisor::VoiceWorkerSupervisor& supervisor) {
  std::optional<std::stop_source> token;
  {
    auto& slot = dictation_slot();
    std::lock_guard lock(slot.mutex);
    // A pass on another supervisor is left alone. False tells the caller that there was nothing to
    // cancel here.
    if (slot.supervisor != &supervisor || !slot.token) return false;
    // Taking the source out makes the cancel happen once; a second call finds the slot empty and
    // gets false.
    token = std::exchange(slot.token, std::nullopt);
    slot.supervisor = nullptr;
  }
  // Called after the lock is released, because stop callbacks run on this thread and one that
  // needed the same lock would hang.
  token->request_stop();
  return true;
}

PassResult transcribe_with_retry(shell::App& app, app_state::AppState& state,
                                 std::uint64_t session_id, std::uint64_t generation,
                                 const msg::PreloadRequest& request,
                                 std::span<const float> samples) {
  auto& supervisor = *state.supervisor;

  std::optional<supervisor::ProgressSender> progress;
  runtime::Task<void> forwarder;
  // Without a runtime there is nowhere to run the forwarder, so the pass goes on without progress.
  if (state.runtime != nullptr) {
    auto [tx, rx] = runtime::channel<msg::TranscribeProgress>();
    progress = std::move(tx);
    // Runs beside the pass and holds app and state by reference, which works because this function
    // joins it before returning.
    forwarder = state.runtime->spawn_blocking(
        [&app, &state, session_id, generation, rx = std::move(rx)]() mutable {
          while (auto p = rx.recv()) {
            auto applied = flow::set_flow_transcribe_progress(app, state, session_id, generation,
                                                              p->processed, p->total);
            // A refused update is only logged and the loop keeps draining the channel until the
            // senders are gone.
            if (!applied) {
              PARLIX_LOG_DEBUG(kHandoffLog, "[flow] transcribe progress not applied: {}",
                               applied.error());
            }
          }
        });
  }

  // The cancel of a dictation reaches only this pass, never another one the worker runs. It is
  // registered before the wait for the worker, which another pass may hold: a cancel meanwhile
  // ends the wait, and the pass never asks the worker anything.
  const DictationPass dictation(supervisor, session_stop(state, session_id, generation));
  auto lease = supervisor.lease(dictation.token(), std::nullopt);
  // The answer for a dictation that never gets to use the worker.
  PassResult result = std::unexpected(WorkerError::cancelled());
  // The token is looked at again because it can fire between the grant of the lease and this
  // point.
  if (!lease || dictation.token().stop_requested()) {
    PARLIX_LOG_INFO(kHandoffLog, "dictation pass cancelled before it took the worker");
  } else {
    // Starts after the lease was obtained, so time spent waiting behind another pass is not
    // counted as the worker's.
    const auto pass_start = supervisor::Clock::now();
    result =
        preload_then_pass(supervisor, request, samples, "pipeline", progress, dictation.token());
    if (!result &&
        should_retry_on_cpu(supervisor, result.error(), request, samples.size(), pass_start)) {
      // A retry for a session that has moved on would be wasted work, so the first error stays. No
      // may_transcribe is passed here, so retry_pass always returns a result.
      if (auto active =
              flow::ensure_flow_generation_active(state, session_id, generation, "STT retry");
          !active) {
        PARLIX_LOG_INFO(kHandoffLog, "STT retry dropped: {}", active.error());
      } else if (auto retried = retry_pass(supervisor, request, samples, "pipeline", progress,
                                           dictation.token())) {
        result = std::move(*retried);
      }
    }
  }

  // Has to come before the join: as long as this sender exists, the forwarder's recv keeps waiting
  // and the join would never return.
  progress.reset();
  // Released before the join, so the worker is free for others while the last progress updates are
  // still being applied.
  lease.reset();
  // The forwarder ends once every sender is gone; its own failure does not matter.
  if (forwarder.valid()) (void)forwarder.join();
  return result;
}

std::expected<Transcribed, std::string> transcribe_via_worker(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id, std::uint64_t generation,
    const msg::PreloadRequest& request, std::span<const float> samples) {
  // The slot is taken out of the session whether or not it can be used. A missing or cancelled
  // stream leads straight to the batch pass.
  if (auto slot = take_live_slot(state, session_id, generation);
      slot && !slot->cancel.stop_requested()) {
    auto live = finalize_live_stream(std::move(*slot), samples);
    if (live) return std::move(*live);
    PARLIX_LOG_INFO(kHandoffLog, "[live] финализация не удалась ({}); откат к батчу", live.error());
  }
  // Receives the full samples and not the unsent tail, since nothing of a failed live stream's
  // text is kept.
  auto batch = transcribe_with_retry(app, state, session_id, generation, request, samples);
  if (!batch) return std::unexpected(worker_error_message(batch.error()));
  return std::move(*batch);
}

// ---- The hand-off --------------------------------------------------------------------------

namespace {

// The dictation's recognition, for its entry, only while its generation is current.
void record_live_recognition(shell::App& app, app_state::AppState& state, std::uint64_t session_id,
                             std::uint64_t generation, history::Recognition recognition) {
  history::live::for_generation(
      app, state, session_id, generation,
      [&recognition](history::HistoryHandle& history, flow::FlowData& data) {
        // The recognition is moved out here, so the callback can be run only once.
        history::live::send_recognition(history, data, std::move(recognition));
      });
}

}  // namespace

std::expected<TranscriptOutcome, std::string> transcribe_samples(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id, std::uint64_t generation,
    const settings::Settings& settings, std::span<const float> samples,
    const std::optional<InputStats>& input) {
  log_recording_diagnostics(app, samples, input, settings);
  // Wall-clock time for the record's creation date; the durations use the steady clock, which a
  // change of the system time does not disturb.
  const std::int64_t created_at_ms = stats_file::now_ms();
  const auto started = std::chrono::steady_clock::now();

  const auto request = build_preload_request(app, settings);
  // A request that could not be built becomes an ordinary error here, so it is recorded as a
  // failed recognition like a failed pass.
  std::expected<Transcribed, std::string> result =
      request ? transcribe_via_worker(app, state, session_id, generation, *request, samples)
              : std::unexpected(request.error());

  history::Recognition recognition;
  recognition.id = "r1";
  recognition.origin = history::Origin::Live;
  recognition.createdAtMs = created_at_ms;
  // Measured before the parameters are collected, so it covers building the request, waiting for
  // the worker, loading and a possible retry.
  recognition.metrics.sttMs = millis_since(started);
  recognition.params =
      stt_params(app, state, settings, request ? std::optional(*request) : std::nullopt,
                 result && result->cpu_fallback, session_decode_mode(state, session_id));
  // A starting value only: recognized() or failed_recognition() replaces it before the record is
  // handed on.
  recognition.status = history::RecognitionStatus::Running;
  recognition.attempts = 1;

  if (!result) {
    // The error text is read for the record before it is moved into the return value.
    record_live_recognition(app, state, session_id, generation,
                            failed_recognition(std::move(recognition), result.error()));
    return std::unexpected(std::move(result.error()));
  }
  // A session that ended or moved on gets neither postprocessing nor a record, and the caller
  // receives the reason as an error.
  if (auto active =
          flow::ensure_flow_generation_active(state, session_id, generation, "stop_and_transcribe");
      !active) {
    return std::unexpected(std::move(active.error()));
  }

  const auto postprocess_start = std::chrono::steady_clock::now();
  auto post = postprocess(app, state, settings, result->text, result->low_confidence);
  // Comes before the return, which moves the text and words out of post; recognized() only copies
  // them.
  record_live_recognition(
      app, state, session_id, generation,
      recognized(std::move(recognition), result->text, post, postprocess_start));
  return TranscriptOutcome{std::move(post.text), std::move(post.surviving_words),
                           result->cpu_fallback};
}

}  // namespace parlix::recording
