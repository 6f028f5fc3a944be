/*
 * Runs the system from make_pulse_system() against a sound server provided by a PulseSession,
 * except in the test of a missing server. The tests list devices, record a known signal, load and
 * unload modules, and watch devices disappear. Stream and watch callbacks arrive on other threads,
 * so they write to atomics or to storage made in advance, and eventually() waits for the result.
 * Recorders and counters are declared before the stream or watch that uses them, so they are
 * destroyed after it.
 */
#include "platform/audio/pulse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/pulse_session.hpp"

namespace parlix::platform::audio {
namespace pulse_test {

using namespace std::chrono_literals;
using testing::PulseSession;

using parlix::testing::eventually;

// The result points into the vector, which must outlive it unchanged; it is null if no device has
// the name. Looking up by name keeps the tests free of the order in which the server lists its
// sources.
const DeviceInfo* by_name(const std::vector<DeviceInfo>& devices, std::string_view name) {
  for (const auto& d : devices) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// The two differ in name, description, rate and channel count, so values taken from the wrong
// source show up in the checks.
PulseSession::Options two_microphones() {
  PulseSession::Options options;
  options.sources = {PulseSession::PipeSource{"parlix_mic", "Parlix Test Microphone", 48000, 2},
                     PulseSession::PipeSource{"second_mic", "Second Microphone", 16000, 1}};
  return options;
}

TEST(PulseDevices, ListsSourcesWithDescriptionConfigurationAndDefault) {
  PulseSession pulse(two_microphones());
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  // The default is the second source in the options, so that merely reporting the first one would
  // fail the test.
  ASSERT_TRUE(pulse.set_default_source("second_mic"));
  auto system = make_pulse_system();

  auto devices = system->input_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().message;
  const DeviceInfo* mic = by_name(*devices, "parlix_mic");
  ASSERT_NE(mic, nullptr);
  EXPECT_EQ(mic->description, "Parlix Test Microphone");
  EXPECT_EQ(mic->config, (StreamConfig{2, 48000, SampleFormat::I16}));
  EXPECT_FALSE(mic->monitor);
  const DeviceInfo* second = by_name(*devices, "second_mic");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->description, "Second Microphone");
  EXPECT_EQ(second->config.channels, 1);
  EXPECT_EQ(second->config.sample_rate, 16000u);
  // The monitor of an output is listed among the inputs as well, and only its flag tells it from a
  // microphone.
  const DeviceInfo* monitor = by_name(*devices, "parlix_speakers.monitor");
  ASSERT_NE(monitor, nullptr);
  EXPECT_TRUE(monitor->monitor);

  auto default_name = system->default_input_name();
  ASSERT_TRUE(default_name.has_value()) << default_name.error().message;
  EXPECT_EQ(*default_name, std::optional<std::string>("second_mic"));
  EXPECT_TRUE(system->microphone_authorized());
}

TEST(PulseDevices, WithoutMicrophonesRecordingIsNotAuthorized) {
  PulseSession::Options options;
  // Options come with sources of their own, so an empty list has to be asked for.
  options.sources.clear();
  PulseSession pulse(options);
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  EXPECT_FALSE(make_pulse_system()->microphone_authorized());
}

TEST(PulseDevices, AMissingServerIsHostUnavailable) {
  testing::TempDir dir;
  // The variable has to be set before the query, which opens the connection. The directory is new
  // and holds no socket of that name.
  setenv("PULSE_SERVER", ("unix:" + (dir / "no-such-socket").string()).c_str(), 1);
  auto devices = make_pulse_system()->input_devices();
  // Removed before the assertions, because a failed ASSERT returns at once and would leave the
  // variable to later tests.
  unsetenv("PULSE_SERVER");
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().kind, ErrorKind::HostUnavailable) << devices.error().message;
}

// Collects what a stream delivers into storage made before it starts.
struct Recorder {
  // The capacity counts samples, not frames: 48000 * 2 holds one second of stereo at 48 kHz. The
  // vector gets its full size here because the callback copies into existing elements and never
  // makes it grow.
  explicit Recorder(std::size_t capacity) : samples(capacity) {}
  std::vector<std::int16_t> samples;
  std::atomic<std::size_t> frames{0};
  std::atomic<std::size_t> gaps{0};
  std::atomic<int> failures{0};
  std::atomic<int> last_error{-1};
  std::uint16_t channels = 2;

