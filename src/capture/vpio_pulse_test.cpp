// The voice-processing back end against a private PulseAudio daemon: the server's echo
// canceller in front of a pipe source fed with flite speech.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <span>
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
#include "support/temp_dir.hpp"

namespace parlix::capture {
namespace vpio_pulse_test {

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

// Every module a capture of ours loads: the canceller, its silent sink, the loopback.
std::vector<pa::ModuleInfo> our_modules() {
  std::vector<pa::ModuleInfo> out;
  auto modules = pa::system()->modules();
  EXPECT_TRUE(modules.has_value()) << modules.error().message;
  if (!modules) return out;
  for (auto& m : *modules) {
    if (vpio::owning_capture(m.name, m.argument)) out.push_back(std::move(m));
  }
  return out;
}

std::optional<pa::ModuleInfo> module_named(const std::vector<pa::ModuleInfo>& modules,
                                           std::string_view name) {
  for (const auto& m : modules) {
    if (m.name == name) return m;
  }
  return std::nullopt;
}

// Plays interleaved stereo 48 kHz frames into a sink through pacat; stopped and reaped when
// it goes.
class Playback {
 public:
  Playback(const std::filesystem::path& file, const std::vector<std::int16_t>& frames,
           const std::string& sink) {
    parlix::testing::write_file(file, std::string_view(reinterpret_cast<const char*>(frames.data()),
                                                       frames.size() * sizeof(std::int16_t)));
    pid_ = fork();
    if (pid_ == 0) {
      execlp("pacat", "pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
             "--channels=2", "-d", sink.c_str(), file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Playback() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

 private:
  pid_t pid_ = -1;
};

double rms(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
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
  // The canceller hears the speakers through a loopback from their monitor into its sink; its
  // own output goes to a silent sink of ours, and the speakers stay the default output.
  const auto ours = our_modules();
  EXPECT_EQ(ours.size(), 3u);
  const auto loopback = module_named(ours, "module-loopback");
  ASSERT_TRUE(loopback.has_value());
  const auto loop_args = vpio::parse_module_arguments(loopback->argument);
  EXPECT_EQ(loop_args.at("source"), "parlix_speakers.monitor");
  EXPECT_EQ(loop_args.at("sink"), args.at("sink_name"));
  ASSERT_TRUE(module_named(ours, "module-null-sink").has_value());
  EXPECT_EQ(args.at("sink_master"), args.at("source_name") + "_playback");
  std::string output;
  ASSERT_EQ(pulse.pactl({"get-default-sink"}, &output), 0);
  EXPECT_EQ(output, "parlix_speakers\n");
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
  EXPECT_TRUE(our_modules().empty());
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
    EXPECT_TRUE(our_modules().empty());
    auto state = recording->lock();
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE((*state)->active);
  }
}

TEST_F(VoicePulseCapture, UnloadingTheMicrophoneMidCaptureIsDeviceNotAvailableKeepingTheAudio) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  // The feed runs from before the start, which may take seconds on a loaded machine; its long
  // tail ends early, when the microphone goes.
  pulse.feed("parlix_mic", padded_speech(0.5, 30.0));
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
  EXPECT_TRUE(our_modules().empty());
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
  std::string sink_index;
  ASSERT_EQ(pulse.pactl({"load-module", "module-null-sink",
                         fmt::format("sink_name=parlix_voice_{}_0_playback", ended)},
                        &sink_index),
            0)
      << sink_index;
  std::string loopback_index;
  ASSERT_EQ(pulse.pactl({"load-module", "module-loopback", "source=parlix_speakers.monitor",
                         fmt::format("sink=parlix_voice_{}_0_reference", ended)},
                        &loopback_index),
            0)
      << loopback_index;
  ASSERT_EQ(our_modules().size(), 3u);

  // Delivering for as long as a slow start may take: the fixture stops the feed when it goes.
  pulse.feed("parlix_mic", padded_speech(1.0, 30.0));
  auto session = start_session(false, kMicrophone, 0, recording);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  const auto modules = echo_cancellers();
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_NE(std::to_string(modules[0].index) + "\n", index);
  EXPECT_EQ(vpio::owner_pid(vpio::parse_module_arguments(modules[0].argument).at("source_name")),
            static_cast<long>(getpid()));
  // Only this capture's three are left.
  const auto ours = our_modules();
  EXPECT_EQ(ours.size(), 3u);
  for (const auto& m : ours) {
    const auto capture = vpio::owning_capture(m.name, m.argument);
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(vpio::owner_pid(*capture), static_cast<long>(getpid())) << m.argument;
  }
}

TEST_F(VoicePulseCapture, WhatTheSpeakersPlayIsCancelledFromTheMicrophone) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  parlix::testing::TempDir dir;
  // The speakers play the phrase twice; the microphone hears only that, 50 ms later, as a
  // microphone beside them would.
  const auto played = padded_speech(2.0, 0.0);
  std::vector<std::int16_t> twice = played;
  twice.insert(twice.end(), played.begin() + 2 * 2 * 48000, played.end());
  std::vector<std::int16_t> heard(2 * 48000 / 20, 0);
  heard.insert(heard.end(), twice.begin(), twice.end());

  // The level of the captured echo from the second second of speech on, once the canceller
  // has adapted; `reference` false unloads the loopback, leaving the canceller deaf.
  auto echo_level = [&](bool reference) -> double {
    pulse.feed("parlix_mic", heard);
    Playback speakers(dir / (reference ? "with.raw" : "without.raw"), twice, "parlix_speakers");
    auto session = start_session(false, kMicrophone, 0, recording);
    EXPECT_TRUE(session.has_value()) << session.error().display();
    if (!session) return 0;
    if (!reference) {
      const auto loopback = module_named(our_modules(), "module-loopback");
      EXPECT_TRUE(loopback.has_value());
      if (loopback) {
        EXPECT_EQ(pulse.pactl({"unload-module", std::to_string(loopback->index)}), 0);
      }
    }
    EXPECT_TRUE(pulse.wait_fed(60s));
    auto finished = std::move(*session).finish();
    EXPECT_TRUE(finished.has_value()) << finished.error().display();
    if (!finished || finished->samples.size() < 5 * 16000) return 0;
    return rms(std::span(finished->samples).subspan(4 * 16000));
  };
  const double deaf = echo_level(false);
  const double cancelled = echo_level(true);
  RecordProperty("echo_without_reference", std::to_string(deaf));
  RecordProperty("echo_with_reference", std::to_string(cancelled));
  ASSERT_GT(deaf, 0.01);
  // About half as loud here when the machine is idle, less so under load; the gain control
  // raises what is left, so it is not compared with the microphone's own level.
  EXPECT_LT(cancelled, deaf * 0.85) << "deaf " << deaf << ", cancelled " << cancelled;
  EXPECT_TRUE(our_modules().empty());
}

}  // namespace vpio_pulse_test
}  // namespace parlix::capture
