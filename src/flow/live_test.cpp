/*
 * Feeds samples into a recording session and watches its live transcription from outside. A
 * capture task opens the live stream, a pump moves recorded samples to the voice worker, and the
 * returned segments extend the session's partial text. All this runs in background tasks, so each
 * test starts the session, spawns the capture, waits for its effect and only then adds audio,
 * polling with eventually(). The first tests use a fake worker with predictable segments, the last
 * two a real one with synthesised speech.
 */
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
#include "recording/preload.hpp"
#include "settings_store/settings_store.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/speech_audio.hpp"
#include "support/temp_dir.hpp"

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
  // The stream is set up by a background task, so tests wait for the slot before they touch
  // s.live_stream.
  ASSERT_TRUE(eventually([&] { return has_slot(); }));
  add_samples(4000);
  ASSERT_TRUE(eventually([&] { return partial() == "segment 0"; })) << partial().value_or("");
  add_samples(4000);
  // Each 4000 samples bring one more segment from the fake worker, and segments are joined by one
  // space.
  ASSERT_TRUE(eventually([&] { return partial() == "segment 0 segment 1"; }));

  add_samples(1000);
  // The three handles are copied out so that the test can set and poll them without going back
  // through the session.
  auto [stop, finished, streamed] = with_session([](ActiveFlowSession& s) {
    return std::tuple{s.live_stream->pump_stop_requested, s.live_stream->pump_finished,
                      s.live_stream->streamed_samples};
  });
  stop->store(true);
  ASSERT_TRUE(eventually([&] { return finished->load(); }));
  // Read only after `finished` is set, when the count no longer moves. It is 4000 + 4000 + 1000,
  // so the last 1000 samples were streamed too, though no segment was awaited for them.
  EXPECT_EQ(streamed->load(), 9000U);
}

TEST_F(LiveStream, ASecondStreamFindsTheLeaseTakenAndLeavesTheFirst) {
  // Set up before the tasks start, so that no line of theirs is missed.
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);
  const std::uint64_t id = recording_session();
  spawn_capture_for_session(app_, id);
  ASSERT_TRUE(eventually([&] { return has_slot(); }));
  // This token belongs to the first stream. has_slot() alone could not tell whether that stream
  // was cancelled or replaced; the token can.
  const auto first =
      with_session([](ActiveFlowSession& s) { return s.live_stream->cancel.get_token(); });
  // Asks for another stream for the same session and generation while the first holds the worker.
  // The attempt gives up once its wait for the lease runs out.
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
  // Waits for text, so the cancel hits a stream that is really at work.
  ASSERT_TRUE(eventually([&] { return partial().has_value(); }));
  // Fetched before the session is cleared, because afterwards there is no session to ask for it.
  const auto finished =
      with_session([](ActiveFlowSession& s) { return s.live_stream->pump_finished; });
  ASSERT_TRUE(clear_flow_session(state_, id));
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
  // The lease is exclusive, so getting one within the limit shows that the stream returned its
  // own. The empty stop token never ends the wait early.
  EXPECT_TRUE(state_.supervisor->lease(std::stop_token{}, std::chrono::seconds(20)));
}

TEST_F(LiveStream, AFullBufferSessionStartsNoLiveStream) {
  const std::uint64_t id = recording_session();
  // The mode has to be in place before the capture task starts and can act on it.
  with_session([](ActiveFlowSession& s) {
    s.data_mut()->decode_mode = settings::SttDecodeMode::FullBuffer;
  });
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);
  spawn_capture_for_session(app_, id);
  // With no slot to wait for, this line is the sign that the capture has started; without it the
  // checks below could pass simply by running too early.
  ASSERT_TRUE(eventually([&] { return logs.has("early capture start: Started (session 1)"); }));
  add_samples(8000);
  EXPECT_FALSE(has_slot());
  EXPECT_FALSE(partial());
  // No captured line carries the live prefix at all, so a stream was not even tried.
  EXPECT_FALSE(logs.has("[live]"));
}

TEST_F(LiveStream, ASegmentOutOfOrderIsDroppedAndNeverFilledLater) {
  // The worker names its second text #2, its third #1.
  parlix::testing::write_file(data_.path() / "fake-worker.conf", "segment_indices=0,2,1\n");
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Debug);
  const std::uint64_t id = recording_session();
  spawn_capture_for_session(app_, id);
  ASSERT_TRUE(eventually([&] { return has_slot(); }));
  add_samples(4000);
  ASSERT_TRUE(eventually([&] { return partial() == "segment 0"; }));
  add_samples(4000);
  // One segment is applied, so only index 1 can follow. Index 2 does not match the length of 1,
  // and its text is dropped.
  ASSERT_TRUE(
      eventually([&] { return logs.has("[live] segment out of order: got #2 for len 1"); }));
  EXPECT_EQ(partial(), "segment 0");
  add_samples(4000);
  // The third text carries index 1, equal to the current length, and is appended. The dropped text
  // does not come back after it.
  ASSERT_TRUE(eventually([&] { return partial() == "segment 0 segment 1"; }))
      << partial().value_or("");
}

