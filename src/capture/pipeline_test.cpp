/*
 * Checks the pipeline from ring to recording state by comparing what arrives there with values
 * worked out separately. Two harnesses drive it: stream_through_pipeline feeds a running pipeline
 * thread as a device would, and PrefilledCapture fills the ring first and then runs the pipeline
 * on the test's own thread, which makes overflow repeatable. In both, the writer must be closed
 * before the result is awaited, because run returns normally only after the close. The delivery
 * tests call deliver directly on a state made ready by active_state.
 */
#include "capture/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_state.hpp"
#include "audio/spectrum.hpp"
#include "capture/session_testing.hpp"
#include "logging.hpp"
#include "runtime/thread_name.hpp"
#include "support/speech_audio.hpp"
#include "support/temp_dir.hpp"
#include "support/threads.hpp"

namespace parlix::capture {
namespace pipeline_test {

namespace fs = std::filesystem;
using testing::CaptureLogLines;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<float> sine(std::size_t n, double hz, double rate, float amplitude = 0.5F) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = amplitude * static_cast<float>(
                           std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return v;
}

// Repeatable noise in [-0.5, 0.5).
std::vector<float> noise(std::size_t n, std::uint32_t seed = 12345) {
  std::vector<float> v(n);
  for (float& x : v) {
    // Unsigned arithmetic wraps, so the sequence is the same on each run. The top 24 bits fit a
    // float exactly, giving steps of 2^-24 from -0.5 up to just below 0.5.
    seed = seed * 1664525U + 1013904223U;
    x = static_cast<float>(seed >> 8) / static_cast<float>(1U << 24) - 0.5F;
  }
  return v;
}

// One pass of a fresh filter over the whole signal. Equality with pipeline output, which was
// filtered chunk by chunk, therefore also shows that the filter state carries over between chunks.
std::vector<float> high_passed(std::vector<float> v) {
  HighPassFilter filter;
  filter.process(v);
  return v;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// begin_capture is needed because deliver drops blocks while the state is not active.
SharedRecordingState active_state() {
  auto state = make_shared_recording_state("recording state");
  (*state->lock())->begin_capture();
  return state;
}

std::vector<float> samples_of(const SharedRecordingState& state) {
  return (*state->lock())->samples;
}

// Throws while the guard is alive, so the guard is destroyed during unwinding; later lock attempts
// then report the state as poisoned.
void poison(const SharedRecordingState& state) {
  try {
    auto guard = state->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// A device whose callbacks deliver `signal` in blocks of `block` frames, faster than real
// time; it waits for room in the ring instead of losing frames, and closes its writer at the
// end.
PipelineResult stream_through_pipeline(std::uint32_t rate, std::span<const float> signal,
                                       const SharedRecordingState& state, std::size_t block = 480) {
  auto transport = transport::new_transport(rate);
  EXPECT_TRUE(transport.has_value());
  auto handle = pipeline::spawn(rate, std::move(transport->reader), state);
  EXPECT_TRUE(handle.has_value());
  {
    // The inner scope destroys the writer and so closes it before join; with the writer alive,
    // join would wait forever.
    CaptureWriter writer = std::move(transport->writer);
    for (std::size_t at = 0; at < signal.size(); at += block) {
      const auto piece = signal.subspan(at, std::min(block, signal.size() - at));
      // A block larger than the whole ring would never fit and this wait would not end, so block
      // must stay within the capacity.
      while (writer.free_slots() < piece.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      writer.offer(piece);
    }
  }
  return std::move(*handle).join();
}

// A ring filled (and overfilled) before the pipeline runs, then drained on this thread.
struct PrefilledCapture {
  explicit PrefilledCapture(std::uint32_t rate) : rate(rate) {
    auto t = transport::new_transport(rate);
    EXPECT_TRUE(t.has_value());
    writer.emplace(std::move(t->writer));
    reader.emplace(std::move(t->reader));
  }

  PipelineResult run() {
    // Closing comes first, since run on this thread could not return normally otherwise. The
    // reader is moved out below, so a capture can be run only once.
    writer.reset();
    return pipeline::run(rate, std::move(*reader), state);
  }

  std::uint32_t rate;
  SharedRecordingState state = active_state();
  std::optional<CaptureWriter> writer;
  std::optional<CaptureReader> reader;
};

std::size_t loudest_index(const std::vector<float>& v) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (std::fabs(v[i]) > std::fabs(v[best])) best = i;
  }
  return best;
}

// ---- Lengths and alignment ------------------------------------------------------------

TEST(PipelineResampling, GivesExactlyTheInputDurationAt16kHz) {
  struct Case {
    std::uint32_t rate;
    std::size_t input;
    std::size_t output;
  };
  // The output length is ⌈input × 16000 / rate⌉: 96001 at 96000 Hz gives 16000.2, so 16001. The
  // 1000 samples at 192000 Hz never fill a resampler block, so all 84 come from the flush.
  for (const auto [rate, input, output] :
       {Case{48000, 48000, 16000}, Case{44100, 44100, 16000}, Case{16000, 16000, 16000},
        Case{48000, 100000, 33334}, Case{8000, 8000, 16000}, Case{22050, 30000, 21769},
        Case{96000, 96001, 16001}, Case{192000, 1000, 84}}) {
    const auto state = active_state();
    const auto result = stream_through_pipeline(rate, sine(input, 440, rate), state);
    ASSERT_TRUE(result.has_value()) << rate << ": " << result.error().display();
    EXPECT_EQ(result->native_frames, input) << rate;
    EXPECT_EQ(samples_of(state).size(), output) << rate << " Hz, " << input << " samples";
  }
}

// At 48000 Hz the impulse sits at 24123 and must come out near 24123 / 3 = 8041. A delay left in
// the output would shift the peak; 2 samples are allowed.
TEST(PipelineResampling, AnImpulseKeepsItsPlaceInTime) {
  for (const std::uint32_t rate : {48000U, 44100U, 96000U, 22050U, 8000U}) {
    const std::size_t at = rate / 2 + 123;
    std::vector<float> signal(rate, 0.0F);
    signal[at] = 0.9F;
    const auto state = active_state();
    ASSERT_TRUE(stream_through_pipeline(rate, signal, state).has_value());
    const auto out = samples_of(state);
    const double expected = static_cast<double>(at) * 16000.0 / rate;
    EXPECT_NEAR(static_cast<double>(loudest_index(out)), expected, 2.0) << rate;
  }
}

TEST(PipelineResampling, SpeechAt48kHzComesOutAsThe16kHzSpeechItWasMadeFrom) {
  const std::vector<float> speech = parlix::testing::speech("the quick brown fox");
  ASSERT_FALSE(speech.empty());
  parlix::testing::TempDir dir;
  ASSERT_TRUE(parlix::testing::write_wav_16k(dir / "speech.wav", speech).has_value());
  const fs::path raw = dir / "speech48.f32";
  // Needs the sox command-line tool, used here as a second resampler. It writes headerless 32-bit
  // floats, so the file size gives the sample count.
  const std::string command = "sox -R '" + (dir / "speech.wav").string() +
                              "' -r 48000 -e float -b 32 -t raw '" + raw.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<float> at48(fs::file_size(raw) / sizeof(float));
  std::ifstream(raw, std::ios::binary)
      .read(reinterpret_cast<char*>(at48.data()),
            static_cast<std::streamsize>(at48.size() * sizeof(float)));

  const auto state = active_state();
  ASSERT_TRUE(stream_through_pipeline(48000, at48, state, 1024).has_value());
  const auto out = samples_of(state);
  ASSERT_EQ(out.size(), (at48.size() + 2) / 3);

  // The same speech, through the same filter, lined up sample for sample.
  const auto expected = high_passed(speech);
  const std::size_t n = std::min(out.size(), expected.size());
  double dot = 0, a = 0, b = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += static_cast<double>(out[i]) * expected[i];
    a += static_cast<double>(out[i]) * out[i];
    b += static_cast<double>(expected[i]) * expected[i];
  }
  // The normalized correlation ignores a difference in gain but falls when the signals are shifted
  // against each other, so it checks alignment and waveform together.
  EXPECT_GT(dot / std::sqrt(a * b), 0.99);
}

TEST(PipelineFilter, A16kHzDeviceIsOnlyHighPassedAndFlushesNothing) {
  CaptureLogLines log(logging::Level::Debug);
  const auto signal = concat({noise(30000), sine(10000, 50, 16000, 0.8F)});
  const auto state = active_state();
  ASSERT_TRUE(stream_through_pipeline(16000, signal, state, 441).has_value());
  // Exact equality is possible because no resampler runs at 16000 Hz and the same filter code
  // handles both sides. How the signal is cut into blocks does not change the result.
  EXPECT_EQ(samples_of(state), high_passed(signal));
  EXPECT_THAT(log.messages(),
              Contains(HasSubstr("capture stop: native_rate=16000 target_rate=16000 resampler "
                                 "flush outcome=ok flushed_samples=0")));
}

TEST(PipelineFilter, RemovesRumbleAndKeepsVoiceFrequencies) {
  const auto rumble = high_passed(sine(16000, 20, 16000));
  const auto voice = high_passed(sine(16000, 1000, 16000));
  const auto rms = [](const std::vector<float>& v) {
    double s = 0;
    // Leaves out the first half second, where the filter is still settling from its zero state;
    // 8000 samples remain for the mean.
    for (std::size_t i = 8000; i < v.size(); ++i) s += static_cast<double>(v[i]) * v[i];
    return std::sqrt(s / 8000.0);
  };
  const double input = 0.5 / std::sqrt(2.0);
  // Far below its corner a second-order high-pass falls with the square of the frequency: (20 /
  // 80)² = 0.0625 of the input, just below the limit.
  EXPECT_LT(rms(rumble), input * 0.07);  // about -24 dB at 20 Hz
  EXPECT_NEAR(rms(voice), input, input * 0.01);
}

// ---- Lost frames ----------------------------------------------------------------------

TEST(PipelineLoss, LostFramesBecomeSilenceAfterTheSamplesCapturedBeforeThem) {
  CaptureLogLines log(logging::Level::Debug);
  const auto before = noise(16000, 1);
  const auto after = noise(8000, 2);
  auto t = transport::new_transport(16000);
  ASSERT_TRUE(t.has_value());
  CaptureWriter writer = std::move(t->writer);
  writer.offer(before);
  writer.offer(std::vector<float>(500, 0.7F));  // the ring is full: all 500 are lost
  ASSERT_EQ(writer.health().lost_frames.load(), 500U);

  const auto state = active_state();
  auto handle = pipeline::spawn(16000, std::move(t->reader), state);
  ASSERT_TRUE(handle.has_value());
  // Waits until the ring is empty before offering more. The pipeline reads the loss counter before
  // each pop, so by then it has fixed the backlog at 16000 and the new samples cannot slip in
  // ahead of the silence.
  while (writer.free_slots() < writer.capacity()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.offer(after);
  { [[maybe_unused]] CaptureWriter closing = std::move(writer); }
  const auto result = std::move(*handle).join();

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->native_frames, 24000U);
  EXPECT_EQ(samples_of(state), high_passed(concat({before, std::vector<float>(500, 0.0F), after})));
  // 500 × 1000 / 16000 = 31.25, logged as 31 ms.
  EXPECT_THAT(
      log.messages(),
      Contains(std::string("capture overflow: lost_frames=500 lost_ms=31 filled with silence")));
}

TEST(PipelineLoss, FiveHundredFramesLostAt48kHzAreTenMillisecondsOfSilence) {
  CaptureLogLines log(logging::Level::Debug);
  PrefilledCapture capture(48000);
  // One second fills the ring, so the next 500 samples are all lost. The silence counts as
  // resampler input, and the length is rounded once over the total of 48500.
  capture.writer->offer(sine(48000, 440, 48000));
  capture.writer->offer(std::vector<float>(500, 0.7F));
  const auto result = capture.run();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->native_frames, 48000U);
  EXPECT_EQ(samples_of(capture.state).size(), 16167U);  // ⌈48500 / 3⌉
  EXPECT_THAT(
      log.messages(),
      Contains(std::string("capture overflow: lost_frames=500 lost_ms=10 filled with silence")));
}

TEST(PipelineLoss, MoreThanTwoSecondsLostIsADiscontinuityThatKeepsTheSamples) {
  struct Case {
    std::uint64_t lost;
    bool ok;
  };
  // The limit is 2 × 8000 = 16000 lost frames, and reaching it is still allowed. Delivery comes
  // before the loss is judged, so the failed case has its 48002 samples as well.
  for (const auto [lost, ok] : {Case{16000, true}, Case{16001, false}}) {
    PrefilledCapture capture(8000);
    capture.writer->offer(noise(8000));
    capture.writer->offer(std::vector<float>(lost, 0.1F));
    const auto result = capture.run();
    ASSERT_EQ(result.has_value(), ok) << lost;
    if (!ok) {
      EXPECT_EQ(result.error(), CaptureError::Discontinuity(16001));
    }
    // 8000 samples and the silence, at twice the rate.
    EXPECT_EQ(samples_of(capture.state).size(), 2 * (8000 + lost)) << lost;
  }
}

// ---- The result -----------------------------------------------------------------------

TEST(PipelineResult, DeviceFailuresAreJudgedAtTheEndRenderStatusFirst) {
  // Each row lists the device's faults and the one error that wins. The fourth has both a stream
  // failure and 20000 lost frames, above the limit of 16000, and must report the stream.
  struct Case {
    std::int32_t render_status;
    const char* failure;
    std::uint64_t lost;
    std::optional<CaptureError> error;
  };
  const Case cases[] = {
      {0, nullptr, 0, std::nullopt},
      {0, "DeviceNotAvailable", 0, CaptureError::StreamFailed()},
      {-50, "DeviceNotAvailable", 0, CaptureError::RenderFailed(-50)},
      {0, "DeviceBusy", 20000, CaptureError::StreamFailed()},
      {-1, nullptr, 20000, CaptureError::RenderFailed(-1)},
  };
  for (const auto& c : cases) {
    CaptureLogLines log(logging::Level::Debug);
    PrefilledCapture capture(8000);
    capture.writer->offer(noise(8000));
    capture.writer->offer(std::vector<float>(c.lost, 0.1F));
    capture.writer->health().set_render_status(c.render_status);
    if (c.failure != nullptr) capture.writer->health().failure.set(c.failure);
    capture.writer->health().xruns.fetch_add(2);
    const auto result = capture.run();
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error) << result.error().display();
    } else {
      EXPECT_TRUE(result.has_value());
    }
    const std::string stream_failed =
        std::string("capture stopped: stream failed kind=") + (c.failure ? c.failure : "");
    // The stream failure is logged only when it decides the result; a render error returns before
    // that line.
    if (c.failure != nullptr && c.render_status == 0) {
      EXPECT_THAT(log.messages(), Contains(stream_failed));
    } else {
      EXPECT_THAT(log.messages(), Not(Contains(HasSubstr("stream failed"))));
    }
    // The logged native_frames includes the lost frames, unlike the outcome's field of that name.
    // The output doubles because the input runs at 8000 Hz.
    EXPECT_THAT(log.messages(),
                Contains(fmt::format("capture stopped: native_frames={} lost_frames={} "
                                     "voice_render_status={} xruns=2 stream_error={} "
                                     "target_frames={}",
                                     8000 + c.lost, c.lost, c.render_status,
                                     c.failure ? c.failure : "none", 2 * (8000 + c.lost))));
  }
}

