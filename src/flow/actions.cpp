/*
 * Carries out the three hotkey presses of the flow: recording, scenario picker and direct
 * scenario. Each public entry point passes its action to run_hotkey_action, which claims one
 * shared busy flag, runs the action on the calling thread and reports an error text if one comes
 * back. The actions read the current session and phase first, then open a picker, advance or
 * confirm the session, start a new one, or ignore the press. An empty result covers both success
 * and an ignored press, so ignored presses show only in the log. Longer work is handed on by
 * session id through the spawn calls.
 */
#include "flow/actions.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "adapters/adapters.hpp"
#include "app_state.hpp"
#include "error.hpp"
#include "flow/capture.hpp"
#include "flow/drive.hpp"
#include "flow/picker.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "selection/selection.hpp"
#include "settings/settings.hpp"
#include "settings_store/settings_store.hpp"

namespace parlix::flow {

namespace {

using ActionResult = std::optional<std::string>;

// The variant name of a phase, as the ignored-press lines write it.
std::string_view action_phase_name(FlowPhase phase) {
  switch (phase) {
    case FlowPhase::Idle:
      return "Idle";
    case FlowPhase::ScenarioSelect:
      return "ScenarioSelect";
    case FlowPhase::RecordingForScenario:
      return "RecordingForScenario";
    case FlowPhase::TranscribingForScenario:
      return "TranscribingForScenario";
    case FlowPhase::ScenarioRunning:
      return "ScenarioRunning";
    case FlowPhase::Error:
      return "Error";
  }
  return "Idle";
}

std::string action_selection_required() {
  // Shared by the picker and direct scenario actions, so both report a missing selection under the
  // same code.
  return error::err_structured("scenario.selection_required",
                               "Select text before running this scenario");
}

// Clears the in-flight flag however the action ends.
class InFlightRelease {
 public:
  // Expects the flag to be claimed already: it only stores a reference and clears the flag on
  // destruction, so the flag must outlive it.
  explicit InFlightRelease(std::atomic<bool>& flag) : flag_(flag) {}
  ~InFlightRelease() { flag_.store(false); }
  // A copy would clear the flag a second time, possibly after another press had claimed it.
  InFlightRelease(const InFlightRelease&) = delete;
  InFlightRelease& operator=(const InFlightRelease&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// One press at a time for all three hotkeys; the error text of the action is reported once the
// flag is clear, so that the report's own window calls never hold a press back.
template <class Action>
void run_hotkey_action(shell::App& app, std::string_view double_fire, Action&& action) {
  app_state::AppState& state = app.state();
  // compare_exchange_strong needs a variable for the expected value and overwrites it on failure.
  // Test and set are one atomic step, so of two simultaneous presses exactly one goes on.
  bool idle = false;
  if (!state.hotkey_dispatch_busy.compare_exchange_strong(idle, true)) {
    PARLIX_LOG_DEBUG(LOG_TARGET, "{}", double_fire);
    // Leaves before the release guard exists; otherwise a rejected press would clear the flag held
    // by the running one.
    return;
  }
  ActionResult error;
  {
    InFlightRelease release(state.hotkey_dispatch_busy);
    error = std::forward<Action>(action)(state);
  }
  if (error) report_hotkey_failure(app, state, *error);
}

template <class T>
ActionResult action_error(const std::expected<T, std::string>& result) {
  // Drops any success value, as the caller only needs to know whether there is something to
  // report.
  if (result) return std::nullopt;
  return result.error();
}

// Whether a session is active, and its id.
std::expected<std::optional<std::uint64_t>, std::string> action_active_session(
    app_state::AppState& state) {
  // The lock ends with this function, so the answer can be out of date as soon as it is returned;
  // callers read the flow view again before acting on a session.
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(flow.error().display());
  return active_id((*flow)->active);
}

ActionResult recording_action(shell::App& app, app_state::AppState& state,
                              const RecordingHotkeyObservation& observed) {
  // The press carries what was observed when it fired, and the state may have moved on since. With
  // no session observed, the only possible action is opening the voice picker, and a session that
  // has appeared meanwhile cancels even that.
  if (!observed.session_id) {
    auto active = action_active_session(state);
    if (!active) return active.error();
    if (*active) {
      PARLIX_LOG_DEBUG(LOG_TARGET,
                       "recording hotkey: ignored, a session appeared since observation");
      return std::nullopt;
    }
    auto snapshot = prepare_recording_snapshot(output_platform(state));
    if (!snapshot) return snapshot.error();
    return action_error(show_scenario_picker_window(app, state, std::move(*snapshot),
                                                    scenarios::ScenarioKind::Voice));
  }
  const std::uint64_t session_id = *observed.session_id;
  auto view = current_flow_view(state);
  if (!view) return view.error();
  // An empty session id in the view also differs from the observed one, so a session that has
  // ended is ignored here too.
  if (view->sessionId != session_id) {
    PARLIX_LOG_DEBUG(LOG_TARGET, "recording hotkey: ignored, session changed since observation");
    return std::nullopt;
  }
  if (view->scenarioKind != scenarios::ScenarioKind::Voice) {
    PARLIX_LOG_DEBUG(LOG_TARGET, "recording hotkey: ignored, active session is not voice");
    return std::nullopt;
  }
  {
    // Id and generation are compared under one lock, so both belong to the same moment. A session
    // that kept its id but went from generation 4 to 5 since the observation is left alone. The
    // block releases the lock before the calls below, which receive the whole state.
    auto flow = state.flow_controller.lock();
    if (!flow) return flow.error().display();
    const auto& active = (*flow)->active;
    if (!active || active->session_id != session_id ||
        std::optional(active->generation) != observed.generation) {
      PARLIX_LOG_DEBUG(LOG_TARGET,
                       "recording hotkey: ignored, generation changed since observation");
      return std::nullopt;
    }
  }
  // Chooses by the observed phase, not the one in the view, so the press means what it meant when
  // it fired.
  switch (observed.phase) {
    case FlowPhase::ScenarioSelect:
      // No scenario id is given here, unlike in scenario_action, which names the scenario that
      // overrides the browsed one.
      return action_error(confirm_flow_scenario_internal(app, state, std::nullopt, session_id));
    case FlowPhase::RecordingForScenario: {
      // The phase must change before the flow is driven; if the change fails, its error is
      // returned and nothing is spawned.
      if (auto moved = set_flow_phase_for_session(app, state, session_id,
                                                  FlowPhase::TranscribingForScenario);
          !moved) {
        return moved.error();
      }
      auto after = current_flow_view(state);
      if (!after) return after.error();
      // Uses the id from the fresh view, and spawns nothing if no session is left after the phase
      // change.
      if (after->sessionId) spawn_drive_flow(app, *after->sessionId);
      return std::nullopt;
    }
    case FlowPhase::ScenarioRunning: {
      auto inserted =
          drive_bypass_output(app, state, output_platform(state), text_output(state), session_id);
      // A failed bypass is only logged, so the user gets no error report for it.
      if (!inserted) {
        PARLIX_LOG_INFO(LOG_TARGET, "recording hotkey bypass: not executed ({})", inserted.error());
      }
      return std::nullopt;
    }
    case FlowPhase::TranscribingForScenario:
    case FlowPhase::Error:
    case FlowPhase::Idle:
      PARLIX_LOG_DEBUG(LOG_TARGET, "recording hotkey: ignored, phase {}",
                       action_phase_name(observed.phase));
      return std::nullopt;
  }
  return std::nullopt;
}

ActionResult picker_action(shell::App& app, app_state::AppState& state,
                           const adapters::ClipboardLike& clipboard) {
  // With no session, the press reads the selection and opens the picker. With a selection session
  // it either restarts the picker on new text or advances the session; a session of another kind
  // is left untouched.
  const adapters::PlatformLike& platform = output_platform(state);
  auto active = action_active_session(state);
  if (!active) return active.error();
  if (!*active) {
    auto snapshot = selection::prepare_flow_snapshot(clipboard, platform, "scenario picker hotkey");
    if (!snapshot) return snapshot.error();
    if (snapshot->text.empty()) return action_selection_required();
    return action_error(show_scenario_picker_window(app, state, std::move(*snapshot),
                                                    scenarios::ScenarioKind::Selection));
  }
  // The first star unwraps the expected, the second the optional; both were checked above.
  const std::uint64_t session_id = **active;
  auto view = current_flow_view(state);
  if (!view) return view.error();
  if (view->scenarioKind != scenarios::ScenarioKind::Selection) return std::nullopt;
  if (view->phase == FlowPhase::ScenarioSelect) {
    // The selection is read again while the picker is open, because the user may have marked other
    // text since it appeared. An empty reading is reported and leaves the open picker as it is.
    auto fresh =
        selection::prepare_flow_snapshot(clipboard, platform, "scenario picker hotkey refresh");
    if (!fresh) return fresh.error();
    if (fresh->text.empty()) return action_selection_required();
    auto old = active_flow_snapshot(state);
    if (!old) return old.error();
    if (*old && selection::selection_text_changed((*old)->text, fresh->text)) {
      // Lengths are counted in code points, so "да" counts as 2 and not as its 4 bytes; the
      // selected texts themselves are not logged.
      PARLIX_LOG_INFO(LOG_TARGET,
                      "scenario picker hotkey: selection changed ({} -> {} chars) -> restart "
                      "picker (browsed selection {} discarded)",
                      json::code_point_count((*old)->text), json::code_point_count(fresh->text),
                      view->scenarioId.value_or(""));
      return action_error(show_scenario_picker_window(app, state, std::move(*fresh),
                                                      scenarios::ScenarioKind::Selection));
    }
  }
  // Reached when the selection is unchanged, when there is no earlier snapshot to compare with, or
  // when the session is past the picker phase.
  return action_error(advance_flow_hotkey_internal(app, state, session_id));
}

ActionResult scenario_action(shell::App& app, app_state::AppState& state,
                             const scenarios::Scenario& scenario,
                             const adapters::ClipboardLike& clipboard) {
  // An active session is dealt with first: another kind is ignored, an open picker is confirmed
  // with this scenario, and other busy phases are ignored. Only without a session, or with the
  // view in the Idle phase, does the code go on to start a new one.
  auto active = action_active_session(state);
  if (!active) return active.error();
  if (*active) {
    auto view = current_flow_view(state);
    if (!view) return view.error();
    const std::string active_title =
        view->activeScenario ? view->activeScenario->id : std::string("none");
    if (view->scenarioKind && *view->scenarioKind != scenario.kind) {
      PARLIX_LOG_DEBUG(LOG_TARGET,
                       "scenario hotkey: ignored '{}', active session is kind {} (active "
                       "scenario: {})",
                       scenario.id, scenarios::log_text(*view->scenarioKind), active_title);
      return std::nullopt;
    }
    if (view->sessionId && view->phase == FlowPhase::ScenarioSelect) {
      // The roster belongs to the open picker, so a scenario missing from it cannot be confirmed
      // there even though its hotkey still fired.
      if (!view->roster.contains(scenario.id)) {
        PARLIX_LOG_DEBUG(LOG_TARGET,
                         "scenario hotkey: scenario '{}' is no longer in the enabled list, "
                         "ignoring",
                         scenario.id);
        return std::nullopt;
      }
      PARLIX_LOG_INFO(LOG_TARGET,
                      "scenario hotkey '{}' fired inside picker: overrides browsed selection {}",
                      scenario.id, view->scenarioId.value_or("none"));
      return action_error(confirm_flow_scenario_internal(app, state, scenario.id, view->sessionId));
    }
    if (view->phase != FlowPhase::Idle) {
      PARLIX_LOG_DEBUG(LOG_TARGET,
                       "scenario hotkey: ignored '{}', active operation in progress (phase {}, "
                       "active scenario {})",
                       scenario.id, action_phase_name(view->phase), active_title);
      return std::nullopt;
    }
  }
  const adapters::PlatformLike& platform = output_platform(state);
  // Only selection scenarios read the selected text through the clipboard; voice scenarios take a
  // snapshot from the platform alone.
  auto snapshot = scenario.kind == scenarios::ScenarioKind::Selection
                      ? selection::prepare_flow_snapshot(clipboard, platform, "scenario hotkey")
                      : prepare_recording_snapshot(platform);
  if (!snapshot) return snapshot.error();
  // Decided by the pipeline's source, not by the scenario's kind. Trimming makes a selection of
  // only spaces or line breaks count as none, and the check comes before any session is started.
  if (scenario.pipeline.source == scenarios::PipelineSource::SelectedText &&
      json::trim_white_space(snapshot->text).empty()) {
    return action_selection_required();
  }
  // Kept in one variable because it decides both the starting phase and, at the end, which worker
  // is spawned; the two must agree.
  const bool records = scenario_needs_recording(scenario);
  PickerRoster roster = build_picker_roster(app, state, scenario.kind);
  const settings::Settings settings = settings_store::load_settings_impl(app);
  auto started = start_direct_scenario_session(
      state, std::move(*snapshot),
      records ? FlowPhase::RecordingForScenario : FlowPhase::ScenarioRunning, scenario,
      std::move(roster), settings.stt_decode_mode);
  if (!started) return started.error();
  if (!app.has_window(MAIN_WINDOW)) {
    return fmt::format("Главное окно Parlix не найдено для сценария '{}'", scenario.title);
  }
  RecordBarWindow& bar = record_bar_window(state);
  bar.position_main_window(app);
  // The page takes the new state before the window maps, so the first picture drawn is it.
  auto emitted = emit_flow_changed(app, state);
  // A failed emit is held back so that the bar is still shown. If both steps fail, the window
  // error is the one returned, and in either case no worker is spawned.
  if (auto shown = bar.show_overlay_window(app); !shown) return shown.error();
  if (!emitted) return emitted.error();
  spawn_local_engine_preload(app, *started);
  // A recording session starts with audio capture; one that needs no recording goes straight to
  // driving the flow.
  if (records) {
    spawn_capture_for_session(app, *started);
  } else {
    spawn_drive_flow(app, *started);
  }
  return std::nullopt;
}

}  // namespace

const adapters::ClipboardLike& desktop_clipboard() {
  // Created once on first use and never deleted, so the returned reference stays valid even while
  // other statics are destroyed at exit.
  static const auto* clipboard = new adapters::ShellClipboard();
  return *clipboard;
}

void emit_recording_triggered_with_observation(shell::App& app,
                                               RecordingHotkeyObservation observation) {
  // Capturing by reference works because run_hotkey_action calls the lambda before it returns and
  // does not keep it.
  run_hotkey_action(app, "recording hotkey: ignored double-fire", [&](app_state::AppState& state) {
    return recording_action(app, state, observation);
  });
}

void emit_scenario_picker_triggered(shell::App& app, const adapters::ClipboardLike& clipboard) {
  run_hotkey_action(
      app, "scenario picker hotkey: ignored double-fire",
      [&](app_state::AppState& state) { return picker_action(app, state, clipboard); });
}

void emit_scenario_triggered(shell::App& app, const scenarios::Scenario& scenario,
                             const adapters::ClipboardLike& clipboard) {
  run_hotkey_action(app, "scenario hotkey: ignored double-fire", [&](app_state::AppState& state) {
    return scenario_action(app, state, scenario, clipboard);
  });
}

}  // namespace parlix::flow
