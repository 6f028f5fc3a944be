/*
 * Drives the microphone check against a scripted microphone, so that each test decides when
 * samples, errors and failed opens occur. Samples go from the scripted device through the capture
 * pipeline into the check's recording state; the monitor task reads that state and sends frames to
 * a fake channel, and a stop turns the samples into a preview and a kept clip. The tests follow
 * each way a check can end and look afterwards at the stream slot, the microphone claim, the open
 * streams and the duck guard. The monitor runs on its own thread of control, so its effects are
 * awaited rather than read at once.
 */
#include "recording/mic_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "platform/audio/scripted.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/headless.hpp"
#include "recording/start.hpp"
#include "recording/test_support.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::recording {
namespace mic_check_test {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using parlix::testing::eventually;
using parlix::testing::LogCapture;
using testing::FakeChannel;
using testing::NotingGuard;

using GuardResult = std::expected<std::unique_ptr<capture::DuckGuard>, std::string>;

// A tone that fades in over its first 10 ms: an abrupt start makes the resampler ring above the
// tone's level (about 10 %), in whichever frame the onset's block happens to fall.
std::vector<float> tone(std::size_t n, float amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The ramp is linear over 160 samples, 10 ms at 16000 Hz: sample 80 is scaled by 0.5, and from
    // sample 160 on the factor stays at 1.
    const float fade = std::min(1.0F, static_cast<float>(i) / 160.0F);
    // A 300 Hz cycle is about 53 samples long, so some sample lands close to each crest and the
    // measured peak comes near `amplitude`.
    out[i] = fade * amplitude *
             std::sin(2.0F * std::numbers::pi_v<float> * 300.0F * static_cast<float>(i) / 16000.0F);
  }
  return out;
}

// The fixture for checks on the scripted microphone. Its helpers take one lock at a time and
// return copies, so a test never holds a lock of the check while it waits for the monitor.
class MicCheck : public testing::ScriptedMicrophoneTest {
 protected:
  MicCheck() {
    // Short frames; stalls and the cap only where a test asks for them.
    set_mic_monitor_timing(MicMonitorTiming{20ms, 60s, 600s});
  }
  // The check is released and the runtime shut down before the timing is put back, because the
  // timing is process-wide and would otherwise leak into the tests that follow.
  ~MicCheck() override {
    release_mic_monitor(state_);
    runtime_.shutdown();
    set_mic_monitor_timing(std::nullopt);
  }

  // Without an argument the frames go to the fixture's `channel_`; a test with two checks passes a
  // channel for each to tell their frames apart.
  std::expected<void, std::string> start(std::shared_ptr<FakeChannel> channel = nullptr) {
    return start_mic_diagnostics_internal(app_, state_, channel ? channel : channel_);
  }

  bool check_running() { return (*state_.mic_monitor_stream.lock())->has_value(); }
  std::uint64_t check_number() { return **state_.mic_monitor_meta.lock(); }
  std::size_t recorded() {
    auto live = state_.mic_monitor_state->lock();
    return (*live)->samples.size();
  }
  // Hands the samples to the open stream and waits until the pipeline delivered them; in
  // pieces well inside the ring's second of audio.
  void deliver(const std::vector<float>& samples) {
    // A piece of 4000 samples is 250 ms at 16000 Hz. A 48000 sample tone goes out in 12 pieces,
    // and 1600 samples in a single short one.
    for (std::size_t at = 0; at < samples.size(); at += 4000) {
      // The count is taken before the delivery, so the wait below is for this piece and not for
      // samples that were already there.
      const std::size_t before = recorded();
      const auto piece = std::span<const float>(samples).subspan(
          at, std::min<std::size_t>(4000, samples.size() - at));
      ASSERT_TRUE(audio_->deliver_samples<float>(piece));
      ASSERT_TRUE(eventually([&] { return recorded() >= before + piece.size(); }));
    }
  }
  std::optional<std::pair<std::vector<float>, std::uint32_t>> clip() {
    return **state_.mic_check_clip.lock();
  }
  static std::vector<bool> stalled_flags(const FakeChannel& channel) {
    std::vector<bool> out;
    for (const auto& [at, frame] : channel.sent()) out.push_back(frame.at("stalled").get<bool>());
    return out;
  }

