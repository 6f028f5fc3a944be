/*
 * Runs the early capture, the front application lookup and the local model preload on fixtures,
 * and judges them by log lines, the flow view and the calls an engine double has recorded. The
 * spawned work runs beside the test, so whatever must happen is polled for with a wait. That
 * something did not happen is asserted after a log line that marks the task's end, or after the
 * runtime is shut down. The preload tests derive their own fixture, whose settings hold the
 * numbers that the recorded calls are compared with.
 */
#include "flow/capture.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/output.hpp"
#include "flow/session.hpp"
#include "flow/testing/drive_fixture.hpp"
#include "local_engine/engine_port.hpp"
#include "scenario_runner/test_support.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

// The early capture task and the front application of a recording session, on the scripted
// microphone.
namespace parlix::flow {
namespace capture_test {

using parlix::testing::eventually;
using parlix::testing::LogCapture;
using testing::DriveFlow;
using testing::payload;
using testing::SessionCapture;
using testing::voice_scenario;

TEST_F(SessionCapture, AStartedCaptureMarksTheSessionReady) {
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);
  const std::uint64_t id = recording_session();
  spawn_capture_for_session(app_, id);
  ASSERT_TRUE(eventually([&] { return logs.has("early capture start: Started (session 1)"); }));
  ASSERT_TRUE(eventually([&] { return current_flow_view(state_)->captureReady; }));
  // No speech model is configured, so live transcription stays off.
  EXPECT_TRUE(eventually(
      [&] { return logs.has("[live] preload config unavailable; live disabled for session 1"); }));
  // Missing live transcription does not stop the recording: the capture goes on after the log line
  // above.
  EXPECT_TRUE(capture_running());
}

TEST_F(SessionCapture, AnUnavailableDeviceIsTriedOnceMoreThenFailsRetryably) {
  use_settings([](settings::Settings& s) { s.selected_audio_device = "Nope"; });
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);
  const std::uint64_t id = recording_session();
  spawn_capture_for_session(app_, id);
  ASSERT_TRUE(eventually([&] { return current_flow_view(state_)->phase == FlowPhase::Error; }));
  // One retry line and one final failure line mean exactly two attempts. A further retry would
  // raise the first count to 2.
  EXPECT_EQ(logs.count("capture startup failed; retrying once after 300ms: "), 1U);
  EXPECT_EQ(logs.count("early capture start failed (session 1): "), 1U);
  const FlowView view = *current_flow_view(state_);
  EXPECT_EQ(view.errorCode, "audio.raw.unavailable");
  EXPECT_TRUE(view.retryable);
}

TEST_F(SessionCapture, ASessionReplacedDuringTheWaitIsGoneWithoutAnError) {
  use_settings([](settings::Settings& s) { s.selected_audio_device = "Nope"; });
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);
  const std::uint64_t id = recording_session();
  spawn_capture_for_session(app_, id);
  // This log line is the signal that the first attempt has failed and the retry is pending.
  // Replacing the session before it would test a different path, where the task may not have tried
  // the device at all.
  ASSERT_TRUE(eventually([&] { return logs.has("capture startup failed; retrying once"); }));
  const std::uint64_t next = recording_session();
  ASSERT_TRUE(eventually([&] { return logs.has("early capture start: SessionGone (session 1)"); }));
  // Meaningful only after the SessionGone line has been seen: that is the task's last word on
  // session 1, so a failure line would already be there.
  EXPECT_FALSE(logs.has("early capture start failed"));
  const FlowView view = *current_flow_view(state_);
  // The failed device belongs to the old session. Its error must not reach the view, which by now
  // shows the new one, still recording.
  EXPECT_EQ(view.sessionId, next);
  EXPECT_EQ(view.phase, FlowPhase::RecordingForScenario);
}

TEST_F(SessionCapture, AVoiceFlowRecordsIntoTheFrontApplication) {
  auto snapshot = prepare_recording_snapshot(*platform_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->appName, "Fixture");
  EXPECT_EQ(snapshot->text, "");
  platform_->clear_front();
  auto unknown = prepare_recording_snapshot(*platform_);
  ASSERT_FALSE(unknown);
  // The error travels as one string, so the code is read back out of it through
  // flow_error_metadata.
  EXPECT_EQ(flow_error_metadata(unknown.error()).code, "flow.frontmost_unknown");
}

// A cloud provider and the local engine, the engine's preload and idle unload on the double.
class LocalEnginePreload : public SessionCapture {
 protected:
  LocalEnginePreload() {
    use_settings([](settings::Settings& s) {
      // The ids "cloud" and "local" are what the steps in the cases below refer to; the kind of
      // the provider, not its position, makes a step local.
      s.providers = {provider("cloud", providers::ApiKind::OpenaiCompatible),
                     provider("local", providers::ApiKind::LocalEngine)};
      // These two numbers come back in the assertions: 4096 as the context size of the ready call,
      // 90 as the idle seconds of the unload call.
      s.llm_context_size = 4096;
      s.llm_idle_unload_secs = 90;
    });
  }

