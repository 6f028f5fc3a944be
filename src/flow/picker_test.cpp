/*
 * Drives the picker through its public functions and checks what a call leaves behind: the
 * returned view or error, the live session, the bar's recorded calls, the number of flow-change
 * events and the log lines. A typical test opens a session with `open`, may write into it directly
 * through `with_session` to reach a state it needs, and then confirms, browses or advances it. The
 * id from `open` ties the later calls to that session, and `id + 1` plays a session that is not
 * the live one. Captures and drive tasks finish in the background, so their effects are awaited
 * with `eventually`, while phases and views are checked at once.
 */
#include "flow/picker.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flow/testing/picker_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

// The picker on a real flow controller over the stored scenarios of a data directory of its
// own; the record bar is the recording double, the captures run on the scripted microphone and
// the drive tasks deliver into the text-output double.
namespace parlix::flow {
namespace picker_test {

using parlix::testing::eventually;
using parlix::testing::LogCapture;
using scenarios::ScenarioKind;
using testing::picker_scenario;

// The system dictation scenario, first of the voice list.
scenarios::Scenario voice_assistant() { return scenarios::Scenario::voice_assistant(); }

std::string code_of(const std::string& structured) {
  return nlohmann::json::parse(structured).at("code").get<std::string>();
}

class Picker : public testing::PickerFixture {
 protected:
  Picker() {
    // Both kinds get three enabled scenarios, which the expected orders and the roster_len=3 in
    // the log line below rely on. The extra flag on "y" makes it the one selected-text scenario
    // here that starts by recording.
    store_scenarios({voice_assistant(), picker_scenario("b", ScenarioKind::Voice),
                     picker_scenario("c", ScenarioKind::Voice),
                     picker_scenario("x", ScenarioKind::Selection),
                     picker_scenario("y", ScenarioKind::Selection, true),
                     picker_scenario("z", ScenarioKind::Selection)});
  }

  // Opens the picker of `kind` on a selection of `text`; the new session's id.
  std::uint64_t open(ScenarioKind kind, std::string text = "выделенный текст") {
    FlowSelectionSnapshot snapshot;
    snapshot.text = std::move(text);
    snapshot.appName = "Fixture";
    auto shown = show_scenario_picker_window(app_, state_, std::move(snapshot), kind);
    // The message is streamed only when the expectation fails, so error() is not touched on
    // success. The opening itself returns no id, hence the read from the view on the next line.
    EXPECT_TRUE(shown) << shown.error();
    return *view().sessionId;
  }

  // Writes the highlight straight into the session without looking at the list, so a test can also
  // point it at an id that is not listed, such as "gone".
  void highlight(const std::string& id) {
    with_session([&](ActiveFlowSession& s) { s.data_mut()->scenario_id = id; });
  }
};

// Tells a swap from a move to the front: with "c" preferred, voice-assistant, b, c becomes c, b,
// voice-assistant, whereas a move would give c, voice-assistant, b.
TEST_F(Picker, TheTrayScenarioOfTheKindIsSwappedIntoFirstPlace) {
  struct Case {
    ScenarioKind kind;
    std::string tray;
    std::vector<std::string> roster;
  };
  const std::vector<Case> cases = {
      {ScenarioKind::Voice, "c", {"c", "b", "voice-assistant"}},
      {ScenarioKind::Voice, "nobody", {"voice-assistant", "b", "c"}},
      {ScenarioKind::Voice, "voice-assistant", {"voice-assistant", "b", "c"}},
      {ScenarioKind::Selection, "z", {"z", "y", "x"}},
      {ScenarioKind::Selection, "y", {"y", "x", "z"}},
      // The tray setting of the other kind is not this kind's.
      {ScenarioKind::Selection, "", {"x", "y", "z"}},
  };
  // A value set by hand before the lists are built, so the 7 in each roster can only come from the
  // state's revision.
  state_.scenario_revision = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tray);
    // The other kind's setting is filled so that mixing the two up shows: in the "z" case a lookup
    // of the voice setting would search for "c", find nothing and leave x, y, z.
    use_settings([&](settings::Settings& s) {
      s.tray_voice_scenario_id = c.kind == ScenarioKind::Voice ? c.tray : "c";
      s.tray_selection_scenario_id = c.kind == ScenarioKind::Selection ? c.tray : "";
    });
    const PickerRoster roster = build_picker_roster(app_, state_, c.kind);
    EXPECT_EQ(ids(roster), c.roster);
    EXPECT_EQ(roster.revision, 7U);
  }
}