  std::shared_ptr<FakeChannel> channel_ = std::make_shared<FakeChannel>();
};

TEST_F(MicCheck, StreamsTheLiveFramesAndTheStopReturnsThePreviewAndKeepsTheClip) {
  LogCapture logs("parlix_lib::recording", logging::Level::Debug);
  ASSERT_TRUE(start().has_value());
  EXPECT_TRUE(check_running());
  EXPECT_EQ(live_streams(), 1U);
  EXPECT_EQ(microphone_owner(), AudioCaptureOwner::MicCheck);
  // Numbering begins at 1 in a fresh state and the log lines carry the same number as their
  // session.
  EXPECT_EQ(check_number(), 1U);
  EXPECT_TRUE(logs.has("start_mic_diagnostics_cmd: capture started session=1"));

  deliver(tone(48000, 0.5F));
  ASSERT_TRUE(eventually([&] {
    const auto sent = channel_->sent();
    // 48000 samples at 16000 Hz are 3000 ms. Waiting for the frame that says so shows that the
    // monitor, not just the pipeline, has seen all the audio.
    return !sent.empty() && sent.back().second.at("capturedMs").get<std::uint64_t>() == 3000;
  }));
  const auto frame = channel_->sent().back().second;
  EXPECT_EQ(frame.at("sampleRate"), 16000);
  EXPECT_FALSE(frame.at("stalled").get<bool>());
  // A frame's peak is that of the last block the pipeline took, and how the resampler cuts the
  // tone into blocks depends on the delivery's timing: a short last block can miss the crests.
  double loudest = -120.0;
  for (const auto& [at, sent] : channel_->sent()) {
    loudest = std::max(loudest, sent.at("peakDbfs").get<double>());
  }
  // An amplitude of 0.5 is 20 * log10(0.5), about -6.02 dBFS.
  EXPECT_NEAR(loudest, 20 * std::log10(0.5), 0.5);

  const auto result = stop_mic_monitor_blocking(app_);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  const mic_preview::MicPreviewResult& preview = **result;
  EXPECT_EQ(preview.sample_rate, 16000U);
  EXPECT_LE(preview.frames.size(), 64U);
  // 93 frames are more than the 64 allowed, so neighbours are merged: 46 full pairs and one frame
  // left over give 47.
  EXPECT_EQ(preview.frames.size(), 47U) << "93 frames become groups of two";
  ASSERT_TRUE(preview.input.has_value());
  EXPECT_EQ(preview.input->stage, "device");
  EXPECT_NEAR(preview.input->peak_dbfs, 20 * std::log10(0.5), 0.1);
  EXPECT_EQ(preview.platform, std::nullopt);
  const auto wav = shell::bridge::base64_decode(preview.wav);
  ASSERT_TRUE(wav.has_value());
  const auto decoded = mic_preview::decode_wav_i16(*wav);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // The WAV holds as many samples as were delivered, so neither the stop nor the encoding cut
  // anything off.
  EXPECT_EQ(decoded->size(), 48000U);

  const auto kept = clip();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->first.size(), 48000U);
  EXPECT_EQ(kept->second, 16000U);
  EXPECT_FALSE(check_running());
  EXPECT_EQ(live_streams(), 0U);
  EXPECT_EQ(microphone_owner(), std::nullopt);
  EXPECT_TRUE(logs.has("stop_mic_monitor_cmd"));
  EXPECT_TRUE(logs.has("mic check final pcm: sample_count=48000, peak="));
  EXPECT_TRUE(logs.has("stage=device"));

  // The monitor sees the check stopped and ends; only a frame it had already read when the
  // stop came may still go out.
  const int sent = channel_->attempts();
  // Ten frame periods of 20 ms, time enough for the monitor to wake and find its check gone.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(channel_->attempts(), sent + 1);
}

