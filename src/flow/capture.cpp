/*
 * Runs the background work around a session's recording: opening the capture, loading a local
 * model ahead of its step, and streaming audio to the voice worker while it is still being
 * recorded. A capture that starts leads on to the live stream, whose task leases the worker,
 * places a slot in the session, and then splits into the transcription pass, an applier for its
 * texts and a pump for the audio. The tasks run apart from the session, so they know it by id and
 * generation and look it up under the flow controller's lock. Live text is an extra: when it
 * fails, that is logged and the recording goes on.
 */
#include "flow/capture.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "adapters/adapters.hpp"
#include "app_state.hpp"
#include "error.hpp"
#include "flow/output.hpp"
#include "flow/session.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "recording/postprocess.hpp"
#include "recording/preload.hpp"
#include "recording/start.hpp"
#include "selection/selection.hpp"
#include "settings_store/settings_store.hpp"

namespace parlix::flow {

namespace {

constexpr std::chrono::milliseconds kCaptureRetryDelay{300};
// Only these codes earn a second attempt. An error with another code, or with none, fails the
// session at once.
constexpr std::array<std::string_view, 3> kCaptureRetryCodes = {
    "audio.raw.unavailable", "audio.voice.unavailable", "audio.voice.route_unsupported"};
constexpr std::chrono::milliseconds kLivePumpPeriod{250};
// How long the live task waits for the worker before the session goes on without live text.
constexpr std::chrono::seconds kLiveLeaseWait{5};
constexpr std::size_t kLivePieceSamples = 1'000'000;

// The generation of the active session when it has this id.
std::optional<std::uint64_t> active_generation_of(app_state::AppState& state,
                                                  std::uint64_t session_id) {
  // A lock that can't be taken counts as no session, so the caller gives up in the same way.
  auto flow = state.flow_controller.lock();
  if (!flow) return std::nullopt;
  const auto& active = (*flow)->active;
  if (!active || active->session_id != session_id) return std::nullopt;
  return active->generation;
}

bool retries_capture(const std::string& error) {
  const auto code = flow_error_metadata(error).code;
  if (!code) return false;
  for (std::string_view retry : kCaptureRetryCodes) {
    if (*code == retry) return true;
  }
  return false;
}

// Sleeps for `period` unless `stop` fires first; false when it fired.
bool live_sleep(std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nobody notifies this condition variable and its predicate is constantly false, so the wait
  // ends only by timeout or stop. `wait_for` returns false in both cases; `stop_requested` tells
  // them apart.
  return !woken.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested();
}

void capture_task(shell::App& app, std::uint64_t session_id) {
  app_state::AppState& state = app.state();
  // The generation is fixed once, here, and every later step is checked against it. If the session
  // has gone before the task gets to run, no capture is opened.
  const auto generation = active_generation_of(state, session_id);
  if (!generation) return;
  recording::StartResult started =
      recording::ensure_capture_started_once(app, state, session_id, *generation);
  if (!started && retries_capture(started.error())) {
    PARLIX_LOG_WARN(LOG_TARGET, "capture startup failed; retrying once after {}ms: {}",
                    kCaptureRetryDelay.count(), started.error());
    std::this_thread::sleep_for(kCaptureRetryDelay);
    // The session may have ended or moved on during the sleep; without this check the retry could
    // start a recording nobody waits for.
    if (ensure_flow_generation_active(state, session_id, *generation, "capture retry")) {
      started = recording::ensure_capture_started_once(app, state, session_id, *generation);
    } else {
      // A session that has gone is an outcome and not an error, so the first attempt's error is
      // dropped and no error phase is set.
      started = recording::CaptureStartOutcome::SessionGone;
    }
  }
  if (!started) {
    PARLIX_LOG_ERROR(LOG_TARGET, "early capture start failed (session {}): {}", session_id,
                     started.error());
    (void)set_flow_error_for_generation(app, state, session_id, *generation, started.error(),
                                        flow_error_metadata(started.error()).code, true);
    return;
  }
  PARLIX_LOG_INFO(LOG_TARGET, "early capture start: {} (session {})",
                  recording::debug_name(*started), session_id);
  // Any other outcome is no failure, but this task did not start the capture, so it neither
  // reports it ready nor opens a live stream for it.
  if (*started != recording::CaptureStartOutcome::Started) return;
  // A failure here is only logged. The live stream is still tried, since it checks id and
  // generation for itself.
  if (auto ready = apply_flow_session_update_for_generation(app, state, session_id, *generation,
                                                            capture_ready_update(*generation));
      !ready) {
    PARLIX_LOG_WARN(LOG_TARGET, "failed to update capture readiness: {}", ready.error());
  }
  spawn_live_stream_for_session(app, session_id, *generation);
}

void preload_task(shell::App& app, std::uint64_t session_id) {
  app_state::AppState& state = app.state();
  const auto generation = active_generation_of(state, session_id);
  if (!generation) return;
  std::optional<scenarios::Scenario> scenario;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return;
    const auto& active = (*flow)->active;
    // The lock was released after the first lookup, so the session is checked again. The scenario
    // is copied out so that loading the settings and the model happens without the lock.
    if (!active || active->session_id != session_id || active->generation != *generation) return;
    if (const FlowData* data = active->data()) scenario = data->active_scenario;
  }
  if (!scenario || !state.local_engine || state.runtime == nullptr) return;
  const settings::Settings settings = settings_store::load_settings_impl(app);
  // Only the first step that maps to a local model is preloaded. With a remote step followed by
  // two local ones, the first is skipped, the second is loaded, and the third is left alone even
  // if that load fails.
  for (const scenarios::LlmStep& step : scenario->pipeline.processors) {
    auto model = settings.local_engine_step(step.providerId, step.model);
    if (!model) continue;
    // The shutdown token lets the end of the application interrupt a long model load.
    if (!state.local_engine->ensure_ready(*model, settings.llm_context_size,
                                          state.runtime->shutdown_token())) {
      PARLIX_LOG_DEBUG(LOG_TARGET, "local-engine: preload failed model={}", *model);
    }
    return;
  }
}

// What the three live tasks share besides the slot's own counters.
struct LiveShared {
  std::uint64_t session_id = 0;
  std::uint64_t generation = 0;
  // These are shared with the slot and not borrowed from it: the slot moves into the session,
  // which may drop it while the tasks still run.
  std::shared_ptr<std::atomic<std::uint64_t>> streamed_samples;
  // Asks the pump for one last round before it ends, unlike `cancel`, which ends it without one.
  std::shared_ptr<std::atomic<bool>> pump_stop_requested;
  std::shared_ptr<std::atomic<bool>> pump_finished;
  std::stop_token cancel;
};

void live_pump(app_state::AppState& state, const LiveShared& live) {
  std::uint64_t offset = 0;
  while (true) {
    if (!live_sleep(live.cancel, kLivePumpPeriod)) break;
    // Read before the audio, so that the last round includes everything recorded up to the stop
    // request. Read afterwards, it could end the loop with samples still unsent.
    const bool last = live.pump_stop_requested->load();
    std::optional<runtime::ChannelSender<std::vector<float>>> sender;
    if (auto flow = state.flow_controller.lock()) {
      const auto& active = (*flow)->active;
      if (active && active->session_id == live.session_id &&
          active->generation == live.generation && active->live_stream) {
        // Copied so that reading and sending happen without the flow lock. If the session no
        // longer matches, the round sends nothing and the loop waits on for a stop or a cancel.
        sender = active->live_stream->audio_tx;
      }
    }
    if (sender) {
      // The offset moves only after a successful read, so a failed one is made up for by the next
      // round, which starts at the same sample.
      if (auto tail = recording::read_audio_tail(state, offset)) {
        auto& [end, samples] = *tail;
        // Long tails go out in pieces: 2,500,000 samples become two of 1,000,000 and one of
        // 500,000.
        for (std::size_t at = 0; at < samples.size(); at += kLivePieceSamples) {
          const std::size_t n = std::min(kLivePieceSamples, samples.size() - at);
          (void)sender->send(
              std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                 samples.begin() + static_cast<std::ptrdiff_t>(at + n)));
        }
        offset = end;
        // Stored after the sends and with release order, so a reader that acquires this count
        // finds the samples it covers already handed to the channel.
        live.streamed_samples->store(offset, std::memory_order_release);
      }
      // The copy is dropped before the next sleep, so between rounds the pump holds no sender of
      // its own.
      sender.reset();
    }
    if (last) break;
  }
  // Set on both ways out, after the last round as well as after a cancel.
  live.pump_finished->store(true);
}