TEST_F(Picker, DisabledScenariosAndOtherKindsAreNotListed) {
  auto hidden = picker_scenario("hidden", ScenarioKind::Selection);
  hidden.enabled = false;
  // The disabled scenario is stored ahead of "x", so it would take the first place if the filter
  // let it through.
  store_scenarios({voice_assistant(), picker_scenario("b", ScenarioKind::Voice), hidden,
                   picker_scenario("x", ScenarioKind::Selection)});
  const auto roster = build_picker_roster(app_, state_, ScenarioKind::Selection);
  // Must stop the test on a mismatch, because the next line indexes the first item.
  ASSERT_EQ(roster.items.size(), 1U);
  EXPECT_EQ(roster.items[0], (RosterItem{"x", "Сценарий x", "icon-x", false}));
}

TEST_F(Picker, OpeningShowsTheBarOnANewSessionWithTheFirstHighlighted) {
  // Set before the opening because the session takes its decode mode at that moment; the check on
  // the session's data below reads it back.
  use_settings([](settings::Settings& s) { s.stt_decode_mode = settings::SttDecodeMode::FullBuffer; });
  const std::uint64_t id = open(ScenarioKind::Selection);
  const FlowView shown = view();
  EXPECT_EQ(shown.phase, FlowPhase::ScenarioSelect);
  EXPECT_EQ(shown.scenarioKind, ScenarioKind::Selection);
  EXPECT_EQ(shown.scenarioId, "x");
  EXPECT_EQ(ids(shown.roster), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(shown.snapshot->text, "выделенный текст");
  with_session([](ActiveFlowSession& s) {
    EXPECT_EQ(s.data()->decode_mode, settings::SttDecodeMode::FullBuffer);
  });
  // The order matters too: the bar is positioned before it is shown.
  EXPECT_EQ(seams_.log->calls(), (std::vector<std::string>{"position", "show"}));
  EXPECT_EQ(flow_changes(), 1U);

  // Again: a new session, the highlight kept while it is listed.
  highlight("z");
  EXPECT_GT(open(ScenarioKind::Selection), id);
  EXPECT_EQ(view().scenarioId, "z");
  // An id that is not in the new list is not carried over, and the highlight falls back to the
  // first scenario, "x".
  highlight("gone");
  open(ScenarioKind::Selection);
  EXPECT_EQ(view().scenarioId, "x");
}

// Two failures at different depths: an empty list is refused before anything changes, a missing
// bar is noticed only after the session has been created.
TEST_F(Picker, OpeningFailsWithoutScenariosOrWithoutTheBar) {
  store_scenarios({voice_assistant()});
  FlowSelectionSnapshot snapshot;
  auto empty = show_scenario_picker_window(app_, state_, snapshot, ScenarioKind::Selection);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), R"({"code":"scenario.none_enabled","fallback":"No scenarios of this )"
                           R"(type are enabled"})");
  EXPECT_FALSE(session_active());
  EXPECT_TRUE(seams_.log->calls().empty());

  // A missing bar leaves the new session in place.
  ASSERT_TRUE(app_.close_window("main"));
  EXPECT_EQ(show_scenario_picker_window(app_, state_, snapshot, ScenarioKind::Voice).error(),
            "Главное окно Parlix не найдено");
  EXPECT_EQ(view().phase, FlowPhase::ScenarioSelect);
  // Zero covers both attempts: the opening that created a session but could not show the bar
  // emitted no change either.
  EXPECT_EQ(flow_changes(), 0U);
}