TEST_F(MicCheck, ADeviceThatDeliversNothingSendsOneStalledFrameAndFreesTheMicrophone) {
  // Set before the start, because a monitor takes the timing in force when it is started.
  set_mic_monitor_timing(MicMonitorTiming{20ms, 300ms, 600s});
  // Taken before the start, so the time measured to the stalled frame cannot come out shorter than
  // the 300 ms limit.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start().has_value());
  // Stop before the check with nothing recorded keeps this clip.
  **state_.mic_check_clip.lock() = std::pair(std::vector<float>{0.25F}, 16000U);
  LogCapture logs("parlix_lib::recording");

  ASSERT_TRUE(eventually([&] { return !check_running(); }));
  EXPECT_EQ(live_streams(), 0U);
  EXPECT_EQ(microphone_owner(), std::nullopt);
  const auto flags = stalled_flags(*channel_);
  ASSERT_GE(flags.size(), 2U) << "frames with capturedMs 0 come first";
  EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 1);
  EXPECT_TRUE(flags.back());
  for (const auto& [at, frame] : channel_->sent()) EXPECT_EQ(frame.at("capturedMs"), 0);
  // The last frame sent is the stalled one, and it must not come before the limit has passed.
  EXPECT_GE(channel_->sent().back().first - started, 300ms);
  EXPECT_EQ(logs.count("mic monitor: no new audio for 300ms — treating capture device as "
                       "disconnected (session 1)"),
            1U);

  // After the monitor let it go there is nothing to stop.
  const auto result = stop_mic_monitor_internal(state_);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, std::nullopt);
  // A stop that finds nothing recorded leaves the earlier clip in place, sample for sample.
  EXPECT_EQ(clip(), std::pair(std::vector<float>{0.25F}, 16000U));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stalled_flags(*channel_).size(), flags.size());
}

TEST_F(MicCheck, AudioThatStopsArrivingEndsTheCheckAfterTheStallLimit) {
  set_mic_monitor_timing(MicMonitorTiming{20ms, 1000ms, 600s});
  ASSERT_TRUE(start().has_value());
  // Each round adds 1600 samples, 100 ms of audio, and then pauses for 100 ms, well below the 1000
  // ms limit.
  for (int i = 0; i < 5; ++i) {
    deliver(tone(1600, 0.3F));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(check_running()) << "audio every 100 ms is no stall";

  ASSERT_TRUE(eventually([&] { return !check_running(); }));
  const auto sent = channel_->sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().second.at("stalled").get<bool>());
  // Five deliveries of 1600 samples make 8000, which at 16000 Hz are 500 ms. The stalled frame
  // still reports the full amount recorded.
  EXPECT_EQ(sent.back().second.at("capturedMs"), 500);
  EXPECT_EQ(microphone_owner(), std::nullopt);
}

TEST_F(MicCheck, ACheckLeftRunningIsStoppedAtTheWallClockCap) {
  // The stall limit is 60 s here, so although no audio arrives, only the 500 ms cap can end this
  // check.
  set_mic_monitor_timing(MicMonitorTiming{20ms, 60s, 500ms});
  LogCapture logs("parlix_lib::recording");
  ASSERT_TRUE(start().has_value());

  ASSERT_TRUE(eventually([&] { return !check_running(); }));
  EXPECT_EQ(microphone_owner(), std::nullopt);
  EXPECT_EQ(live_streams(), 0U);
  EXPECT_TRUE(logs.has("mic monitor: exceeded 500ms wall-clock cap — stopping (session 1)"));
  const auto flags = stalled_flags(*channel_);
  ASSERT_FALSE(flags.empty());
  // Reaching the cap is not a device fault, so the check ends without a stalled frame.
  EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 0);
  const int attempts = channel_->attempts();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(channel_->attempts(), attempts) << "no frame after the cap";
}

TEST_F(MicCheck, TheFrontEndDroppingTheChannelReleasesTheCheck) {
  ASSERT_TRUE(start().has_value());
  // Two frames first show that the monitor was streaming normally, so what ends the check is the
  // dropped channel.
  ASSERT_TRUE(eventually([&] { return channel_->count() >= 2; }));
  channel_->drop();

  ASSERT_TRUE(eventually([&] { return !check_running(); }));
  EXPECT_EQ(microphone_owner(), std::nullopt);
  EXPECT_EQ(live_streams(), 0U);
  const int attempts = channel_->attempts();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(channel_->attempts(), attempts);
}

