// The voice-processing back end against a private PulseAudio daemon: the server's echo
// canceller in front of a pipe source fed with flite speech.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "capture/session.hpp"
#include "capture/session_testing.hpp"
#include "capture/vpio.hpp"
#include "platform/audio/audio.hpp"
#include "support/pulse_session.hpp"
#include "support/speech_audio.hpp"

namespace parlix::capture {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using parlix::testing::PulseSession;
using testing::eventually;

constexpr const char* kPhrase = "the weather is nice today and we will meet at the station";
constexpr const char* kMicrophone = "Parlix Test Microphone";

// Stereo 48 kHz frames: `lead` seconds of digital silence, the phrase, `tail` seconds more.
std::vector<std::int16_t> padded_speech(double lead, double tail) {
  auto speech = parlix::testing::speech_s16(kPhrase, 48000, 1);
  EXPECT_TRUE(speech.has_value()) << speech.error();
  std::vector<std::int16_t> mono(static_cast<std::size_t>(lead * 48000), 0);
  if (speech) mono.insert(mono.end(), speech->begin(), speech->end());
  mono.resize(mono.size() + static_cast<std::size_t>(tail * 48000), 0);
  const std::vector<std::vector<std::int16_t>> channels{mono, mono};
  return parlix::testing::interleave(channels);
}

// Seconds from the first to the last 10 ms block of 16 kHz audio whose RMS passes `floor`.
double voiced_span(const std::vector<float>& samples, float floor = 0.02F) {
  constexpr std::size_t kBlock = 160;
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
    double sum = 0;
    for (std::size_t i = at; i < at + kBlock; ++i)
      sum += static_cast<double>(samples[i]) * samples[i];
    if (std::sqrt(sum / kBlock) > floor) {
      if (!first) first = at;
      last = at + kBlock;
    }
  }
  return first ? static_cast<double>(last - *first) / 16000.0 : 0.0;
}

std::vector<pa::ModuleInfo> echo_cancellers() {
  std::vector<pa::ModuleInfo> out;
  auto modules = pa::system()->modules();
  EXPECT_TRUE(modules.has_value()) << modules.error().message;
  if (!modules) return out;
  for (auto& m : *modules) {
    if (m.name == "module-echo-cancel") out.push_back(std::move(m));
  }
  return out;
}

class VoicePulseCapture : public ::testing::Test {
 protected:
  void TearDown() override { pa::install_system(nullptr); }

  SharedRecordingState recording = make_shared_recording_state("recording state");
};

TEST_F(VoicePulseCapture, AFlitePhraseIsRecordedThroughTheEchoCancellerAtItsLength) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  // The lead-in is what the start's first frames come from; the phrase follows once the
  // capture runs. The tail carries the phrase's end through the canceller's blocks.
  pulse.feed("parlix_mic", padded_speech(2.0, 0.5));
  auto microphone_volume = [] {
    auto devices = pa::system()->input_devices();
    EXPECT_TRUE(devices.has_value()) << devices.error().message;
    std::optional<float> volume;
    for (const auto& d : devices.value_or(std::vector<pa::DeviceInfo>{})) {
      if (d.name == "parlix_mic") volume = d.volume;
    }
    return volume;
  };
  const auto volume_before = microphone_volume();
  ASSERT_TRUE(volume_before.has_value());

  auto session = start_session(false, kMicrophone, 0, recording);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_TRUE(session->voice_backend());

  const auto modules = echo_cancellers();
  ASSERT_EQ(modules.size(), 1u);
  const auto args = vpio::parse_module_arguments(modules[0].argument);
  EXPECT_EQ(args.at("source_master"), "parlix_mic");
  auto devices = pa::system()->input_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().message;
  const auto filter = std::ranges::find_if(
      *devices, [&](const pa::DeviceInfo& d) { return d.name == args.at("source_name"); });
  ASSERT_NE(filter, devices->end());
  EXPECT_EQ(filter->owner_module, std::optional<std::uint32_t>(modules[0].index));
  EXPECT_EQ(filter->properties.at("device.master_device"), "parlix_mic");
  // Other programs' "phone" streams are not drawn to the filter.
  EXPECT_EQ(filter->properties.at("device.intended_roles"), "");

  ASSERT_TRUE(pulse.wait_fed(30s));
  const auto probe = session->probe();
  ASSERT_TRUE(probe.has_value());
  // Done once nothing more arrives for a while.
  std::uint64_t seen = 0;
  ASSERT_TRUE(eventually([&] {
    const std::uint64_t now = probe->health().captured_frames.load();
    const bool still = now == seen;
    seen = now;
    if (!still) std::this_thread::sleep_for(200ms);
    return still;
  }));
  auto finished = std::move(*session).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  ASSERT_TRUE(finished->pipeline.has_value()) << finished->pipeline.error().display();
  EXPECT_EQ(finished->processing, (PlatformProcessing{true, false, std::nullopt}));

  const auto reference = parlix::testing::speech(kPhrase);
  const double expected = voiced_span(reference);
  ASSERT_GT(expected, 2.0);
  EXPECT_NEAR(voiced_span(finished->samples), expected, 0.15)
      << finished->samples.size() << " samples";
  // Whatever came before the phrase was the lead-in, never more than what was fed.
  EXPECT_LE(finished->samples.size(),
            static_cast<std::size_t>((2.0 + 0.5) * 16000) + reference.size());
  EXPECT_TRUE(echo_cancellers().empty());
  // The gain control works on the samples, never on the microphone's own volume.
  EXPECT_EQ(microphone_volume(), volume_before);
}

