// The volume layer against a private PulseAudio daemon: a null sink for the speakers and a pipe
// source for the microphone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "platform/system_volume/os_volume.hpp"
#include "support/pulse_session.hpp"

namespace parlix::platform::system_volume {
namespace system_volume_pulse_test {

using parlix::testing::PulseSession;
using ::testing::HasSubstr;

constexpr const char* kSink = "parlix_speakers";

// What pactl says of a device's volume ("sink" or "source"): each channel's per cent.
std::string pactl_volume(PulseSession& pulse, std::string_view kind, std::string_view name) {
  std::string out;
  pulse.pactl({"get-" + std::string(kind) + "-volume", std::string(name)}, &out);
  return out;
}

std::optional<std::uint8_t> sink_volume(PulseSession& pulse, std::string_view name = kSink) {
  auto v = pactl::parse_volume(pactl_volume(pulse, "sink", name));
  return v ? std::optional<std::uint8_t>(*v) : std::nullopt;
}

std::optional<OutputVolume> output_named(std::string_view name) {
  auto outputs = pulse::output_volumes();
  EXPECT_TRUE(outputs.has_value()) << outputs.error();
  if (!outputs) return std::nullopt;
  for (const auto& o : *outputs) {
    if (o.uid == name) return o;
  }
  return std::nullopt;
}

TEST(SystemVolumePulse, ReadsAndWritesASinkInWholePerCentKeepingItsBalance) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  ASSERT_EQ(pulse.pactl({"set-sink-volume", kSink, "80%"}), 0);
  auto sink = output_named(kSink);
  ASSERT_TRUE(sink.has_value());
  EXPECT_EQ(sink->volume, 80);

  ASSERT_TRUE(pulse::set_output_volume(sink->device_id, 20).has_value());
  EXPECT_EQ(sink_volume(pulse), 20);
  EXPECT_EQ(output_named(kSink)->volume, 20);

  // Left at half the right: both scaled, the louder one ending at the volume asked for.
  ASSERT_EQ(pulse.pactl({"set-sink-volume", kSink, "40%", "80%"}), 0);
  EXPECT_EQ(output_named(kSink)->volume, 80);
  ASSERT_TRUE(pulse::set_output_volume(sink->device_id, 20).has_value());
  const std::string channels = pactl_volume(pulse, "sink", kSink);
  EXPECT_THAT(channels, HasSubstr(" 10% ")) << channels;
  EXPECT_THAT(channels, HasSubstr(" 20% ")) << channels;

  // Amplified past the nominal level: read and written as it is.
  ASSERT_TRUE(pulse::set_output_volume(sink->device_id, 130).has_value());
  EXPECT_EQ(output_named(kSink)->volume, 130);
}

TEST(SystemVolumePulse, AWriteToASinkThatIsGoneFails) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto written = pulse::set_output_volume(4000, 20);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "read output volume failed: No such entity");
}

TEST(SystemVolumePulse, InputsAreTheSourcesThatAreNoMonitors) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  ASSERT_EQ(pulse.pactl({"set-source-volume", "parlix_mic", "40%"}), 0);
  auto inputs = pulse::input_volumes();
  ASSERT_TRUE(inputs.has_value()) << inputs.error();
  ASSERT_EQ(inputs->size(), 1U);
  const InputVolume mic = inputs->front();
  EXPECT_EQ(mic.uid, "parlix_mic");
  EXPECT_NEAR(mic.volume, 0.4F, 0.001F);

  ASSERT_TRUE(pulse::set_input_volume(mic.device_id, 1.0F).has_value());
  EXPECT_THAT(pactl_volume(pulse, "source", "parlix_mic"), HasSubstr(" 100% "));
  // Held to the nominal level.
  ASSERT_TRUE(pulse::set_input_volume(mic.device_id, 1.7F).has_value());
  EXPECT_THAT(pactl_volume(pulse, "source", "parlix_mic"), HasSubstr(" 100% "));
  EXPECT_FALSE(pulse::set_input_volume(mic.device_id, std::nanf("")).has_value());
}

TEST(SystemVolumePulse, TheFallbackReadsAndWritesTheDefaultSinkThroughPactl) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  ASSERT_EQ(pulse.pactl({"set-default-sink", kSink}), 0);
  ASSERT_EQ(pulse.pactl({"set-sink-volume", kSink, "80%"}), 0);
  EXPECT_EQ(pactl::default_output_volume(), 80);
  ASSERT_TRUE(pactl::set_default_output_volume(30).has_value());
  EXPECT_EQ(sink_volume(pulse), 30);

  // The OS layer goes there only for its own device id.
  OsSystemVolume volume;
  auto outputs = volume.output_volumes();
  ASSERT_TRUE(outputs.has_value()) << outputs.error();
  EXPECT_TRUE(std::any_of(outputs->begin(), outputs->end(),
                          [](const OutputVolume& o) { return o.uid == kSink; }));
  ASSERT_TRUE(volume.set_output_volume(kSystemOutputDevice, 45).has_value());
  EXPECT_EQ(sink_volume(pulse), 45);
}

}  // namespace system_volume_pulse_test
}  // namespace parlix::platform::system_volume
