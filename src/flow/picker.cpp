/*
 * Lets the user choose a scenario for a flow session and moves that session on to recording or
 * running. show_scenario_picker_window starts a session with a roster, browsing moves the
 * highlight within it, and confirming or the hotkey leaves the picker. The roster is a light copy
 * of the scenario list with a revision, so a confirmation compares revisions and reads the full
 * scenario from the store again. Store reads happen without the flow lock, which is why confirming
 * locks twice and checks the session anew. Events and background tasks follow once the lock is
 * released.
 */
#include "flow/picker.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app_state.hpp"
#include "error.hpp"
#include "flow/capture.hpp"
#include "flow/drive.hpp"
#include "flow/session.hpp"
#include "flow/usage.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "runtime_config/runtime_config.hpp"
#include "settings/settings.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"

namespace parlix::flow {

namespace {

constexpr std::string_view kPickerSessionFailed = "Не удалось создать сессию сценария";
constexpr std::string_view kPickerNoMainWindow = "Главное окно Parlix не найдено";

// Some(7) or None: how the async-completion message writes the active session.
std::string picker_debug_id(std::optional<std::uint64_t> id) {
  return id ? fmt::format("Some({})", *id) : std::string("None");
}

// Some("id") or None, as the confirmation's log line writes an optional id.
std::string picker_debug_text(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

// The session check of an operation made under the lock: with an id, that session must be the
// active one.
std::optional<std::string> picker_session_mismatch(const FlowControllerState& flow,
                                                   std::optional<std::uint64_t> session_id,
                                                   std::string_view what) {
  // Without an id the caller accepts whatever is there, including no session at all.
  if (!session_id) return std::nullopt;
  if (!flow.active || flow.active->session_id != *session_id) {
    return session_gone_message(what, *session_id, active_id(flow.active));
  }
  return std::nullopt;
}

// A choice the picker cannot carry out: not retryable, nothing to retry from but the empty
// input.
void picker_fail(ActiveFlowSession& session, std::string_view message, std::string_view code) {
  session.fail(FlowCheckpoint{FlowCheckpoint::Input{}},
               FlowError{std::string(message), std::string(code), false});
}

// The tasks of a session that just left the picker.
void picker_start_tasks(shell::App& app, const FlowView& view) {
  // Works from the view taken under the lock at the transition. Phases other than the two below,
  // such as the error left by picker_fail, start nothing.
  if (!view.sessionId) return;
  if (view.phase == FlowPhase::ScenarioRunning) {
    spawn_local_engine_preload(app, *view.sessionId);
    spawn_drive_flow(app, *view.sessionId);
  } else if (view.phase == FlowPhase::RecordingForScenario) {
    // The engine is asked to load while the user is still speaking, so loading can overlap with
    // the recording.
    spawn_local_engine_preload(app, *view.sessionId);
    spawn_capture_for_session(app, *view.sessionId);
  }
}

}  // namespace

bool scenario_needs_recording(const scenarios::Scenario& scenario) {
  // Voice can be the source or only an added instruction: a scenario that works on selected text
  // with voiceInstruction set records too.
  return scenario.pipeline.source == scenarios::PipelineSource::Voice ||
         scenario.pipeline.voiceInstruction;
}

std::vector<scenarios::Scenario> order_picker_scenarios(std::span<const scenarios::Scenario> list,
                                                        scenarios::ScenarioKind kind,
                                                        std::string_view preferred_id) {
  std::vector<scenarios::Scenario> out;
  for (const scenarios::Scenario& scenario : scenarios::scenarios_for_kind(list, kind)) {
    out.push_back(scenario);
  }
  const auto preferred = std::find_if(
      out.begin(), out.end(), [&](const scenarios::Scenario& s) { return s.id == preferred_id; });
  // A swap, not a rotation: with A, B, C, D and C preferred the order becomes C, B, A, D. A
  // preferred id that is missing or already first leaves the list alone.
  if (preferred != out.end() && preferred != out.begin()) std::iter_swap(out.begin(), preferred);
  return out;
}

std::vector<scenarios::Scenario> picker_flow_scenarios(shell::App& app,
                                                       scenarios::ScenarioKind kind) {
  // Scenarios and tray settings come from one snapshot, so the preferred id and the list belong to
  // the same configuration.
  const runtime_config::RuntimeConfigSnapshot config = store::load_runtime_config_snapshot(app);
  const std::string& tray = kind == scenarios::ScenarioKind::Voice
                                ? config.settings.tray_voice_scenario_id
                                : config.settings.tray_selection_scenario_id;
  return order_picker_scenarios(config.scenarios, kind, tray);
}

PickerRoster build_picker_roster(shell::App& app, app_state::AppState& state,
                                 scenarios::ScenarioKind kind) {
  // Read first: a configuration applied while the list is read makes this roster stale rather
  // than a newer list carrying an older revision.
  PickerRoster roster;
  roster.revision = state.scenario_revision.load();
  for (const scenarios::Scenario& scenario : picker_flow_scenarios(app, kind)) {
    // Only the row data is kept; the full scenario is looked up again at confirmation.
    roster.items.push_back(RosterItem::from(scenario));
  }
  return roster;
}

std::expected<void, std::string> show_scenario_picker_window(shell::App& app,
                                                             app_state::AppState& state,
                                                             FlowSelectionSnapshot snapshot,
                                                             scenarios::ScenarioKind kind) {
  PickerRoster roster = build_picker_roster(app, state, kind);
  // Refused before a session is started, so an empty list leaves the current state untouched.
  if (roster.items.empty()) {
    return std::unexpected(
        error::err_structured("scenario.none_enabled", "No scenarios of this type are enabled"));
  }
  std::optional<std::string> kept;
  // Must be read before start_session puts a new session in place. A view that can't be read just
  // means no earlier highlight.
  if (auto view = current_flow_view(state); view && view->scenarioId) {
    if (roster.contains(*view->scenarioId)) kept = view->scenarioId;
  }
  const settings::Settings settings = settings_store::load_settings_impl(app);
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    auto started = (*flow)->start_session(std::move(snapshot), FlowPhase::ScenarioSelect, kind);
    if (!started || !(*flow)->active) return std::unexpected(std::string(kPickerSessionFailed));
    // Under the same lock as the start: a session without its roster is never seen.
    FlowData* data = (*flow)->active->data_mut();
    data->decode_mode = settings.stt_decode_mode;
    // With rows a, b, c and b highlighted before, b stays; if b has left the roster, a is chosen.
    // This reads the roster, so it comes before the move on the next line.
    data->scenario_id = kept ? std::move(kept) : std::optional(roster.items.front().id);
    data->roster = std::move(roster);
  }
  if (!app.has_window(MAIN_WINDOW)) return std::unexpected(std::string(kPickerNoMainWindow));
  RecordBarWindow& bar = record_bar_window(state);
  bar.position_main_window(app);
  // The page takes the new state before the window maps, so the first picture drawn after the
  // map is the picker's and not the state the bar was hidden in.
  auto emitted = emit_flow_changed(app, state);
  // The event's result is held back so that a failed emit still lets the window appear. If both
  // fail, the window's error is the one returned.
  if (auto shown = bar.show_overlay_window(app); !shown) return shown;
  return emitted;
}

// Starts a session whose scenario is already known, skipping the picker. It neither emits an event
// nor starts tasks; both are left to the caller, who gets the new session id.
std::expected<std::uint64_t, std::string> start_direct_scenario_session(
    app_state::AppState& state, FlowSelectionSnapshot snapshot, FlowPhase phase,
    scenarios::Scenario scenario, PickerRoster roster, settings::SttDecodeMode decode_mode) {
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(flow.error().display());
  auto started = (*flow)->start_session(std::move(snapshot), phase, scenario.kind);
  if (!started || !(*flow)->active) return std::unexpected(std::string(kPickerSessionFailed));
  FlowData* data = (*flow)->active->data_mut();
  data->decode_mode = decode_mode;
  data->scenario_id = scenario.id;
  // The text is read from the session because the snapshot was moved into it above. Usage and id
  // are taken from the scenario before it is moved on the next line.
  data->usage = build_flow_usage(scenario, data->snapshot.text, *started);
  data->active_scenario = std::move(scenario);
  data->roster = std::move(roster);
  return *started;
}

std::expected<FlowView, std::string> confirm_flow_scenario(
    shell::App& app, app_state::AppState& state, std::uint64_t roster_revision,
    std::optional<std::string> scenario_id, std::optional<std::uint64_t> session_id) {
  std::uint64_t session_revision = 0;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    // Copied out so the lock is free again before the comparison and any store read.
    session_revision = (*flow)->view().roster.revision;
  }
  const std::uint64_t current = state.scenario_revision.load();
  // All three revisions must agree. With the store at 5 and both the caller and the session at 4
  // the choice is stale, and so it is when only the caller lags behind.
  if (current == session_revision && current == roster_revision) {
    return confirm_flow_scenario_internal(app, state, std::move(scenario_id), session_id);
  }
  PARLIX_LOG_INFO(LOG_TARGET,
                  "confirm_flow_scenario: stale roster (caller={}, session={}, current={})",
                  roster_revision, session_revision, current);
  const std::string stale =
      error::err_structured("scenario.roster_stale", "The scenario list changed");
  auto view = current_flow_view(state);
  if (!view) return std::unexpected(std::move(view.error()));
  // Without a kind there is no list to rebuild.
  if (!view->scenarioKind) return std::unexpected(stale);
  // Built without the lock, as it reads the store; the session is therefore checked again below.
  PickerRoster fresh = build_picker_roster(app, state, *view->scenarioKind);
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    if (!session_id) return std::unexpected("Flow session ID is required for async completion");
    auto& active = (*flow)->active;
    if (!active || active->session_id != *session_id) {
      return std::unexpected(fmt::format(
          "Flow session is no longer active for async completion: expected #{}, active {}",
          *session_id, picker_debug_id(active_id(active))));
    }
    auto* select = std::get_if<FlowState::ScenarioSelect>(&active->state.value);
    // The picker was left in the meantime, so the fresh roster has no place to go.
    if (select == nullptr) return std::unexpected(stale);
    FlowData& data = select->data;
    // The highlight survives if its scenario is still listed. Otherwise it goes to the first row,
    // or to none when the list is empty.
    if (!data.scenario_id || !fresh.contains(*data.scenario_id)) {
      data.scenario_id = fresh.items.empty() ? std::nullopt : std::optional(fresh.items.front().id);
    }
    // Carries the new revision, so the next confirmation matches unless the list changes again.
    data.roster = std::move(fresh);
  }
  if (auto emitted = emit_flow_changed(app, state); !emitted)
    return std::unexpected(emitted.error());
  // Still an error after a successful refresh: nothing was started, and the user has to choose
  // again from the new list.
  return std::unexpected(stale);
}

