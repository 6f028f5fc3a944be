/*
 * Applies the results of background work to the active flow session and brings that session to its
 * end. Late work names a session id and generation, or an output claim, and a mismatch keeps it
 * off a newer session. An output goes from claim_flow_output through one of the two begin
 * functions to complete_flow_output, which removes the session or returns it to the running phase.
 * The shared state is the session behind flow_controller: what is needed is copied or moved out
 * under its lock, and events, windows and usage follow after release.
 */
#include "flow/output.hpp"

#include <utility>

#include <fmt/format.h>

#include "app_state.hpp"
#include "flow/seam.hpp"
#include "flow/session.hpp"
#include "flow/usage.hpp"
#include "history/handle.hpp"
#include "history/live.hpp"
#include "local_engine/engine_port.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "recording/routing.hpp"
#include "settings/settings.hpp"
#include "settings_store/settings_store.hpp"

namespace parlix::flow {

namespace {

// Whether any step of the scenario runs on the local model server.
bool scenario_uses_local_engine(const settings::Settings& settings,
                                const std::optional<scenarios::Scenario>& scenario) {
  if (!scenario) return false;
  for (const scenarios::LlmStep& step : scenario->pipeline.processors) {
    // One local step is enough. The test uses the settings passed in now, so a provider changed
    // since the scenario ran is judged by its new configuration.
    if (settings.local_engine_step(step.providerId, step.model)) return true;
  }
  return false;
}

// Queues the unload on the runtime's blocking pool and returns at once. Without an engine or a
// runtime there is nothing to do, and callers are not told.
void spawn_local_engine_unload(app_state::AppState& state, const settings::Settings& settings) {
  std::shared_ptr<local_engine::LocalEngineLike> engine = state.local_engine;
  if (!engine || state.runtime == nullptr) return;
  const std::chrono::seconds idle(settings.llm_idle_unload_secs);
  // Read here and not inside the job, so it records the engine's activity at scheduling time,
  // however late the job starts.
  const std::uint64_t stamp = engine->activity_stamp();
  (void)state.runtime->spawn_blocking([engine, idle, stamp](std::stop_token stop) {
    // The lambda holds its own shared_ptr, so the engine outlives the wait even if the application
    // state drops it.
    engine->unload_after_scenario(idle, stamp, std::move(stop));
  });
}

// For session 7 at generation 3 the message ends in "expected #7/3".
std::string generation_gone(std::uint64_t session_id, std::uint64_t generation) {
  return fmt::format("Flow generation is no longer active: expected #{}/{}", session_id,
                     generation);
}

}  // namespace

std::expected<void, std::string> apply_flow_session_update_for_generation(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id, std::uint64_t generation,
    const SessionUpdate& update) {
  bool changed = false;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    auto& active = (*flow)->active;
    // Both numbers must match because one session can pass through several generations. A result
    // made for 7/2 is refused once session 7 is at generation 3.
    if (!active || active->session_id != session_id || active->generation != generation) {
      return std::unexpected(generation_gone(session_id, generation));
    }
    // Runs with the lock held, so an update has to be short and work on the session it is given.
    changed = update(*active);
  }
  // The lock's scope has ended by now. An update that reports no change also counts as success, so
  // the caller can't tell the two apart.
  if (changed) return emit_flow_changed(app, state);
  return {};
}

SessionUpdate capture_ready_update(std::uint64_t generation) {
  return [generation](ActiveFlowSession& session) {
    auto* recording = std::get_if<FlowState::RecordingForScenario>(&session.state.value);
    // False in another state, for another generation or when already marked, so a repeated ready
    // signal sends no second event.
    if (recording == nullptr || session.generation != generation || recording->data.capture_ready) {
      return false;
    }
    recording->data.capture_ready = true;
    return true;
  };
}