TEST_F(MicCheck, AStartWhileADictationHoldsTheMicrophoneIsBusyAndLeavesItsClaim) {
  // An empty answer means the claim was granted; it stands in for a running dictation.
  ASSERT_EQ(*state_.claim_audio_capture(AudioCaptureOwner::Voice), std::nullopt);
  bool ducked = false;
  set_duck_guard_starter([&](app_state::AppState&, const DuckRequest&) {
    ducked = true;
    return GuardResult(nullptr);
  });

  EXPECT_EQ(
      start().error(),
      R"({"code":"audio.capture.resource_busy","fallback":"Audio capture is busy: currently owned by Voice"})");

  EXPECT_EQ(microphone_owner(), AudioCaptureOwner::Voice);
  EXPECT_TRUE(audio_->streams().empty());
  EXPECT_FALSE(check_running());
  // The claim comes before the duck in a start, so a refused start never touches the system audio.
  EXPECT_FALSE(ducked);
}

TEST_F(MicCheck, ASecondStartFinishesTheFirstAndALateReleaseOfTheFirstDoesNothing) {
  auto first = std::make_shared<FakeChannel>();
  auto second = std::make_shared<FakeChannel>();
  ASSERT_TRUE(start(first).has_value());
  ASSERT_TRUE(eventually([&] { return first->count() >= 1; }));
  ASSERT_TRUE(start(second).has_value());

  EXPECT_EQ(check_number(), 2U);
  const auto streams = audio_->streams();
  // The scripted device keeps closed streams in its list, which is why there are two entries and
  // `alive` tells them apart.
  ASSERT_EQ(streams.size(), 2U);
  EXPECT_FALSE(streams[0].alive);
  EXPECT_TRUE(streams[1].alive);

  // Session 1 is no longer current, so this late release must leave the second check's stream and
  // claim alone.
  release_mic_monitor_if_current(state_, 1);
  EXPECT_TRUE(check_running());
  EXPECT_TRUE(audio_->streams()[1].alive);
  EXPECT_EQ(microphone_owner(), AudioCaptureOwner::MicCheck);

  // The first monitor ends at its next tick (a frame it had read before may still go out);
  // the second one streams on its own channel meanwhile.
  const int first_attempts = first->attempts();
  const std::size_t second_sent = second->count();
  // Five more frames on the second channel take about five ticks, by which time the first monitor
  // has had its own tick and ended.
  ASSERT_TRUE(eventually([&] { return second->count() >= second_sent + 5; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(first->attempts(), first_attempts + 1);

  release_mic_monitor_if_current(state_, 2);
  EXPECT_FALSE(check_running());
  EXPECT_EQ(microphone_owner(), std::nullopt);
}

TEST_F(MicCheck, TheDuckGuardIsTheChecksAndGoesWithItsCapture) {
  // `mutex` guards `requests` and `dropped`, which the duck callbacks change while the check
  // starts and stops.
  std::mutex mutex;
  std::vector<DuckRequest> requests;
  int dropped = 0;
  set_duck_guard_starter([&](app_state::AppState&, const DuckRequest& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    return GuardResult(std::make_unique<NotingGuard>([&] {
      std::lock_guard inner(mutex);
      ++dropped;
    }));
  });
  use_settings([](settings::Settings& s) {
    s.boost_microphone_volume = true;
    s.duck_system_audio_mode = settings::DuckMode::Mute;
    s.duck_system_audio_level = settings::DuckLevel::Light;
  });

  ASSERT_TRUE(start().has_value());
  {
    // The lock is confined to this block. The stop below destroys the guard, whose callback locks
    // the same mutex, so holding it across the stop would deadlock.
    std::lock_guard lock(mutex);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].owner, system_audio::DuckOwner::MicCheck);
    EXPECT_EQ(requests[0].mode, settings::DuckMode::Mute);
    EXPECT_EQ(requests[0].level, settings::DuckLevel::Light);
    EXPECT_EQ(requests[0].boost_device, std::string(kMicrophone));
    EXPECT_EQ(dropped, 0) << "the running check keeps its guard";
  }
  ASSERT_TRUE(stop_mic_monitor_internal(state_).has_value());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(dropped, 1);
  }

  // A capture that fails to open lets its guard go and the microphone too.
  audio_->fail_build(pa::AudioError{pa::ErrorKind::DeviceBusy, "Device or resource busy"});
  use_settings([](settings::Settings& s) { s.boost_microphone_volume = false; });
  const auto failed = start();
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), ::testing::StartsWith(R"({"code":"audio.raw.)"));
  std::lock_guard lock(mutex);
  // The failed start made a request as well, since the duck comes before the open. With the boost
  // switched off, that request names no device.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].boost_device, std::nullopt);
  // One guard went with the stop and the other with the failed start.
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(microphone_owner(), std::nullopt);
  EXPECT_FALSE(check_running());
}

