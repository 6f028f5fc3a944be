// The microphone check against a private PulseAudio daemon whose microphone is a pipe source
// fed with flite speech.

#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "flow/state.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/headless.hpp"
#include "recording/mic_check.hpp"
#include "recording/start.hpp"
#include "recording/test_support.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_session.hpp"
#include "support/temp_dir.hpp"

namespace parlix::recording {
namespace mic_check_pulse_test {

using namespace std::chrono_literals;
using parlix::testing::eventually;
using parlix::testing::PulseSession;
using testing::FakeChannel;

// Runs the check through the "raw" backend against a private PulseAudio daemon. `context_` and
// `state_` are declared before `app_`, which takes both, and `channel_` receives the frames that
// the tests read back.
class MicCheckOnPulse : public ::testing::Test {
 protected:
  MicCheckOnPulse() : app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    // The monitor task is spawned on this runtime, so it has to be set before a test starts a
    // check.
    state_.runtime = &runtime_;
    settings::Settings settings;
    settings.audio_backend = "raw";
    settings.selected_audio_device = "Parlix Test Microphone";
    (void)state_.settings_cache.write([&](auto& cache) { cache = settings; });
    // The timing is process-wide, so values set by an earlier fixture are cleared here. The tests
    // below count on the real 50 ms frames and 3 s stall limit.
    set_mic_monitor_timing(std::nullopt);
  }
  // The check and the dictation are ended first and the runtime is shut down last, while `state_`,
  // which their tasks work on, still exists.
  ~MicCheckOnPulse() override {
    release_mic_monitor(state_);
    cancel_active_recording(state_);
    runtime_.shutdown();
  }

  // Synthesised before the check starts: the check counts every second the source delivers
  // nothing towards its stall limit, and flite and sox can take that long on a loaded machine.
  static std::vector<std::int16_t> speech(std::string_view text) {
    auto speech = parlix::testing::speech_s16(text, 48000, 2);
    // An ASSERT cannot be used in a function that returns a value. A failed synthesis therefore
    // gives an empty vector, which the tests reject with their own ASSERT before the check starts.
    EXPECT_TRUE(speech.has_value()) << speech.error();
    return speech.value_or(std::vector<std::int16_t>{});
  }

  // The short listing has one line for each recording stream, so the newlines are the count. A
  // failed `pactl` also counts as 0.
  std::size_t source_outputs() {
    std::string out;
    if (pulse_.pactl({"list", "short", "source-outputs"}, &out) != 0) return 0;
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  }
  // The temporary guard lives until the end of the expression, so the lock is held for just this
  // one read and is free again before the caller goes on.
  bool check_running() { return (*state_.mic_monitor_stream.lock())->has_value(); }
  std::optional<AudioCaptureOwner> microphone_owner() {
    return **state_.audio_capture_owner.lock();
  }
  static std::uint64_t captured_ms(const FakeChannel::Sent& sent) {
    return sent.second.at("capturedMs").get<std::uint64_t>();
  }

  parlix::testing::TempDir data_;
  PulseSession pulse_;
  std::shared_ptr<FakeChannel> channel_ = std::make_shared<FakeChannel>();
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  runtime::Runtime runtime_;
};

TEST_F(MicCheckOnPulse, StreamsFramesWhileSpeakingAndTheStopGivesAClipLibsndfileReads) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  auto phrase = speech("the weather is nice today");
  ASSERT_FALSE(phrase.empty());
  ASSERT_TRUE(start_mic_diagnostics_internal(app_, state_, channel_).has_value());
  // No wait is needed here, because the start blocks until the device is open.
  EXPECT_EQ(source_outputs(), 1U);
  EXPECT_EQ(microphone_owner(), AudioCaptureOwner::MicCheck);
  pulse_.feed("parlix_mic", std::move(phrase));

  ASSERT_TRUE(eventually([&] {
    const auto sent = channel_->sent();
    // At the 16000 Hz of the check, 1500 ms are 24000 recorded samples, enough for the clip size
    // asked for below.
    return !sent.empty() && captured_ms(sent.back()) >= 1500;
  }));
  const auto sent = channel_->sent();
  ASSERT_GE(sent.size(), 10U);
  // About one frame every 50 ms: judged over the whole run, never frame by frame.
  const auto mean = (sent.back().first - sent.front().first) / (sent.size() - 1);
  // N frames have N - 1 gaps between them: 31 frames over 1500 ms give a mean of 50 ms. The upper
  // bound is wide so that a loaded machine does not fail the test.
  EXPECT_GE(mean, 30ms);
  EXPECT_LE(mean, 250ms);
  for (const auto& frame : sent) EXPECT_FALSE(frame.second.at("stalled").get<bool>());
  EXPECT_EQ(sent.back().second.at("sampleRate"), 16000);
  EXPECT_GT(sent.back().second.at("peakDbfs").get<double>(), -60.0) << "speech, not silence";