// The policy is built right away because settings is only borrowed for this call, while the
// returned update may run later. The state is captured by reference and has to outlive the update.
SessionUpdate stop_update(app_state::AppState& state,
                          std::shared_ptr<const std::vector<float>> samples, bool interrupted,
                          bool platform_processed, bool raw_backend,
                          const settings::Settings& settings) {
  history::CapturePolicy policy;
  policy.stage = platform_processed ? "post_platform" : "device";
  policy.inputGain = 1.0f;
  policy.enhancement = settings.speech_enhancement != "off";
  return [&state, samples = std::move(samples), interrupted, raw_backend,
          policy = std::move(policy)](ActiveFlowSession& session) {
    FlowData* data = session.data_mut();
    if (data == nullptr) return false;
    // The session and the history entry share one sample buffer through the pointer; the audio
    // itself is not copied.
    data->recorded_audio = samples;
    data->capture_interrupted = interrupted;
    history::live::begin_entry(
        state.history, *data, samples, interrupted,
        raw_backend ? history::CaptureBackend::Raw : history::CaptureBackend::Voice, policy);
    // Keeping the audio is not reported as a view change, so applying this update emits no event.
    return false;
  };
}

SessionUpdate transcript_update(std::string transcript, std::vector<std::string> unsure_words,
                                std::optional<std::uint64_t> recording_seconds) {
  return [transcript = std::move(transcript), unsure_words = std::move(unsure_words),
          recording_seconds](ActiveFlowSession& session) {
    // Releases the session's share of the samples; the buffer is freed once no other holder is
    // left.
    if (FlowData* data = session.data_mut()) data->recorded_audio.reset();
    bool changed = recording::route_scenario_transcript(session, transcript);
    // Fetched again because routing was given the whole session and may have replaced the state
    // that the earlier pointer led into.
    FlowData* data = session.data_mut();
    if (data == nullptr) return changed;
    data->doubtful_words = unsure_words;
    if (data->usage) {
      // The update stands on the left of || so that it runs even when routing already reported a
      // change. With the operands swapped, changed == true would skip it and the transcript would
      // be missing from the usage.
      changed = recording::update_scenario_usage_from_transcript(*data->usage, transcript,
                                                                 recording_seconds) ||
                changed;
    }
    return changed;
  };
}

std::expected<OutputClaim, std::string> claim_flow_output(app_state::AppState& state,
                                                          std::uint64_t session_id,
                                                          std::string text,
                                                          std::uint64_t generation) {
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(flow.error().display());
  return (*flow)->claim_output(session_id, std::move(text), generation);
}

std::expected<void, std::string> begin_flow_output_typing(app_state::AppState& state,
                                                          const OutputClaim& claim) {
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(flow.error().display());
  // The flag is what separates the two begin functions: true starts typing, false a dispatch in
  // one go such as a paste.
  return (*flow)->begin_output_dispatch(claim, true);
}

std::expected<void, std::string> begin_flow_output_dispatch(app_state::AppState& state,
                                                            const OutputClaim& claim) {
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(flow.error().display());
  return (*flow)->begin_output_dispatch(claim, false);
}

std::expected<void, std::string> complete_flow_output(
    shell::App& app, app_state::AppState& state, const OutputClaim& claim,
    std::string_view delivered_text, bool delivered,
    scenario_usage_stats::ScenarioUsageOutcome usage_outcome) {
  // Loaded before the lock is taken, so reading the store doesn't hold up other users of the
  // session.
  const settings::Settings settings = settings_store::load_settings_impl(app);
  std::optional<FlowUsage> usage;
  bool uses_local_engine = false;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    // A claim that is no longer current ends here with its error, before the session, its usage or
    // the history is touched.
    if (auto current = (*flow)->ensure_output_claim_current(claim); !current) {
      return std::unexpected(std::move(current.error()));
    }
    auto& active = (*flow)->active;
    if (!active) return std::unexpected("Flow session disappeared during output claim");
    FlowData* data = active->data_mut();
    if (delivered) {
      if (data != nullptr) {
        // Moves the usage out and leaves an empty optional, so it can't be counted a second time
        // from the session. Usage that never started stays behind and goes away with the session.
        if (data->usage && data->usage->started) usage = std::exchange(data->usage, std::nullopt);
        // Has to be asked before clear_session, which takes the active scenario away with the
        // session.
        uses_local_engine = scenario_uses_local_engine(settings, data->active_scenario);
      }
      if (active->session_id == claim.session_id) (*flow)->clear_session();
    } else {
      // Copied into an owned string, since the view belongs to the caller. It is stored before the
      // transition because data points into the state being left.
      if (data != nullptr) data->result_text = std::string(delivered_text);
      active->transition(FlowPhase::ScenarioRunning);
    }
  }
  if (delivered)
    persist_flow_usage_best_effort(std::move(usage), usage_outcome, "complete_flow_output");
  // Set only on the delivered path, so an output kept for a retry leaves the engine loaded.
  if (uses_local_engine) spawn_local_engine_unload(state, settings);
  return emit_flow_changed(app, state);
}

