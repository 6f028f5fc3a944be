/*
 * Checks what the session operations return, what they leave in the controller and which events
 * they send. The fixture starts sessions and edits the controller directly under its lock, which
 * sends no event, so the counted "flow-changed" events come from the operation under test.
 * Failures are brought about by making the event emitter or the bar refuse, or by throwing while
 * the controller lock is held. The tests lean on fresh numbering: in a new fixture the first
 * session has id 1 and generation 1, and the expected messages contain those numbers.
 */
#include "flow/session.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "error.hpp"
#include "flow/seam.hpp"
#include "flow/testing/recording_seam.hpp"
#include "platform/shell/headless.hpp"
#include "support/log_capture.hpp"

// The session operations on a real flow controller behind a headless shell, whose emitter keeps
// every event, and the recording double of the record bar.
namespace parlix::flow {
namespace session_test {

using parlix::testing::LogCapture;

class FlowSession : public ::testing::Test {
 protected:
  FlowSession() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    seams_.install(state_);
  }

  // Starting while a session is active replaces it and gives the next id; several tests use this
  // to obtain a stale id. A failed start is not handled, since the result is dereferenced
  // directly.
  std::uint64_t start(FlowPhase phase, std::string selection = "") {
    auto flow = state_.flow_controller.lock();
    FlowSelectionSnapshot snapshot;
    snapshot.text = std::move(selection);
    return *(*flow)->start_session(std::move(snapshot), phase, scenarios::ScenarioKind::Voice);
  }

  // Runs `f` with the lock held, so `f` must not call a session operation, which would ask for the
  // same lock. The result is returned by value and stays usable after the lock is gone.
  template <class F>
  auto with_flow(F&& f) {
    auto flow = state_.flow_controller.lock();
    return f(**flow);
  }

  // The label has to equal `MAIN_WINDOW`, which `report_hotkey_failure` looks for; without this
  // call a test runs with no bar window.
  void create_bar() {
    app_context::WindowConfig bar;
    bar.label = "main";
    bar.url = "/";
    bar.visible = false;
    ASSERT_TRUE(app_.create_window(bar));
  }

  // The guard is destroyed while the exception unwinds, and from then on every attempt to lock the
  // controller fails. The exception is caught here because only that effect is wanted.
  void poison_flow_controller() {
    try {
      auto flow = state_.flow_controller.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }

  // Counts from the start of the test and is never reset, so the expectations are running totals.
  std::size_t flow_changes() const { return app_.events().emitted("flow-changed").size(); }

  // Members are built in the order of declaration: the context needs the assets, and the app needs
  // both the context and the state. Reordering them would hand out objects that are not
  // constructed yet.
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  testing::RecordingSeams seams_;
};

constexpr std::string_view kLockFailure = "State lock failed: недоступно flow controller";

TEST_F(FlowSession, FlowChangedCarriesTheViewWithSortedKeys) {
  const std::uint64_t id = start(FlowPhase::ScenarioRunning, "выделено");
  // Written straight into the data, so the single event counted below can only come from the
  // explicit emit.
  with_flow([](FlowControllerState& flow) { flow.active->data_mut()->result_text = "итог"; });
  ASSERT_TRUE(emit_flow_changed(app_, state_));

  const auto events = app_.events().emitted("flow-changed");
  ASSERT_EQ(events.size(), 1U);
  const auto view = current_flow_view(state_);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->sessionId, id);
  // The view itself is serialized in its declared order and begins with "sessionId", while the
  // event payload begins with "activeScenario"; comparing both shows that only the key order
  // differs.
  const auto ordered = json::dump_compact(to_json(*view)).value();
  EXPECT_TRUE(
      ordered.starts_with(R"({"sessionId":1,"phase":"scenario_running","snapshot":{"text")"))
      << ordered;
  // The same members, every object's keys in ascending order.
  EXPECT_EQ(events[0].payload, json::dump_compact(json::Value(to_json(*view))).value());
  EXPECT_TRUE(events[0].payload.starts_with(R"({"activeScenario":null,"captureReady":false,)"))
      << events[0].payload;
  EXPECT_NE(events[0].payload.find(R"("snapshot":{"appBundleId":null,"appName":null,)"),
            std::string::npos);

