// The capture pipeline on one core: 48 kHz stereo device frames, down-mixed as the raw back
// end does, through the ring, the resampler to 16 kHz, the high-pass filter and delivery into
// the recording state (levels and spectra included). The "x_realtime" counter is seconds of
// audio processed per second of wall time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "app_state.hpp"
#include "capture/pipeline.hpp"
#include "capture/transport.hpp"

namespace capture_pipeline_bench {

using namespace parlix;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kCallbackFrames = 480;

// One second of interleaved stereo: a voice-band tone with some rumble, different per channel.
std::vector<float> stereo_second() {
  std::vector<float> v(2 * kRate);
  for (std::size_t i = 0; i < kRate; ++i) {
    const double t = static_cast<double>(i) / kRate;
    v[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                                  0.1 * std::sin(2 * std::numbers::pi * 30 * t));
    v[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 1200 * t));
  }
  return v;
}

void BM_CapturePipeline48kStereoTo16kMono(benchmark::State& bench) {
  const std::vector<float> input = stereo_second();
  auto state = capture::make_shared_recording_state("recording state");
  (*state->lock())->begin_capture();
  auto transport = capture::transport::new_transport(kRate);
  auto processor = capture::ChunkProcessor::create(kRate, state);
  if (!transport || !processor) {
    bench.SkipWithError("pipeline setup failed");
    return;
  }
  capture::CaptureWriter& writer = transport->writer;
  capture::CaptureReader& reader = transport->reader;
  std::vector<float> mono(kCallbackFrames);
  std::vector<float> chunk(capture::pipeline::kReadChunk);

  for (auto _ : bench) {
    for (std::size_t frame = 0; frame < kRate; frame += kCallbackFrames) {
      // The device callback: mean of both channels, pushed into the ring.
      for (std::size_t i = 0; i < kCallbackFrames; ++i) {
        mono[i] = (input[2 * (frame + i)] + input[2 * (frame + i) + 1]) / 2.0F;
      }
      writer.offer(mono);
      // The pipeline thread's side, whenever a read chunk is ready.
      while (reader.available() >= chunk.size()) {
        const std::size_t n = reader.pop(chunk);
        if (!processor->process(std::span<const float>(chunk).first(n))) {
          bench.SkipWithError("processing failed");
          return;
        }
      }
    }
    // Keep the recording from growing without bound; the capacity stays.
    (*state->lock())->samples.clear();
  }
  bench.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CapturePipeline48kStereoTo16kMono)->Unit(benchmark::kMillisecond);

}  // namespace capture_pipeline_bench
