/*
 * Presses the three hotkeys synchronously and judges each press by the phase and session id the
 * flow view shows afterwards, by the captured log lines and by the notices raised. A test sets the
 * selection, puts a session into the wanted phase with `session_in`, presses, and reads the view
 * back. Cases in one table share a fixture, so a case either clears what the one before left or
 * builds on it. Where background tasks could change the phase before it is checked,
 * `state_.runtime` is taken away for the press and put back right after.
 */
#include "flow/actions.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flow/picker.hpp"
#include "flow/testing/picker_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

// The three hotkey actions, called as the registry's tasks call them, on real sessions of the
// flow controller; the selection comes from the platform double's PRIMARY answer, or from a
// probe of the clipboard double when it has none.
namespace parlix::flow {
namespace actions_test {

using adapters::testing::FakeClipboard;
using parlix::testing::eventually;
using parlix::testing::LogCapture;
using scenarios::ScenarioKind;
using testing::picker_scenario;

class HotkeyActions : public testing::PickerFixture {
 protected:
  HotkeyActions() {
    // Two scenarios of each kind, so a picker of either kind lists exactly two. Only "y" carries
    // the instruction flag, which makes a selection scenario record before it runs.
    store_scenarios({scenarios::Scenario::voice_assistant(),
                     picker_scenario("b", ScenarioKind::Voice),
                     picker_scenario("x", ScenarioKind::Selection),
                     picker_scenario("y", ScenarioKind::Selection, true)});
    select("выделено");
  }

  void select(std::optional<std::string> text) { platform_->set_front_selection(std::move(text)); }

 public:
  // The presses are public because the case tables call them through a `HotkeyActions&`; the test
  // classes derive from this one, and C++ refuses protected access through a reference to the
  // base.
  RecordingHotkeyObservation observe() { return capture_recording_hotkey_observation(app_); }
  // Observes and presses back to back, so the observation is fresh. Staleness is tested by calling
  // the action with an observation taken earlier.
  void press_recording() { emit_recording_triggered_with_observation(app_, observe()); }
  void press_picker() { emit_scenario_picker_triggered(app_, clipboard_); }
  // Builds the scenario on the spot instead of looking it up, so a test can press the hotkey of an
  // id that was never stored, such as "gone".
  void press_scenario(const std::string& id, ScenarioKind kind, bool instruction = false) {
    emit_scenario_triggered(app_, picker_scenario(id, kind, instruction), clipboard_);
  }

 protected:
  // A session as a picker of `kind` leaves it when `id` is confirmed, moved to `phase`.
  std::uint64_t session_in(FlowPhase phase, ScenarioKind kind, const std::string& id) {
    FlowSelectionSnapshot snapshot;
    snapshot.text = "выделено";
    // The picker is opened for real, so each call yields a session with an id of its own; only the
    // phase and the scenario are then set by hand.
    EXPECT_TRUE(show_scenario_picker_window(app_, state_, snapshot, kind));
    with_session([&](ActiveFlowSession& s) {
      s.data_mut()->scenario_id = id;
      s.data_mut()->active_scenario = picker_scenario(id, kind);
      // The error phase needs a checkpoint and an error, which `transition` has no argument for,
      // so it is entered through `fail`.
      if (phase == FlowPhase::Error) {
        s.fail(FlowCheckpoint{FlowCheckpoint::Audio{}}, FlowError{"сбой", std::nullopt, true});
      } else {
        s.transition(phase);
      }
    });
    return *view().sessionId;
  }

  // The notice carries its error as a string that is itself JSON, hence the second parse. With too
  // few notices the result is empty, so the comparison fails with a readable message instead of
  // reading past the end.
  std::string notice_code(std::size_t index = 0) {
    const auto all = notices();
    if (all.size() <= index) return "";
    return nlohmann::json::parse(all[index].at("error").get<std::string>()).at("code");
  }