std::expected<void, std::string> fail_flow_generation(shell::App& app, app_state::AppState& state,
                                                      std::uint64_t session_id,
                                                      std::uint64_t generation,
                                                      FlowCheckpoint checkpoint,
                                                      std::string_view error_text) {
  const FlowErrorMetadata metadata = flow_error_metadata(error_text);
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    auto& active = (*flow)->active;
    if (!active || active->session_id != session_id || active->generation != generation) {
      // The late failure is dropped whole: no history change, no event, and the bar is not shown.
      return {};
    }
    if (FlowData* data = active->data_mut()) {
      // The checkpoint is inspected before it is moved into fail() below. Checkpoints other than
      // Input and Output leave the history run alone here.
      if (std::holds_alternative<FlowCheckpoint::Input>(checkpoint.value)) {
        history::live::fail_run(state.history, *data, metadata.code, error_text);
      } else if (std::holds_alternative<FlowCheckpoint::Output>(checkpoint.value)) {
        history::live::fail_run(state.history, *data,
                                metadata.code.value_or(std::string("output.failed")), error_text);
      }
    }
    active->fail(std::move(checkpoint),
                 FlowError{std::string(error_text), metadata.code, metadata.retryable});
  }
  if (auto emitted = emit_flow_changed(app, state); !emitted) return emitted;
  PARLIX_LOG_INFO(LOG_TARGET, "[live] re-show flow: fail_flow_generation");
  if (auto shown = record_bar_window(state).show_overlay_window_after_delivery(app); !shown) {
    // Only logged, because the session already holds its error and the event has gone out.
    PARLIX_LOG_WARN(LOG_TARGET, "flow failure: cannot re-show HUD: {}", shown.error());
  }
  return {};
}

std::expected<void, std::string> set_flow_typing_progress(shell::App& app,
                                                          app_state::AppState& state,
                                                          const OutputClaim& claim,
                                                          std::uint64_t typed,
                                                          std::uint64_t total) {
  bool changed = false;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    // Progress that arrives after the claim has ended is normal and is dropped as a success.
    if (!(*flow)->ensure_output_claim_current(claim)) return {};
    auto* out = std::get_if<FlowState::OutputClaimed>(&(*flow)->active->state.value);
    auto* typing = out ? std::get_if<OutputStatus::Typing>(&out->status.value) : nullptr;
    const TypingProgress progress{typed, total};
    // Reporting 5 of 20 twice emits one event; the second report equals the stored progress.
    if (typing != nullptr && typing->progress != progress) {
      typing->progress = progress;
      changed = true;
    }
  }
  if (changed) return emit_flow_changed(app, state);
  return {};
}

void seal_cancelled_history(app_state::AppState& state, std::optional<std::uint64_t> session_id) {
  auto flow = state.flow_controller.lock();
  if (!flow) return;
  const auto& active = (*flow)->active;
  // Without an id, whichever session is active is sealed.
  if (!active || (session_id && active->session_id != *session_id)) return;
  // A failed session has its own outcome, which a cancel must not overwrite.
  if (active->phase() == FlowPhase::Error) return;
  const FlowData* data = active->data();
  if (data == nullptr || !data->history_entry_id) return;
  state.history.send(
      history::HistoryCommand::Seal{*data->history_entry_id, history::EntryStatus::Cancelled});
}