TEST_F(Picker, AConfirmationAgainstAStaleListRefreshesItOnce) {
  const std::uint64_t id = open(ScenarioKind::Voice);
  highlight("b");
  // The user's configuration drops "b" while the picker shows it.
  store_scenarios({voice_assistant(), picker_scenario("c", ScenarioKind::Voice)});
  // The session's list still carries revision 0, so the caller's 0 matches the session but not the
  // current 1. Agreement of two of the three is not enough, and the confirmation is refused.
  state_.scenario_revision = 1;
  // Counted after the opening, so the difference below belongs to the confirmations alone.
  const std::size_t before = flow_changes();
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);

  auto stale = confirm_flow_scenario(app_, state_, 0, "b", id);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(),
            R"({"code":"scenario.roster_stale","fallback":"The scenario list changed"})");
  EXPECT_TRUE(logs.has("confirm_flow_scenario: stale roster (caller=0, session=0, current=1)"));
  const FlowView refreshed = view();
  EXPECT_EQ(refreshed.phase, FlowPhase::ScenarioSelect);
  EXPECT_EQ(refreshed.roster.revision, 1U);
  EXPECT_EQ(ids(refreshed.roster), (std::vector<std::string>{"voice-assistant", "c"}));
  // The highlighted "b" has left the list, so the refresh moves the highlight to the first
  // remaining scenario.
  EXPECT_EQ(refreshed.scenarioId, "voice-assistant");
  EXPECT_EQ(flow_changes(), before + 1);

  struct Refusal {
    std::uint64_t revision;
    std::optional<std::uint64_t> session;
    std::string error;
  };
  // Both calls also pass the outdated revision 0, yet the session error is what comes back: the
  // session is settled before the revisions are compared, and a wrong or absent id triggers no
  // refresh.
  const std::vector<Refusal> refusals = {
      {0, std::nullopt, "Flow session ID is required for async completion"},
      {0, id + 5,
       "Flow session is no longer active for async completion: expected #" +
           std::to_string(id + 5) + ", active Some(" + std::to_string(id) + ")"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(confirm_flow_scenario(app_, state_, r.revision, std::nullopt, r.session).error(),
              r.error);
  }
  EXPECT_EQ(flow_changes(), before + 1);

  // With the revisions agreeing again the confirmation goes through.
  auto confirmed = confirm_flow_scenario(app_, state_, 1, "c", id);
  ASSERT_TRUE(confirmed) << confirmed.error();
  // The refreshed list carries revision 1, so caller, session and state now agree, and "c", a
  // voice scenario, starts by recording.
  EXPECT_EQ(confirmed->phase, FlowPhase::RecordingForScenario);
  EXPECT_EQ(confirmed->activeScenario->id, "c");
}

TEST_F(Picker, ConfirmingOutsideThePickerChangesNothing) {
  const std::uint64_t id = open(ScenarioKind::Voice);
  // Only the phase is changed; no scenario is confirmed, which is why activeScenario must still be
  // empty after the call.
  with_session([](ActiveFlowSession& s) { s.transition(FlowPhase::RecordingForScenario); });
  const std::size_t before = flow_changes();
  auto confirmed = confirm_flow_scenario_internal(app_, state_, "c", id);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->phase, FlowPhase::RecordingForScenario);
  EXPECT_FALSE(confirmed->activeScenario);
  EXPECT_EQ(flow_changes(), before);
  // The id is checked even though the phase would make the call a no-op: a foreign session gets an
  // error, not the unchanged view.
  EXPECT_EQ(confirm_flow_scenario_internal(app_, state_, "c", id + 1).error(),
            "Flow session is no longer active for confirm_flow_scenario: expected #" +
                std::to_string(id + 1) + ", active #" + std::to_string(id));
}