  // Holds text that nobody selected. If a probe took it for the selection, a press without one
  // would open a picker instead of raising the notice.
  FakeClipboard clipboard_{"чужое"};
};

TEST_F(HotkeyActions, APressWhileAnotherRunsIsDropped) {
  struct Case {
    std::string line;
    std::function<void(HotkeyActions&)> press;
  };
  const std::vector<Case> cases = {
      {"recording hotkey: ignored double-fire", [](HotkeyActions& t) { t.press_recording(); }},
      {"scenario picker hotkey: ignored double-fire", [](HotkeyActions& t) { t.press_picker(); }},
      {"scenario hotkey: ignored double-fire",
       [](HotkeyActions& t) { t.press_scenario("x", ScenarioKind::Selection); }},
  };
  // Set by hand to stand for a press that is still running.
  state_.hotkey_dispatch_busy = true;
  for (const Case& c : cases) {
    LogCapture logs(std::string(LOG_TARGET), logging::Level::Debug);
    c.press(*this);
    EXPECT_TRUE(logs.has(c.line));
    EXPECT_FALSE(session_active());
  }
  EXPECT_TRUE(seams_.log->calls().empty());
  // The flag belongs to the press that is running, so a dropped press must leave it set; clearing
  // it would let a third press in beside the first.
  EXPECT_TRUE(state_.hotkey_dispatch_busy);

  state_.hotkey_dispatch_busy = false;
  press_picker();
  // A press that was acted on clears the flag itself; otherwise every later press would be
  // dropped.
  EXPECT_FALSE(state_.hotkey_dispatch_busy);
  EXPECT_EQ(view().phase, FlowPhase::ScenarioSelect);
}

TEST_F(HotkeyActions, TheRecordingHotkeyActsByTheObservedPhase) {
  struct Case {
    std::string name;
    std::optional<FlowPhase> phase;
    ScenarioKind kind;
    // The phase the session shows after the press; none: no session.
    std::optional<FlowPhase> after;
    // Empty when only the phase is checked.
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no session", std::nullopt, ScenarioKind::Voice, FlowPhase::ScenarioSelect, ""},
      {"picker", FlowPhase::ScenarioSelect, ScenarioKind::Voice, FlowPhase::RecordingForScenario,
       "confirm_flow_scenario: id='b'"},
      {"recording", FlowPhase::RecordingForScenario, ScenarioKind::Voice,
       FlowPhase::TranscribingForScenario, ""},
      {"running", FlowPhase::ScenarioRunning, ScenarioKind::Voice, FlowPhase::ScenarioRunning,
       "recording hotkey bypass: not executed ("},
      {"transcribing", FlowPhase::TranscribingForScenario, ScenarioKind::Voice,
       FlowPhase::TranscribingForScenario,
       "recording hotkey: ignored, phase TranscribingForScenario"},
      {"error", FlowPhase::Error, ScenarioKind::Voice, FlowPhase::Error,
       "recording hotkey: ignored, phase Error"},
      {"selection session", FlowPhase::RecordingForScenario, ScenarioKind::Selection,
       FlowPhase::RecordingForScenario, "recording hotkey: ignored, active session is not voice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)clear_flow_session(state_, std::nullopt);
    // An earlier case may have left a recording active, and the next one has to start without it.
    recording::cancel_active_recording(state_);
    // The id has to fit the kind: "b" is a voice scenario, "x" a selection one. Without a phase no
    // session is made, and the press itself must open the picker.
    if (c.phase) session_in(*c.phase, c.kind, c.kind == ScenarioKind::Voice ? "b" : "x");
    // The drive task that a stopped recording starts must not race the check.
    runtime::Runtime* runtime = std::exchange(state_.runtime, nullptr);
    LogCapture logs(std::string(LOG_TARGET), logging::Level::Debug);
    press_recording();
    // Put back before the checks, because a failing `ASSERT_TRUE` leaves the test at once and
    // would leave the state without its runtime.
    state_.runtime = runtime;
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.has(c.line));
    }
    ASSERT_TRUE(session_active());
    EXPECT_EQ(view().phase, *c.after);
    EXPECT_EQ(view().scenarioKind, c.kind);
  }
  EXPECT_TRUE(notices().empty());
}

TEST_F(HotkeyActions, ARecordingPressMadeStaleIsIgnored) {
  const std::uint64_t first = session_in(FlowPhase::RecordingForScenario, ScenarioKind::Voice, "b");
  const RecordingHotkeyObservation observed = observe();
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    RecordingHotkeyObservation observation;
    std::string line;
  };
  // The order matters. The first case raises the generation of the observed session, the second
  // replaces that session, and the third presses on the session the second left, with an
  // observation that saw none.
  const std::vector<Case> cases = {
      {"a new generation", [&] { with_session([](ActiveFlowSession& s) { s.generation += 1; }); },
       observed, "recording hotkey: ignored, generation changed since observation"},
      {"a new session",
       [&] { session_in(FlowPhase::RecordingForScenario, ScenarioKind::Voice, "b"); }, observed,
       "recording hotkey: ignored, session changed since observation"},
      {"a session that appeared", [] {}, RecordingHotkeyObservation{},
       "recording hotkey: ignored, a session appeared since observation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.meanwhile();
    // Taken after the change and before the press, so the comparison below covers only what the
    // press did.
    const FlowView before = view();
    LogCapture logs(std::string(LOG_TARGET), logging::Level::Debug);
    emit_recording_triggered_with_observation(app_, c.observation);
    EXPECT_TRUE(logs.has(c.line));
    EXPECT_EQ(view().phase, FlowPhase::RecordingForScenario);
    EXPECT_EQ(view().sessionId, before.sessionId);
  }
  // Shows that the second case really replaced the session, so its log line was not earned by the
  // generation alone.
  EXPECT_NE(view().sessionId, first);
}

TEST_F(HotkeyActions, ThePickerHotkeyNeedsASelection) {
  select(std::nullopt);
  press_picker();
  EXPECT_FALSE(session_active());
  EXPECT_EQ(notice_code(), "scenario.selection_required");
  // The refusal still brings up the bar, although no session is opened.
  EXPECT_EQ(seams_.log->calls(), (std::vector<std::string>{"position", "show"}));
  // The probe left the clipboard as it found it.
  EXPECT_EQ(clipboard_.text(), "чужое");

  select("выделено");
  press_picker();
  EXPECT_EQ(view().phase, FlowPhase::ScenarioSelect);
  EXPECT_EQ(view().scenarioKind, ScenarioKind::Selection);
  EXPECT_EQ(view().snapshot->text, "выделено");
}

TEST_F(HotkeyActions, ThePickerHotkeyInAnOpenPickerRestartsOrAdvances) {
  press_picker();
  const std::uint64_t first = *view().sessionId;
  // Moves the highlight to "y", so that the restart has a browsed choice to discard and to name in
  // the log.
  with_session([](ActiveFlowSession& s) { s.data_mut()->scenario_id = "y"; });

  select("другое");
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);
  press_picker();
  // The lengths are characters, not bytes: "выделено" has 8 characters in 16 bytes of UTF-8,
  // "другое" 6 in 12.
  EXPECT_TRUE(
      logs.has("scenario picker hotkey: selection changed (8 -> 6 chars) -> restart "
               "picker (browsed selection y discarded)"));
  const std::uint64_t second = *view().sessionId;
  // A restart opens a new session with a higher id instead of putting the new text into the old
  // one.
  EXPECT_GT(second, first);
  EXPECT_EQ(view().phase, FlowPhase::ScenarioSelect);
  EXPECT_EQ(view().snapshot->text, "другое");

