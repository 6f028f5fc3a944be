#include "flow/capture.hpp"

#include <string>

#include <gtest/gtest.h>

#include "flow/session.hpp"
#include "flow/testing/drive_fixture.hpp"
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
  EXPECT_TRUE(capture_running());
}

TEST_F(SessionCapture, AnUnavailableDeviceIsTriedOnceMoreThenFailsRetryably) {
  use_settings([](settings::Settings& s) { s.selected_audio_device = "Nope"; });
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);
  const std::uint64_t id = recording_session();
  spawn_capture_for_session(app_, id);
  ASSERT_TRUE(eventually([&] { return current_flow_view(state_)->phase == FlowPhase::Error; }));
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
  ASSERT_TRUE(eventually([&] { return logs.has("capture startup failed; retrying once"); }));
  const std::uint64_t next = recording_session();
  ASSERT_TRUE(eventually([&] { return logs.has("early capture start: SessionGone (session 1)"); }));
  EXPECT_FALSE(logs.has("early capture start failed"));
  const FlowView view = *current_flow_view(state_);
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
  EXPECT_EQ(flow_error_metadata(unknown.error()).code, "flow.frontmost_unknown");
}

}  // namespace capture_test
}  // namespace parlix::flow
