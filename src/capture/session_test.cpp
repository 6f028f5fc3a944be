/*
 * Runs whole captures against a scripted audio system. start_session opens a stream on a scripted
 * device, the test feeds it frames, gaps or error reports, and finish, stop_keeping_partial or
 * plain destruction ends it. The fixture installs the scripted system before each test and holds
 * the recording state that the session shares with its pipeline thread. Ending a session drains
 * the ring and joins that thread, so results are checked at once, without waiting.
 */
#include "capture/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "capture/session_testing.hpp"
#include "platform/audio/scripted.hpp"

namespace parlix::capture {
namespace session_test {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::CaptureLogLines;
using testing::eventually;
using ::testing::HasSubstr;

// Three times the 16 kHz output rate, so three frames become one sample: 4800 frames give 1600.
constexpr std::uint32_t kRate = 48000;

// Interleaved frames: a 440 Hz sine of `left` amplitude on the first channel, of `right` on
// the second.
std::vector<float> sine_frames(std::size_t frames, std::uint16_t channels, float left,
                               float right = 0.0F, std::uint32_t rate = kRate) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    // The phase is computed in double, since after seconds of audio a float could no longer hold
    // it accurately.
    const float s = static_cast<float>(
        std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
    // With `right` left at 0, the mean of a stereo frame has half the amplitude of `left`.
    for (std::uint16_t c = 0; c < channels; ++c)
      out[i * channels + c] = s * (c == 0 ? left : right);
  }
  return out;
}

// Sums in double to limit rounding over many samples; an empty list gives 0 instead of a division
// by zero.
float rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0.0F : static_cast<float>(std::sqrt(sum / samples.size()));
}

// Drops its guard by calling back, so a test sees when the session let it go.
class NotingGuard final : public DuckGuard {
 public:
  explicit NotingGuard(std::function<void()> on_drop) : on_drop_(std::move(on_drop)) {}
  ~NotingGuard() override { on_drop_(); }

 private:
  std::function<void()> on_drop_;
};

// `start` uses the raw stream; the voice-processing path appears only in the table of failed
// starts, which calls start_session itself.
class AudioCaptureSession : public ::testing::Test {
 protected:
  void SetUp() override {
    system->set_devices({pa::scripted_device(1, "Desk Microphone", 2, kRate),
                         pa::scripted_device(2, "Mono Microphone", 1, 16000)});
    // The default is set by the device's internal name, while start_session looks a device up by
    // its display name, here "Desk Microphone".
    system->set_default("scripted_input.1");
    pa::install_system(system);
  }
  // Uninstalls whatever system is in place, including one that a test installed over the
  // fixture's.
  void TearDown() override { pa::install_system(nullptr); }

  std::expected<CaptureSession, CaptureError> start(std::string_view name = "Desk Microphone",
                                                    std::uint32_t channel = 0) {
    return start_session(true, name, channel, recording);
  }

  // Plays interleaved float frames at twice real time, in 10 ms chunks.
  void play(const std::vector<float>& frames, std::uint32_t rate = kRate) {
    // A hundredth of a second in frames: 480 at 48000 Hz, 80 at 8000 Hz.
    const std::size_t chunk = rate / 100;
    // The pauses give the pipeline thread time to empty the ring between chunks. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_TRUE(system->deliver_paced(std::as_bytes(std::span(frames)), chunk, 5ms));
  }

  // Closed streams stay in the list, so the last one's `alive` flag decides, not the length of the
  // list.
  bool stream_alive() const {
    const auto streams = system->streams();
    return !streams.empty() && streams.back().alive;
  }

  // Shared with the installed system, so a test can script devices and inspect streams while a
  // session runs.
  std::shared_ptr<pa::ScriptedAudioSystem> system = std::make_shared<pa::ScriptedAudioSystem>();
  SharedRecordingState recording = make_shared_recording_state("recording state");
};