void live_applier(shell::App& app, app_state::AppState& state, const LiveShared& live,
                  runtime::ChannelReceiver<supervisor::SegmentText> segments) {
  const settings::Settings settings = settings_store::load_settings_impl(app);
  std::vector<std::string> texts;
  while (true) {
    auto segment = segments.recv(live.cancel);
    if (!segment) return;
    auto& [index, text] = *segment;
    // A segment is accepted only as the next in line. With two texts held, #2 is taken and #1 or
    // #3 is dropped; after a gap the later ones are dropped too, because the count no longer
    // grows.
    if (index != texts.size()) {
      PARLIX_LOG_DEBUG(LOG_TARGET, "[live] segment out of order: got #{} for len {}", index,
                       texts.size());
      continue;
    }
    texts.push_back(recording::postprocess(app, state, settings, text, {}).text);
    // The whole list is passed each time, so an update that could not be applied is made good by
    // the next one that can.
    if (auto applied =
            set_flow_live_segment_texts(app, state, live.session_id, live.generation, texts);
        !applied) {
      PARLIX_LOG_DEBUG(LOG_TARGET, "[live] segment texts not applied: {}", applied.error());
    }
  }
}

void live_task(shell::App& app, std::shared_ptr<supervisor::VoiceWorkerSupervisor> supervisor,
               OperationContext operation, std::uint64_t session_id, std::uint64_t generation,
               msg::PreloadRequest request) {
  app_state::AppState& state = app.state();
  // The lease comes first, so a session never gets a slot for which no worker was obtained.
  auto lease = supervisor->lease(operation.token(), kLiveLeaseWait);
  if (!lease) {
    PARLIX_LOG_INFO(LOG_TARGET,
                    "[live] worker lease unavailable within deadline; live disabled (session {})",
                    session_id);
    return;
  }
  auto [audio_tx, audio_rx] = runtime::channel<std::vector<float>>();
  auto [segment_tx, segment_rx] = runtime::channel<supervisor::SegmentText>();
  auto [result_tx, result_rx] = runtime::oneshot<supervisor::PassResult>();
  LiveStreamSlot slot;
  slot.audio_tx = std::move(audio_tx);
  slot.session_id = session_id;
  slot.generation = generation;
  slot.result_rx = std::move(result_rx);
  // Ties the slot's stop source to the operation, so that cancelling the operation also ends the
  // live tasks that hold `live.cancel`.
  slot.follow(operation.token());
  // Filled before the slot is moved into the session below, while its members can still be read.
  LiveShared live{session_id,
                  generation,
                  slot.streamed_samples,
                  slot.pump_stop_requested,
                  slot.pump_finished,
                  slot.cancel.get_token()};
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return;
    auto& active = (*flow)->active;
    // Waiting for the lease can take seconds, so everything is checked again: same session and
    // generation, still recording, and no live stream installed yet.
    if (!active || active->session_id != session_id || active->generation != generation ||
        active->phase() != FlowPhase::RecordingForScenario || active->live_stream) {
      return;
    }
    active->live_stream.emplace(std::move(slot));
  }
  (void)state.runtime->spawn_blocking(
      [supervisor, request = std::move(request), cancel = live.cancel, audio = std::move(audio_rx),
       segments = std::move(segment_tx), result = std::move(result_tx),
       lease = std::move(*lease)]() mutable {
        result.send(supervisor->transcribe_live_stream(request, cancel, std::move(audio),
                                                       std::move(segments)));
        // The worker is kept until the pass has returned and its result has been sent.
        lease.release();
      });
  (void)state.runtime->spawn_blocking(
      [&app, &state, live, segments = std::move(segment_rx)]() mutable {
        live_applier(app, state, live, std::move(segments));
      });
  // The pump runs on this task's own thread, so it occupies the thread until it is stopped or
  // cancelled.
  live_pump(state, live);
}

}  // namespace

