/*
 * Puts sessions into a chosen state through the flow controller, calls one operation and compares
 * the returned view, the last "flow-changed" event and the calls that reached the window doubles.
 * Retry tests swap the runtime out for the length of the call, so the drive task cannot move the
 * session on before it is inspected. The bar can be hidden by two routes, through the record bar
 * double or through the shell, and each is logged separately, so the tests can tell which one ran.
 */
#include "flow/operations.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flow/testing/picker_fixture.hpp"
#include "platform/shell/app.hpp"
#include "support/eventually.hpp"

// Retry, cancel, dismiss and open settings on real sessions of the flow controller; the record
// bar is the recording double over the headless shell's window "main".
namespace parlix::flow {
namespace operations_test {

using parlix::testing::eventually;
using scenarios::ScenarioKind;
using testing::picker_scenario;

// Helpers that build sessions directly under the controller lock, skipping the capture and the
// steps that would normally lead there, plus lookups in the two call logs.
class FlowOperations : public testing::PickerFixture {
 protected:
  // A session of `scenario` that failed with `error` at `checkpoint`.
  std::uint64_t failed(FlowCheckpoint checkpoint, FlowError error,
                       scenarios::Scenario scenario = picker_scenario("b", ScenarioKind::Voice)) {
    auto flow = state_.flow_controller.lock();
    FlowSelectionSnapshot snapshot;
    snapshot.text = "выделение";
    const std::uint64_t id =
        *(*flow)->start_session(std::move(snapshot), FlowPhase::ScenarioRunning, scenario.kind);
    auto& session = *(*flow)->active;
    session.data_mut()->active_scenario = std::move(scenario);
    // Index 1 of 2 is deliberately not the default, so a retry that forgot to reset the progress
    // would show.
    session.data_mut()->processor_index = 1;
    session.data_mut()->processor_count = 2;
    // Comes last: the scenario and progress must be in the data before the session turns into a
    // failed one.
    session.fail(std::move(checkpoint), std::move(error));
    return id;
  }

  // A running session whose output is claimed and being typed (or pasted).
  std::uint64_t delivering(bool typing) {
    // Follows the controller's own order: the output is claimed first, and the claim is then
    // needed to begin the dispatch. `typing` chooses between the typing status and a paste.
    std::uint64_t id = 0;
    auto flow = state_.flow_controller.lock();
    id = *(*flow)->start_session({}, FlowPhase::ScenarioRunning, ScenarioKind::Voice);
    auto claim = (*flow)->claim_output(id, "текст", std::nullopt);
    EXPECT_TRUE(claim);
    EXPECT_TRUE((*flow)->begin_output_dispatch(*claim, typing));
    return id;
  }

  // Only the phase is set; no capture task is spawned, so no microphone is involved.
  void recording_session() {
    auto flow = state_.flow_controller.lock();
    (void)(*flow)->start_session({}, FlowPhase::RecordingForScenario, ScenarioKind::Voice);
  }

  // The view "flow-changed" carried last.
  nlohmann::json last_change() const {
    const auto changes = app_.events().emitted("flow-changed");
    // Without any event this gives a null JSON value, on which at() throws, so the test fails
    // clearly instead of reading the back of an empty vector.
    return changes.empty() ? nlohmann::json() : nlohmann::json::parse(changes.back().payload);
  }