TEST_F(AudioCaptureSession, StartPlaysTheNamedDeviceAndActivatesAFreshState) {
  {
    // Leftovers of an earlier capture, to show that the start clears them. The block ends before
    // `start`, which needs the same lock.
    auto state = recording->lock();
    ASSERT_TRUE(state.has_value());
    (*state)->samples = {1.0F, 2.0F};
    (*state)->level = 0.5F;
  }
  auto session = start();
  ASSERT_TRUE(session.has_value()) << session.error().display();

  const auto streams = system->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].device.description, "Desk Microphone");
  // The stream opens with the device's own channel count and rate; mixing and resampling happen
  // afterwards.
  EXPECT_EQ(streams[0].config, (pa::StreamConfig{2, kRate, pa::SampleFormat::F32}));
  EXPECT_TRUE(streams[0].playing);
  {
    auto state = recording->lock();
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE((*state)->active);
    EXPECT_TRUE((*state)->samples.empty());
    EXPECT_EQ((*state)->level, 0.0F);
  }
  auto probe = session->probe();
  ASSERT_TRUE(probe.has_value());
  EXPECT_FALSE(probe->closed());
  EXPECT_EQ(probe->failure(), std::nullopt);
  EXPECT_FALSE(session->voice_backend());
}

TEST_F(AudioCaptureSession, AnEmptyNameRecordsFromTheDefaultInput) {
  // The default moves to the second device, so simply taking the first in the list would fail the
  // test.
  system->set_default("scripted_input.2");
  auto session = start("");
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_EQ(system->streams().back().device.description, "Mono Microphone");
}

TEST_F(AudioCaptureSession, FinishStopsTheDeviceJoinsThePipelineAndOnlyThenDropsTheDuckGuard) {
  auto session = start();
  ASSERT_TRUE(session.has_value()) << session.error().display();
  // These are set only by the guard's destructor, so a guard that is never dropped fails the test
  // as well.
  bool device_stopped_first = false;
  bool state_closed_first = false;
  int drops = 0;
  session->set_duck_guard(std::make_unique<NotingGuard>([&] {
    ++drops;
    device_stopped_first = !stream_alive();
    // This lock succeeds only because finish has released its own by then: its state guard is
    // declared after the moved-out session, so it is destroyed first. A guard dropped while the
    // state is locked would not get through here.
    auto state = recording->lock();
    state_closed_first = state.has_value() && !(*state)->active && (*state)->samples.empty();
  }));
  // Taken before finish; it shares the health record, which therefore outlives the back end and
  // can still be asked whether it closed.
  auto probe = session->probe();
  ASSERT_TRUE(probe.has_value());

  play(sine_frames(kRate, 2, 0.5F));
  auto finished = std::move(*session).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().display();

  // One second of audio: 48000 / 3 = 16000 samples.
  EXPECT_EQ(finished->samples.size(), 16000u);
  ASSERT_TRUE(finished->pipeline.has_value()) << finished->pipeline.error().display();
  // native_frames counts frames at the device's rate, not output samples.
  EXPECT_EQ(finished->pipeline->native_frames, static_cast<std::uint64_t>(kRate));
  EXPECT_EQ(finished->processing, std::nullopt);
  EXPECT_TRUE(probe->closed());
  EXPECT_EQ(drops, 1);
  EXPECT_TRUE(device_stopped_first);
  EXPECT_TRUE(state_closed_first);
}

TEST_F(AudioCaptureSession, ASecondDuckGuardRestoresTheFirstBeforeTakingOver) {
  std::vector<std::string> dropped;
  {
    auto session = start();
    ASSERT_TRUE(session.has_value()) << session.error().display();
    session->set_duck_guard(std::make_unique<NotingGuard>([&] { dropped.push_back("first"); }));
    session->set_duck_guard(std::make_unique<NotingGuard>([&] { dropped.push_back("second"); }));
    // The first guard goes inside the second call, while the session is still alive; the second
    // goes with the session at the end of the block.
    EXPECT_EQ(dropped, std::vector<std::string>{"first"});
  }
  EXPECT_EQ(dropped, (std::vector<std::string>{"first", "second"}));
}

TEST_F(AudioCaptureSession, DroppingWithoutFinishStopsTheDeviceAndEndsThePipeline) {
  // Declared outside the block, so the health record can be read after the session is gone.
  std::optional<CaptureProbe> probe;
  {
    auto session = start();
    ASSERT_TRUE(session.has_value()) << session.error().display();
    probe = session->probe();
    play(sine_frames(4800, 2, 0.5F));
  }
  // The destructor stops the device before it returns, so no waiting is needed.
  EXPECT_FALSE(stream_alive());
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(probe->closed());
}