  // The callback captures this, so the recorder must stay where it is and outlive the stream.
  DataCallback data() {
    return [this](const InputBuffer& buffer) {
      // A buffer without data stands for lost frames. They are counted apart and take no place in
      // the samples.
      if (buffer.data == nullptr) {
        gaps.fetch_add(buffer.frames);
        return;
      }
      const std::size_t at = frames.load() * channels;
      // The inner min keeps the unsigned subtraction from wrapping. With 16 samples of storage and
      // at = 960, room is 16 - 16 = 0, where 16 - 960 would give a huge number.
      const std::size_t room = samples.size() - std::min(samples.size(), at);
      const std::size_t count = std::min(room, buffer.frames * channels);
      std::memcpy(samples.data() + at, buffer.data, count * sizeof(std::int16_t));
      // Raised after the copy, so a thread that sees the new count also sees the samples. It
      // counts the frames that arrived, including those that found no room.
      frames.fetch_add(buffer.frames);
    };
  }
  ErrorCallback errors() {
    return [this](ErrorKind kind) {
      // Only fatal kinds count as failures, while last_error keeps the latest kind of either sort.
      if (is_fatal(kind)) failures.fetch_add(1);
      last_error.store(static_cast<int>(kind));
    };
  }
};

// The first channel rises and the others fall: frame 3 is 3, -3 in stereo. Swapped channels change
// the signs, a mix of the two cancels to 0, and a lost frame shifts all that follows. The
// remainder keeps values at 19999 or less, within 16 bits; frame 20000 starts again at 0.
std::vector<std::int16_t> ramp(std::size_t frames, std::uint16_t channels) {
  std::vector<std::int16_t> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::uint16_t c = 0; c < channels; ++c) {
      out[i * channels + c] = static_cast<std::int16_t>((i % 20000) * (c == 0 ? 1 : -1));
    }
  }
  return out;
}

TEST(PulseRecordStream, DeliversTheSourceFramesUnmixedAndInOrder) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto system = make_pulse_system();
  auto devices = system->input_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().message;
  const DeviceInfo* mic = by_name(*devices, "parlix_mic");
  ASSERT_NE(mic, nullptr);

  Recorder recorder(48000 * 2);
  auto stream = system->build_input_stream(*mic, mic->config, recorder.data(), recorder.errors());
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  // Recording starts before the signal is fed, since the comparison below expects the first
  // recorded frame to be the first one of the signal.
  ASSERT_TRUE((*stream)->play().has_value());

  const auto signal = ramp(24000, 2);
  pulse.feed("parlix_mic", signal);
  ASSERT_TRUE(eventually([&] { return recorder.frames.load() >= 24000; }))
      << recorder.frames.load() << " frames arrived";
  // Destroys the stream inside the expected, so no callback changes the recorder while it is
  // checked. The exact count then shows that nothing was added around the signal.
  stream->reset();
  EXPECT_EQ(recorder.frames.load(), 24000u);
  EXPECT_EQ(recorder.failures.load(), 0);
  EXPECT_TRUE(std::equal(signal.begin(), signal.end(), recorder.samples.begin()));
}

TEST(PulseRecordStream, AnUnknownDeviceCannotBeOpened) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  DeviceInfo ghost;
  // The error has to come from building the stream; play() is not reached.
  ghost.name = "no_such_source";
  Recorder recorder(16);
  auto stream = make_pulse_system()->build_input_stream(
      ghost, StreamConfig{1, 16000, SampleFormat::F32}, recorder.data(), recorder.errors());
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind, ErrorKind::DeviceNotAvailable) << stream.error().message;
}

TEST(PulseRecordStream, AnUnloadedSourceFailsTheStreamAndEndsTheWatch) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto system = make_pulse_system();
  auto devices = system->input_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().message;
  const DeviceInfo* mic = by_name(*devices, "parlix_mic");
  ASSERT_NE(mic, nullptr);

  Recorder recorder(48000 * 2);
  auto stream = system->build_input_stream(*mic, mic->config, recorder.data(), recorder.errors());
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  ASSERT_TRUE((*stream)->play().has_value());
  std::atomic<int> gone{0};
  auto watch = system->watch_device(mic->index, [&] { gone.fetch_add(1); });
  ASSERT_TRUE(watch.has_value()) << watch.error().message;

  pulse.feed("parlix_mic", ramp(4800, 2));
  // Frames must have arrived before the source is removed, so the failure hits a stream that is
  // really recording.
  ASSERT_TRUE(eventually([&] { return recorder.frames.load() >= 4800; }));
  ASSERT_TRUE(pulse.remove_source("parlix_mic"));

  // The stream and the watch have separate connections, so either may notice the removal first.
  ASSERT_TRUE(eventually([&] { return recorder.failures.load() > 0 && gone.load() > 0; }));
  EXPECT_EQ(recorder.last_error.load(), static_cast<int>(ErrorKind::DeviceNotAvailable));
  // One removal must give one fatal error and one call of the watch, not a repeat for each event
  // that follows from it.
  EXPECT_EQ(recorder.failures.load(), 1);
  EXPECT_EQ(gone.load(), 1);
}