// Separates three ways a choice can fail. A listed scenario that is disabled in the configuration
// gets its own message, an id outside the list shares the code but not the message, and an empty
// list has a code of its own.
TEST_F(Picker, AChoiceThatIsNoLongerAvailableFailsTheSession) {
  struct Case {
    std::string name;
    std::vector<scenarios::Scenario> stored_after;
    std::optional<std::string> requested;
    bool empty_roster;
    std::string message;
    std::string code;
  };
  auto disabled_b = picker_scenario("b", ScenarioKind::Voice);
  disabled_b.enabled = false;
  // An empty `stored_after` leaves the configuration alone, and without `requested` the choice
  // falls to the highlighted "b".
  const std::vector<Case> cases = {
      {"disabled since the picker opened",
       {voice_assistant(), disabled_b},
       std::nullopt,
       false,
       "Сценарий больше недоступен",
       "scenario.unavailable"},
      {"never listed",
       {},
       "elsewhere",
       false,
       "Нет доступных сценариев для этого типа",
       "scenario.unavailable"},
      {"nothing listed",
       {},
       std::nullopt,
       true,
       "Нет доступных сценариев для этого типа",
       "scenario.none_enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_scenarios({voice_assistant(), picker_scenario("b", ScenarioKind::Voice)});
    const std::uint64_t id = open(ScenarioKind::Voice);
    highlight("b");
    if (c.empty_roster) {
      // The highlight is cleared along with the items, so neither it nor a first listed scenario
      // is left to fall back on.
      with_session([](ActiveFlowSession& s) {
        s.data_mut()->roster.items.clear();
        s.data_mut()->scenario_id.reset();
      });
    }
    if (!c.stored_after.empty()) store_scenarios(c.stored_after);
    // The cases without a request go through the advance action, which shows that it confirms the
    // open picker with the same failures.
    auto result = c.requested ? confirm_flow_scenario_internal(app_, state_, c.requested, id)
                              : advance_flow_hotkey_internal(app_, state_, id);
    // The call itself succeeds: an unavailable choice is reported through the returned view in
    // phase error, not as an unexpected value.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->phase, FlowPhase::Error);
    EXPECT_EQ(result->errorMsg, c.message);
    EXPECT_EQ(result->errorCode, c.code);
    EXPECT_FALSE(result->retryable);
    with_session([](ActiveFlowSession& s) {
      // std::get throws if the state holds another alternative, so this line also proves that the
      // session's own state is the error.
      EXPECT_EQ(std::get<FlowState::Error>(s.state.value).checkpoint,
                (FlowCheckpoint{FlowCheckpoint::Input{}}));
    });
    EXPECT_FALSE(capture_running());
  }
}

TEST_F(Picker, BrowsingMovesTheHighlightWithinTheList) {
  struct Step {
    std::int32_t direction;
    std::string to;
  };
  const std::uint64_t id = open(ScenarioKind::Selection);
  highlight("y");
  // Starting at "y", index 1 of 0 to 2: 5 clamps to 2, -5 to 0, 1 moves to 1, -1 back to 0, and
  // the last -1 stays at 0.
  for (const Step& step : std::vector<Step>{{5, "z"}, {-5, "x"}, {1, "y"}, {-1, "x"}, {-1, "x"}}) {
    const std::size_t before = flow_changes();
    auto moved = browse_flow_scenario(app_, state_, step.direction, ScenarioKind::Selection, id);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->scenarioId, step.to) << step.direction;
    // Holds for the last step as well, so a move that ends on the same scenario still emits a
    // change.
    EXPECT_EQ(flow_changes(), before + 1);
  }
  // A highlight that is not in the list counts as the first place, so one step forward lands on
  // index 1, "y".
  highlight("gone");
  EXPECT_EQ(browse_flow_scenario_internal(app_, state_, 1, ScenarioKind::Selection, id)->scenarioId,
            "y");
  // INT32_MIN has no positive counterpart in 32 bits, so a step worked out through its negation
  // would overflow. The result expected here is the ordinary clamp to the first scenario.
  EXPECT_EQ(browse_flow_scenario_internal(app_, state_, INT32_MIN, ScenarioKind::Selection, id)
                ->scenarioId,
            "x");

  // Another kind, a missing kind, another session.
  const std::size_t before = flow_changes();
  // A picker of another kind is no error: the view comes back as it is, while a missing kind or a
  // foreign session is refused. None of the three emits a change.
  EXPECT_EQ(browse_flow_scenario(app_, state_, 1, ScenarioKind::Voice, id)->scenarioId, "x");
  EXPECT_EQ(browse_flow_scenario(app_, state_, 1, std::nullopt, id).error(),
            "Scenario kind is required for navigation");
  EXPECT_EQ(browse_flow_scenario(app_, state_, 1, ScenarioKind::Selection, id + 1).error(),
            "Flow session is no longer active for browse_flow_scenario: expected #" +
                std::to_string(id + 1) + ", active #" + std::to_string(id));
  EXPECT_EQ(flow_changes(), before);

  with_session([](ActiveFlowSession& s) { s.data_mut()->roster.items.clear(); });
  // Browsing accepts an absent session id and then acts on the live session, unlike the advance
  // action and the bar's confirmation, which require one.
  auto empty = browse_flow_scenario(app_, state_, 1, ScenarioKind::Selection, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->phase, FlowPhase::Error);
  EXPECT_EQ(empty->errorMsg, "Нет доступных сценариев");
  EXPECT_EQ(empty->errorCode, "scenario.none_enabled");
  EXPECT_FALSE(empty->scenarioId);
}