  // The same text with a line break after it: the highlighted scenario is confirmed.
  with_session([](ActiveFlowSession& s) { s.data_mut()->scenario_id = "y"; });
  select("другое\n");
  press_picker();
  EXPECT_EQ(view().sessionId, second);
  // Confirming "y" leads to recording and not straight to a run, because it was stored with the
  // instruction flag.
  EXPECT_EQ(view().phase, FlowPhase::RecordingForScenario);
  EXPECT_EQ(view().activeScenario->id, "y");
  recording::cancel_active_recording(state_);

  // Nothing selected any more: refused, the session stays.
  select(std::nullopt);
  press_picker();
  EXPECT_EQ(view().sessionId, second);

  // A voice session is none of the picker hotkey's business.
  (void)clear_flow_session(state_, std::nullopt);
  const std::uint64_t voice = session_in(FlowPhase::ScenarioSelect, ScenarioKind::Voice, "b");
  select("выделено");
  press_picker();
  EXPECT_EQ(view().sessionId, voice);
  EXPECT_EQ(view().phase, FlowPhase::ScenarioSelect);
}

TEST_F(HotkeyActions, AScenarioHotkeyInAnOpenPickerConfirmsItsScenarioWhenListed) {
  struct Case {
    std::string name;
    ScenarioKind picker;
    std::string pressed;
    ScenarioKind kind;
    FlowPhase after;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"other kind", ScenarioKind::Voice, "x", ScenarioKind::Selection, FlowPhase::ScenarioSelect,
       "scenario hotkey: ignored 'x', active session is kind Voice (active scenario: b)"},
      {"listed", ScenarioKind::Voice, "b", ScenarioKind::Voice, FlowPhase::RecordingForScenario,
       "scenario hotkey 'b' fired inside picker: overrides browsed selection voice-assistant"},
      {"not listed", ScenarioKind::Voice, "gone", ScenarioKind::Voice, FlowPhase::ScenarioSelect,
       "scenario hotkey: scenario 'gone' is no longer in the enabled list, ignoring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording::cancel_active_recording(state_);
    session_in(FlowPhase::ScenarioSelect, c.picker, "voice-assistant");
    // `session_in` made "voice-assistant" both the browsed and the active scenario. Making "b" the
    // active one tells them apart in the log: the refusal for the other kind names the active "b",
    // the override names the browsed "voice-assistant".
    with_session([](ActiveFlowSession& s) {
      s.data_mut()->active_scenario = picker_scenario("b", ScenarioKind::Voice);
    });
    LogCapture logs(std::string(LOG_TARGET), logging::Level::Debug);
    press_scenario(c.pressed, c.kind);
    EXPECT_TRUE(logs.has(c.line));
    EXPECT_EQ(view().phase, c.after);
  }
  // The last press was refused, so the active scenario is still the "b" set by hand and not
  // "gone".
  EXPECT_EQ(view().activeScenario->id, "b");
}

