/*
 * Starts, watches and tears down voice capture. A start passes a gate that sets the "capture
 * starting" flag, then runs as a blocking task that replaces any old session, resets the shared
 * sample buffer, claims the audio device, ducks system audio and opens the capture. The flow
 * session is checked again after each stretch in which it may have ended, and a start that is no
 * longer wanted is rolled back through the same teardown a cancel uses. Background loops report
 * levels and stop a recording whose capture failed, while readers copy data out under its lock.
 */
#include "recording/start.hpp"

#include <mutex>
#include <stop_token>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/frames.hpp"
#include "commands/dispatch.hpp"
#include "flow/seam.hpp"
#include "flow/session.hpp"
#include "flow/state.hpp"
#include "logging.hpp"
#include "platform/audio/audio.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/invoke.hpp"
#include "recording/handoff.hpp"
#include "recording/preload.hpp"
#include "recording_stats/recording_stats.hpp"
#include "runtime/saturating.hpp"
#include "runtime/wait.hpp"
#include "settings_store/settings_store.hpp"
#include "system_audio/system_audio.hpp"

namespace parlix::recording {

namespace {

constexpr std::chrono::milliseconds kLevelTick{50};
// With the 50 ms tick this gives a subscriber about 100 × 50 ms = 5 s for a capture to become
// active before its loop gives up.
constexpr std::uint64_t kLevelStartTicks = 100;
constexpr std::chrono::milliseconds kWatchTick{100};

// Replaceable steps of a start. An empty function means the built-in behaviour, and the mutex
// covers both fields because they can be set while a start reads them.
struct Seams {
  std::mutex mutex;
  CaptureGateWait gate_wait;
  DuckGuardStarter duck_starter;
};

Seams& seams() {
  static Seams instance;
  return instance;
}

std::string debug_optional(std::optional<std::uint64_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// One wait of the gate: true when a start under way finished (or none runs any more), false
// when `limit` passed first. A wake-up ends the wait even when another start took the flag at
// once, so that the gate gives each start it waits behind the whole limit.
error::Result<bool> wait_for_start(app_state::AppState& state, std::chrono::milliseconds limit) {
  // Copied out so that the replacement runs without the mutex held; a wait under it would block
  // the setters for as long as it lasts.
  CaptureGateWait wait;
  {
    std::lock_guard lock(seams().mutex);
    wait = seams().gate_wait;
  }
  if (wait) return wait(state, limit);
  // Registered before the flag is read, so a start that ends in between still wakes it.
  auto ticket = state.capture_start_notify.prepare();
  {
    auto starting = state.capture_starting.lock();
    if (!starting) return std::unexpected(starting.error());
    if (!**starting) return true;
  }
  // Without a runtime the token can never be triggered, so only a notification or the limit ends
  // the wait.
  const std::stop_token stop = state.runtime ? state.runtime->shutdown_token() : std::stop_token{};
  return state.capture_start_notify.wait(std::move(ticket), stop, limit);
}

// Stopping a capture waits for its device and pipeline thread and restores ducked audio:
// sound-server calls that must not run on the runtime's workers, where a cancel may be called.
void drop_capture(app_state::AppState& state, std::optional<capture::CaptureSession> session) {
  if (!session) return;
  if (state.runtime != nullptr) {
    // A refused task drops the session with the job, here and before the join returns.
    (void)state.runtime
        ->spawn_blocking([session = std::move(session)]() mutable { session.reset(); })
        .join();
  }
  session.reset();
}

void clear_capture_starting(app_state::AppState& state) { (void)state.set_capture_starting(false); }

void clear_capture_owner(app_state::AppState& state) {
  if (auto owner = state.capture_owner.lock()) {
    (*owner)->reset();
  }
}

// Clears "capture starting" on the way out of the blocking start unless a step already did;
// clearing it twice could let a third start through while a second one holds the flag.
class StartingFlag {
 public:
  // Takes over a flag that the gate has already set; it does not set it itself.
  explicit StartingFlag(app_state::AppState& state) : state_(state) {}
  StartingFlag(const StartingFlag&) = delete;
  StartingFlag& operator=(const StartingFlag&) = delete;
  ~StartingFlag() { clear(); }

  void clear() {
    if (!held_) return;
    held_ = false;
    clear_capture_starting(state_);
  }

 private:
  app_state::AppState& state_;
  bool held_ = true;
};

std::string_view capture_error_code(capture::CaptureError::Kind kind) {
  using Kind = capture::CaptureError::Kind;
  switch (kind) {
    case Kind::VoiceUnavailable:
      return "audio.voice.unavailable";
    case Kind::VoiceRouteUnsupported:
      return "audio.voice.route_unsupported";
    case Kind::VoiceFormatUnsupported:
      return "audio.voice.format_unsupported";
    case Kind::RawUnavailable:
      return "audio.raw.unavailable";
    case Kind::StreamFailed:
      return "audio.raw.stream_failed";
    case Kind::RenderFailed:
      return "audio.capture.render_failed";
    case Kind::Discontinuity:
      return "audio.capture.discontinuity";
    case Kind::ProcessingFailed:
      return "audio.capture.processing_failed";
  }
  // Reached only for a value outside the enumerators, which then reports as a processing failure.
  return "audio.capture.processing_failed";
}

}  // namespace

std::string_view debug_name(CaptureStartOutcome outcome) {
  switch (outcome) {
    case CaptureStartOutcome::Started:
      return "Started";
    case CaptureStartOutcome::AlreadyOwned:
      return "AlreadyOwned";
    case CaptureStartOutcome::Busy:
      return "Busy";
    case CaptureStartOutcome::SessionGone:
      return "SessionGone";
  }
  return "Unknown";
}

// Passing an empty function brings back the built-in wait on the notification.
void set_capture_gate_wait(CaptureGateWait wait) {
  std::lock_guard lock(seams().mutex);
  seams().gate_wait = std::move(wait);
}

void set_duck_guard_starter(DuckGuardStarter starter) {
  std::lock_guard lock(seams().mutex);
  seams().duck_starter = std::move(starter);
}

// Runs the replacement starter if one is set, else the real ducking. The starter is copied out
// first, so neither runs with the seam mutex held.
std::expected<std::unique_ptr<capture::DuckGuard>, std::string> start_duck_guard(
    app_state::AppState& state, const DuckRequest& request) {
  DuckGuardStarter starter;
  {
    std::lock_guard lock(seams().mutex);
    starter = seams().duck_starter;
  }
  if (starter) return starter(state, request);
  auto guard = system_audio::start_duck_guard(state, request.mode, request.level, request.owner,
                                              request.boost_device);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return std::unique_ptr<capture::DuckGuard>(std::move(*guard));
}

// Ducking is optional to a recording: a failure is logged and gives a null guard, and the caller
// carries on at normal system volume.
std::unique_ptr<capture::DuckGuard> duck_for_capture(app_state::AppState& state,
                                                     const settings::Settings& settings,
                                                     system_audio::DuckOwner owner) {
  const DuckRequest request{settings.duck_system_audio_mode, settings.duck_system_audio_level,
                            settings.boost_microphone_volume
                                ? std::optional(settings.selected_audio_device)
                                : std::nullopt,
                            owner};
  auto guard = start_duck_guard(state, request);
  if (!guard) {
    PARLIX_LOG_WARN(LOG_TARGET, "system audio duck: {}", guard.error());
    return nullptr;
  }
  return std::move(*guard);
}

std::expected<capture::CaptureSession, capture::CaptureError> start_capture_session(
    const settings::Settings& settings, capture::SharedRecordingState recording) {
  // Only the exact text "raw" passes true here; any other backend setting passes false.
  return capture::start_session(settings.audio_backend == "raw", settings.selected_audio_device,
                                settings.input_channel, std::move(recording));
}

// An empty result means the caller now holds the "capture starting" flag and must see that it is
// cleared; an outcome or an error means it does not hold it. The limit covers one wait, not the
// total: with a limit of 5 s, a request behind two starts of 4 s each can wait 8 s and still go
// on.
error::Result<std::optional<CaptureStartOutcome>> capture_start_gate_with_timeout(
    app_state::AppState& state, std::optional<std::uint64_t> session_id,
    std::chrono::milliseconds limit) {
  for (;;) {
    {
      auto starting = state.capture_starting.lock();
      if (!starting) return std::unexpected(starting.error());
      // Test and set happen under one lock, so two waiters woken together cannot both take the
      // flag; the loser loops and waits again.
      if (!**starting) {
        **starting = true;
        break;
      }
    }
    PARLIX_LOG_DEBUG(LOG_TARGET,
                     "ensure_capture_started: capture already starting, waiting for it to finish");
    // The wait registers before it reads the flag, so a start that ends in between still
    // wakes it; each wake-up gives the next wait the whole limit again.
    auto finished = wait_for_start(state, limit);
    if (!finished) return std::unexpected(finished.error());
    // The flag still belongs to the other start, so it is left set here, unlike in the exits
    // further down.
    if (!*finished) {
      PARLIX_LOG_ERROR(LOG_TARGET,
                       "ensure_capture_started: timed out waiting for in-flight capture start");
      return CaptureStartOutcome::Busy;
    }
  }

  // Read only once the flag is held, so another start that goes through this gate cannot set an
  // owner between this check and the capture.
  std::optional<std::uint64_t> owner;
  {
    auto slot = state.capture_owner.lock();
    if (!slot) {
      clear_capture_starting(state);
      return std::unexpected(slot.error());
    }
    owner = **slot;
  }
  if (owner) {
    PARLIX_LOG_DEBUG(LOG_TARGET,
                     "ensure_capture_started: capture owned by session {}, request from {}, "
                     "skipping",
                     *owner, debug_optional(session_id));
    clear_capture_starting(state);
    return CaptureStartOutcome::AlreadyOwned;
  }
  if (!flow::ensure_flow_session_active(state, session_id, "ensure_capture_started/start")) {
    clear_capture_starting(state);
    return CaptureStartOutcome::SessionGone;
  }
  return std::nullopt;
}

// Runs one start from gate to result and waits for the blocking task to finish. A stale generation
// is an error before the gate but SessionGone after it, since by then the session ended during the
// start. When the task runs, it takes over clearing the flag.
StartResult ensure_capture_started_once(shell::App& app, app_state::AppState& state,
                                        std::optional<std::uint64_t> session_id,
                                        std::optional<std::uint64_t> generation) {
  if (session_id && generation) {
    if (auto active = flow::ensure_flow_generation_active(state, *session_id, *generation,
                                                          "ensure_capture_started/start");
        !active) {
      return std::unexpected(std::move(active.error()));
    }
  }

  auto gate = capture_start_gate_with_timeout(state, session_id, kCaptureStartWaitLimit);
  if (!gate) return std::unexpected(gate.error().display());
  if (*gate) return **gate;

  // The gate may have waited behind other starts, long enough for the session to end or move to a
  // new generation.
  if (session_id && generation &&
      !flow::ensure_flow_generation_active(state, *session_id, *generation,
                                           "ensure_capture_started/after_gate")) {
    clear_capture_starting(state);
    return CaptureStartOutcome::SessionGone;
  }

  if (state.runtime == nullptr) {
    clear_capture_starting(state);
    return std::unexpected(std::string("capture startup task failed: no runtime"));
  }
  auto task = state.runtime->spawn_blocking([&app, &state, session_id, generation] {
    return start_capture_blocking(app, state, session_id, generation);
  });
  auto joined = task.join();
  if (!joined) {
    // A start that ran has cleared the flag on its way out, and another start may hold it by
    // now; only a start that never ran leaves it to be cleared here.
    if (joined.error().kind != runtime::JoinError::Kind::Panicked) clear_capture_starting(state);
    return std::unexpected(fmt::format("capture startup task failed: {}", joined.error().message));
  }
  return std::move(*joined);
}

// Must be entered with the "capture starting" flag set, as the gate leaves it. The device is
// opened only after the old capture is gone and the buffer is empty, and each failure past that
// point undoes the steps already taken, so a failed start leaves no claim and no running stats
// session behind.
StartResult start_capture_blocking(shell::App& app, app_state::AppState& state,
                                   std::optional<std::uint64_t> session_id,
                                   std::optional<std::uint64_t> generation) {
  // Declared first, so every return below, and an exception too, clears the flag.
  StartingFlag starting(state);
  const bool both = session_id && generation;

  // The task may have sat in the queue since the last check, so the generation is tested again
  // before any running capture is touched.
  if (both && !flow::ensure_flow_generation_active(state, *session_id, *generation,
                                                   "capture blocking start")) {
    return CaptureStartOutcome::SessionGone;
  }

  if (!platform::audio::system()->microphone_authorized()) {
    clear_capture_owner(state);
    return std::unexpected(
        error::err_structured("permission.microphone_missing", "Microphone access denied"));
  }

  PARLIX_LOG_INFO(LOG_TARGET, "ensure_capture_started: session={} generation={}",
                  debug_optional(session_id), debug_optional(generation));
  const logging::Span span("recording.ensure_capture_started",
                           session_id ? fmt::format("flow:{}", *session_id) : "flow:none");
  const auto started_at = std::chrono::steady_clock::now();

  // The slot is overwritten further down, so a token left from an earlier recording has to be
  // cancelled while it can still be reached.
  cancel_active_stats_session(state);

  {
    std::optional<capture::CaptureSession> old;
    {
      auto stream = state.stream_handle.lock();
      if (!stream) return std::unexpected(stream.error().display());
      // Taken out under the lock but dropped after it is released, because the drop waits for the
      // device and the pipeline thread.
      old = std::exchange(**stream, std::nullopt);
    }
    // The claim is given back only after the old session is gone; the other way round, another
    // owner could claim audio while the device is still in use.
    if (old) {
      drop_capture(state, std::move(old));
      (void)state.release_audio_capture(AudioCaptureOwner::Voice);
    }
  }

  {
    // The new session writes into this same shared state. Clearing it after the old session has
    // stopped keeps earlier samples out of the new recording, and `active` set to false makes
    // `read_audio_tail` return nothing until capture runs.
    auto recording = state.recording_state->lock();
    if (!recording) return std::unexpected(recording.error().display());
    (*recording)->samples.clear();
    (*recording)->level = 0.0F;
    (*recording)->active = false;
    (*recording)->last_frame = audio::MicDiagnosticFrame{};
  }

  const settings::Settings settings = settings_store::load_settings_impl(app);

  {
    // Both locks are held to the end of the block. A cancel that comes in meanwhile waits at the
    // stream lock and then finds a complete session to take down, never one that is half stored.
    auto stream = state.stream_handle.lock();
    if (!stream) return std::unexpected(stream.error().display());
    auto stats_slot = state.recording_stats_session.lock();
    if (!stats_slot) return std::unexpected(stats_slot.error().display());

    auto stats = recording_stats::start_session();
    if (!stats) return std::unexpected(std::move(stats.error()));

    auto claim = state.claim_audio_capture(AudioCaptureOwner::Voice);
    if (!claim) {
      recording_stats::cancel_session(*stats);
      return std::unexpected(claim.error().display());
    }
    // A value names the present holder and means the claim was refused; an empty one means Voice
    // now holds the audio.
    if (*claim) {
      recording_stats::cancel_session(*stats);
      clear_capture_owner(state);
      starting.clear();
      return std::unexpected(resource_busy_ipc(**claim));
    }

    auto guard = duck_for_capture(state, settings, system_audio::DuckOwner::Recording);
    auto session = start_capture_session(settings, state.recording_state);
    if (!session) {
      recording_stats::cancel_session(*stats);
      clear_capture_owner(state);
      (void)state.release_audio_capture(AudioCaptureOwner::Voice);
      starting.clear();
      // Dropping the guard here restores the system audio.
      return std::unexpected(capture_error_ipc(session.error()));
    }

    // The session owns the guard from here on, so system audio comes back when the capture is
    // dropped, whichever path drops it.
    if (guard) session->set_duck_guard(std::move(guard));
    // The probe is taken before the session is moved into its slot. A capture without a session id
    // gets no watch, since the watch stops a recording by that id.
    if (auto probe = session->probe(); probe && session_id) {
      (void)spawn_capture_failure_watch(app, *session_id, std::move(*probe));
    }
    **stream = std::move(*session);
    **stats_slot = *stats;
    if (auto owner = state.capture_owner.lock()) {
      **owner = session_id;
    } else {
      PARLIX_LOG_ERROR(LOG_TARGET, "{}", owner.error().display());
    }
    PARLIX_LOG_INFO(LOG_TARGET, "ensure_capture_started: capture started after {} ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started_at)
                        .count());
  }
  // Cleared once the stream and owner are stored, so a waiting start that gets the flag next finds
  // the owner, if this start had an id, and answers AlreadyOwned. It also comes before the
  // rollback below, which sets and clears the flag itself.
  starting.clear();

  // The session may have ended while the device was opening. A cancel that ran before the stream
  // was stored found nothing to stop, so this check catches that case.
  const auto wanted =
      both ? flow::ensure_flow_generation_active(state, *session_id, *generation,
                                                 "ensure_capture_started/post")
           : flow::ensure_flow_session_active(state, session_id, "ensure_capture_started/post");
  if (!wanted) {
    PARLIX_LOG_INFO(LOG_TARGET,
                    "ensure_capture_started: session cancelled during startup — rolling back");
    cancel_active_recording(state);
    return CaptureStartOutcome::SessionGone;
  }

  // Left until the start is known to be wanted, so a rolled-back start loads no model.
  spawn_stt_preload(app, state, settings);
  return CaptureStartOutcome::Started;
}

// The token is moved out under the lock and cancelled after it, so a second call finds an empty
// slot and does nothing.
void cancel_active_stats_session(app_state::AppState& state) {
  std::optional<recording_stats::SessionToken> token;
  {
    auto slot = state.recording_stats_session.lock();
    if (!slot) {
      PARLIX_LOG_ERROR(LOG_TARGET, "{}", slot.error().display());
      return;
    }
    token = std::exchange(**slot, std::nullopt);
  }
  if (token) recording_stats::cancel_session(*token);
}

// Tears down whatever capture there is and can be called when none runs, as empty slots are
// skipped. A lock that fails is logged and the remaining steps still run, so one bad slot does not
// keep the device open or the flag set.
void cancel_active_recording(app_state::AppState& state) {
  // No new start passes the gate while the teardown runs.
  (void)state.set_capture_starting(true);

  if (auto owner = state.capture_owner.lock()) {
    if (**owner) {
      PARLIX_LOG_INFO(LOG_TARGET, "cancel_active_recording: releasing capture owned by {}",
                      debug_optional(**owner));
    }
  } else {
    PARLIX_LOG_ERROR(LOG_TARGET, "{}", owner.error().display());
  }

  std::optional<capture::CaptureSession> session;
  if (auto stream = state.stream_handle.lock()) {
    session = std::exchange(**stream, std::nullopt);
  } else {
    PARLIX_LOG_ERROR(LOG_TARGET, "{}", stream.error().display());
  }
  // The voice claim is released only when a session was taken out here, and only after its device
  // has stopped.
  if (session) {
    drop_capture(state, std::move(session));
    if (auto released = state.release_audio_capture(AudioCaptureOwner::Voice); !released) {
      PARLIX_LOG_ERROR(LOG_TARGET, "{}", released.error().display());
    }
  }

  if (state.supervisor) (void)cancel_dictation_pass(*state.supervisor);

  cancel_active_stats_session(state);

  // Comes after the session is dropped, since a running pipeline thread could add samples again.
  // The level and last frame are left as they are; the next start resets them.
  if (auto recording = state.recording_state->lock()) {
    (*recording)->samples.clear();
    (*recording)->active = false;
  } else {
    PARLIX_LOG_ERROR(LOG_TARGET, "{}", recording.error().display());
  }

  if (auto owner = state.capture_owner.lock()) {
    (*owner)->reset();
  } else {
    PARLIX_LOG_ERROR(LOG_TARGET, "{}", owner.error().display());
  }
  (void)state.set_capture_starting(false);
}

// Sends a level frame on each tick while capture is active. The loop ends on shutdown, on a failed
// send, when a capture it has seen stops, or when none becomes active in the opening ticks.
runtime::Task<void> spawn_rms_loop(runtime::Runtime& runtime,
                                   capture::SharedRecordingState recording,
                                   std::shared_ptr<shell::Channel> channel) {
  return runtime.spawn_blocking(
      [recording = std::move(recording), channel = std::move(channel)](std::stop_token stop) {
        std::uint64_t ticks = 0;
        bool seen = false;
        for (;;) {
          if (!runtime::sleep_for(kLevelTick, stop)) return;
          runtime::saturating_increment(ticks);

          audio::AudioLevelFrame frame;
          bool capturing = false;
          {
            auto state = recording->lock();
            if (!state) {
              PARLIX_LOG_ERROR(LOG_TARGET, "Не удалось прочитать состояние записи для audio-level");
              return;
            }
            // Frame and flag are read under one lock so they belong together, and the send happens
            // after it is released, so a slow channel does not hold up the recording.
            frame = (*state)->level_frame();
            capturing = (*state)->active;
          }

          // With no capture yet, tick 99 carries on and tick 100 ends the loop. Once a capture has
          // been seen, the first inactive tick ends it, so a later recording needs a new
          // subscription.
          if (!(capturing || (!seen && ticks < kLevelStartTicks))) return;
          seen = seen || capturing;
          if (!capturing) continue;
          if (!channel->send(json::Value(audio::to_json(frame)))) return;
        }
      });
}

// Polls the probe until the capture closes, the failure has been dealt with or the runtime shuts
// down. Without a runtime it returns an empty task and the recording goes on unwatched.
runtime::Task<void> spawn_capture_failure_watch(shell::App& app, std::uint64_t session_id,
                                                capture::CaptureProbe probe) {
  runtime::Runtime* runtime = app.state().runtime;
  if (runtime == nullptr) {
    PARLIX_LOG_WARN(LOG_TARGET, "capture failure watch: no runtime; session {} not watched",
                    session_id);
    return {};
  }
  return runtime->spawn_blocking([&app, session_id,
                                  probe = std::move(probe)](std::stop_token stop) {
    bool reported = false;
    for (;;) {
      // Checked before the failure, so a session already closed by a normal stop or cancel is not
      // stopped a second time.
      if (probe.closed()) return;
      const std::optional<std::string> kind = probe.failure();
      if (kind) {
        // The stop may be tried on many ticks for one failure, but the warning is logged once.
        if (!reported) {
          reported = true;
          PARLIX_LOG_WARN(LOG_TARGET, "capture failed mid-recording: kind={} session={}, stopping",
                          *kind, session_id);
        }
        auto stopped = flow::flow_seam(app.state())
                           .stop_recording_after_capture_failure(app, app.state(), session_id);
        if (!stopped) {
          PARLIX_LOG_WARN(LOG_TARGET, "capture failure stop: {}", stopped.error());
          return;
        }
        // StillChoosing is the one answer that keeps the loop going: the stop is tried again after
        // 100 ms. Any other answer settles the failure and ends the watch.
        if (*stopped != flow::CaptureFailureStop::StillChoosing) return;
      }
      if (!runtime::sleep_for(kWatchTick, stop)) return;
    }
  });
}

std::string capture_error_ipc(const capture::CaptureError& error) {
  return error::err_structured(capture_error_code(error.kind()), error.display());
}

std::string resource_busy_ipc(AudioCaptureOwner owner) {
  return error::err_structured(
      "audio.capture.resource_busy",
      fmt::format("Audio capture is busy: currently owned by {}", app_state::debug_name(owner)));
}

// An error means only that the controller lock failed. No active session, a different session id
// and a session without audio all give a null pointer, so callers must test it. The samples are
// shared and const, so they can be read after the lock is released.
std::expected<std::shared_ptr<const std::vector<float>>, std::string> recorded_audio(
    app_state::AppState& state, std::uint64_t session_id) {
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(flow.error().display());
  const auto& active = (*flow)->active;
  if (!active || active->session_id != session_id) return nullptr;
  const flow::FlowData* data = active->data();
  return data ? data->recorded_audio : nullptr;
}

// Returns the samples from `start` on, with the total count to pass as the next `start`. With 500
// samples and `start` 300 it gives 500 and the last 200; asking again with 500 gives nothing until
// more arrive. An inactive recording and a failed lock give nothing as well.
std::optional<std::pair<std::uint64_t, std::vector<float>>> read_audio_tail(
    app_state::AppState& state, std::uint64_t start) {
  auto recording = state.recording_state->lock();
  if (!recording) return std::nullopt;
  const auto& samples = (*recording)->samples;
  // This test also keeps the iterator arithmetic below in range, as `start` is less than the size
  // from here on.
  if (!(*recording)->active || samples.size() <= start) return std::nullopt;
  return std::pair<std::uint64_t, std::vector<float>>(
      samples.size(),
      std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(start), samples.end()));
}

// Each subscription gets a loop of its own that ends by itself, so there is no matching
// unsubscribe command here. A front end may subscribe shortly before the capture starts, thanks to
// the opening ticks the loop allows.
void register_commands(commands::CommandTable& table) {
  table.add_sync(
      "subscribe_audio_level",
      [](app_state::AppState& state, runtime::Runtime& runtime,
         std::shared_ptr<shell::Channel> channel) {
        // Answered at once; the loop keeps sending after the call is answered.
        (void)spawn_rms_loop(runtime, state.recording_state, std::move(channel));
      },
      commands::arg::state(), commands::arg::runtime(),
      commands::arg::channel("onAudioLevel", "AudioLevelFrame"));
}

}  // namespace parlix::recording