  // From here on the emitter refuses, which lets the test see the emitter's text wrapped in the
  // message of the operation.
  app_.events().fail_with("window gone");
  EXPECT_EQ(emit_flow_changed(app_, state_).error(),
            "Не удалось эмитить flow-changed: window gone");
}

TEST_F(FlowSession, TheSameErrorReportedTwiceEmitsOnce) {
  const std::uint64_t id = start(FlowPhase::RecordingForScenario);
  ASSERT_TRUE(set_flow_error_for_generation(app_, state_, id, 1, "нет микрофона",
                                            "audio.raw.unavailable", true));
  // An exact repeat: message, code, retryability and the kept audio checkpoint all match, so the
  // total stays at one event.
  ASSERT_TRUE(set_flow_error_for_generation(app_, state_, id, 1, "нет микрофона",
                                            "audio.raw.unavailable", true));
  EXPECT_EQ(flow_changes(), 1U);
  // Only `retryable` differs from the stored error, and that is enough to store it and send a
  // second event.
  ASSERT_TRUE(set_flow_error_for_generation(app_, state_, id, 1, "нет микрофона",
                                            "audio.raw.unavailable", false));
  EXPECT_EQ(flow_changes(), 2U);

  const auto view = *current_flow_view(state_);
  EXPECT_EQ(view.phase, FlowPhase::Error);
  EXPECT_EQ(view.errorMsg, "нет микрофона");
  EXPECT_EQ(view.errorCode, "audio.raw.unavailable");
  EXPECT_FALSE(view.retryable);

  // The code alone has no effect without a message: the call succeeds and the total stays at two.
  EXPECT_TRUE(set_flow_error_for_generation(app_, state_, id, 1, std::nullopt, "x", true));
  EXPECT_EQ(flow_changes(), 2U);
  // The message gives the expected session and generation, not the active ones, so "#1/2" is the
  // pair that was passed in.
  EXPECT_EQ(set_flow_error_for_generation(app_, state_, id, 2, "m", std::nullopt, true).error(),
            "Flow generation is no longer active: expected #1/2");
  EXPECT_EQ(set_flow_error_for_generation(app_, state_, id + 1, 1, "m", std::nullopt, true).error(),
            "Flow generation is no longer active: expected #2/1");
}

TEST_F(FlowSession, TheRetryCheckpointFollowsTheStateOfTheFailure) {
  struct Case {
    std::string name;
    FlowPhase phase;
    // Brings the freshly started session into the state to be failed; it is run through
    // `with_flow`, so the lock is held.
    std::function<void(FlowControllerState&)> prepare;
    FlowCheckpoint checkpoint;
  };
  // Wraps a change of the session's data into a `prepare` function, so that a case spells out only
  // the fields it sets.
  const auto with_data = [](auto change) {
    return [change](FlowControllerState& flow) { change(*flow.active->data_mut()); };
  };
  const std::vector<Case> cases = {
      {"picker",
       FlowPhase::ScenarioSelect,
       [](FlowControllerState&) {},
       {FlowCheckpoint::Input{"выделено"}}},
      {"recording",
       FlowPhase::RecordingForScenario,
       with_data([](FlowData& d) { d.transcript = "t"; }),
       {FlowCheckpoint::Audio{}}},
      {"transcribing",
       FlowPhase::TranscribingForScenario,
       [](FlowControllerState&) {},
       {FlowCheckpoint::Audio{}}},
      {"running with a result",
       FlowPhase::ScenarioRunning,
       with_data([](FlowData& d) {
         // Both texts are set to show the precedence: the result is chosen although a transcript
         // is there as well.
         d.transcript = "сказано";
         d.result_text = "итог";
       }),
       {FlowCheckpoint::Output{"итог"}}},
      {"running with a transcript",
       FlowPhase::ScenarioRunning,
       with_data([](FlowData& d) { d.transcript = "сказано"; }),
       {FlowCheckpoint::Input{"сказано"}}},
      {"running on the selection",
       FlowPhase::ScenarioRunning,
       [](FlowControllerState&) {},
       {FlowCheckpoint::Input{"выделено"}}},
      {"output claimed",
       FlowPhase::ScenarioRunning,
       [](FlowControllerState& flow) {
         // Claiming moves the session to another state that still reports `ScenarioRunning`, so
         // the checkpoint has to come from the result in its data.
         flow.active->data_mut()->result_text = "итог";
         (void)flow.claim_output(flow.active->session_id, "итог", std::nullopt);
       },
       {FlowCheckpoint::Output{"итог"}}},
      // Not the selection: the retry still restarts where the first failure left it.
      {"an earlier failure",
       FlowPhase::RecordingForScenario,
       [](FlowControllerState& flow) {
         // The session is failed by hand first, so the later failure finds an error state and must
         // take over its audio checkpoint while replacing the error text.
         flow.active->fail(FlowCheckpoint{FlowCheckpoint::Audio{}},
                           FlowError{"раньше", std::nullopt, true});
       },
       {FlowCheckpoint::Audio{}}},
  };
  for (const auto& c : cases) {
    // Each case starts a new session over the last one. The id grows but the generation begins at
    // 1 again, which is why the call below can pass a constant 1.
    const std::uint64_t id = start(c.phase, "выделено");
    with_flow(c.prepare);
    ASSERT_TRUE(set_flow_error_for_generation(app_, state_, id, 1, "сбой", std::nullopt, true))
        << c.name;
    with_flow([&](FlowControllerState& flow) {
      const auto* failed = std::get_if<FlowState::Error>(&flow.active->state.value);
      // A fatal assertion leaves only this lambda, but that is enough to keep a null pointer from
      // being read in the next lines.
      ASSERT_NE(failed, nullptr) << c.name;
      EXPECT_EQ(failed->checkpoint, c.checkpoint) << c.name;
      EXPECT_EQ(failed->error, (FlowError{"сбой", std::nullopt, true})) << c.name;
    });
  }
}

TEST_F(FlowSession, APhaseIsSetOnlyOnTheActiveSessionAndOnlyWhenItChanges) {
  EXPECT_EQ(set_flow_phase_for_session(app_, state_, 7, FlowPhase::ScenarioRunning).error(),
            "Flow session is no longer active for async completion: expected #7, active None");
  const std::uint64_t id = start(FlowPhase::RecordingForScenario);
  // The session has id 1, so `id + 6` asks for 7 again; the message now shows "Some(1)" where it
  // showed "None" without a session.
  EXPECT_EQ(set_flow_phase_for_session(app_, state_, id + 6, FlowPhase::ScenarioRunning).error(),
            "Flow session is no longer active for async completion: expected #7, active Some(1)");

  ASSERT_TRUE(set_flow_phase_for_session(app_, state_, id, FlowPhase::TranscribingForScenario));
  EXPECT_EQ(flow_changes(), 1U);
  // The second request finds the phase already set and returns before the event, so the total
  // stays at one.
  ASSERT_TRUE(set_flow_phase_for_session(app_, state_, id, FlowPhase::TranscribingForScenario));
  EXPECT_EQ(flow_changes(), 1U);

  with_flow([&](FlowControllerState& flow) {
    // This transition goes past the operation and sends nothing, so the expected total below is
    // still the one event from before.
    flow.active->transition(FlowPhase::ScenarioRunning);
    (void)flow.claim_output(id, "итог", std::nullopt);
  });
  // A claimed output shows as running its scenario: nothing to change.
  ASSERT_TRUE(set_flow_phase_for_session(app_, state_, id, FlowPhase::ScenarioRunning));
  EXPECT_EQ(flow_changes(), 1U);
  // The result text is still visible, so the request for the same phase has not replaced the
  // claimed state with a plain running one.
  EXPECT_EQ(current_flow_view(state_)->resultText, "итог");
}

TEST_F(FlowSession, CancelIsRefusedOnlyWhileTheOutputIsBeingDelivered) {
  EXPECT_TRUE(reject_cancel_while_dispatching(state_, 1));
  const std::uint64_t id = start(FlowPhase::ScenarioRunning);
  EXPECT_TRUE(reject_cancel_while_dispatching(state_, id));
  // The claim is only taken here and its dispatch has not begun, so cancelling must still be
  // allowed in the next check.
  const OutputClaim claim =
      with_flow([&](FlowControllerState& flow) { return *flow.claim_output(id, "x", 1); });
  EXPECT_TRUE(reject_cancel_while_dispatching(state_, id));
  // Covers both ways a dispatch can begin, with typing and without; each has to block a cancel.
  for (const bool typing : {true, false}) {
    with_flow([&](FlowControllerState& flow) {
      auto& claimed = std::get<FlowState::OutputClaimed>(flow.active->state.value);
      // The first round leaves the claim dispatching. Setting it back to `Claimed` lets the second
      // round begin a dispatch from the same starting point.
      claimed.status.value = OutputStatus::Claimed{claim.claim_id};
      ASSERT_TRUE(flow.begin_output_dispatch(claim, typing));
    });
    EXPECT_EQ(reject_cancel_while_dispatching(state_, id).error(), "Rejected(AlreadyDispatching)");
    // The refusal applies to the named session alone: no id at all, or the id of another session,
    // passes even during the dispatch.
    EXPECT_TRUE(reject_cancel_while_dispatching(state_, std::nullopt));
    EXPECT_TRUE(reject_cancel_while_dispatching(state_, id + 1));
  }
}

TEST_F(FlowSession, SessionAndGenerationChecksNameTheStep) {
  // With no session at all both checks give the same text, and the generation is never looked at.
  EXPECT_EQ(ensure_flow_generation_active(state_, 1, 1, "capture").error(),
            "Flow session is no longer active for capture: expected #1, but no active session "
            "remains");
  EXPECT_EQ(ensure_flow_session_active(state_, 1, "capture").error(),
            "Flow session is no longer active for capture: expected #1, but no active session "
            "remains");
  EXPECT_TRUE(ensure_flow_session_active(state_, std::nullopt, "capture"));

  // This session gets id 1 and is replaced at once by the next, so 1 serves below as the id of a
  // session that has gone.
  start(FlowPhase::ScenarioSelect);
  const std::uint64_t id = start(FlowPhase::RecordingForScenario);
  EXPECT_TRUE(ensure_flow_generation_active(state_, id, 1, "capture"));
  EXPECT_TRUE(ensure_flow_session_active(state_, id, "capture"));
  EXPECT_EQ(ensure_flow_generation_active(state_, 1, 1, "capture").error(),
            "Flow session is no longer active for capture: expected #1, active #2");
  EXPECT_EQ(ensure_flow_session_active(state_, 1, "capture").error(),
            "Flow session is no longer active for capture: expected #1, active #2");
  // The session matches this time, so the shorter generation message appears, without ids.
  EXPECT_EQ(ensure_flow_generation_active(state_, id, 2, "capture").error(),
            "Flow generation is no longer active for capture");
}

TEST_F(FlowSession, ClearingAnotherSessionLeavesTheActiveOne) {
  const std::uint64_t id = start(FlowPhase::ScenarioRunning, "выделено");
  // The removal of an unknown id succeeds and reports that nothing was removed; the lines below
  // confirm that the session and its selection are still there.
  EXPECT_EQ(*clear_flow_session(state_, id + 1), std::nullopt);
  EXPECT_EQ(*active_flow_session_id(state_), id);
  EXPECT_EQ(active_flow_snapshot(state_)->value().text, "выделено");
  // Fetched before the session is cleared, so that the later check can show the clearing also
  // cancels an operation context a task already holds.
  const auto operation = *active_flow_operation(state_, std::nullopt);
  EXPECT_EQ(active_flow_operation(state_, id + 1).error(),
            "Flow session is no longer active for operation lookup: expected #2, active #1");

  EXPECT_EQ(*clear_flow_session(state_, std::nullopt), id);
  EXPECT_TRUE(operation.is_cancelled());
  EXPECT_EQ(*active_flow_session_id(state_), std::nullopt);
  EXPECT_EQ(*active_flow_snapshot(state_), std::nullopt);
  // Without a session and without a requested id the lookup fails with a text of its own, as there
  // is no id to name.
  EXPECT_EQ(active_flow_operation(state_, std::nullopt).error(),
            "Flow operation has no active session");
}

TEST_F(FlowSession, ARecordingPressObservesTheSessionAsItIsAtThePress) {
  // With no session the observation equals a default one: no ids and the idle phase.
  EXPECT_EQ(capture_recording_hotkey_observation(app_), RecordingHotkeyObservation{});
  const std::uint64_t id = start(FlowPhase::ScenarioRunning);
  // The restart raises the generation from 1 to 2, and the claim changes the state but not the
  // reported phase; the observation must show the new generation together with `ScenarioRunning`.
  with_flow([&](FlowControllerState& flow) {
    (void)flow.restart_generation(id);
    (void)flow.claim_output(id, "x", std::nullopt);
  });
  EXPECT_EQ(capture_recording_hotkey_observation(app_),
            (RecordingHotkeyObservation{id, 2, FlowPhase::ScenarioRunning}));
}

TEST_F(FlowSession, APoisonedLockGivesItsTextEverywhereAndAnIdleObservation) {
  // A session with id 1 and generation 1 exists before the lock is broken, so the calls with these
  // numbers fail because of the lock and not because of a missing session.
  start(FlowPhase::RecordingForScenario);
  poison_flow_controller();
  EXPECT_EQ(current_flow_view(state_).error(), kLockFailure);
  EXPECT_EQ(emit_flow_changed(app_, state_).error(), kLockFailure);
  EXPECT_EQ(reject_cancel_while_dispatching(state_, 1).error(), kLockFailure);
  EXPECT_EQ(clear_flow_session(state_, 1).error(), kLockFailure);
  EXPECT_EQ(ensure_flow_session_active(state_, 1, "x").error(), kLockFailure);
  EXPECT_EQ(ensure_flow_generation_active(state_, 1, 1, "x").error(), kLockFailure);
  EXPECT_EQ(set_flow_phase_for_session(app_, state_, 1, FlowPhase::Error).error(), kLockFailure);
  EXPECT_EQ(set_flow_error_for_generation(app_, state_, 1, 1, "m", std::nullopt, true).error(),
            kLockFailure);
  EXPECT_EQ(set_flow_transcribe_progress(app_, state_, 1, 1, 1, 2).error(), kLockFailure);
  EXPECT_EQ(active_flow_session_id(state_).error(), kLockFailure);
  EXPECT_EQ(active_flow_snapshot(state_).error(), kLockFailure);
  EXPECT_EQ(active_flow_operation(state_, std::nullopt).error(), kLockFailure);
  EXPECT_EQ(capture_recording_hotkey_observation(app_), RecordingHotkeyObservation{});

  // A refused hotkey is only logged: a session may be shown behind the failed lock.
  create_bar();
  // The bar exists and the text has a code, so the unreadable controller is the one condition left
  // to stop the report; neither a window call nor an event may follow.
  report_hotkey_failure(app_, state_, error::err_structured("scenario.none_enabled", "нет"));
  EXPECT_TRUE(seams_.log->calls().empty());
  EXPECT_TRUE(app_.events().emitted().empty());
}

// Walks through the conditions of `report_hotkey_failure` in their order, changing one at a time:
// no code, no bar window, all met, a failing show, and an active session.
TEST_F(FlowSession, ACodedHotkeyRefusalShowsTheBarWithANoticeOnlyWhileIdle) {
  const std::string coded = error::err_structured("scenario.none_enabled", "Нет сценариев");
  LogCapture logs("parlix_lib::flow");

  // A text without a code ends after the log entry, before the flow or the window is looked at.
  report_hotkey_failure(app_, state_, "plain refusal");
  EXPECT_TRUE(seams_.log->calls().empty());
  EXPECT_EQ(logs.errors(), std::vector<std::string>{"plain refusal"});

  // No record bar: nothing to show.
  report_hotkey_failure(app_, state_, coded);
  EXPECT_TRUE(seams_.log->calls().empty());

  create_bar();
  report_hotkey_failure(app_, state_, coded);
  // The order matters as well as the calls: the bar is positioned before it is shown.
  EXPECT_EQ(seams_.log->calls(), (std::vector<std::string>{"position", "show"}));
  const auto notices = app_.events().emitted("flow-notice");
  ASSERT_EQ(notices.size(), 1U);
  // The notice carries the whole structured text as a string, not only its code, so the JSON is
  // nested inside a JSON string.
  EXPECT_EQ(notices[0].payload, nlohmann::json({{"error", coded}}).dump());
  EXPECT_TRUE(logs.has("[live] re-show flow: hotkey_refusal_notice"));

  // Only the recorded bar calls are cleared. The events are kept, so the count of one below means
  // that no second notice was added.
  seams_.log->clear();
  seams_.bar->fail_show("window `main` not found");
  report_hotkey_failure(app_, state_, coded);
  // Both window calls are still made; the failed show holds back the notice alone and is logged as
  // a warning.
  EXPECT_EQ(seams_.log->calls(), (std::vector<std::string>{"position", "show"}));
  EXPECT_TRUE(logs.has("hotkey refusal: cannot show HUD: window `main` not found"));
  EXPECT_EQ(app_.events().emitted("flow-notice").size(), 1U);

  seams_.log->clear();
  // A running session displays its own state, so from now on the same coded refusal touches
  // neither the bar nor the events.
  start(FlowPhase::RecordingForScenario);
  report_hotkey_failure(app_, state_, coded);
  EXPECT_TRUE(seams_.log->calls().empty());
  EXPECT_EQ(app_.events().emitted("flow-notice").size(), 1U);
}

TEST_F(FlowSession, AFailedNoticeIsOnlyLogged) {
  LogCapture logs("parlix_lib::flow");
  app_.events().fail_with("no pages");
  emit_flow_notice(app_, FlowNotice{"x"});
  EXPECT_EQ(logs.warnings(), std::vector<std::string>{"flow notice: cannot emit: no pages"});
}

// These payloads are dumped in the order in which their keys are written, and an absent error
// stays in the object as null. No controller is involved, so the fixture is not needed.
TEST(FlowEvents, NotificationsKeepTheirKeyOrderWithNulls) {
  EXPECT_EQ(
      json::dump_compact(
          to_json(FlowOutputNotification{4, "inserted", std::nullopt, "user_bypassed_processing"})),
      R"({"sessionId":4,"outcome":"inserted","error":null,"warning":"user_bypassed_processing"})");
  EXPECT_EQ(json::dump_compact(to_json(FlowNotice{"нет"})), R"({"error":"нет"})");
}

TEST(FlowErrorMetadata, ReadsTheCodeAndWhetherARetryCanHelp) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
    bool retryable;
  };
  // The "llm.http_error" rows show the status rules: " 403 " counts after trimming, "402" and
  // "500" stay retryable, and so do a status given as a number and one that is missing. A code
  // that is not a string is treated like plain text.
  const std::vector<Case> cases = {
      {"plain failure", std::nullopt, true},
      {R"({"fallback":"x"})", std::nullopt, true},
      {R"({"code":7,"fallback":"x"})", std::nullopt, true},
      {error::err_structured("audio.capture.resource_busy", "busy"), "audio.capture.resource_busy",
       true},
      {error::err_structured("llm.bad_request", "x"), "llm.bad_request", false},
      {error::err_structured("stt.model_onnx_unsupported", "x"), "stt.model_onnx_unsupported",
       false},
      {error::err_structured_params("llm.http_error", {{"status", " 403 "}}, "x"), "llm.http_error",
       false},
      {error::err_structured_params("llm.http_error", {{"status", "404"}}, "x"), "llm.http_error",
       false},
      {error::err_structured_params("llm.http_error", {{"status", "402"}}, "x"), "llm.http_error",
       true},
      {error::err_structured_params("llm.http_error", {{"status", "500"}}, "x"), "llm.http_error",
       true},
      {R"({"code":"llm.http_error","params":{"status":403},"fallback":"x"})", "llm.http_error",
       true},
      {error::err_structured("llm.http_error", "x"), "llm.http_error", true},
  };
  // The text is added to the failure output because the cases have no names.
  for (const auto& c : cases) {
    EXPECT_EQ(flow_error_metadata(c.text), (FlowErrorMetadata{c.code, c.retryable})) << c.text;
  }
}