TEST(PipelineResult, TheOutcomeDescribesTheNativeSamplesOnly) {
  PrefilledCapture capture(16000);
  std::vector<float> samples;
  for (int i = 0; i < 4000; ++i) {
    // Each group of four holds two samples at or above the 0.999 threshold, so half count as
    // clipped. The mean square is (0.998001 + 1 + 0.25 + 0) / 4. The 16000 samples fill the ring,
    // which is why the next 300 are lost.
    samples.insert(samples.end(), {0.999F, -1.0F, 0.5F, 0.0F});
  }
  capture.writer->offer(samples);
  capture.writer->offer(std::vector<float>(300, 0.1F));  // lost: filled, never counted
  const auto result = capture.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->native_frames, 16000U);
  EXPECT_EQ(result->peak, 1.0F);
  EXPECT_FLOAT_EQ(result->clipped_ratio, 0.5F);
  EXPECT_NEAR(result->rms, std::sqrt((0.998001 + 1.0 + 0.25) / 4.0), 1e-6);
}

TEST(PipelineResult, NanSamplesDoNotSetThePeak) {
  PrefilledCapture capture(16000);
  capture.writer->offer(std::vector<float>{0.25F, std::numeric_limits<float>::quiet_NaN(), -0.5F});
  const auto result = capture.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->peak, 0.5F);
}