TEST_F(Picker, AConfirmedScenarioRecordsOrRunsAtOnce) {
  struct Case {
    ScenarioKind kind;
    std::string id;
    FlowPhase phase;
  };
  const std::vector<Case> cases = {
      {ScenarioKind::Selection, "x", FlowPhase::ScenarioRunning},
      {ScenarioKind::Selection, "y", FlowPhase::RecordingForScenario},
      {ScenarioKind::Voice, "b", FlowPhase::RecordingForScenario},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::uint64_t id = open(c.kind, "текст " + c.id);
    // Leftovers of an earlier run are planted here, so the checks below prove that the
    // confirmation resets the processor count and drops the transcript.
    with_session([](ActiveFlowSession& s) {
      s.data_mut()->transcript = "old";
      s.data_mut()->processor_count = 3;
    });
    LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);
    auto confirmed = confirm_flow_scenario_internal(app_, state_, c.id, id);
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_EQ(confirmed->phase, c.phase);
    EXPECT_EQ(confirmed->scenarioId, c.id);
    EXPECT_EQ(confirmed->activeScenario->id, c.id);
    EXPECT_EQ(confirmed->processorCount, 0U);
    // The previous id is the first listed one because nothing moved the highlight after the
    // opening; for "b" that is voice-assistant.
    EXPECT_TRUE(logs.has("confirm_flow_scenario: id='" + c.id + "' (requested=Some(\"" + c.id +
                         "\"), prev=Some(\"" + confirmed->roster.items[0].id +
                         "\"), roster_len=3, revision=0)"));
    if (c.phase == FlowPhase::ScenarioRunning) {
      // No steps: the drive task pastes the selection as it is and ends the session.
      EXPECT_TRUE(delivered("текст " + c.id));
      EXPECT_TRUE(eventually([&] { return !session_active(); }));
    } else {
      // The phase changes before the microphone is ready, so the capture is checked only after the
      // view reports it.
      EXPECT_TRUE(eventually([&] { return view().captureReady; }));
      EXPECT_TRUE(capture_running());
      with_session([](ActiveFlowSession& s) {
        EXPECT_FALSE(s.data()->transcript);
        ASSERT_TRUE(s.data()->usage);
        EXPECT_EQ(s.data()->usage->request_id, std::to_string(s.session_id));
      });
      // Ends this case's capture before the loop opens the next session.
      recording::cancel_active_recording(state_);
    }
  }
}