void report_empty_result(shell::App& app, app_state::AppState& state, std::string_view error_text) {
  {
    auto flow = state.flow_controller.lock();
    // The lock is let go before the window call below.
    if (!flow || (*flow)->active) return;
  }
  PARLIX_LOG_INFO(LOG_TARGET, "[live] re-show flow: empty_result_notice");
  // The notice is sent only if the bar could be shown.
  if (record_bar_window(state).show_overlay_window_after_delivery(app)) {
    emit_flow_notice(app, FlowNotice{std::string(error_text)});
  }
}

std::expected<void, std::string> schedule_local_engine_unload_for_session(
    shell::App& app, app_state::AppState& state, std::optional<std::uint64_t> session_id) {
  const settings::Settings settings = settings_store::load_settings_impl(app);
  std::optional<scenarios::Scenario> scenario;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    const auto& active = (*flow)->active;
    // No matching session is a success with nothing scheduled, so this must be called while the
    // session still exists.
    if (!active || (session_id && active->session_id != *session_id)) return {};
    if (const FlowData* data = active->data()) scenario = data->active_scenario;
  }
  if (scenario_uses_local_engine(settings, scenario)) spawn_local_engine_unload(state, settings);
  return {};
}

}  // namespace parlix::flow

namespace parlix::window {

namespace {
constexpr std::string_view kOutputWindowLog = "parlix_lib::window";
}  // namespace

std::expected<void, std::string> finish_flow_session(
    shell::App& app, app_state::AppState& state, std::optional<std::uint64_t> session_id,
    scenario_usage_stats::ScenarioUsageOutcome usage_outcome, bool hide_window) {
  if (auto active = flow::ensure_flow_session_active(state, session_id, "hide_window"); !active) {
    return active;
  }
  std::optional<std::uint64_t> target = session_id;
  bool typing_stopped = false;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    const auto& active = (*flow)->active;
    if (active && (!session_id || active->session_id == *session_id)) {
      // Fixes the id for the steps below. A caller that gave none then keeps to the session seen
      // here, even if another one starts in between.
      target = active->session_id;
      const auto* out = std::get_if<flow::FlowState::OutputClaimed>(&active->state.value);
      if (out != nullptr && std::holds_alternative<flow::OutputStatus::Typing>(out->status.value)) {
        active->operation.cancel();
        typing_stopped = true;
      }
    }
  }
  if (typing_stopped) {
    PARLIX_LOG_INFO(kOutputWindowLog, "flow: typing stop requested");
    // The session, its usage and the window stay as they are, whatever hide_window says.
    return {};
  }
  // Checked before anything is taken out, so a refused finish leaves the session complete.
  if (auto refused = flow::reject_cancel_while_dispatching(state, target); !refused) {
    return refused;
  }
  auto usage = flow::take_active_flow_usage(state, target);
  if (!usage) return std::unexpected(std::move(usage.error()));
  std::expected<void, std::string> hidden;
  // The result is kept for the end, so a window that can't be hidden doesn't stop the cleanup.
  // With hide_window false it stays a success.
  if (hide_window) hidden = flow::record_bar_window(state).hide_main_window_for_output(app, state);
  // Comes before the session is cleared, because the scenario is read from it.
  if (auto scheduled = flow::schedule_local_engine_unload_for_session(app, state, target);
      !scheduled) {
    return scheduled;
  }
  if (usage_outcome == scenario_usage_stats::ScenarioUsageOutcome::Cancelled) {
    // Also needs the live session, since the history entry id is stored there.
    flow::seal_cancelled_history(state, target);
  }
  (void)flow::clear_flow_session(state, target);
  (void)flow::emit_flow_changed(app, state);
  flow::persist_flow_usage_best_effort(std::move(*usage), usage_outcome, "hide_main_window");
  return hidden;
}

}  // namespace parlix::window
