#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "flow/capture.hpp"
#include "flow/session.hpp"
#include "flow/testing/drive_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

// Live transcription of a recording session: its pump, stream and segment applier.
namespace parlix::flow {
namespace live_test {

using parlix::testing::eventually;
using parlix::testing::LogCapture;
using testing::DriveFlow;
using testing::LiveStream;
using testing::payload;
using testing::voice_scenario;

TEST_F(LiveStream, SegmentsAppearWhileTheRecordingIsFedAndTheStopReadsOnceMore) {
  const std::uint64_t id = recording_session();
  spawn_capture_for_session(app_, id);
  ASSERT_TRUE(eventually([&] { return has_slot(); }));
  add_samples(4000);
  ASSERT_TRUE(eventually([&] { return partial() == "segment 0"; })) << partial().value_or("");
  add_samples(4000);
  ASSERT_TRUE(eventually([&] { return partial() == "segment 0 segment 1"; }));

  add_samples(1000);
  auto [stop, finished, streamed] = with_session([](ActiveFlowSession& s) {
    return std::tuple{s.live_stream->pump_stop_requested, s.live_stream->pump_finished,
                      s.live_stream->streamed_samples};
  });
  stop->store(true);
  ASSERT_TRUE(eventually([&] { return finished->load(); }));
  EXPECT_EQ(streamed->load(), 9000U);
}

TEST_F(LiveStream, ASecondStreamFindsTheLeaseTakenAndLeavesTheFirst) {
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);
  const std::uint64_t id = recording_session();
  spawn_capture_for_session(app_, id);
  ASSERT_TRUE(eventually([&] { return has_slot(); }));
  const auto first =
      with_session([](ActiveFlowSession& s) { return s.live_stream->cancel.get_token(); });
  spawn_live_stream_for_session(app_, id, 1);
  ASSERT_TRUE(eventually([&] {
    return logs.has("[live] worker lease unavailable within deadline; live disabled (session 1)");
  }));
  EXPECT_TRUE(has_slot());
  EXPECT_FALSE(first.stop_requested());
}

TEST_F(LiveStream, CancellingTheSessionEndsTheTasksAndFreesTheLease) {
  const std::uint64_t id = recording_session();
  spawn_capture_for_session(app_, id);
  ASSERT_TRUE(eventually([&] { return has_slot(); }));
  add_samples(4000);
  ASSERT_TRUE(eventually([&] { return partial().has_value(); }));
  const auto finished =
      with_session([](ActiveFlowSession& s) { return s.live_stream->pump_finished; });
  ASSERT_TRUE(clear_flow_session(state_, id));
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
  EXPECT_TRUE(state_.supervisor->lease(std::stop_token{}, std::chrono::seconds(20)));
}

TEST_F(LiveStream, AFullBufferSessionStartsNoLiveStream) {
  const std::uint64_t id = recording_session();
  with_session([](ActiveFlowSession& s) {
    s.data_mut()->decode_mode = settings::SttDecodeMode::FullBuffer;
  });
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);
  spawn_capture_for_session(app_, id);
  ASSERT_TRUE(eventually([&] { return logs.has("early capture start: Started (session 1)"); }));
  add_samples(8000);
  EXPECT_FALSE(has_slot());
  EXPECT_FALSE(partial());
  EXPECT_FALSE(logs.has("[live]"));
}

}  // namespace live_test
}  // namespace parlix::flow