  // Looks in the record bar double's log, where hiding reads "hide"; shell_called below looks for
  // the shell's own "hide main".
  bool bar_called(const std::string& call) {
    const auto calls = seams_.log->calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  bool shell_called(const std::string& call) {
    const auto calls = app_.calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
};

TEST_F(FlowOperations, ARetryRestartsFromTheCheckpointUnderANewGeneration) {
  // `transcript` and `result` are the values expected after the retry, not inputs to it.
  struct Case {
    std::string name;
    FlowCheckpoint checkpoint;
    scenarios::Scenario scenario;
    FlowPhase phase;
    std::optional<std::string> transcript;
    std::optional<std::string> result;
  };
  const auto voice = picker_scenario("b", ScenarioKind::Voice);
  const auto selection = picker_scenario("x", ScenarioKind::Selection);
  const auto instructed = picker_scenario("y", ScenarioKind::Selection, true);
  // An output checkpoint returns as the result text. An input checkpoint returns as the transcript
  // only for scenarios that record, so the plain selection case expects neither value while the
  // instructed one expects "сказано".
  const std::vector<Case> cases = {
      {"output",
       {FlowCheckpoint::Output{"готово"}},
       voice,
       FlowPhase::ScenarioRunning,
       std::nullopt,
       "готово"},
      {"voice input",
       {FlowCheckpoint::Input{"сказано"}},
       voice,
       FlowPhase::ScenarioRunning,
       "сказано",
       std::nullopt},
      {"selection input",
       {FlowCheckpoint::Input{"сказано"}},
       selection,
       FlowPhase::ScenarioRunning,
       std::nullopt,
       std::nullopt},
      {"instructed selection input",
       {FlowCheckpoint::Input{"сказано"}},
       instructed,
       FlowPhase::ScenarioRunning,
       "сказано",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps would run on: the drive task is kept from starting.
    runtime::Runtime* runtime = std::exchange(state_.runtime, nullptr);
    // Each case starts a fresh session in generation 1, which is why the single retry always leads
    // to 2.
    const std::uint64_t id =
        failed(c.checkpoint, FlowError{"сбой", std::nullopt, true}, c.scenario);
    auto retried = retry_active_flow(app_, state_, id, false);
    // Put back before the assertion, since a failed ASSERT leaves the test at once and would
    // otherwise leave the fixture without a runtime.
    state_.runtime = runtime;
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(retried->phase, c.phase);
    EXPECT_EQ(retried->processorIndex, std::nullopt);
    EXPECT_EQ(retried->processorCount, 0U);
    EXPECT_EQ(retried->resultText, c.result);
    // The event must carry the same phase as the returned view.
    EXPECT_EQ(last_change().at("phase"), json_text(c.phase));
    with_session([&](ActiveFlowSession& s) {
      EXPECT_EQ(s.generation, 2U);
      EXPECT_EQ(s.data()->transcript, c.transcript);
    });
  }
}

TEST_F(FlowOperations, ARetryFromTheAudioRecordsAgainUnlessTheRecordingWasKept) {
  runtime::Runtime* runtime = std::exchange(state_.runtime, nullptr);
  std::uint64_t id = failed({FlowCheckpoint::Audio{}}, FlowError{"сбой", std::nullopt, true});
  with_session([](ActiveFlowSession& s) {
    // The samples' content does not matter: the retry only looks at whether a recording is
    // present.
    s.data_mut()->recorded_audio = std::make_shared<const std::vector<float>>(3200, 0.1F);
  });
  EXPECT_EQ(retry_active_flow(app_, state_, id, false)->phase, FlowPhase::TranscribingForScenario);
  // Restored before the second half, which needs the capture task to run for real.
  state_.runtime = runtime;

  id = failed({FlowCheckpoint::Audio{}}, FlowError{"сбой", std::nullopt, true});
  // Starts out as true, so that the false expected in the event proves the retry cleared it.
  with_session([](ActiveFlowSession& s) { s.data_mut()->capture_ready = true; });
  auto retried = retry_active_flow(app_, state_, id, false);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(last_change().at("phase"), "recording_for_scenario");
  EXPECT_EQ(last_change().at("captureReady"), false);
  // The capture task starts the microphone again and reports it ready.
  EXPECT_TRUE(eventually([&] { return capture_running() && view().captureReady; }));
}

TEST_F(FlowOperations, ARetryIsRefusedUnlessTheSessionFailedRetryably) {
  const FlowError permanent{"нет доступа", "permission.accessibility_missing_typing", false};
  const std::uint64_t id = failed({FlowCheckpoint::Output{"готово"}}, permanent);
  // Taken before the attempts, to show that a refused retry sends no event.
  const std::size_t before = flow_changes();
  struct Case {
    std::optional<std::uint64_t> session;
    std::string error;
  };
  // One case per check: the error's own flag, a missing id and an id that is not the active one.
  // All three are tried without `force`.
  const std::vector<Case> cases = {
      {id, "Flow retry rejected: error is not retryable without a fix"},
      {std::nullopt, "Flow session ID is required for retry"},
      {id + 1, "Flow session is no longer active for retry_flow_scenario: expected #" +
                   std::to_string(id + 1) + ", active #" + std::to_string(id)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_active_flow(app_, state_, c.session, false).error(), c.error);
  }
  // The refusals leave the session failed with its checkpoint intact, which the forced retry below
  // depends on.
  EXPECT_EQ(view().phase, FlowPhase::Error);
  EXPECT_EQ(flow_changes(), before);

  // After the user fixed the cause.
  runtime::Runtime* runtime = std::exchange(state_.runtime, nullptr);
  // `force` lifts only the retryable check; the id and the checkpoint are still required.
  auto forced = retry_active_flow(app_, state_, id, true);
  state_.runtime = runtime;
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(forced->phase, FlowPhase::ScenarioRunning);
  with_session([](ActiveFlowSession& s) { EXPECT_EQ(s.generation, 2U); });

  // The forced retry took the session out of its error state, so there is nothing left to restart
  // from.
  EXPECT_EQ(retry_active_flow(app_, state_, id, true).error(), "Flow retry has no checkpoint");
}

TEST_F(FlowOperations, CancellingEndsTheSessionExceptDuringDelivery) {
  // Typing is told to stop; the typing itself ends the session.
  const std::uint64_t typing = delivering(true);
  auto cancelled = cancel_flow_session(app_, state_, typing);
  // Cancelling succeeds although the session is still there, holding its claimed output with the
  // stop request set.
  ASSERT_TRUE(cancelled) << cancelled.error();
  with_session([](ActiveFlowSession& s) {
    const auto& out = std::get<FlowState::OutputClaimed>(s.state.value);
    EXPECT_TRUE(std::get<OutputStatus::Typing>(out.status.value).stop_requested);
    EXPECT_TRUE(s.operation.is_cancelled());
  });

  // Starting this session takes the place of the one still marked as typing, so the next checks
  // concern the paste alone.
  const std::uint64_t pasting = delivering(false);
  // A paste that is under way is not interrupted: the cancel returns an error and the session
  // stays.
  EXPECT_EQ(cancel_flow_session(app_, state_, pasting).error(), "Rejected(AlreadyDispatching)");
  EXPECT_TRUE(session_active());
  EXPECT_EQ(cancel_flow_session(app_, state_, pasting + 1).error(),
            "Flow session is no longer active for cancel_flow_session: expected #" +
                std::to_string(pasting + 1) + ", active #" + std::to_string(pasting));

  // Anything else ends, hiding the bar.
  recording_session();
  // No id is given, so the cancel applies to the active recording session.
  auto ended = cancel_flow_session(app_, state_, std::nullopt);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->phase, FlowPhase::Idle);
  EXPECT_FALSE(session_active());
  EXPECT_TRUE(bar_called("hide"));
}

TEST_F(FlowOperations, CancellingWithoutASessionHidesTheBar) {
  // The bar has to be visible beforehand, or the final visibility check would prove nothing.
  ASSERT_TRUE(app_.show_window("main"));
  // Id 4 belongs to no session. With none active the id is not checked, so this is no error.
  auto idle = cancel_flow_session(app_, state_, 4);
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(idle->phase, FlowPhase::Idle);
  EXPECT_FALSE(idle->sessionId);
  // Without a session the hide goes through the shell, not through the record bar double.
  EXPECT_TRUE(shell_called("hide main"));
  EXPECT_FALSE(app_.window_state("main")->visible);
}

TEST_F(FlowOperations, ANoticeIsDismissedOnlyWithoutASession) {
  recording_session();
  // Succeeds without doing anything, because a session is active.
  ASSERT_TRUE(dismiss_flow_notice(app_, state_));
  EXPECT_FALSE(bar_called("hide"));

  (void)clear_flow_session(state_, std::nullopt);
  ASSERT_TRUE(dismiss_flow_notice(app_, state_));
  EXPECT_TRUE(bar_called("hide"));
  // From here the double refuses to hide, and its message must reach the caller unchanged.
  seams_.bar->fail_hide("the bar is gone");
  EXPECT_EQ(dismiss_flow_notice(app_, state_).error(), "the bar is gone");
}

TEST_F(FlowOperations, OpeningTheSettingsEndsTheSessionAndHidesTheBar) {
  recording_session();
  ASSERT_TRUE(transition_to_settings(app_, state_));
  EXPECT_FALSE(session_active());
  // The exact list also fixes the order: the bar is hidden before the settings open.
  EXPECT_EQ(seams_.log->calls(), (std::vector<std::string>{"hide", "open settings"}));

  // No session: the shell hides the bar itself.
  seams_.log->clear();
  ASSERT_TRUE(transition_to_settings(app_, state_));
  EXPECT_TRUE(shell_called("hide main"));
  // The double's log was cleared, so only the opening is in it; the hide went to the shell this
  // time.
  EXPECT_EQ(seams_.log->calls(), (std::vector<std::string>{"open settings"}));

  seams_.log->clear();
  // Makes the shell refuse the hide. The caller gets the shell's reason behind a Russian prefix
  // saying that the main window could not be hidden before the settings were opened.
  app_.refuse_requests("main", shell::WindowRequest::Hide, "окно занято");
  EXPECT_EQ(transition_to_settings(app_, state_).error(),
            "Не удалось скрыть главное окно перед открытием настроек: окно занято");
  // An empty log shows that the settings window was not opened after the failed hide.
  EXPECT_TRUE(seams_.log->calls().empty());
}

}  // namespace operations_test
}  // namespace parlix::flow