TEST_F(Picker, TheAdvanceActionStopsARecordingIntoTheDriveTask) {
  const std::uint64_t id = open(ScenarioKind::Voice);
  // The same action means two things here: this first call confirms the picker, and the later one
  // with the same id stops the recording.
  ASSERT_EQ(advance_flow_hotkey_internal(app_, state_, id)->phase, FlowPhase::RecordingForScenario);
  ASSERT_TRUE(eventually([&] { return view().captureReady; }));

  EXPECT_EQ(advance_flow_hotkey_internal(app_, state_, std::nullopt).error(),
            "Flow session ID is required for advance");
  // The refused call has not disturbed the recording.
  EXPECT_EQ(view().phase, FlowPhase::RecordingForScenario);
  EXPECT_EQ(advance_flow_hotkey_internal(app_, state_, id + 1).error(),
            "Flow session is no longer active for advance_flow_hotkey: expected #" +
                std::to_string(id + 1) + ", active #" + std::to_string(id));

  auto advanced = advance_flow_hotkey_internal(app_, state_, id);
  ASSERT_TRUE(advanced) << advanced.error();
  // The drive task stops the capture; nothing was said, so the session ends.
  EXPECT_TRUE(eventually([&] { return !capture_running() && !session_active(); }));
}

// Walks one session through the three answers: still choosing while the picker is open, stopped
// while it records, and not applicable once that recording has ended or when the id is not the
// live session's.
TEST_F(Picker, ACaptureFailureInThePickerWaitsUntilTheSessionRecords) {
  const std::uint64_t id = open(ScenarioKind::Voice);
  EXPECT_EQ(stop_recording_after_capture_failure(app_, state_, id),
            CaptureFailureStop::StillChoosing);
  EXPECT_EQ(stop_recording_after_capture_failure(app_, state_, id + 1),
            CaptureFailureStop::NotApplicable);
  // Succeeds because the StillChoosing answer left the picker open.
  ASSERT_TRUE(advance_flow_hotkey_internal(app_, state_, id));
  ASSERT_TRUE(eventually([&] { return view().captureReady; }));

  EXPECT_EQ(stop_recording_after_capture_failure(app_, state_, id), CaptureFailureStop::Stopped);
  EXPECT_TRUE(eventually([&] { return !capture_running(); }));
  EXPECT_EQ(stop_recording_after_capture_failure(app_, state_, id),
            CaptureFailureStop::NotApplicable);
}

TEST_F(Picker, ADirectStartCarriesTheScenarioAndItsUsage) {
  // The open voice picker is there to be replaced: the direct start must leave its own
  // selected-text session as the live one.
  open(ScenarioKind::Voice);
  FlowSelectionSnapshot snapshot;
  snapshot.text = "три слова тут";
  const auto scenario = picker_scenario("x", ScenarioKind::Selection);
  PickerRoster roster = build_picker_roster(app_, state_, ScenarioKind::Selection);
  auto id = start_direct_scenario_session(state_, snapshot, FlowPhase::ScenarioRunning, scenario,
                                          roster, settings::SttDecodeMode::FullBuffer);
  ASSERT_TRUE(id) << id.error();
  with_session([&](ActiveFlowSession& s) {
    EXPECT_EQ(s.session_id, *id);
    EXPECT_EQ(s.phase(), FlowPhase::ScenarioRunning);
    EXPECT_EQ(s.data()->scenario_kind, ScenarioKind::Selection);
    EXPECT_EQ(s.data()->scenario_id, "x");
    EXPECT_EQ(s.data()->active_scenario, scenario);
    EXPECT_EQ(s.data()->roster, roster);
    EXPECT_EQ(s.data()->decode_mode, settings::SttDecodeMode::FullBuffer);
    ASSERT_TRUE(s.data()->usage);
    // Characters are counted, not bytes: 11 Cyrillic letters and 2 spaces make 13, while the UTF-8
    // text is 24 bytes long.
    EXPECT_EQ(s.data()->usage->selected_text_char_count, 13U);
  });
}

}  // namespace picker_test
}  // namespace parlix::flow