TEST_F(AudioCaptureSession, FailedStartsLeaveTheStateInactiveWithoutSamplesAndNoDeviceOpen) {
  using Setup = std::function<void(pa::ScriptedAudioSystem&)>;
  // Each setup changes one thing in a scripted system that would otherwise start.
  struct Case {
    std::string name;
    Setup setup;
    std::string device;
    bool raw;
    std::string display;
  };
  const pa::AudioError boom{pa::ErrorKind::BackendError, "boom"};
  // The prefix of the text tells where a start failed: device lookup, format and stream errors
  // come as audio.raw.unavailable, a ring that cannot be built as audio.capture.processing_failed,
  // the voice unit as audio.voice.unavailable. A failing default query reads the same as having no
  // default, while a failing device list passes its own message on.
  const std::vector<Case> cases = {
      {"unknown name", [](auto&) {}, "Nope", true,
       "audio.raw.unavailable: Device 'Nope' not found"},
      {"no default", [](auto& s) { s.set_default(std::nullopt); }, "", true,
       "audio.raw.unavailable: No default input device available"},
      {"default is a speaker monitor",
       [](auto& s) {
         // A monitor source plays back what the speakers get, so it is refused as a default input
         // even though it is the only device.
         pa::DeviceInfo monitor = pa::scripted_device(4, "Monitor of Speakers", 2, kRate);
         monitor.monitor = true;
         s.set_devices({monitor});
         s.set_default(monitor.name);
       },
       "", true, "audio.raw.unavailable: No default input device available"},
      {"default query fails", [&](auto& s) { s.fail_default(boom); }, "", true,
       "audio.raw.unavailable: No default input device available"},
      {"list fails", [&](auto& s) { s.fail_devices(boom); }, "Desk Microphone", true,
       "audio.raw.unavailable: Failed to enumerate devices: boom"},
      {"zero channels",
       [](auto& s) { s.set_devices({pa::scripted_device(1, "Desk Microphone", 0, kRate)}); },
       "Desk Microphone", true, "audio.raw.unavailable: input has zero channels"},
      {"unsupported format",
       [](auto& s) {
         s.set_devices(
             {pa::scripted_device(1, "Desk Microphone", 2, kRate, pa::SampleFormat::I32)});
       },
       "Desk Microphone", true, "audio.raw.unavailable: Неподдерживаемый формат: I32"},
      {"stream refused",
       [](auto& s) {
         s.fail_build(pa::AudioError{pa::ErrorKind::DeviceBusy, "Device or resource busy"});
       },
       "Desk Microphone", true,
       "audio.raw.unavailable: build_input_stream: Device or resource busy"},
      {"play refused",
       [](auto& s) {
         // The stream has been built by the time play is refused, so this case also shows that it
         // is closed again.
         s.fail_play(pa::AudioError{pa::ErrorKind::StreamInvalidated, "Bad state"});
       },
       "Desk Microphone", true,
       "audio.raw.unavailable: Не удалось запустить захват аудио: Bad state"},
      {"rate below the ring",
       [](auto& s) { s.set_devices({pa::scripted_device(1, "Desk Microphone", 1, 7999)}); },
       "Desk Microphone", true, "audio.capture.processing_failed: invalid ring capacity"},
      {"rate above the ring",
       [](auto& s) { s.set_devices({pa::scripted_device(1, "Desk Microphone", 1, 192001)}); },
       "Desk Microphone", true, "audio.capture.processing_failed: invalid ring capacity"},
      {"voice processing without the echo canceller",
       [](auto& s) {
         s.fail_load(pa::AudioError{pa::ErrorKind::BackendError, "Module initialization failed"});
       },
       "Desk Microphone", false,
       "audio.voice.unavailable: VPIO instantiate failed: Module initialization failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new system for each case, so that failures scripted for one do not reach the next.
    auto scripted = std::make_shared<pa::ScriptedAudioSystem>();
    scripted->set_devices({pa::scripted_device(1, "Desk Microphone", 2, kRate)});
    scripted->set_default("scripted_input.1");
    c.setup(*scripted);
    pa::install_system(scripted);
    {
      // The state looks like a running capture beforehand; otherwise the checks for inactive and
      // empty would pass without any cleanup.
      auto state = recording->lock();
      ASSERT_TRUE(state.has_value());
      (*state)->samples = {0.5F};
      (*state)->active = true;
    }
    auto session = start_session(c.raw, c.device, 0, recording);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().display(), c.display);
    auto state = recording->lock();
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE((*state)->active);
    EXPECT_TRUE((*state)->samples.empty());
    // Holds both when no stream was opened and when one was opened and closed again.
    for (const auto& stream : scripted->streams()) EXPECT_FALSE(stream.alive);
  }
}