TEST_F(FlowSession, TranscribeProgressNeverMovesBackwardsAndEmitsOnlyWhenStored) {
  const std::uint64_t id = start(FlowPhase::TranscribingForScenario);
  // Reads the stored fraction through a fresh view each time; it dereferences the optional, so it
  // may be called only once a report has been stored.
  const auto progress = [&] { return *current_flow_view(state_)->transcribeProgress; };

  ASSERT_TRUE(set_flow_transcribe_progress(app_, state_, id, 1, 1, 3));
  // Against 1/3 the products are 2*3=6 and 1*10=10, so this report is behind and is dropped,
  // although its processed count is higher.
  ASSERT_TRUE(set_flow_transcribe_progress(app_, state_, id, 1, 2, 10));
  EXPECT_EQ(progress(), (msg::TranscribeProgress{1, 3}));
  // 2/6 equals 1/3: both products are 6, and only a strictly larger fraction is stored.
  ASSERT_TRUE(set_flow_transcribe_progress(app_, state_, id, 1, 2, 6));
  EXPECT_EQ(progress(), (msg::TranscribeProgress{1, 3}));
  // 3*3=9 is above 1*4=4, so this one is stored and brings the second and last event.
  ASSERT_TRUE(set_flow_transcribe_progress(app_, state_, id, 1, 3, 4));
  EXPECT_EQ(progress(), (msg::TranscribeProgress{3, 4}));
  EXPECT_EQ(flow_changes(), 2U);

  // 4/4 would be an advance, so only the wrong generation, and after it the wrong session, can be
  // the reason for the refusal.
  EXPECT_EQ(set_flow_transcribe_progress(app_, state_, id, 2, 4, 4).error(),
            "Flow generation is no longer active for transcribe progress");
  EXPECT_EQ(set_flow_transcribe_progress(app_, state_, id + 1, 1, 4, 4).error(),
            "Flow session is no longer active for transcribe progress: expected #2, active #1");
  EXPECT_EQ(progress(), (msg::TranscribeProgress{3, 4}));
  EXPECT_EQ(flow_changes(), 2U);
}

TEST_F(FlowSession, ProgressOutsideTranscriptionIsNotStored) {
  const std::uint64_t id = start(FlowPhase::RecordingForScenario);
  // The call succeeds although nothing is stored: the session and generation are right and only
  // the phase does not fit.
  ASSERT_TRUE(set_flow_transcribe_progress(app_, state_, id, 1, 1, 2));
  EXPECT_FALSE(current_flow_view(state_)->transcribeProgress);
  EXPECT_EQ(flow_changes(), 0U);
}

TEST_F(FlowSession, WithoutAnythingInstalledTheSeamsFailAndSaySo) {
  AppState bare;
  EXPECT_EQ(record_bar_window(bare).show_overlay_window(app_).error(),
            "show_overlay_window: no record-bar window is installed");
  EXPECT_EQ(flow_seam(bare).transition_to_settings(app_, bare).error(),
            "transition_to_settings: no flow seam is installed");
}

}  // namespace session_test
}  // namespace parlix::flow
