// The raw back end and the device list against a private PulseAudio daemon whose microphones
// are pipe sources fed with flite speech.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "audio/devices.hpp"
#include "capture/session.hpp"
#include "capture/session_testing.hpp"
#include "support/pulse_session.hpp"
#include "support/speech_audio.hpp"

namespace parlix::capture {
namespace raw_pulse_test {

using namespace std::chrono_literals;
using parlix::testing::PulseSession;
using testing::eventually;

// Used both for the audio fed in and for the reference, which makes their lengths comparable.
constexpr const char* kPhrase = "the weather is nice today and we will meet at the station";

// Summed in double to keep precision over long recordings; an empty input gives 0 instead of a
// division by zero. For {0.3, -0.4} the sum is 0.25, the mean 0.125 and the result about 0.354.
float rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0.0F : static_cast<float>(std::sqrt(sum / samples.size()));
}

// A synthesis failure marks the test failed but still returns, with an empty vector, since ASSERT
// macros need a void function. The error is read only on failure, as gtest evaluates the streamed
// message only then.
std::vector<std::int16_t> mono_speech(std::uint32_t rate) {
  auto speech = parlix::testing::speech_s16(kPhrase, rate, 1);
  EXPECT_TRUE(speech.has_value()) << speech.error();
  return speech.value_or(std::vector<std::int16_t>{});
}

// Waits until the capture has received the `frames` frames fed into the FIFO.
bool received_all(PulseSession& pulse, const CaptureSession& session, std::size_t frames) {
  // Having written everything into the FIFO does not mean the capture has read it, hence the
  // second wait on its own counter. The count is in frames, so stereo callers halve their sample
  // count.
  if (!pulse.wait_fed(30s)) return false;
  const auto probe = session.probe();
  return probe && eventually([&] { return probe->health().captured_frames.load() >= frames; });
}

TEST(PulseInputDevices, ListsThePipeSourceUnderItsDescriptionAsTheDefault) {
  PulseSession::Options options;
  options.sources = {PulseSession::PipeSource{"parlix_mic", "Parlix Test Microphone", 48000, 2},
                     PulseSession::PipeSource{"line_in", "Line Input", 44100, 1}};
  PulseSession pulse(options);
  ASSERT_TRUE(pulse.ok()) << pulse.error();

  const auto devices = audio::list_input_devices();
  // ElementsAre checks order and length, so an extra entry, such as a speaker monitor, would fail
  // the test too. The first source is expected as the default although none was set.
  EXPECT_THAT(devices,
              ::testing::ElementsAre(audio::AudioDeviceInfo{"Parlix Test Microphone", true, 2},
                                     audio::AudioDeviceInfo{"Line Input", false, 1}));
  EXPECT_TRUE(audio::microphone_authorized());
}

class PulseCapture : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so no recording state carries over between tests.
  SharedRecordingState recording = make_shared_recording_state("recording state");
};

TEST_F(PulseCapture, AFlitePhraseIsCapturedAsSixteenKilohertzSamples) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  const auto left = mono_speech(48000);
  ASSERT_FALSE(left.empty());
  // The same signal on both sides leaves the mean unchanged, (x + x) / 2 = x, so channel 0 keeps
  // the full level.
  const std::vector<std::vector<std::int16_t>> channels{left, left};
  const auto frames = parlix::testing::interleave(channels);

  // The session runs before anything is fed; the exact counts below depend on no frame passing
  // unrecorded.
  auto session = start_session(true, "Parlix Test Microphone", 0, recording);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  pulse.feed("parlix_mic", frames);
  ASSERT_TRUE(received_all(pulse, *session, frames.size() / 2));
  auto finished = std::move(*session).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  ASSERT_TRUE(finished->pipeline.has_value()) << finished->pipeline.error().display();

  // Every frame arrived once, so the 16 kHz length is exactly a third, rounded up.
  EXPECT_EQ(finished->pipeline->native_frames, left.size());
  // Adding 2 before dividing rounds up: 48000 frames give 16000 samples, 48001 give 16001.
  EXPECT_EQ(finished->samples.size(), (left.size() + 2) / 3);
  const auto reference = parlix::testing::speech(kPhrase);
  // The reference is a separate synthesis of the phrase, so its length is only compared to within
  // one percent.
  EXPECT_NEAR(static_cast<double>(finished->samples.size()), static_cast<double>(reference.size()),
              0.01 * static_cast<double>(reference.size()));
  // The length checks alone would also pass on silence, which is what lost frames are filled with.
  EXPECT_GT(rms(finished->samples), 0.01F);
}