// The counterpart of the 7999 and 192001 Hz cases above: the limits themselves are accepted.
TEST_F(AudioCaptureSession, DevicesAtTheRingLimitsStart) {
  for (std::uint32_t rate : {8000u, 192000u}) {
    system->set_devices({pa::scripted_device(1, "Desk Microphone", 1, rate)});
    auto session = start();
    ASSERT_TRUE(session.has_value()) << rate << ": " << session.error().display();
    // Half a second at either rate gives 8000 samples: 4000 frames are doubled at 8000 Hz, and
    // 96000 frames are reduced twelvefold at 192000 Hz.
    play(sine_frames(rate / 2, 1, 0.5F, 0.0F, rate), rate);
    auto finished = std::move(*session).finish();
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->samples.size(), 8000u) << rate;
  }
}

TEST_F(AudioCaptureSession, ADeviceLostMidRecordingKeepsTheAudioRecordedBeforeIt) {
  CaptureLogLines log;
  auto session = start();
  ASSERT_TRUE(session.has_value()) << session.error().display();
  // Three seconds, so 144000 / 3 = 48000 samples must survive the failure.
  play(sine_frames(3 * kRate, 2, 0.5F));
  ASSERT_TRUE(system->report(pa::ErrorKind::DeviceNotAvailable));
  auto probe = session->probe();
  ASSERT_TRUE(probe.has_value());
  // The failure is visible through the probe while the session still runs, which is what a failure
  // watch relies on.
  EXPECT_EQ(probe->failure(), std::optional<std::string>("DeviceNotAvailable"));

  auto stopped = std::move(*session).stop_keeping_partial();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  EXPECT_TRUE(stopped->interrupted);
  EXPECT_FALSE(stopped->voice_backend);
  EXPECT_EQ(stopped->samples.size(), 48000u);
  // A failed pipeline returns an error and no outcome, so the counts stay at their defaults
  // although samples were kept.
  EXPECT_EQ(stopped->outcome, PipelineOutcome{});
  EXPECT_THAT(log.messages(),
              ::testing::Contains("capture interrupted (Audio stream failed): keeping 48000 "
                                  "samples recorded before the failure"));
}

TEST_F(AudioCaptureSession, FinishAfterADeviceFailureReportsItInsideThePipelineResult) {
  auto session = start();
  ASSERT_TRUE(session.has_value()) << session.error().display();
  play(sine_frames(4800, 2, 0.5F));
  ASSERT_TRUE(system->report(pa::ErrorKind::DeviceNotAvailable));
  auto finished = std::move(*session).finish();
  // finish does not judge the failure: its own result is a value, and the stream error sits in the
  // pipeline field beside the 1600 samples.
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  ASSERT_FALSE(finished->pipeline.has_value());
  EXPECT_EQ(finished->pipeline.error(), CaptureError::StreamFailed());
  EXPECT_EQ(finished->samples.size(), 1600u);
}

TEST_F(AudioCaptureSession, AFailureBeforeAnyAudioIsTheErrorOfTheStop) {
  auto session = start();
  ASSERT_TRUE(session.has_value()) << session.error().display();
  // Nothing was played, so there are no samples to keep, and the same failure that is tolerated
  // after audio becomes the result.
  ASSERT_TRUE(system->report(pa::ErrorKind::DeviceNotAvailable));
  auto stopped = std::move(*session).stop_keeping_partial();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().display(), "Audio stream failed");
}

TEST_F(AudioCaptureSession, AnOverrunOnlyCountsAsAnXrun) {
  auto session = start();
  ASSERT_TRUE(session.has_value()) << session.error().display();
  // Reported before any audio: the frames played afterwards must still arrive in full.
  ASSERT_TRUE(system->report(pa::ErrorKind::BufferXrun));
  play(sine_frames(4800, 2, 0.5F));
  auto probe = session->probe();
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->health().xruns.load(), 1u);
  EXPECT_EQ(probe->failure(), std::nullopt);
  auto stopped = std::move(*session).stop_keeping_partial();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  EXPECT_FALSE(stopped->interrupted);
  EXPECT_EQ(stopped->samples.size(), 1600u);
  EXPECT_EQ(stopped->outcome.native_frames, 4800u);
}