std::expected<FlowView, std::string> confirm_flow_scenario_internal(
    shell::App& app, app_state::AppState& state, std::optional<std::string> scenario_id,
    std::optional<std::uint64_t> session_id) {
  constexpr std::string_view kWhat = "confirm_flow_scenario";
  // What the choice needs, read under the lock; the list is read from the store without it.
  std::uint64_t picked_session = 0;
  // Kept with the session id so that the second lock can tell whether this is still the same
  // picker.
  std::uint64_t picked_generation = 0;
  std::optional<std::string> target;
  std::optional<std::string> highlighted;
  scenarios::ScenarioKind kind = scenarios::ScenarioKind::Voice;
  bool listed = false;
  bool roster_empty = true;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    if (auto gone = picker_session_mismatch(**flow, session_id, kWhat)) {
      return std::unexpected(std::move(*gone));
    }
    const auto& active = (*flow)->active;
    const auto* select =
        active ? std::get_if<FlowState::ScenarioSelect>(&active->state.value) : nullptr;
    // Outside the picker a confirmation changes nothing and succeeds, so pressing twice doesn't
    // start the scenario twice.
    if (select == nullptr) return (*flow)->view();
    const FlowData& data = select->data;
    picked_session = active->session_id;
    picked_generation = active->generation;
    highlighted = data.scenario_id;
    // An id from the caller wins, then the highlighted row, then the first row.
    target = scenario_id ? scenario_id : data.scenario_id;
    if (!target && !data.roster.items.empty()) target = data.roster.items.front().id;
    kind = data.scenario_kind.value_or(scenarios::ScenarioKind::Voice);
    // Checked against the roster the user saw, not against the store.
    listed = target && data.roster.contains(*target);
    roster_empty = data.roster.items.empty();
  }
  std::optional<scenarios::Scenario> scenario;
  // An unlisted choice is bound to fail, so the store is not read for it.
  if (listed) {
    for (scenarios::Scenario& candidate : picker_flow_scenarios(app, kind)) {
      if (candidate.id == *target) {
        // The list is a temporary owned by this loop, so the match can be moved out of it.
        scenario = std::move(candidate);
        break;
      }
    }
  }
  FlowView view;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    auto& active = (*flow)->active;
    // The picker may have been closed or replaced while the list was read: act on nothing then.
    if (!active || active->session_id != picked_session ||
        active->generation != picked_generation ||
        !std::holds_alternative<FlowState::ScenarioSelect>(active->state.value)) {
      return (*flow)->view();
    }
    FlowData& data = *active->data_mut();
    // Two different failures: here the id was not in the roster or there was no row at all, while
    // the next branch is a listed scenario that has since gone from the store.
    if (!listed) {
      picker_fail(*active, "Нет доступных сценариев для этого типа",
                  roster_empty ? "scenario.none_enabled" : "scenario.unavailable");
    } else if (!scenario) {
      picker_fail(*active, "Сценарий больше недоступен", "scenario.unavailable");
    } else {
      PARLIX_LOG_INFO(
          LOG_TARGET,
          "confirm_flow_scenario: id='{}' (requested={}, prev={}, roster_len={}, revision={})",
          *target, picker_debug_text(scenario_id), picker_debug_text(highlighted),
          data.roster.items.size(), data.roster.revision);
      // Decided now because the scenario is moved into the session further down.
      const bool records = scenario_needs_recording(*scenario);
      data.scenario_id = scenario->id;
      // Clears what an earlier run may have left, so the new scenario starts without old text,
      // words or step counters.
      data.voice_instruction.reset();
      data.transcript.reset();
      data.result_text.reset();
      data.processor_index.reset();
      data.doubtful_words.clear();
      data.processor_count = 0;
      // Has to come before the move of the scenario on the next line.
      data.usage = build_flow_usage(*scenario, data.snapshot.text, active->session_id);
      data.active_scenario = std::move(scenario);
      // Comes last, when the session data is complete, so the new phase is never seen with the old
      // scenario's data.
      active->transition(records ? FlowPhase::RecordingForScenario : FlowPhase::ScenarioRunning);
    }
    // Taken under the same lock as the change, so the event, the tasks and the caller all follow
    // from this one result.
    view = (*flow)->view();
  }
  if (auto emitted = emit_flow_changed(app, state); !emitted)
    return std::unexpected(emitted.error());
  // The view's phase decides: a recording scenario starts the capture, a running one the drive, a
  // failed choice neither.
  picker_start_tasks(app, view);
  return view;
}