// Live transcription on the real parlix-voice-worker with the default speech model, fed flite
// phrases with pauses as a microphone records them.
// The fake worker's fixture with the real worker and the default speech model in its place.
class RealWorkerLive : public LiveStream {
 protected:
  RealWorkerLive() {
    // Starts from the fixture's own options, so everything except the reply timeout and the
    // executable stays as the fake worker had it.
    supervisor::SupervisorOptions options = state_.supervisor->options();
    // Generous: the sanitizer build decodes several times slower.
    options.reply_timeout = std::chrono::seconds(120);
    options.worker_executable = PARLIX_VOICE_WORKER_BIN;
    state_.supervisor = supervisor::VoiceWorkerSupervisor::create(std::move(options));
    // The supervisor was just replaced, so the new one needs its app handle set again.
    state_.supervisor->set_app_handle(supervisor::AppHandle{nullptr, std::nullopt, std::nullopt});
    // The model path must be set before the preload request below, which is built from the stored
    // settings.
    use_settings([](settings::Settings& s) {
      s.stt_model_path = settings::SttModelSelection::Configured(PARLIX_DEFAULT_STT_MODEL_DIR);
      s.stt_threads = 2;
    });
    // The capture's start preloads the model and holds the worker meanwhile; a cold worker's
    // start and load can outlast the live stream's wait for the worker on a loaded machine,
    // and then no live stream runs. These cases are about the stream, so the worker is warm,
    // as every dictation after the first finds it.
    const auto warm =
        recording::build_preload_request(app_, settings_store::load_settings_impl(app_));
    // GoogleTest's ASSERT macros cannot be used in a constructor, so this is an EXPECT and the
    // value is guarded by the `if` that follows.
    EXPECT_TRUE(warm.has_value()) << warm.error();
    if (warm) {
      EXPECT_TRUE(state_.supervisor->preload(*warm).has_value());
    }
  }

  // Appends the whole clip at once under the recording lock, not at the pace of a microphone.
  // Needs a recording session to be running.
  void record(const std::vector<float>& samples) {
    auto recording = state_.recording_state->lock();
    (*recording)->samples.insert((*recording)->samples.end(), samples.begin(), samples.end());
  }
};

TEST_F(RealWorkerLive, ThePartialTextGrowsWithEachPhraseAndTheStopDeliversTheWhole) {
  constexpr std::string_view kFirst = "the weather is nice today";
  constexpr std::string_view kSecond = "please call me tomorrow morning";
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);
  const std::uint64_t id = recording_session();
  spawn_capture_for_session(app_, id);
  ASSERT_TRUE(eventually([&] { return has_slot(); }, std::chrono::seconds(60)));

  record(parlix::testing::silence(0.5));
  record(parlix::testing::speech(kFirst));
  record(parlix::testing::silence(1.5));
  // Compares the exact phrase, so an incomplete text keeps the wait going. On a timeout the
  // message shows the text reached so far.
  ASSERT_TRUE(eventually([&] { return partial() == kFirst; }, std::chrono::seconds(120)))
      << partial().value_or("<none>");
  record(parlix::testing::speech(kSecond));
  record(parlix::testing::silence(1.5));
  const std::string both = std::string(kFirst) + " " + std::string(kSecond);
  ASSERT_TRUE(eventually([&] { return partial() == both; }, std::chrono::seconds(120)))
      << partial().value_or("<none>");

  // A stop request lets the pump read once more: everything recorded so far is streamed.
  record(parlix::testing::silence(0.2));
  auto [stop, finished, streamed] = with_session([](ActiveFlowSession& s) {
    return std::tuple{s.live_stream->pump_stop_requested, s.live_stream->pump_finished,
                      s.live_stream->streamed_samples};
  });
  // Clip lengths come from the speech synthesiser, so the total is read here and not written as a
  // number. Nothing is recorded after this point, so it stays valid for the comparison below.
  const std::size_t recorded = (*state_.recording_state->lock())->samples.size();
  stop->store(true);
  ASSERT_TRUE(eventually([&] { return finished->load(); }));
  EXPECT_EQ(streamed->load(), recorded);

  // The pump has finished by now. The session must leave the recording phase before drive_flow
  // takes it through transcription to output.
  with_session([](ActiveFlowSession& s) { s.transition(FlowPhase::TranscribingForScenario); });
  ASSERT_TRUE(drive_flow(app_, state_, id, 1));
  ASSERT_TRUE(eventually([&] { return !session_active(); }, std::chrono::seconds(60)));
  // Exactly one output holding both phrases, so the text was neither delivered twice nor split by
  // segment.
  EXPECT_EQ(output_->written(), std::vector<std::string>{both});
  EXPECT_FALSE(logs.has("[live] финализация не удалась"));
  // The live stream gave the worker back.
  EXPECT_TRUE(state_.supervisor->lease(std::stop_token{}, std::chrono::seconds(20)));
}

TEST_F(RealWorkerLive, CancellingMidPhraseEndsTheStreamAndGivesTheWorkerBack) {
  const std::uint64_t id = recording_session();
  spawn_capture_for_session(app_, id);
  ASSERT_TRUE(eventually([&] { return has_slot(); }, std::chrono::seconds(60)));
  record(parlix::testing::speech("the weather is nice today"));
  record(parlix::testing::silence(1.5));
  // Text has to appear first, so the worker is known to be serving this stream when the session is
  // cleared.
  ASSERT_TRUE(eventually([&] { return partial().has_value(); }, std::chrono::seconds(120)));
  const auto finished =
      with_session([](ActiveFlowSession& s) { return s.live_stream->pump_finished; });
  ASSERT_TRUE(clear_flow_session(state_, id));
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
  EXPECT_TRUE(state_.supervisor->lease(std::stop_token{}, std::chrono::seconds(60)));
}

}  // namespace live_test
}  // namespace parlix::flow