TEST_F(MicCheck, AFailedDuckIsLoggedAndTheCheckGoesOn) {
  set_duck_guard_starter([](app_state::AppState&, const DuckRequest&) {
    // Ducking is optional to a check: its error is logged once and the capture opens all the same.
    return GuardResult(std::unexpected("outputs unreadable"));
  });
  LogCapture logs("parlix_lib::recording");
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(logs.count("system audio duck: outputs unreadable"), 1U);
  EXPECT_TRUE(check_running());
}

TEST_F(MicCheck, AStopAfterACaptureErrorDropsTheSamplesAndFreesTheMicrophone) {
  **state_.mic_check_clip.lock() = std::pair(std::vector<float>{0.5F}, 16000U);
  ASSERT_TRUE(start().has_value());
  deliver(tone(3200, 0.3F));
  // The device error arrives after 3200 good samples. The stop returns the error instead of a
  // preview of those 200 ms, and the earlier clip stays.
  ASSERT_TRUE(audio_->report(pa::ErrorKind::DeviceNotAvailable));

  const auto result = stop_mic_monitor_internal(state_);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), ::testing::StartsWith(R"({"code":"audio.raw.)"));
  EXPECT_EQ(microphone_owner(), std::nullopt);
  EXPECT_EQ(clip(), std::pair(std::vector<float>{0.5F}, 16000U));
}

TEST_F(MicCheck, SilentInputGivesFloorLevelsNeverNonFiniteOnes) {
  ASSERT_TRUE(start().has_value());
  deliver(std::vector<float>(4000, 0.0F));
  const auto result = stop_mic_monitor_internal(state_);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  ASSERT_TRUE((*result)->input.has_value());
  // The logarithm of a zero level would be minus infinity, so silence is reported as the fixed
  // floor. The comparison can be exact because the floor is a constant.
  EXPECT_EQ((*result)->input->peak_dbfs, -120.0F);
  EXPECT_EQ((*result)->input->rms_dbfs, -120.0F);
  EXPECT_EQ((*result)->metrics.rms_dbfs, -120.0F);
}

TEST_F(MicCheck, TheResetEmptiesTheCheckStateAndKeepsItsRate) {
  {
    // Every field gets a value that differs from its reset value, so a field the reset missed
    // would show. The block frees the lock, which the reset takes itself.
    auto live = state_.mic_monitor_state->lock();
    (*live)->samples.assign(10, 0.5F);
    (*live)->spectrum_window.assign(3, 0.5F);
    (*live)->spectrum.fill(-3.0F);
    (*live)->level = 0.7F;
    (*live)->active = true;
    (*live)->sample_rate = 48000;
    (*live)->last_frame.captured_ms = 900;
    (*live)->last_frame.stalled = true;
  }
  ASSERT_EQ(*state_.claim_audio_capture(AudioCaptureOwner::MicCheck), std::nullopt);

  ASSERT_TRUE(reset_mic_monitor_for_start(state_).has_value());

  auto live = state_.mic_monitor_state->lock();
  EXPECT_TRUE((*live)->samples.empty());
  EXPECT_TRUE((*live)->spectrum_window.empty());
  EXPECT_EQ((*live)->spectrum, audio::silent_spectrum());
  EXPECT_EQ((*live)->level, 0.0F);
  EXPECT_FALSE((*live)->active);
  // The rate is the one field that survives the reset; 48000 is the value set above.
  EXPECT_EQ((*live)->sample_rate, 48000U);
  EXPECT_EQ((*live)->last_frame, audio::MicDiagnosticFrame{});
  EXPECT_EQ(**state_.audio_capture_owner.lock(), std::nullopt);
}

