/*
 * Runs a microphone check from start to preview, with shared state in the app: a session slot,
 * live capture values and a session number. A start resets the old check, takes the next number,
 * claims the microphone, opens a capture and stores it in the slot, then spawns a monitor that
 * polls the live values and sends frames to a channel. The monitor ends the check itself on a
 * stall, a time cap or a failed send, but only while its number is current. A stop empties the
 * slot, finishes the capture and turns the samples into a stored clip and a preview.
 */
#include "recording/mic_check.hpp"

#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/frames.hpp"
#include "capture/pcm_stats.hpp"
#include "capture/session.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/invoke.hpp"
#include "recording/start.hpp"
#include "runtime/wait.hpp"
#include "settings_store/settings_store.hpp"

namespace parlix::recording {

namespace {

using Clock = std::chrono::steady_clock;

// Process-wide override of the monitor's timing. An empty `timing` means the defaults of
// `MicMonitorTiming` apply, and `mutex` guards every read and write of it.
struct TimingSeam {
  std::mutex mutex;
  std::optional<MicMonitorTiming> timing;
};

// The function-local static is built on first use, and C++ makes that initialisation thread-safe,
// so both callers lock the same mutex.
TimingSeam& timing_seam() {
  static TimingSeam instance;
  return instance;
}

MicMonitorTiming current_timing() {
  std::lock_guard lock(timing_seam().mutex);
  return timing_seam().timing.value_or(MicMonitorTiming{});
}

// Frees a `MicCheck` claim when the stop leaves, whichever way it leaves.
class MicCheckClaimRelease {
 public:
  explicit MicCheckClaimRelease(app_state::AppState& state) : state_(state) {}
  MicCheckClaimRelease(const MicCheckClaimRelease&) = delete;
  MicCheckClaimRelease& operator=(const MicCheckClaimRelease&) = delete;
  // The result is discarded because a destructor has no way to report it.
  ~MicCheckClaimRelease() { (void)state_.release_audio_capture(AudioCaptureOwner::MicCheck); }