  static providers::Provider provider(std::string id, providers::ApiKind kind) {
    providers::Provider p;
    p.name = "Provider " + id;
    p.base_url = "https://" + id + ".example/v1";
    // The id is moved only after the name and the address have been built from it.
    p.id = std::move(id);
    p.default_model = "default-model";
    p.api_kind = kind;
    return p;
  }
};

TEST_F(LocalEnginePreload, OnlyTheFirstLocalStepIsPreloadedAndTheSessionSchedulesOneUnload) {
  using scenario_runner::testing::llm_step;
  struct Case {
    std::string name;
    std::vector<scenarios::LlmStep> steps;
    // The model preloaded; none when nothing runs on the engine.
    std::optional<std::string> preloaded;
  };
  // In the first case the cloud step is passed over, "second-model" is loaded and "third-model" is
  // not, though it is local too. In the second case the engine must not be touched at all.
  const std::vector<Case> cases = {
      {"second of three steps local",
       {llm_step("{{input}}", "cloud", "m1"), llm_step("{{input}}", "local", "second-model"),
        llm_step("{{input}}", "local", "third-model")},
       "second-model"},
      {"no local step", {llm_step("{{input}}", "cloud", "m1")}, std::nullopt},
  };
  // Kept outside the loop because the exact call counts are read only after the runtime has shut
  // down.
  std::vector<std::shared_ptr<local_engine::ScriptedLocalEngine>> engines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engines.push_back(std::make_shared<local_engine::ScriptedLocalEngine>(
        local_engine::Endpoint{"http://127.0.0.1:9/v1", "engine-token"}));
    // A fresh double for each case keeps the calls of one session out of the counts of the next.
    state_.local_engine = engines.back();
    const std::uint64_t id =
        start(FlowPhase::RecordingForScenario, scenario_runner::testing::scenario_of(c.steps));
    spawn_local_engine_preload(app_, id);
    if (c.preloaded) {
      // Waits for the preload before the session is finished, since the preload does nothing for a
      // session that is no longer current.
      ASSERT_TRUE(eventually([&] { return !engines.back()->ready_calls().empty(); }));
    }
    ASSERT_TRUE(window::finish_flow_session(
        app_, state_, id, scenario_usage_stats::ScenarioUsageOutcome::Cancelled, true));
    // The session is gone: a later finish or unload request schedules nothing more.
    EXPECT_FALSE(window::finish_flow_session(
        app_, state_, id, scenario_usage_stats::ScenarioUsageOutcome::Cancelled, true));
    ASSERT_TRUE(schedule_local_engine_unload_for_session(app_, state_, std::nullopt));
    if (c.preloaded) {
      ASSERT_TRUE(eventually([&] { return !engines.back()->unload_calls().empty(); }));
    }
  }
  // Every task of the sessions has ended once the runtime is down: nothing else came.
  runtime_.shutdown();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto ready = engines[i]->ready_calls();
    const auto unloads = engines[i]->unload_calls();
    if (!cases[i].preloaded) {
      EXPECT_TRUE(ready.empty());
      EXPECT_TRUE(unloads.empty());
      continue;
    }
    // The waits in the loop show only that a call came; the exact counts here also rule out a
    // second one.
    ASSERT_EQ(ready.size(), 1U);
    EXPECT_EQ(ready[0].model, *cases[i].preloaded);
    EXPECT_EQ(ready[0].context_size, 4096U);
    ASSERT_EQ(unloads.size(), 1U);
    EXPECT_EQ(unloads[0].idle, std::chrono::seconds(90));
  }
}

TEST_F(LocalEnginePreload, ADeliveredSessionThatUsedTheEngineSchedulesOneUnload) {
  using scenario_runner::testing::chat_reply;
  scenario_runner::testing::LlmPeer peer({chat_reply("локально")});
  auto engine = std::make_shared<local_engine::ScriptedLocalEngine>(
      local_engine::Endpoint{peer.origin() + "/v1", "engine-token"});
  state_.local_engine = engine;
  // The voice scenario gets one step on the local engine, so delivery has to go through the
  // engine's endpoint, which points at the scripted peer.
  scenarios::Scenario scenario = voice_scenario();
  scenario.pipeline.processors.push_back(
      scenario_runner::testing::llm_step("{{input}}", "local", "qwen-local"));
  ASSERT_TRUE(deliver("сырой текст", scenario));
  EXPECT_FALSE(session_active());
  // The peer's reply is written, not the dictated text, which proves that the local step ran and
  // no raw fallback took place.
  EXPECT_EQ(output_->written(), std::vector<std::string>{"локально"});
  ASSERT_TRUE(eventually([&] { return !engine->unload_calls().empty(); }));
  // Asks for an unload once more after the session has ended. The request succeeds but adds
  // nothing, so the count below stays at 1.
  ASSERT_TRUE(schedule_local_engine_unload_for_session(app_, state_, std::nullopt));
  runtime_.shutdown();
  ASSERT_EQ(engine->unload_calls().size(), 1U);
  EXPECT_EQ(engine->unload_calls()[0].idle, std::chrono::seconds(90));
}

}  // namespace capture_test
}  // namespace parlix::flow