TEST_F(MicCheck, APoisonedCheckStateFailsTheStartWithItsLockText) {
  // The exception unwinds through the live guard, which poisons the lock: each later attempt to
  // take it returns an error instead of a guard.
  try {
    auto held = state_.mic_monitor_state->lock();
    throw std::runtime_error("pipeline failed while holding the state");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(start().error(), "State lock failed: недоступно mic monitor state");
  EXPECT_EQ(microphone_owner(), std::nullopt);
  // The start fails in its reset step, before a device is opened.
  EXPECT_TRUE(audio_->streams().empty());
  EXPECT_EQ(stop_mic_monitor_internal(state_).error(),
            "State lock failed: недоступно mic monitor state");
}

TEST_F(MicCheck, APoisonedStreamSlotFailsTheStartWithTheCaptureClosedBeforeTheClaimGoes) {
  std::mutex mutex;
  std::optional<AudioCaptureOwner> owner_at_drop;
  int dropped = 0;
  set_duck_guard_starter([&](app_state::AppState&, const DuckRequest&) {
    return GuardResult(std::make_unique<NotingGuard>([&] {
      // The session lets its guard go only after its device has stopped.
      const auto owner = microphone_owner();
      // The owner was read before this lock is taken, so the callback does not hold both locks at
      // once.
      std::lock_guard lock(mutex);
      owner_at_drop = owner;
      ++dropped;
    }));
  });
  use_settings([](settings::Settings& s) { s.duck_system_audio_mode = settings::DuckMode::Duck; });
  try {
    // Poisons the stream slot in the same way. The start gets as far as opening the capture and
    // then has nowhere to store it, so it must close the capture itself.
    auto held = state_.mic_monitor_stream.lock();
    throw std::runtime_error("failed while holding the stream");
  } catch (const std::runtime_error&) {
  }

  EXPECT_EQ(start().error(), "State lock failed: недоступно mic monitor stream");
  EXPECT_EQ(live_streams(), 0U);
  EXPECT_EQ(microphone_owner(), std::nullopt);
  std::lock_guard lock(mutex);
  EXPECT_EQ(dropped, 1);
  // The claim was still `MicCheck` when the guard went, so no dictation could have claimed the
  // microphone while the device was still open.
  EXPECT_EQ(owner_at_drop, AudioCaptureOwner::MicCheck);
}

TEST_F(MicCheck, ReleaseStopsTheCheckAndTheMonitorEndsQuietly) {
  ASSERT_TRUE(start().has_value());
  deliver(tone(1600, 0.3F));
  release_mic_monitor(state_);
  EXPECT_FALSE(check_running());
  EXPECT_EQ(microphone_owner(), std::nullopt);
  EXPECT_EQ(live_streams(), 0U);
  {
    auto live = state_.mic_monitor_state->lock();
    EXPECT_FALSE((*live)->active);
    EXPECT_EQ((*live)->last_frame, audio::MicDiagnosticFrame{});
  }
  // Five frame periods of 20 ms: the monitor wakes, finds its check released and ends without
  // taking that for a stall.
  std::this_thread::sleep_for(100ms);
  for (const bool stalled : stalled_flags(*channel_)) EXPECT_FALSE(stalled);
}

// Enhancement works on a clip already recorded, so this fixture needs no scripted microphone.
class MicCheckEnhance : public testing::RecordingTest {};

TEST_F(MicCheckEnhance, TheClipGoesThroughTheWorkersEnhancement) {
  use_fake_worker();
  const std::vector<float> clip = {0.5F, -0.25F, 1.0F};
  const auto enhanced = enhance_mic_check_blocking(state_.supervisor, clip);
  ASSERT_TRUE(enhanced.has_value()) << enhanced.error().display();
  // The fake worker returns the samples unchanged, so equality shows that the clip survives the
  // trip to the worker and back.
  EXPECT_EQ(*enhanced, clip);

  // Without a supervisor the call returns an error and does not dereference the null pointer.
  EXPECT_FALSE(enhance_mic_check_blocking(nullptr, clip).has_value());
}

}  // namespace mic_check_test
}  // namespace parlix::recording
