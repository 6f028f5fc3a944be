#include "startup/idle_unloader.hpp"

#include <algorithm>
#include <thread>

#include "app_state.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "runtime/thread_name.hpp"
#include "settings_store/settings_store.hpp"
#include "supervisor/supervisor.hpp"

namespace parlix::startup {

namespace {

constexpr std::string_view kIdleUnloadLog = "parlix_lib::startup";
constexpr std::string_view kIdleUnloadSupervisorLog = "parlix_lib::supervisor";
constexpr std::chrono::seconds kIdleUnloadReplyLimit{1};

// Recording, transcribing or running a scenario (its output included) keeps the worker.
bool idle_unload_flow_busy(AppState& state) {
  auto flow = state.flow_controller.lock();
  if (!flow) return true;
  const auto& active = (*flow)->active;
  if (!active) return false;
  switch (active->phase()) {
    case flow::FlowPhase::RecordingForScenario:
    case flow::FlowPhase::TranscribingForScenario:
    case flow::FlowPhase::ScenarioRunning:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::chrono::seconds stt_idle_poll_interval(std::uint64_t idle_secs) {
  if (idle_secs == 0) return std::chrono::seconds(5);
  return std::chrono::seconds(std::min<std::uint64_t>(idle_secs, 5));
}

IdlePollOutcome stt_idle_poll(shell::App& app, std::uint64_t idle_secs) {
  AppState& state = app.state();
  auto& supervisor = *state.supervisor;
  // Read before the checks: a dictation, pass or preload that starts after this reading raises
  // the epoch, and the request and the end below refuse; one that started before is seen by the
  // checks.
  const std::uint64_t epoch = supervisor.activity_epoch();
  bool recording_active = false;
  if (auto recording = state.recording_state->lock()) {
    recording_active = (*recording)->active;
  } else {
    PARLIX_LOG_WARN(kIdleUnloadLog, "{}", recording.error().display());
    return IdlePollOutcome::Busy;
  }
  bool capturing = false;
  if (auto stream = state.stream_handle.lock()) {
    capturing = (*stream)->has_value();
  } else {
    PARLIX_LOG_WARN(kIdleUnloadLog, "{}", stream.error().display());
    return IdlePollOutcome::Busy;
  }
  const auto last_used = supervisor.last_used_at();
  const auto now = supervisor::Clock::now();
  const bool flow_busy = idle_unload_flow_busy(state);
  // A request in flight holds the permit; taken and given back at once.
  if (!supervisor.try_lock_background()) return IdlePollOutcome::Busy;
  if (capturing || recording_active || flow_busy) return IdlePollOutcome::Busy;
  // The start-up's load is kept for the first dictation, which would otherwise load it again.
  if (supervisor.warmed_ahead()) return IdlePollOutcome::Busy;
  if (idle_secs != 0) {
    if (!last_used || *last_used > now || now - *last_used < std::chrono::seconds(idle_secs)) {
      return IdlePollOutcome::Busy;
    }
  }
  auto pending = supervisor.request_unload_if_unused(epoch);
  if (!pending) return IdlePollOutcome::Busy;
  (void)supervisor.await_response(kIdleUnloadReplyLimit, std::move(pending->reply));
  if (!supervisor.kill_if_unused(epoch)) {
    PARLIX_LOG_DEBUG(kIdleUnloadSupervisorLog,
                     "voice-worker: idle unload aborted — activity epoch changed ({} → {})", epoch,
                     supervisor.activity_epoch());
    return IdlePollOutcome::Aborted;
  }
  PARLIX_LOG_INFO(kIdleUnloadLog, "voice-worker unloaded after {} seconds idle", idle_secs);
  return IdlePollOutcome::Unloaded;
}

void spawn_stt_idle_unloader(shell::App& app) {
  std::thread([&app] {
    runtime::set_current_thread_name("stt-idle-unload");
    for (;;) {
      const std::uint64_t idle_secs = settings_store::load_settings_impl(app).stt_idle_unload_secs;
      std::this_thread::sleep_for(stt_idle_poll_interval(idle_secs));
      (void)stt_idle_poll(app, idle_secs);
    }
  }).detach();
}

}  // namespace parlix::startup