TEST_F(AudioCaptureSession, AServerGapBecomesSilenceInTheTimeline) {
  auto session = start();
  ASSERT_TRUE(session.has_value()) << session.error().display();
  play(sine_frames(4800, 2, 0.5F));
  // 480 missing frames are 10 ms at 48000 Hz, so 160 samples of silence keep later audio at its
  // right time.
  ASSERT_TRUE(system->deliver_gap(480));
  play(sine_frames(4800, 2, 0.5F));
  auto finished = std::move(*session).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  ASSERT_TRUE(finished->pipeline.has_value()) << finished->pipeline.error().display();
  EXPECT_EQ(finished->samples.size(), 3200u + 160u);
  // The gap lengthens the samples but is not counted here: 4800 + 4800 = 9600.
  EXPECT_EQ(finished->pipeline->native_frames, 9600u);
}

TEST_F(AudioCaptureSession, TheChosenChannelIsKeptAndNamedInTheLog) {
  struct Case {
    std::uint32_t channel;
    float expected_rms;
  };
  // Left: a sine of amplitude 0.5 (RMS 0.354); right: silence.
  for (auto [channel, expected] : {Case{1, 0.354F}, Case{2, 0.0F}, Case{0, 0.177F}}) {
    // Opened anew in each round, so a channel line from an earlier round cannot satisfy the check
    // below.
    CaptureLogLines log;
    auto session = start("Desk Microphone", channel);
    ASSERT_TRUE(session.has_value()) << session.error().display();
    play(sine_frames(kRate / 2, 2, 0.5F, 0.0F));
    auto finished = std::move(*session).finish();
    ASSERT_TRUE(finished.has_value());
    // The filter's first milliseconds settle; judge the rest.
    std::vector<float> steady(finished->samples.begin() + 1600, finished->samples.end());
    EXPECT_NEAR(rms(steady), expected, 0.01F) << "channel " << channel;
    // For choice 0 the line must be absent, so the search has to return false.
    EXPECT_EQ(log.any_starts_with("capture input: channel=" + std::to_string(channel) +
                                  " of 2 (device=\"Desk Microphone\")"),
              channel != 0);
  }
}

TEST_F(AudioCaptureSession, AChannelBeyondAMonoDeviceIsTheMeanWithoutAChannelLine) {
  CaptureLogLines log;
  // Channel 2 of a device with one channel resolves to 0, the mean, which for a single channel is
  // the signal itself.
  auto session = start("Mono Microphone", 2);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  // The device already runs at 16000 Hz, so the number of samples equals the number of frames.
  play(sine_frames(8000, 1, 0.5F, 0.0F, 16000), 16000);
  auto finished = std::move(*session).finish();
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->samples.size(), 8000u);
  EXPECT_FALSE(log.any_starts_with("capture input: channel="));
  EXPECT_TRUE(log.any_starts_with("capture input: backend=raw id=2 name=\"Mono Microphone\""));
}

TEST_F(AudioCaptureSession, APoisonedRecordingStateFailsTheStartBeforeAnyDeviceOpens) {
  try {
    auto state = recording->lock();
    // Throwing while the guard is alive breaks the slot for every later lock.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto session = start();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().display(),
            "audio.capture.processing_failed: State lock failed: недоступно инициализация записи");
  // start_session locks the state before it asks the back end for anything, so no stream was ever
  // opened.
  EXPECT_TRUE(system->streams().empty());
}

TEST_F(AudioCaptureSession, APoisonedRecordingStateAtTheStopLosesTheSamplesButStopsTheDevice) {
  auto session = start();
  ASSERT_TRUE(session.has_value()) << session.error().display();
  play(sine_frames(4800, 2, 0.5F));
  // The slot breaks during the capture, after a start that succeeded, so finish is the one to meet
  // the error.
  try {
    auto state = recording->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto finished = std::move(*session).finish();
  ASSERT_FALSE(finished.has_value());
  // The text carries the label of the stop lock, which tells it apart from a failure at the start.
  EXPECT_THAT(finished.error().display(), HasSubstr("недоступно остановка записи"));
  // The device is stopped and the pipeline joined before finish tries the lock, so a broken state
  // cannot leave the microphone running.
  EXPECT_FALSE(stream_alive());
}

}  // namespace session_test
}  // namespace parlix::capture