std::expected<FlowView, std::string> browse_flow_scenario(
    shell::App& app, app_state::AppState& state, std::int32_t direction,
    std::optional<scenarios::ScenarioKind> kind, std::optional<std::uint64_t> session_id) {
  if (!kind) return std::unexpected("Scenario kind is required for navigation");
  return browse_flow_scenario_internal(app, state, direction, *kind, session_id);
}

std::expected<FlowView, std::string> browse_flow_scenario_internal(
    shell::App& app, app_state::AppState& state, std::int32_t direction,
    scenarios::ScenarioKind kind, std::optional<std::uint64_t> session_id) {
  FlowView view;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    if (auto gone = picker_session_mismatch(**flow, session_id, "browse_flow_scenario")) {
      return std::unexpected(std::move(*gone));
    }
    auto& active = (*flow)->active;
    auto* select = active ? std::get_if<FlowState::ScenarioSelect>(&active->state.value) : nullptr;
    // A session without a kind counts as a mismatch too. The view comes back unchanged and no
    // event is sent.
    if (select == nullptr || select->data.scenario_kind != kind) return (*flow)->view();
    FlowData& data = select->data;
    if (data.roster.items.empty()) {
      data.scenario_id.reset();
      picker_fail(*active, "Нет доступных сценариев", "scenario.none_enabled");
    } else {
      // Signed, so that a step back from row 0 gives -1 for the clamp instead of wrapping to a
      // huge index.
      const auto last = static_cast<std::int64_t>(data.roster.items.size()) - 1;
      // No highlight, or one that is not in the roster, counts as row 0.
      const auto from = static_cast<std::int64_t>(
          data.scenario_id ? data.roster.position_of(*data.scenario_id).value_or(0) : 0);
      // The ends stop the movement, it doesn't wrap around. With three rows, 2 plus 1 stays at 2,
      // 0 minus 1 stays at 0, and 0 plus 5 lands on 2.
      const std::int64_t to = std::clamp(from + direction, std::int64_t{0}, last);
      data.scenario_id = data.roster.items[static_cast<std::size_t>(to)].id;
      PARLIX_LOG_INFO(
          LOG_TARGET,
          "browse_flow_scenario: {} -> {} (dir={}, id='{}', roster_len={}, revision={})", from, to,
          direction, *data.scenario_id, data.roster.items.size(), data.roster.revision);
    }
    view = (*flow)->view();
  }
  // Sent even when the highlight stayed at an end of the list.
  if (auto emitted = emit_flow_changed(app, state); !emitted)
    return std::unexpected(emitted.error());
  return view;
}