void spawn_capture_for_session(shell::App& app, std::uint64_t session_id) {
  app_state::AppState& state = app.state();
  if (state.supervisor) {
    // The recording is about to use the worker: an idle unload that looked before the session
    // began recording must not end the worker now.
    state.supervisor->note_activity();
    (void)state.supervisor->preempt_background();
  }
  // Without a runtime no capture is started, but the worker has already been told of the activity.
  if (state.runtime == nullptr) return;
  (void)state.runtime->spawn_blocking([&app, session_id] { capture_task(app, session_id); });
}

void spawn_local_engine_preload(shell::App& app, std::uint64_t session_id) {
  app_state::AppState& state = app.state();
  if (state.runtime == nullptr) return;
  (void)state.runtime->spawn_blocking([&app, session_id] { preload_task(app, session_id); });
}

std::expected<FlowSelectionSnapshot, std::string> prepare_recording_snapshot(
    const adapters::PlatformLike& platform) {
  const std::string front = platform.get_frontmost_app();
  PARLIX_LOG_DEBUG(LOG_TARGET, "recording hotkey: frontmost app = '{}'", front);
  // A name made only of white space counts as no active app, and the recording is refused with a
  // coded error.
  if (json::trim_white_space(front).empty()) {
    return std::unexpected(
        error::err_structured("flow.frontmost_unknown", "Could not detect the active app"));
  }
  return selection::build_selection_snapshot(std::string(), platform);
}