TEST_F(VoicePulseCapture, AMicrophoneThatDeliversNothingFailsTheStartAfterTwoSeconds) {
  for (const bool suspended : {false, true}) {
    SCOPED_TRACE(suspended ? "suspended source" : "pipe nobody writes");
    PulseSession pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    if (suspended) {
      ASSERT_EQ(pulse.pactl({"suspend-source", "parlix_mic", "1"}), 0);
    }
    const auto began = std::chrono::steady_clock::now();
    auto session = start_session(false, kMicrophone, 0, recording);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().display(), "audio.voice.unavailable: no input frames within 2s");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_TRUE(echo_cancellers().empty());
    auto state = recording->lock();
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE((*state)->active);
  }
}

TEST_F(VoicePulseCapture, UnloadingTheMicrophoneMidCaptureIsDeviceNotAvailableKeepingTheAudio) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  pulse.feed("parlix_mic", padded_speech(0.5, 3.0));
  auto session = start_session(false, kMicrophone, 0, recording);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  const auto probe = session->probe();
  ASSERT_TRUE(probe.has_value());
  ASSERT_TRUE(eventually([&] { return probe->health().captured_frames.load() >= 48000; }, 30s));

  ASSERT_TRUE(pulse.remove_source("parlix_mic"));
  ASSERT_TRUE(eventually([&] { return probe->failure().has_value(); }));
  EXPECT_EQ(probe->failure(), std::optional<std::string>("DeviceNotAvailable"));

  auto stopped = std::move(*session).stop_keeping_partial();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  EXPECT_TRUE(stopped->interrupted);
  EXPECT_TRUE(stopped->voice_backend);
  EXPECT_GE(stopped->samples.size(), 16000u);
  EXPECT_TRUE(echo_cancellers().empty());
}

TEST_F(VoicePulseCapture, AnEchoCancellerLeftByAnEndedRunIsUnloadedAtTheNextStart) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  std::string index;
  ASSERT_EQ(pulse.pactl({"load-module", "module-echo-cancel",
                         fmt::format("source_name=parlix_voice_{}_0", ended),
                         fmt::format("sink_name=parlix_voice_{}_0_reference", ended),
                         "source_master=parlix_mic", "aec_method=webrtc"},
                        &index),
            0)
      << index;
  ASSERT_EQ(echo_cancellers().size(), 1u);

  pulse.feed("parlix_mic", padded_speech(1.0, 0.0));
  auto session = start_session(false, kMicrophone, 0, recording);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  const auto modules = echo_cancellers();
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_NE(std::to_string(modules[0].index) + "\n", index);
  EXPECT_EQ(vpio::owner_pid(vpio::parse_module_arguments(modules[0].argument).at("source_name")),
            static_cast<long>(getpid()));
}

}  // namespace
}  // namespace parlix::capture
