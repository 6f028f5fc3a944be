#include "flow/state.hpp"

#include <limits>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "error.hpp"
#include "platform/shell/headless.hpp"
#include "support/log_capture.hpp"

namespace parlix::flow {
namespace {

// Counts what the flow controller proper would have been asked to do.
class CountingHooks : public FlowHooks {
 public:
  std::expected<CaptureFailureStop, std::string> stop_recording_after_capture_failure(
      shell::App&, app_state::AppState&, std::uint64_t session_id) override {
    std::lock_guard lock(mutex);
    stops.push_back(session_id);
    return CaptureFailureStop::Stopped;
  }
  std::expected<void, std::string> emit_flow_changed(shell::App&, app_state::AppState&) override {
    std::lock_guard lock(mutex);
    ++emits;
    return {};
  }

  std::mutex mutex;
  std::vector<std::uint64_t> stops;
  int emits = 0;
};

class FlowSession : public ::testing::Test {
 protected:
  FlowSession() : app_(context_, state_) {}

  // A session in `phase`; its id.
  std::uint64_t start(FlowPhase phase) {
    auto flow = state_.flow_controller.lock();
    return *(*flow)->start_session(phase);
  }

  template <class F>
  auto with_flow(F&& f) {
    auto flow = state_.flow_controller.lock();
    return f(**flow);
  }

  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
};

LiveStreamSlot live_slot(std::uint64_t session_id) {
  LiveStreamSlot slot;
  slot.session_id = session_id;
  slot.generation = 1;
  return slot;
}

TEST_F(FlowSession, SessionsAreNumberedFromOneAndANewSessionCancelsTheOld) {
  const std::uint64_t first = start(FlowPhase::ScenarioSelect);
  EXPECT_EQ(first, 1U);
  const OperationContext old_operation = with_flow([](FlowControllerState& flow) {
    EXPECT_EQ(flow.active->generation, 1U);
    EXPECT_EQ(flow.active->operation.id(), OperationId::flow(1));
    return flow.active->operation;
  });

  EXPECT_EQ(start(FlowPhase::RecordingForScenario), 2U);
  EXPECT_TRUE(old_operation.is_cancelled());
  with_flow([](FlowControllerState& flow) {
    EXPECT_EQ(flow.active->phase(), FlowPhase::RecordingForScenario);
    EXPECT_FALSE(flow.active->operation.is_cancelled());
  });
}

TEST_F(FlowSession, AnIdleStartIsRefusedAndTheCounterSaturates) {
  with_flow([](FlowControllerState& flow) {
    EXPECT_EQ(flow.start_session(FlowPhase::Idle).error(),
              "Idle is represented by the absence of an active flow session");
    EXPECT_FALSE(flow.active);
    flow.session_counter = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(*flow.start_session(FlowPhase::ScenarioRunning),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(*flow.start_session(FlowPhase::ScenarioRunning),
              std::numeric_limits<std::uint64_t>::max());
  });
}

TEST_F(FlowSession, TranscribingKeepsTheLiveStreamEveryOtherPhaseCancelsIt) {
  const std::uint64_t id = start(FlowPhase::RecordingForScenario);
  with_flow([&](FlowControllerState& flow) {
    auto& session = *flow.active;
    session.live_stream = live_slot(id);
    const std::stop_token live = session.live_stream->cancel.get_token();
    session.data_mut()->transcript = "kept";
    session.data_mut()->transcribe_progress = msg::TranscribeProgress{1, 2};

    session.transition(FlowPhase::TranscribingForScenario);
    EXPECT_TRUE(session.live_stream);
    EXPECT_FALSE(live.stop_requested());
    EXPECT_FALSE(session.data()->transcribe_progress);

    session.transition(FlowPhase::ScenarioRunning);
    EXPECT_FALSE(session.live_stream);
    EXPECT_TRUE(live.stop_requested());
    EXPECT_EQ(session.data()->transcript, "kept");
    EXPECT_EQ(session.phase(), FlowPhase::ScenarioRunning);
  });
}

TEST_F(FlowSession, TowardErrorOnlyTheLiveStreamGoesAndTowardIdleTheDataGoes) {
  const std::uint64_t id = start(FlowPhase::RecordingForScenario);
  with_flow([&](FlowControllerState& flow) {
    auto& session = *flow.active;
    session.live_stream = live_slot(id);
    session.transition(FlowPhase::Error);
    EXPECT_EQ(session.phase(), FlowPhase::RecordingForScenario);
    EXPECT_FALSE(session.live_stream);
    session.transition(FlowPhase::Idle);
    EXPECT_EQ(session.phase(), FlowPhase::Idle);
    EXPECT_EQ(session.data(), nullptr);
  });
}

TEST_F(FlowSession, CancellingTheSessionCancelsALinkedLiveStream) {
  const std::uint64_t id = start(FlowPhase::RecordingForScenario);
  const std::stop_token live = with_flow([&](FlowControllerState& flow) {
    auto& session = *flow.active;
    session.live_stream = live_slot(id);
    session.live_stream->follow(session.operation.token());
    return session.live_stream->cancel.get_token();
  });
  with_flow([](FlowControllerState& flow) { flow.active->operation.cancel(); });
  EXPECT_TRUE(live.stop_requested());
}

TEST_F(FlowSession, TypingStopActsOnlyWhileTheOutputIsBeingTyped) {
  const std::uint64_t id = start(FlowPhase::ScenarioRunning);
  with_flow([&](FlowControllerState& flow) {
    auto& session = *flow.active;
    FlowData data = std::move(*session.data_mut());
    session.state.value = FlowState::OutputClaimed{
        std::move(data), OutputStatus{OutputStatus::Claimed{1}}, "text", 1};
    EXPECT_FALSE(flow.request_typing_stop(std::nullopt, true));
    EXPECT_FALSE(session.operation.is_cancelled());

    auto& claimed = std::get<FlowState::OutputClaimed>(session.state.value);
    claimed.status.value = OutputStatus::Typing{std::nullopt, 1, false};
    EXPECT_FALSE(flow.request_typing_stop(id + 1, true));
    EXPECT_FALSE(session.operation.is_cancelled());
    EXPECT_TRUE(flow.request_typing_stop(id, true));
    EXPECT_TRUE(session.operation.is_cancelled());
    EXPECT_TRUE(flow.request_typing_stop(std::nullopt, false));
    EXPECT_TRUE(std::get<OutputStatus::Typing>(claimed.status.value).stop_requested);
    EXPECT_EQ(session.phase(), FlowPhase::ScenarioRunning);
  });
}

TEST_F(FlowSession, SessionAndGenerationChecksNameTheStep) {
  EXPECT_EQ(ensure_flow_generation_active(state_, 1, 1, "capture").error(),
            "Flow session is no longer active for capture: expected #1, but no active session "
            "remains");
  EXPECT_EQ(ensure_flow_session_active(state_, 1, "capture").error(),
            "Flow session is no longer active for capture: expected #1, but no active session "
            "remains");
  EXPECT_TRUE(ensure_flow_session_active(state_, std::nullopt, "capture"));

  start(FlowPhase::ScenarioSelect);
  const std::uint64_t id = start(FlowPhase::RecordingForScenario);
  EXPECT_TRUE(ensure_flow_generation_active(state_, id, 1, "capture"));
  EXPECT_TRUE(ensure_flow_session_active(state_, id, "capture"));
  EXPECT_EQ(ensure_flow_generation_active(state_, 1, 1, "capture").error(),
            "Flow session is no longer active for capture: expected #1, active #2");
  EXPECT_EQ(ensure_flow_session_active(state_, 1, "capture").error(),
            "Flow session is no longer active for capture: expected #1, active #2");
  EXPECT_EQ(ensure_flow_generation_active(state_, id, 2, "capture").error(),
            "Flow generation is no longer active for capture");
}

TEST_F(FlowSession, ClearingAnotherSessionLeavesTheActiveOne) {
  const std::uint64_t id = start(FlowPhase::ScenarioRunning);
  EXPECT_EQ(*clear_flow_session(state_, id + 1), std::nullopt);
  EXPECT_TRUE(with_flow([](FlowControllerState& flow) { return flow.active.has_value(); }));
  const auto operation =
      with_flow([](FlowControllerState& flow) { return *flow.active_operation(std::nullopt); });
  EXPECT_EQ(*clear_flow_session(state_, std::nullopt), id);
  EXPECT_TRUE(operation.is_cancelled());
  with_flow([](FlowControllerState& flow) {
    EXPECT_EQ(flow.active_operation(std::nullopt).error(), "Flow operation has no active session");
  });
}

TEST_F(FlowSession, AFailedLockIsReportedWithTheSlotName) {
  try {
    auto flow = state_.flow_controller.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ensure_flow_session_active(state_, 1, "capture").error(),
            "State lock failed: недоступно flow controller");
}

TEST(FlowErrorMetadata, ReadsTheCodeAndWhetherARetryCanHelp) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
    bool retryable;
  };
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
  for (const auto& c : cases) {
    EXPECT_EQ(flow_error_metadata(c.text), (FlowErrorMetadata{c.code, c.retryable})) << c.text;
  }
}

TEST_F(FlowSession, TranscribeProgressNeverMovesBackwardsAndEmitsOnlyWhenStored) {
  auto hooks = std::make_shared<CountingHooks>();
  state_.flow_hooks = hooks;
  const std::uint64_t id = start(FlowPhase::TranscribingForScenario);
  const auto progress = [&] {
    return with_flow(
        [](FlowControllerState& flow) { return *flow.active->data()->transcribe_progress; });
  };

  ASSERT_TRUE(set_flow_transcribe_progress(app_, state_, id, 1, 1, 3));
  ASSERT_TRUE(set_flow_transcribe_progress(app_, state_, id, 1, 2, 10));
  EXPECT_EQ(progress(), (msg::TranscribeProgress{1, 3}));
  ASSERT_TRUE(set_flow_transcribe_progress(app_, state_, id, 1, 2, 6));
  EXPECT_EQ(progress(), (msg::TranscribeProgress{1, 3}));
  ASSERT_TRUE(set_flow_transcribe_progress(app_, state_, id, 1, 3, 4));
  EXPECT_EQ(progress(), (msg::TranscribeProgress{3, 4}));
  EXPECT_EQ(hooks->emits, 2);

  EXPECT_EQ(set_flow_transcribe_progress(app_, state_, id, 2, 4, 4).error(),
            "Flow generation is no longer active for transcribe progress");
  EXPECT_EQ(set_flow_transcribe_progress(app_, state_, id + 1, 1, 4, 4).error(),
            "Flow session is no longer active for transcribe progress: expected #2, active #1");
  EXPECT_EQ(progress(), (msg::TranscribeProgress{3, 4}));
  EXPECT_EQ(hooks->emits, 2);
}

TEST_F(FlowSession, ProgressOutsideTranscriptionIsNotStored) {
  auto hooks = std::make_shared<CountingHooks>();
  state_.flow_hooks = hooks;
  const std::uint64_t id = start(FlowPhase::RecordingForScenario);
  ASSERT_TRUE(set_flow_transcribe_progress(app_, state_, id, 1, 1, 2));
  with_flow(
      [](FlowControllerState& flow) { EXPECT_FALSE(flow.active->data()->transcribe_progress); });
  EXPECT_EQ(hooks->emits, 0);
}

TEST_F(FlowSession, WithoutHooksNothingAppliesAndOnlyADebugLineIsWritten) {
  testing::LogCapture logs("parlix_lib::flow");
  EXPECT_EQ(*stop_recording_after_capture_failure(app_, state_, 4),
            CaptureFailureStop::NotApplicable);
  EXPECT_TRUE(emit_flow_changed(app_, state_));
  EXPECT_EQ(logs.records().size(), 2U);

  auto hooks = std::make_shared<CountingHooks>();
  state_.flow_hooks = hooks;
  EXPECT_EQ(*stop_recording_after_capture_failure(app_, state_, 4), CaptureFailureStop::Stopped);
  EXPECT_EQ(hooks->stops, std::vector<std::uint64_t>{4});
}

}  // namespace
}  // namespace parlix::flow