  ASSERT_TRUE(pulse_.wait_fed(20s));
  const auto result = stop_mic_monitor_blocking(app_);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value()) << "the check recorded speech";
  const auto& preview = **result;
  EXPECT_LE(preview.frames.size(), 64U);
  EXPECT_EQ(preview.sample_rate, 16000U);
  EXPECT_GT(preview.metrics.voice_band_ratio, 0.0F);
  EXPECT_EQ(preview.input->stage, "device");

  const auto clip = **state_.mic_check_clip.lock();
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(clip->second, 16000U);
  // More than 16000 samples at 16000 Hz is more than one second of audio.
  EXPECT_GT(clip->first.size(), 16000U);

  const auto wav = shell::bridge::base64_decode(preview.wav);
  ASSERT_TRUE(wav.has_value());
  const auto file = data_.path() / "check.wav";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before libsndfile opens it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
  // libsndfile wants the format field zeroed when it opens a file for reading; it then fills the
  // structure from the header.
  SF_INFO info{};
  SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
  ASSERT_NE(sound, nullptr) << sf_strerror(nullptr);
  sf_close(sound);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // The file is mono, so one libsndfile frame is one sample and the two counts must match.
  EXPECT_EQ(info.frames, static_cast<sf_count_t>(clip->first.size()));

  // The daemon drops the stream in its own time after the client closes it, hence the wait.
  EXPECT_TRUE(eventually([&] { return source_outputs() == 0; })) << "the microphone is closed";
  EXPECT_EQ(microphone_owner(), std::nullopt);
}

TEST_F(MicCheckOnPulse, ASourceThatStopsDeliveringSendsOneStalledFrameAfterAboutThreeSeconds) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  parlix::testing::LogCapture logs("parlix_lib::recording");
  auto phrase = speech("hello");
  ASSERT_FALSE(phrase.empty());
  ASSERT_TRUE(start_mic_diagnostics_internal(app_, state_, channel_).has_value());
  pulse_.feed("parlix_mic", std::move(phrase));
  ASSERT_TRUE(pulse_.wait_fed(20s));
  // Nobody writes into the pipe any more: the source delivers nothing.

  ASSERT_TRUE(eventually([&] { return !check_running(); }, 30s));
  // Read without a further wait: the stalled frame has to go out before the stream slot is
  // emptied.
  const auto sent = channel_->sent();
  ASSERT_GE(sent.size(), 2U);
  EXPECT_TRUE(sent.back().second.at("stalled").get<bool>());
  EXPECT_EQ(
      std::count_if(sent.begin(), sent.end(),
                    [](const auto& s) { return s.second.at("stalled").template get<bool>(); }),
      1);
  // The last frame that moved on, then about three seconds of frames that did not.
  const auto moved = std::find_if(sent.rbegin() + 1, sent.rend(), [&](const auto& s) {
    // The search starts one past the stalled frame and walks back to the newest frame with a
    // different count, the last one sent before the final audio arrived.
    return captured_ms(s) != captured_ms(sent.back());
  });
  ASSERT_NE(moved, sent.rend());
  const auto still = sent.back().first - moved->first;
  // The span covers the 3000 ms limit plus about one 50 ms frame; the bounds leave room for
  // scheduling on both sides.
  EXPECT_GE(still, 2500ms);
  EXPECT_LE(still, 10s);
  EXPECT_GT(captured_ms(sent.back()), 0U);
  EXPECT_EQ(logs.count("mic monitor: no new audio for 3s — treating capture device as "
                       "disconnected (session 1)"),
            1U);

  EXPECT_EQ(microphone_owner(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return source_outputs() == 0; }));
  const std::size_t frames = channel_->count();
  // Four frame periods of 50 ms, so a monitor still running would have sent something.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(channel_->count(), frames) << "nothing after the stalled frame";

  const auto result = stop_mic_monitor_internal(state_);
  ASSERT_TRUE(result.has_value()) << result.error();
  // Speech was recorded, but the monitor's release dropped the samples, so the stop finds nothing
  // to analyse.
  EXPECT_EQ(*result, std::nullopt);
}

TEST_F(MicCheckOnPulse, TheCheckAndADictationNeverHoldTheMicrophoneTogether) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  std::uint64_t id = 0;
  {
    auto flow = state_.flow_controller.lock();
    // The capture start below needs the number of a live session. The block returns the
    // controller's lock before that start.
    id = *(*flow)->start_session({}, flow::FlowPhase::RecordingForScenario, std::nullopt);
  }
  ASSERT_EQ(ensure_capture_started_once(app_, state_, id, 1), CaptureStartOutcome::Started);

  const auto refused = start_mic_diagnostics_internal(app_, state_, channel_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error(),
      R"({"code":"audio.capture.resource_busy","fallback":"Audio capture is busy: currently owned by Voice"})");
  EXPECT_EQ(microphone_owner(), AudioCaptureOwner::Voice);
  EXPECT_EQ(source_outputs(), 1U) << "only the dictation's stream";

  cancel_active_recording(state_);
  // Cancelling the dictation gave up its `Voice` claim, so the same start that was refused above
  // now succeeds.
  ASSERT_TRUE(start_mic_diagnostics_internal(app_, state_, channel_).has_value());
  const auto dictation = ensure_capture_started_once(app_, state_, id, 1);
  ASSERT_FALSE(dictation.has_value());
  // The exclusion holds in the other direction too: the dictation gets the busy error and the
  // check keeps both its claim and its stream.
  EXPECT_NE(dictation.error().find("audio.capture.resource_busy"), std::string::npos);
  EXPECT_EQ(microphone_owner(), AudioCaptureOwner::MicCheck);
  EXPECT_TRUE(check_running());
}

}  // namespace mic_check_pulse_test
}  // namespace parlix::recording