TEST_F(HotkeyActions, AScenarioHotkeyDuringAnOperationIsIgnored) {
  session_in(FlowPhase::TranscribingForScenario, ScenarioKind::Voice, "b");
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Debug);
  // Even the hotkey of the session's own scenario is ignored here: it confirms only in an open
  // picker.
  press_scenario("b", ScenarioKind::Voice);
  EXPECT_TRUE(
      logs.has("scenario hotkey: ignored 'b', active operation in progress (phase "
               "TranscribingForScenario, active scenario b)"));
  EXPECT_EQ(view().phase, FlowPhase::TranscribingForScenario);
}

TEST_F(HotkeyActions, AScenarioHotkeyStartsItsScenarioDirectly) {
  struct Case {
    std::string id;
    ScenarioKind kind;
    bool instruction;
    FlowPhase phase;
  };
  // A selection scenario without an instruction runs at once; one with an instruction, like a
  // voice scenario, has to record first.
  const std::vector<Case> cases = {
      {"x", ScenarioKind::Selection, false, FlowPhase::ScenarioRunning},
      {"y", ScenarioKind::Selection, true, FlowPhase::RecordingForScenario},
      {"b", ScenarioKind::Voice, false, FlowPhase::RecordingForScenario},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    seams_.log->clear();
    // The bar's log can be cleared between cases, but the emitted events pile up, so the search
    // below starts at the count reached before the press.
    const std::size_t before = flow_changes();
    press_scenario(c.id, c.kind, c.instruction);
    // The first event of this scenario's session is the session as started: the tasks it
    // started (and those of the case before) may have emitted around it.
    const auto changes = app_.events().emitted("flow-changed");
    nlohmann::json shown;
    for (std::size_t i = before; i < changes.size() && shown.is_null(); ++i) {
      auto payload = nlohmann::json::parse(changes[i].payload);
      if (payload.at("scenarioId") == c.id) shown = std::move(payload);
    }
    ASSERT_FALSE(shown.is_null());
    EXPECT_EQ(shown.at("phase"), json_text(c.phase));
    EXPECT_EQ(shown.at("scenarioId"), c.id);
    // The roster holds only the scenarios of the pressed one's kind: "x" and "y", or the voice
    // assistant and "b".
    EXPECT_EQ(shown.at("roster").at("items").size(), 2U);
    const auto bar = seams_.log->calls();
    // At least two, since more calls may follow; only the first two and their order are fixed.
    ASSERT_GE(bar.size(), 2U);
    EXPECT_EQ(bar[0], "position");
    EXPECT_EQ(bar[1], "show");
    if (c.phase == FlowPhase::ScenarioRunning) {
      EXPECT_TRUE(delivered("выделено"));
      // The end of the session is emitted after it is gone.
      EXPECT_TRUE(eventually([&] {
        const auto all = app_.events().emitted("flow-changed");
        return nlohmann::json::parse(all.back().payload).at("phase") == "idle";
      }));
    } else {
      // Waits until the capture is reported ready, so the cancel that follows meets a recording
      // that has started and not one still starting.
      EXPECT_TRUE(eventually([&] { return session_active() && view().captureReady; }));
      recording::cancel_active_recording(state_);
      (void)clear_flow_session(state_, std::nullopt);
    }
  }

  // A selected-text scenario needs a selection that is not blank.
  select("  \n");
  press_scenario("x", ScenarioKind::Selection);
  EXPECT_FALSE(session_active());
  EXPECT_EQ(notice_code(), "scenario.selection_required");

  // Without the bar the session stays, and the press says which scenario it was.
  ASSERT_TRUE(app_.close_window("main"));
  select("выделено");
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Error);
  // Without a runtime no capture task can start, so the phase checked below is the one the press
  // itself set.
  runtime::Runtime* runtime = std::exchange(state_.runtime, nullptr);
  press_scenario("b", ScenarioKind::Voice);
  state_.runtime = runtime;
  // The message names the scenario by its title, not by its id.
  EXPECT_TRUE(logs.has("Главное окно Parlix не найдено для сценария 'Сценарий b'"));
  EXPECT_EQ(view().phase, FlowPhase::RecordingForScenario);
}

}  // namespace actions_test
}  // namespace parlix::flow