// With nothing fed, the resampler is expected to give 0 samples, so the flush feeds no zeros and
// nothing reaches the state. The rms stays 0 instead of becoming 0 / 0.
TEST(PipelineResult, ACaptureWithoutSamplesHasAZeroOutcome) {
  PrefilledCapture capture(44100);
  const auto result = capture.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, PipelineOutcome{});
  EXPECT_TRUE(samples_of(capture.state).empty());
}

// At 16000 Hz the first chunk goes straight to deliver, whose lock attempt fails; the loop ends
// there, before the health record is judged.
TEST(PipelineResult, APoisonedRecordingStateEndsThePipelineWithTheLockError) {
  PrefilledCapture capture(16000);
  capture.writer->offer(noise(4000));
  poison(capture.state);
  const auto result = capture.run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "audio.capture.processing_failed: State lock failed: недоступно capture pipeline");
}

// ---- The thread -----------------------------------------------------------------------

using parlix::testing::thread_names;

TEST(PipelineThread, IsNamedAndADroppedHandleStillRunsToTheEnd) {
  auto t = transport::new_transport(48000);
  ASSERT_TRUE(t.has_value());
  const auto state = active_state();
  {
    // The writer is still open while the name is looked up, which keeps the thread in its polling
    // loop; a closed one could let it finish unseen.
    auto handle = pipeline::spawn(48000, std::move(t->reader), state);
    ASSERT_TRUE(handle.has_value());
    EXPECT_TRUE(handle->holds_thread());
    // The thread names itself as it starts; Linux keeps 15 bytes of the name.
    const std::string name = runtime::cut_thread_name("capture-pipeline");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto named = [&] {
      const auto names = thread_names();
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    while (!named() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_THAT(thread_names(), Contains(name));
    // The writer is closed before the scope ends, because the handle's destructor waits for the
    // thread and the thread waits for the close. The 4800 samples then give 4800 / 3 = 1600.
    t->writer.offer(sine(4800, 440, 48000));
    { [[maybe_unused]] CaptureWriter closing = std::move(t->writer); }
  }
  // The handle's drop joined the thread after it drained and flushed.
  EXPECT_EQ(samples_of(state).size(), 1600U);
}

TEST(PipelineThread, AnEmptyHandleJoinsToAZeroOutcome) {
  PipelineHandle handle;
  EXPECT_FALSE(handle.holds_thread());
  const auto result = std::move(handle).join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, PipelineOutcome{});
}

// ---- Delivery -------------------------------------------------------------------------

TEST(PipelineDelivery, FillsTheLevelAndTheDiagnosticFrame) {
  const auto state = active_state();
  std::vector<float> block(1600, 0.5F);
  block[0] = -0.5F;
  ASSERT_TRUE(pipeline::deliver(block, *state).has_value());
  // The frame describes only the newest block, while captured_ms covers both: 2400 samples are 150
  // ms. The offset is not limited to full scale, so it keeps 1.5.
  ASSERT_TRUE(pipeline::deliver(std::vector<float>(800, 1.5F), *state).has_value());
  const RecordingState s = **state->lock();
  EXPECT_EQ(s.samples.size(), 2400U);
  EXPECT_EQ(s.sample_rate, 16000U);
  // The second block: its RMS and peak are above full scale and held to it.
  EXPECT_EQ(s.level, 1.0F);
  EXPECT_EQ(s.last_frame.rms_dbfs, 0.0F);
  EXPECT_EQ(s.last_frame.peak_dbfs, 0.0F);
  EXPECT_EQ(s.last_frame.clipped_ratio, 1.0F);
  EXPECT_EQ(s.last_frame.dc_offset, 1.5F);
  EXPECT_EQ(s.last_frame.captured_ms, 150U);
  EXPECT_EQ(s.last_frame.sample_rate, 16000U);
  EXPECT_FALSE(s.last_frame.stalled);
}

TEST(PipelineDelivery, MeasuresABlockInDecibelsWithTheFloorForSilence) {
  const auto state = active_state();
  std::vector<float> block(1000, 0.25F);
  block[10] = -0.5F;
  ASSERT_TRUE(pipeline::deliver(block, *state).has_value());
  {
    const RecordingState s = **state->lock();
    // The mean square is 0.0626875, so the level is about 0.2504 or -12.03 dB; the peak of 0.5 is
    // about -6.02 dB. The 1000 samples last 62.5 ms, cut to 62.
    const double rms = std::sqrt((999 * 0.0625 + 0.25) / 1000.0);
    EXPECT_NEAR(s.level, rms, 1e-6);
    EXPECT_NEAR(s.last_frame.rms_dbfs, 20 * std::log10(rms), 1e-4);
    EXPECT_NEAR(s.last_frame.peak_dbfs, 20 * std::log10(0.5), 1e-4);
    EXPECT_EQ(s.last_frame.clipped_ratio, 0.0F);
    EXPECT_NEAR(s.last_frame.dc_offset, (999 * 0.25 - 0.5) / 1000.0, 1e-6);
    EXPECT_EQ(s.last_frame.captured_ms, 62U);
  }
  // A block of 1024 discards the 1000 samples waiting in the window and measures itself, so the
  // spectrum is that of silence alone.
  ASSERT_TRUE(pipeline::deliver(std::vector<float>(1024, 0.0F), *state).has_value());
  const RecordingState s = **state->lock();
  EXPECT_EQ(s.level, 0.0F);
  EXPECT_EQ(s.last_frame.rms_dbfs, -120.0F);
  EXPECT_EQ(s.last_frame.peak_dbfs, -120.0F);
  EXPECT_EQ(s.last_frame.dc_offset, 0.0F);
  EXPECT_THAT(s.spectrum, Each(-120.0F));
  EXPECT_THAT(s.last_frame.spectrum, Each(-120.0F));
}

TEST(PipelineDelivery, ASpectrumIsTakenOverEachNew1024Samples) {
  const auto state = active_state();
  const auto tone = sine(4096, 1000, 16000);
  const auto part = [&](std::size_t from, std::size_t n) {
    return std::vector<float>(tone.begin() + static_cast<std::ptrdiff_t>(from),
                              tone.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  // Small blocks collect in the window until 1024 are there.
  ASSERT_TRUE(pipeline::deliver(part(0, 600), *state).has_value());
  EXPECT_THAT((*state->lock())->spectrum, Each(-120.0F));
  ASSERT_TRUE(pipeline::deliver(part(600, 600), *state).has_value());
  {
    const RecordingState s = **state->lock();
    // 1200 samples have arrived, and the newest 1024 of them start at 176.
    EXPECT_EQ(s.spectrum, audio::compute_spectrum(part(176, 1024), 16000));
    EXPECT_EQ(s.last_frame.spectrum, s.spectrum);
    EXPECT_TRUE(s.spectrum_window.empty());
  }
  // A large block empties the window and uses its own last 1024 samples.
  ASSERT_TRUE(pipeline::deliver(part(1200, 100), *state).has_value());
  ASSERT_TRUE(pipeline::deliver(part(1300, 2000), *state).has_value());
  const RecordingState s = **state->lock();
  // The block ends at 1300 + 2000 = 3300, so its last 1024 samples start at 2276; the 100 samples
  // waiting before it are not used.
  EXPECT_EQ(s.spectrum, audio::compute_spectrum(part(2276, 1024), 16000));
  EXPECT_TRUE(s.spectrum_window.empty());
}

TEST(PipelineDelivery, IsIgnoredOnceTheCaptureIsNoLongerActive) {
  const auto state = active_state();
  ASSERT_TRUE(pipeline::deliver(std::vector<float>(100, 0.5F), *state).has_value());
  // Ends the capture and takes the samples out, leaving the vector empty. The later block must
  // then change nothing, so captured_ms still shows the 100 samples: 6.25 ms, cut to 6.
  const auto kept = (*state->lock())->end_capture();
  EXPECT_EQ(kept.size(), 100U);
  ASSERT_TRUE(pipeline::deliver(std::vector<float>(2000, 0.5F), *state).has_value());
  const RecordingState s = **state->lock();
  EXPECT_TRUE(s.samples.empty());
  EXPECT_EQ(s.last_frame.captured_ms, 6U);
}

// Ten samples are enough, as deliver takes the lock for a block of any length but zero.
TEST(PipelineDelivery, APoisonedStateIsAProcessingFailure) {
  const auto state = active_state();
  poison(state);
  const auto done = pipeline::deliver(std::vector<float>(10, 0.1F), *state);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            CaptureError::ProcessingFailed("State lock failed: недоступно capture pipeline"));
}

}  // namespace pipeline_test
}  // namespace parlix::capture