TEST_F(PulseCapture, TheSelectedChannelOfAStereoSourceIsKept) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  const auto speech = mono_speech(48000);
  ASSERT_FALSE(speech.empty());
  // Speech on the left, digital silence on the right.
  const std::vector<std::vector<std::int16_t>> channels{speech,
                                                        std::vector<std::int16_t>(speech.size())};
  const auto frames = parlix::testing::interleave(channels);

  std::vector<float> level(3);
  // The channel number is also the index into level, so level[0] holds the mean. Each session is
  // finished before the next one starts on the same source and recording state.
  for (std::uint32_t channel : {1u, 2u, 0u}) {
    auto session = start_session(true, "Parlix Test Microphone", channel, recording);
    ASSERT_TRUE(session.has_value()) << session.error().display();
    pulse.feed("parlix_mic", frames);
    ASSERT_TRUE(received_all(pulse, *session, frames.size() / 2));
    auto finished = std::move(*session).finish();
    ASSERT_TRUE(finished.has_value()) << finished.error().display();
    level[channel] = rms(finished->samples);
  }
  EXPECT_GT(level[1], 0.01F);
  EXPECT_LT(level[2], 1e-4F);
  // Averaging with a silent channel halves each sample and so the RMS: a left level of 0.1 must
  // give 0.05, within 0.002.
  EXPECT_NEAR(level[0], level[1] / 2, level[1] * 0.02F);
}

TEST_F(PulseCapture, AnUnknownDeviceIsRawUnavailableNamingIt) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  // A named device that is missing is an error; the capture does not fall back to the default
  // microphone.
  auto session = start_session(true, "No Such Microphone", 0, recording);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().display(),
            "audio.raw.unavailable: Device 'No Such Microphone' not found");
}

TEST_F(PulseCapture, WithoutAMicrophoneTheSpeakerMonitorIsNotRecorded) {
  // The server then falls back to the monitor of its speakers as the default source.
  PulseSession::Options options;
  // An empty list replaces the microphone that the default options provide.
  options.sources = {};
  PulseSession pulse(options);
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  std::string default_source;
  ASSERT_EQ(pulse.pactl({"get-default-source"}, &default_source), 0) << default_source;
  // Checks the precondition: if the server reported no default at all, the same error would come
  // from the earlier check and the skipping of monitors would go untested.
  ASSERT_THAT(default_source, ::testing::HasSubstr(".monitor"));
  auto session = start_session(true, "", 0, recording);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().display(), "audio.raw.unavailable: No default input device available");
}

TEST_F(PulseCapture, TheDefaultInputIsRecordedWhenNoDeviceIsNamed) {
  PulseSession::Options options;
  options.sources = {PulseSession::PipeSource{"parlix_mic", "Parlix Test Microphone", 48000, 2},
                     PulseSession::PipeSource{"line_in", "Line Input", 16000, 1}};
  PulseSession pulse(options);
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  // Set explicitly because the other source comes first in the list; a wrong pick would then leave
  // the frames fed to line_in uncounted.
  ASSERT_TRUE(pulse.set_default_source("line_in"));
  const auto speech = mono_speech(16000);

  auto session = start_session(true, "", 0, recording);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  pulse.feed("line_in", speech);
  // Mono, so samples and frames are the same number.
  ASSERT_TRUE(received_all(pulse, *session, speech.size()));
  auto finished = std::move(*session).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  // The source already runs at 16 kHz, so the length stays the same instead of shrinking to a
  // third.
  EXPECT_EQ(finished->samples.size(), speech.size());
}

TEST_F(PulseCapture, UnloadingTheSourceMidCaptureIsADeviceFailureThatKeepsTheAudio) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  const auto speech = mono_speech(48000);
  const std::vector<std::vector<std::int16_t>> channels{speech, speech};

  auto session = start_session(true, "Parlix Test Microphone", 1, recording);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  const auto probe = session->probe();
  ASSERT_TRUE(probe.has_value());
  pulse.feed("parlix_mic", parlix::testing::interleave(channels));
  // One second at 48 kHz must have arrived before the source is removed, so that there is audio to
  // keep.
  ASSERT_TRUE(eventually([&] { return probe->health().captured_frames.load() >= 48000; }, 30s));
  ASSERT_TRUE(pulse.remove_source("parlix_mic"));
  // The failure reaches the record through the stream's error callback, so it is polled for, not
  // expected at once.
  ASSERT_TRUE(eventually([&] { return probe->failure().has_value(); }));
  EXPECT_EQ(probe->failure(), std::optional<std::string>("DeviceNotAvailable"));
  // Read after the failure has shown, when the removed source delivers nothing more, so that it
  // can be compared with the final length.
  const std::uint64_t captured = probe->health().captured_frames.load();

  auto stopped = std::move(*session).stop_keeping_partial();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  EXPECT_TRUE(stopped->interrupted);
  // The 48000 frames awaited above come to at least 16000 samples after the reduction to a third.
  EXPECT_GE(stopped->samples.size(), 16000u);
  EXPECT_EQ(stopped->samples.size(), (captured + 2) / 3);
}

}  // namespace raw_pulse_test
}  // namespace parlix::capture