void spawn_live_stream_for_session(shell::App& app, std::uint64_t session_id,
                                   std::uint64_t generation) {
  app_state::AppState& state = app.state();
  std::optional<OperationContext> operation;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return;
    const auto& active = (*flow)->active;
    if (!active || active->session_id != session_id || active->generation != generation) return;
    const FlowData* data = active->data();
    // Full-buffer decoding gets no live stream.
    if (data == nullptr || data->decode_mode == settings::SttDecodeMode::FullBuffer) return;
    // Copied under the lock, so the task keeps a token of this operation even after the session
    // has gone.
    operation = active->operation;
  }
  const settings::Settings settings = settings_store::load_settings_impl(app);
  auto request = recording::build_preload_request(app, settings);
  if (!request) {
    PARLIX_LOG_INFO(LOG_TARGET, "[live] preload config unavailable; live disabled for session {}",
                    session_id);
    return;
  }
  if (!state.supervisor || state.runtime == nullptr) return;
  (void)state.runtime->spawn_blocking([&app, supervisor = state.supervisor,
                                       operation = std::move(*operation), session_id, generation,
                                       request = std::move(*request)]() mutable {
    live_task(app, std::move(supervisor), std::move(operation), session_id, generation,
              std::move(request));
  });
}

std::expected<void, std::string> set_flow_live_segment_texts(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id, std::uint64_t generation,
    const std::vector<std::string>& texts) {
  bool changed = false;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    changed = (*flow)->set_live_segments(session_id, generation, texts);
  }
  // The event is sent after the lock is released, and only if the stored texts really changed; a
  // repeated list emits nothing.
  if (changed) return emit_flow_changed(app, state);
  return {};
}

}  // namespace parlix::flow
