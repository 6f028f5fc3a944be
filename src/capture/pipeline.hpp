#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/recording_state.hpp"
#include "capture/transport.hpp"

struct soxr;

// The "capture-pipeline" thread of one capture: native-rate mono samples from the ring become
// 16 kHz mono samples in the recording state, with lost frames filled by silence, an 80 Hz
// high-pass filter, the live level, the diagnostic frame and the spectrum.
namespace parlix::capture {

// Statistics over the native-rate samples taken from the ring; inserted silence not counted.
struct PipelineOutcome {
  std::uint64_t native_frames = 0;
  // Largest absolute sample; NaN samples are ignored.
  float peak = 0.0F;
  float rms = 0.0F;
  // Share of samples with |x| >= 0.999.
  float clipped_ratio = 0.0F;

  friend bool operator==(const PipelineOutcome&, const PipelineOutcome&) = default;
};

using PipelineResult = std::expected<PipelineOutcome, CaptureError>;

namespace detail {
struct PipelineResultCell;
}  // namespace detail

// The pipeline thread, or nothing. Destroying a handle that still holds the thread joins it
// and discards its result, so a session dropped without finish still ends cleanly.
class PipelineHandle {
 public:
  PipelineHandle() = default;
  PipelineHandle(PipelineHandle&&) noexcept;
  PipelineHandle& operator=(PipelineHandle&&) noexcept;
  ~PipelineHandle();

  bool holds_thread() const noexcept { return thread_.joinable(); }

  // Waits for the thread and returns its result; a fault that escaped it is
  // ProcessingFailed("pipeline thread panicked"). Without a thread: a zero outcome.
  PipelineResult join() &&;

 private:
  friend struct PipelineAccess;

  std::shared_ptr<detail::PipelineResultCell> result_;
  std::jthread thread_;
};

namespace pipeline {

inline constexpr std::uint32_t kTargetRate = 16000;
inline constexpr std::size_t kReadChunk = 4096;
inline constexpr std::size_t kResamplerChunk = 1024;

// Starts the named thread "capture-pipeline" running `run`. A thread that cannot be created
// gives ProcessingFailed with the system's error text.
std::expected<PipelineHandle, CaptureError> spawn(std::uint32_t native_rate, CaptureReader reader,
                                                  SharedRecordingState state);

// The thread body: runs until the writer is closed and the ring is drained, then flushes the
// resampler and judges the health record (render status, then stream failure, then more than
// two seconds lost).
PipelineResult run(std::uint32_t native_rate, CaptureReader reader, SharedRecordingState state);

// Appends a block of 16 kHz samples with its level, diagnostic frame and (every 1024 samples)
// spectrum. Ignored while the state is not active. Fails only on a poisoned lock.
std::expected<void, CaptureError> deliver(std::span<const float> block,
                                          app_state::Slot<RecordingState>& state);

}  // namespace pipeline

// The 80 Hz second-order Butterworth high-pass at 16000 Hz, direct form I in 32-bit float.
// The state starts at zero and carries over from block to block.
class HighPassFilter {
 public:
  static constexpr float kB0 = 0.97803050F;
  static constexpr float kB1 = -1.95606101F;
  static constexpr float kB2 = 0.97803050F;
  static constexpr float kA1 = -1.95557833F;
  static constexpr float kA2 = 0.95654368F;

  void process(std::span<float> samples) noexcept;

 private:
  float x1_ = 0.0F;
  float x2_ = 0.0F;
  float y1_ = 0.0F;
  float y2_ = 0.0F;
};

// Streaming conversion of native-rate blocks of 1024 samples to 16 kHz over libsoxr. Its output
// is already time-aligned with the input (the library removes its own filter delay), so the
// number of leading samples to drop starts at 0.
class StreamResampler {
 public:
  // ProcessingFailed when the library refuses the rate.
  static std::expected<StreamResampler, CaptureError> create(std::uint32_t native_rate);

  StreamResampler(StreamResampler&&) noexcept;
  StreamResampler& operator=(StreamResampler&&) noexcept;
  ~StreamResampler();

  // Resamples one block of exactly 1024 samples, appending what the library gives out (after
  // the leading samples still to be dropped) to `out`. Errors: "resampler input buffer: …",
  // "resampler process: …".
  std::expected<void, std::string> run_and_trim(std::span<const float> block,
                                                std::vector<float>& out);

  std::uint64_t input_fed() const noexcept { return input_fed_; }
  void count_input(std::size_t n) noexcept { input_fed_ += n; }
  std::uint64_t output_kept() const noexcept { return output_kept_; }
  std::size_t output_to_drop() const noexcept { return to_drop_; }

 private:
  StreamResampler() = default;

  struct SoxrDeleter {
    void operator()(soxr* s) const noexcept;
  };

  std::unique_ptr<soxr, SoxrDeleter> soxr_;
  std::vector<float> scratch_;
  std::size_t to_drop_ = 0;
  std::uint64_t input_fed_ = 0;
  std::uint64_t output_kept_ = 0;
};

// The chunk processing of one capture: resampler (when the native rate is not 16000), high-pass
// filter and delivery into the recording state. Used by the pipeline thread; on its own by the
// benchmark.
class ChunkProcessor {
 public:
  static std::expected<ChunkProcessor, CaptureError> create(std::uint32_t native_rate,
                                                            SharedRecordingState state);

  // Resamples, filters and delivers one chunk of native-rate samples.
  std::expected<void, CaptureError> process(std::span<const float> chunk);
  // Logs the overflow and passes `lost_frames` zeros through `process`, 4096 at a time.
  std::expected<void, CaptureError> insert_silence(std::uint64_t lost_frames);
  // The end of a capture: feeds the pending input, then zeros, until ⌈input × 16000 / rate⌉
  // samples came out in all, and holds the flush's share of them (cut to that number) for
  // deliver_drained. Returns how many that is; 0 without a resampler.
  std::expected<std::size_t, std::string> drain_resampler();
  // Filters and delivers what drain_resampler held back.
  std::expected<void, CaptureError> deliver_drained();

  std::uint32_t native_rate() const noexcept { return native_rate_; }

 private:
  ChunkProcessor(std::uint32_t native_rate, SharedRecordingState state)
      : native_rate_(native_rate), state_(std::move(state)) {}

  std::expected<void, CaptureError> filter_and_deliver(std::span<float> out);

  std::uint32_t native_rate_;
  SharedRecordingState state_;
  std::unique_ptr<StreamResampler> resampler_;
  HighPassFilter filter_;
  std::vector<float> pending_;
  std::vector<float> output_;
  std::vector<float> zeros_;
};

}  // namespace parlix::capture