TEST(PulseRecordStream, ReportsTheFormatAndFragmentItDelivers) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto system =
      make_pulse_system(PulseOptions{std::chrono::seconds(5), std::chrono::milliseconds(20)});
  auto devices = system->input_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().message;
  const DeviceInfo* mic = by_name(*devices, "parlix_mic");
  ASSERT_NE(mic, nullptr);
  Recorder recorder(16);
  // The server converts the stereo 16-bit source to what the stream asks for.
  auto stream = system->build_input_stream(*mic, StreamConfig{1, 32000, SampleFormat::F32},
                                           recorder.data(), recorder.errors());
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  // The format is known as soon as the stream is built, without play().
  auto delivered = (*stream)->delivered();
  ASSERT_TRUE(delivered.has_value()) << delivered.error().message;
  EXPECT_EQ(delivered->config, (StreamConfig{1, 32000, SampleFormat::F32}));
  // About the 20 ms asked for: the server rounds it to what its source can do.
  EXPECT_GT(delivered->fragment_frames, 0u);
  // At 32000 Hz, 20 ms are 640 frames. The limit of 3200 is 100 ms, which leaves the server room
  // to round.
  EXPECT_LT(delivered->fragment_frames, 3200u);
}

TEST(PulseModules, AModuleIsLoadedListedWithItsDevicesAndUnloadedByIndex) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto system = make_pulse_system();
  auto index = system->load_module("module-null-sink", "sink_name=parlix_extra");
  ASSERT_TRUE(index.has_value()) << index.error().message;

  auto modules = system->modules();
  ASSERT_TRUE(modules.has_value()) << modules.error().message;
  EXPECT_NE(
      std::ranges::find(*modules, ModuleInfo{*index, "module-null-sink", "sink_name=parlix_extra"}),
      modules->end());
  auto devices = system->input_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().message;
  // A null sink brings a monitor source with it, which is how the module becomes visible among the
  // inputs.
  const DeviceInfo* monitor = by_name(*devices, "parlix_extra.monitor");
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->owner_module, std::optional<std::uint32_t>(*index));

  ASSERT_TRUE(system->unload_module(*index).has_value());
  modules = system->modules();
  ASSERT_TRUE(modules.has_value()) << modules.error().message;
  EXPECT_TRUE(
      std::ranges::none_of(*modules, [&](const ModuleInfo& m) { return m.index == *index; }));
  // The index is no longer known to the server, whose "no entity" answer maps to
  // DeviceNotAvailable.
  auto again = system->unload_module(*index);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::DeviceNotAvailable) << again.error().message;
}

TEST(PulseModules, AModuleThatCannotStartIsAnErrorWithTheServersText) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto index =
      make_pulse_system()->load_module("module-echo-cancel", "source_master=no_such_source");
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().kind, ErrorKind::BackendError);
  // This is libpulse's own text for a failed module start, which error_of passes on unchanged.
  EXPECT_EQ(index.error().message, "Module initialization failed");
}

TEST(PulseDevices, TheDefaultOutputIsTheServersDefaultSink) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto name = make_pulse_system()->default_output_name();
  ASSERT_TRUE(name.has_value()) << name.error().message;
  EXPECT_EQ(*name, std::optional<std::string>("parlix_speakers"));
}

TEST(PulseDeviceWatch, AWatchOfADeviceAlreadyGoneFiresAtOnce) {
  PulseSession pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  std::atomic<int> gone{0};
  // The index is meant to be far above those in use. A device that is gone is not an error here:
  // the watch is created and its callback reports the loss. The system itself is a temporary that
  // the caller drops after this statement, so the watch has to work without the caller holding it.
  auto watch = make_pulse_system()->watch_device(999999, [&] { gone.fetch_add(1); });
  ASSERT_TRUE(watch.has_value()) << watch.error().message;
  EXPECT_TRUE(eventually([&] { return gone.load() == 1; }));
}

}  // namespace pulse_test
}  // namespace parlix::platform::audio