 private:
  app_state::AppState& state_;
};

// The rest of a release: finish the taken session (its samples are dropped), reset the
// live values and free a `MicCheck` claim.
void finish_and_reset(app_state::AppState& state, std::optional<capture::CaptureSession> session,
                      std::string_view caller) {
  // `finish()` consumes the session. It can fail as a whole or succeed with a failed pipeline
  // result; both are only logged, so the reset and the freed claim below still follow.
  if (session) {
    auto finished = std::move(*session).finish();
    if (!finished) {
      PARLIX_LOG_WARN(LOG_TARGET, "{}: stop failed: {}", caller, finished.error().display());
    } else if (!finished->pipeline) {
      PARLIX_LOG_WARN(LOG_TARGET, "{}: stop failed: {}", caller,
                      finished->pipeline.error().display());
    }
  }
  // If this lock fails the live values stay as they are, but the claim is still freed.
  if (auto recording = state.mic_monitor_state->lock()) {
    (*recording)->active = false;
    (*recording)->last_frame = audio::MicDiagnosticFrame{};
  }
  (void)state.release_audio_capture(AudioCaptureOwner::MicCheck);
}

// Polls once per `frame_period` until the check ends. Exits caused by `stop`, by inactivity or by
// a newer number leave the capture alone; a stall, the cap and a failed send release it through
// `release_mic_monitor_if_current`.
void run_monitor(app_state::AppState& state, const capture::SharedRecordingState& recording,
                 shell::Channel& channel, std::uint64_t session_id, Clock::time_point started,
                 const MicMonitorTiming& timing, const std::stop_token& stop) {
  // Starting at 0 means a capture whose `captured_ms` never leaves 0 also counts as stalled,
  // measured from the moment the loop was entered.
  std::uint64_t last_seen = 0;
  Clock::time_point last_change = Clock::now();
  for (;;) {
    if (!runtime::sleep_for(timing.frame_period, stop)) return;

    audio::MicDiagnosticFrame frame;
    bool active = false;
    {
      // Copied out in a short scope: `finish_and_reset`, reached from the releases below, takes
      // this same lock, so it must not be held by then.
      auto live = recording->lock();
      if (!live) {
        PARLIX_LOG_ERROR(LOG_TARGET, "Не удалось прочитать диагностику mic monitor");
        return;
      }
      frame = (*live)->last_frame;
      active = (*live)->active;
    }
    // Stopped, released or never delivering: whoever ended it has released it.
    if (!active) return;
    // A newer check has taken over the shared state; its own monitor streams it.
    {
      auto meta = state.mic_monitor_meta.lock();
      if (!meta) {
        PARLIX_LOG_ERROR(LOG_TARGET, "Не удалось прочитать диагностику mic monitor");
        return;
      }
      if (**meta != session_id) return;
    }

    const Clock::time_point now = Clock::now();
    // A repeated `captured_ms` is normal for a while and is still sent. With a limit of 3 s, a
    // value that last changed at 5 s ends the check on the first pass at or after 8 s.
    if (frame.captured_ms == last_seen && now - last_change >= timing.stall_limit) {
      PARLIX_LOG_WARN(LOG_TARGET,
                      "mic monitor: no new audio for {} — treating capture device as "
                      "disconnected (session {})",
                      logging::duration_text(timing.stall_limit), session_id);
      // Marks the local copy only; this is the last message the monitor sends before it releases
      // the check.
      frame.stalled = true;
      (void)channel.send(json::Value(audio::to_json(frame)));
      release_mic_monitor_if_current(state, session_id);
      return;
    }
    if (frame.captured_ms != last_seen) {
      last_seen = frame.captured_ms;
      last_change = now;
    }
    // Counted from the start and not from the last new audio, so it also ends a check that is
    // delivering normally. The frame of this pass is not sent.
    if (now - started >= timing.wall_clock_cap) {
      PARLIX_LOG_WARN(LOG_TARGET, "mic monitor: exceeded {} wall-clock cap — stopping (session {})",
                      logging::duration_text(timing.wall_clock_cap), session_id);
      release_mic_monitor_if_current(state, session_id);
      return;
    }
    // With no one taking the frames there is no reason to keep the microphone open.
    if (!channel.send(json::Value(audio::to_json(frame)))) {
      release_mic_monitor_if_current(state, session_id);
      return;
    }
  }
}

// The task holds `state` by reference, so the state must outlive it. The timing is copied here, so
// a later override reaches only checks started afterwards.
void spawn_monitor(app_state::AppState& state, std::shared_ptr<shell::Channel> channel,
                   std::uint64_t session_id, Clock::time_point started) {
  runtime::Runtime* runtime = state.runtime;
  // The start still succeeds in this case: the capture runs on with no frames, no stall check and
  // no cap until something else releases it.
  if (runtime == nullptr || !channel) {
    PARLIX_LOG_WARN(LOG_TARGET, "mic monitor: no runtime or channel; session {} not watched",
                    session_id);
    return;
  }
  // Sleeps between frames and may stop the capture: the blocking pool, ending with the runtime.
  (void)runtime->spawn_blocking([&state, recording = state.mic_monitor_state,
                                 channel = std::move(channel), session_id, started,
                                 timing = current_timing()](std::stop_token stop) {
    run_monitor(state, recording, *channel, session_id, started, timing, stop);
  });
}

}  // namespace

void set_mic_monitor_timing(std::optional<MicMonitorTiming> timing) {
  std::lock_guard lock(timing_seam().mutex);
  timing_seam().timing = timing;
}

// Each failure after the claim has to free it before returning; failures before it have nothing to
// free.
std::expected<void, std::string> start_mic_diagnostics_internal(
    shell::App& app, app_state::AppState& state, std::shared_ptr<shell::Channel> on_frame) {
  PARLIX_LOG_INFO(LOG_TARGET, "start_mic_diagnostics_cmd");
  if (auto reset = reset_mic_monitor_for_start(state); !reset) {
    return std::unexpected(std::move(reset.error()));
  }
  const settings::Settings settings = settings_store::load_settings_impl(app);

  // The number moves on before the microphone is claimed: the monitor of an earlier check
  // releases only while its own number is current, so it cannot free this check's claim.
  std::uint64_t session_id = 0;
  {
    auto meta = state.mic_monitor_meta.lock();
    if (!meta) return std::unexpected(meta.error().display());
    **meta += 1;  // wraps
    // Copied under the lock, as the monitor needs this check's own number. Later failures don't
    // give the number back; it is only compared for equality, so gaps do no harm.
    session_id = **meta;
  }

  auto claim = state.claim_audio_capture(AudioCaptureOwner::MicCheck);
  if (!claim) return std::unexpected(claim.error().display());
  // A successful call that carries a value names the owner already holding the microphone; an
  // empty one means the claim is now ours.
  if (*claim) return std::unexpected(resource_busy_ipc(**claim));

  auto guard = duck_for_capture(state, settings, system_audio::DuckOwner::MicCheck);
  auto session = start_capture_session(settings, state.mic_monitor_state);
  if (!session) {
    (void)state.release_audio_capture(AudioCaptureOwner::MicCheck);
    // Dropping the guard restores the system audio.
    guard.reset();
    return std::unexpected(capture_error_ipc(session.error()));
  }
  // From here the session owns the guard, so the ducking lasts as long as the session keeps it.
  if (guard) session->set_duck_guard(std::move(guard));

  std::optional<capture::CaptureSession> replaced;
  {
    auto stream = state.mic_monitor_stream.lock();
    if (!stream) {
      const std::string error = stream.error().display();
      // The microphone is closed before it is free for a dictation again.
      { const capture::CaptureSession dropped = std::move(*session); }
      (void)state.release_audio_capture(AudioCaptureOwner::MicCheck);
      return std::unexpected(error);
    }
    replaced = std::exchange(**stream, std::move(*session));
  }
  // A check that another start put there meanwhile stops here, outside the lock.
  replaced.reset();

  PARLIX_LOG_INFO(LOG_TARGET, "start_mic_diagnostics_cmd: capture started session={}", session_id);
  spawn_monitor(state, std::move(on_frame), session_id, Clock::now());
  return {};
}

// Ends whatever check is in the slot, regardless of its number. The session is taken out under the
// lock and finished after it is dropped. If the lock fails, the live values are still reset and
// the claim freed.
void release_mic_monitor(app_state::AppState& state) {
  std::optional<capture::CaptureSession> session;
  if (auto stream = state.mic_monitor_stream.lock()) {
    session = std::exchange(**stream, std::nullopt);
  } else {
    PARLIX_LOG_ERROR(LOG_TARGET, "release_mic_monitor: {}", stream.error().display());
  }
  finish_and_reset(state, std::move(session), "release_mic_monitor");
}

// Unlike `release_mic_monitor`, this finishes the session with both locks held. They are taken
// slot first, then number; code that needs both must keep that order or risk a deadlock.
void release_mic_monitor_if_current(app_state::AppState& state, std::uint64_t session_id) {
  auto stream = state.mic_monitor_stream.lock();
  if (!stream) {
    PARLIX_LOG_ERROR(LOG_TARGET, "release_mic_monitor_if_current: {}", stream.error().display());
    return;
  }
  // Held to the end, so that a start cannot take the next number (and then the microphone)
  // while this check is being released.
  auto meta = state.mic_monitor_meta.lock();
  if (!meta) {
    PARLIX_LOG_ERROR(LOG_TARGET, "release_mic_monitor_if_current: {}", meta.error().display());
    return;
  }
  // If check 4's monitor gets here after a start has moved the number to 5, it leaves the slot and
  // the claim untouched.
  if (**meta != session_id) return;
  finish_and_reset(state, std::exchange(**stream, std::nullopt), "release_mic_monitor_if_current");
}

std::expected<void, std::string> reset_mic_monitor_for_start(app_state::AppState& state) {
  release_mic_monitor(state);
  // Locked only after the release, which takes this lock itself. `sample_rate` is not reset here.
  auto recording = state.mic_monitor_state->lock();
  if (!recording) return std::unexpected(recording.error().display());
  capture::RecordingState& live = **recording;
  live.samples.clear();
  live.spectrum_window.clear();
  live.level = 0.0F;
  live.active = false;
  live.spectrum = audio::silent_spectrum();
  live.last_frame = audio::MicDiagnosticFrame{};
  return {};
}

// Returns an empty optional when nothing was recorded. A session in the slot is finished for its
// samples; without one they come from the shared live state.
std::expected<std::optional<mic_preview::MicPreviewResult>, std::string> stop_mic_monitor_internal(
    app_state::AppState& state) {
  PARLIX_LOG_INFO(LOG_TARGET, "stop_mic_monitor_cmd");
  std::optional<capture::CaptureSession> session;
  {
    auto stream = state.mic_monitor_stream.lock();
    if (!stream) return std::unexpected(stream.error().display());
    session = std::exchange(**stream, std::nullopt);
  }
  // The check's capture is gone from here on: its claim goes on every way out.
  const MicCheckClaimRelease release(state);

  std::vector<float> samples;
  capture::PipelineOutcome input;
  std::optional<capture::PlatformProcessing> processing;
  std::optional<bool> voice_backend;
  if (session) {
    // Read before `finish()`, which consumes the session.
    voice_backend = session->voice_backend();
    auto finished = std::move(*session).finish();
    if (!finished) return std::unexpected(capture_error_ipc(finished.error()));
    if (!finished->pipeline) return std::unexpected(capture_error_ipc(finished->pipeline.error()));
    samples = std::move(finished->samples);
    input = *finished->pipeline;
    processing = finished->processing;
  } else {
    auto recording = state.mic_monitor_state->lock();
    if (!recording) return std::unexpected(recording.error().display());
    // On this path `input` keeps its initial values and `processing` and `voice_backend` stay
    // empty.
    samples = (*recording)->end_capture();
  }

  std::uint32_t sample_rate = 0;
  {
    auto recording = state.mic_monitor_state->lock();
    if (!recording) return std::unexpected(recording.error().display());
    (*recording)->last_frame = audio::MicDiagnosticFrame{};
    sample_rate = (*recording)->sample_rate;
  }

  // An empty check leaves the previous clip in place. The samples are copied because the preview
  // still needs them, and a failed lock costs only the clip, not the preview.
  if (!samples.empty()) {
    if (auto clip = state.mic_check_clip.lock()) {
      **clip = std::pair(samples, sample_rate);
    } else {
      PARLIX_LOG_ERROR(LOG_TARGET, "{}", clip.error().display());
    }
  }

  const capture::PcmStats stats = capture::pcm_stats(samples);
  // The log tells an unknown backend apart from `device`; the preview below reports both as
  // `device`.
  const std::string_view stage = !voice_backend   ? "unknown"
                                 : *voice_backend ? "post_platform"
                                                  : "device";
  PARLIX_LOG_DEBUG(LOG_TARGET,
                   "mic check final pcm: sample_count={}, peak={}, rms={}, input_rms={} "
                   "input_peak={} input_clipped_ratio={:.4} stage={}",
                   stats.samples, stats.peak, stats.rms, input.rms, input.peak, input.clipped_ratio,
                   stage);

  if (samples.empty()) return std::nullopt;
  // The levels come from the pipeline's own outcome, while `stats`, measured on the final samples,
  // goes only to the log.
  mic_preview::MicInputStream stream{mic_preview::level_dbfs(input.peak),
                                     mic_preview::level_dbfs(input.rms), input.clipped_ratio,
                                     voice_backend.value_or(false) ? "post_platform" : "device"};
  auto preview = mic_preview::build_preview(samples, sample_rate, std::move(stream), processing);
  if (!preview) return std::unexpected(std::move(preview.error()));
  return std::optional(std::move(*preview));
}

std::expected<std::optional<mic_preview::MicPreviewResult>, std::string> stop_mic_monitor_blocking(
    shell::App& app) {
  return stop_mic_monitor_internal(app.state());
}

std::expected<std::vector<float>, supervisor::WorkerError> enhance_mic_check_blocking(
    const std::shared_ptr<supervisor::VoiceWorkerSupervisor>& supervisor,
    std::span<const float> samples) {
  // A missing supervisor is reported as a spawn failure, so callers handle it like other worker
  // errors.
  if (!supervisor) {
    return std::unexpected(supervisor::WorkerError::spawn_failed("no speech worker supervisor"));
  }
  return supervisor->enhance_clip(samples);
}

}  // namespace parlix::recording
