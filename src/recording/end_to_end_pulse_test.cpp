// A whole dictation with no fakes below the recording session: flite speech played into the
// private PulseAudio daemon's pipe source is captured through the raw back end, handed to the
// real parlix-voice-worker and comes back as its words.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/session.hpp"
#include "parlix_test_paths.hpp"
#include "recording/handoff.hpp"
#include "recording/start.hpp"
#include "recording/test_support.hpp"
#include "support/pulse_session.hpp"

namespace parlix::recording {
namespace end_to_end_pulse_test {

using namespace std::chrono_literals;

class EndToEndDictation : public testing::RecordingTest {
 protected:
  EndToEndDictation() {
    auto options = fast(PARLIX_VOICE_WORKER_BIN);
    // Generous: the sanitizer build decodes several times slower.
    options.reply_timeout = 120s;
    use_supervisor(options);
    settings_ = settings_for(PARLIX_DEFAULT_STT_MODEL_DIR);
    settings_.audio_backend = "raw";
    settings_.selected_audio_device = "Parlix Test Microphone";
    settings_.stt_threads = 2;
    (void)state_.settings_cache.write([&](auto& cache) { cache = settings_; });
  }
  ~EndToEndDictation() override { cancel_active_recording(state_); }

  // The phrase between stretches of silence, as the pipe source's 48 kHz stereo frames.
  static std::vector<std::int16_t> spoken(const char* phrase) {
    auto speech = parlix::testing::speech_s16(phrase, 48000, 2);
    EXPECT_TRUE(speech.has_value()) << speech.error();
    std::vector<std::int16_t> frames(48000 * 2 / 2, 0);
    frames.insert(frames.end(), speech->begin(), speech->end());
    frames.insert(frames.end(), 48000 * 2, 0);
    return frames;
  }

  parlix::testing::PulseSession pulse_;
  settings::Settings settings_;
};

TEST_F(EndToEndDictation, APhraseSpokenIntoTheMicrophoneComesBackAsItsWords) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  const std::uint64_t session = start_session(flow::FlowPhase::RecordingForScenario);
  ASSERT_EQ(ensure_capture_started_once(app_, state_, session, 1), CaptureStartOutcome::Started);

  pulse_.feed("parlix_mic", spoken("the weather is nice today"));
  ASSERT_TRUE(pulse_.wait_fed(30s));
  // What the daemon still buffers reaches the pipeline.
  std::this_thread::sleep_for(300ms);

  std::optional<capture::CaptureSession> capture;
  {
    auto handle = state_.stream_handle.lock();
    ASSERT_TRUE(handle.has_value());
    capture = std::move(**handle);
    (*handle)->reset();
  }
  ASSERT_TRUE(capture.has_value());
  auto stopped = std::move(*capture).stop_keeping_partial();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  ASSERT_FALSE(stopped->interrupted);
  auto samples = std::make_shared<const std::vector<float>>(std::move(stopped->samples));
  ASSERT_GT(samples->size(), 16000u * 2);
  with_session([&](flow::ActiveFlowSession& s) {
    s.transition(flow::FlowPhase::TranscribingForScenario);
    s.data_mut()->recorded_audio = samples;
  });

  testing::SentRecognitions sent(state_, entry_id_, tmp_.path() / "history");
  const InputStats input{stopped->outcome.peak, stopped->outcome.rms,
                         stopped->outcome.clipped_ratio, InputStats::Stage::Device};
  const auto outcome = transcribe_samples(app_, state_, session, 1, settings_, *samples, input);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->text, "the weather is nice today");
  EXPECT_FALSE(outcome->cpu_fallback);
  ASSERT_EQ(sent.recognitions().size(), 1u);
  EXPECT_EQ(sent.recognitions()[0].status, history::RecognitionStatus::Ok);
  EXPECT_EQ(sent.recognitions()[0].params.engine, "CrispASR ca-0.8.49.1");
}

}  // namespace end_to_end_pulse_test
}  // namespace parlix::recording