std::expected<FlowView, std::string> advance_flow_hotkey_internal(
    shell::App& app, app_state::AppState& state, std::optional<std::uint64_t> session_id) {
  if (auto active = ensure_flow_session_active(state, session_id, "advance_flow_hotkey"); !active) {
    return std::unexpected(std::move(active.error()));
  }
  auto view = current_flow_view(state);
  if (!view) return view;
  if (view->phase == FlowPhase::ScenarioSelect) {
    // Goes straight to the inner function with no id: the highlighted row is taken, and no roster
    // revisions are compared.
    return confirm_flow_scenario_internal(app, state, std::nullopt, session_id);
  }
  // In any other phase the hotkey only reports the current view.
  if (view->phase != FlowPhase::RecordingForScenario) return view;
  if (!session_id) return std::unexpected("Flow session ID is required for advance");
  if (auto moved =
          set_flow_phase_for_session(app, state, *session_id, FlowPhase::TranscribingForScenario);
      !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  // Read again because the first view still shows the recording phase.
  view = current_flow_view(state);
  if (!view) return view;
  // Transcription and the steps after it run in this task; the caller gets its view without
  // waiting for them.
  if (view->sessionId) spawn_drive_flow(app, *view->sessionId);
  return view;
}

std::expected<CaptureFailureStop, std::string> stop_recording_after_capture_failure(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id) {
  auto view = current_flow_view(state);
  if (!view) return std::unexpected(std::move(view.error()));
  // An empty session id is unequal as well, so a flow that has already ended lands here.
  if (view->sessionId != session_id) return CaptureFailureStop::NotApplicable;
  // Must return before the advance below, which in this phase would confirm the highlighted
  // scenario without the user having chosen it.
  if (view->phase == FlowPhase::ScenarioSelect) return CaptureFailureStop::StillChoosing;
  if (view->phase != FlowPhase::RecordingForScenario) return CaptureFailureStop::NotApplicable;
  // Takes the same path as the user's hotkey, so the session moves on to transcribing.
  if (auto advanced = advance_flow_hotkey_internal(app, state, session_id); !advanced) {
    return std::unexpected(std::move(advanced.error()));
  }
  return CaptureFailureStop::Stopped;
}

}  // namespace parlix::flow
