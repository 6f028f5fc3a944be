/*
 * Turns the native-rate samples of one capture into filtered 16 kHz samples in the shared
 * recording state and judges the capture at its end. run_loop pops chunks from the reader, keeps
 * native-rate statistics and passes the chunks to ChunkProcessor, which resamples if needed,
 * filters and calls deliver. Lost frames take the same path as zeros. After the writer has closed
 * and the ring is empty, drain_resampler and then deliver_drained bring out the tail; the health
 * record is judged after that, so a failed device still leaves its samples in the state.
 */
#include "capture/pipeline.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <new>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <soxr.h>

#include "app_state.hpp"
#include "audio/spectrum.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "runtime/thread_name.hpp"

namespace parlix::capture {

namespace {

constexpr std::string_view kPipelineLog = "parlix_lib::capture::pipeline";
constexpr std::size_t kSpectrumBlock = 1024;
// The resampler's own latency is a few hundred output samples at most; a flush that has not
// produced its samples after this many blocks will never do so.
constexpr int kMaxFlushBlocks = 256;

// Converts a linear amplitude to dB relative to full scale: 0.5 gives about -6.02. Exact zero
// takes the floor because log10(0) is minus infinity, and values above 1 count as full scale, so
// 1.5 gives 0 dB.
float dbfs(float linear) {
  if (linear == 0.0F) return audio::kFloorDb;
  return 20.0F * std::log10(std::min(linear, 1.0F));
}

}  // namespace

// ---- High-pass filter -------------------------------------------------------------------

void HighPassFilter::process(std::span<float> samples) noexcept {
  for (float& s : samples) {
    const float x = s;
    const float y = kB0 * x + kB1 * x1_ + kB2 * x2_ - kA1 * y1_ - kA2 * y2_;
    // The older value moves down first; the other order would put the new sample in both x1_ and
    // x2_. Since x was saved before s is overwritten, the filter can work in place.
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    s = y;
  }
}

// ---- Resampler --------------------------------------------------------------------------

void StreamResampler::SoxrDeleter::operator()(soxr* s) const noexcept { soxr_delete(s); }

std::expected<StreamResampler, CaptureError> StreamResampler::create(std::uint32_t native_rate) {
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // Linear phase keeps every frequency in place, so the output lines up with the input.
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t handle = soxr_create(static_cast<double>(native_rate), pipeline::kTargetRate, 1, &error,
                              &io, &quality, &runtime);
  // A handle that comes with an error is deleted by hand because no owner holds it yet.
  if (handle == nullptr || error != nullptr) {
    if (handle != nullptr) soxr_delete(handle);
    return std::unexpected(CaptureError::ProcessingFailed(
        fmt::format("resampler setup: {}", error != nullptr ? error : "unknown error")));
  }
  StreamResampler r;
  r.soxr_.reset(handle);
  // Room for what one block yields at the steepest ratio, with margin for the library's
  // uneven release of its internal blocks; anything beyond waits for the next call.
  const std::size_t per_block =
      (pipeline::kResamplerChunk * pipeline::kTargetRate + native_rate - 1) /
      std::max<std::uint32_t>(native_rate, 1);
  // For 48000 Hz one block yields at most ⌈1024 / 3⌉ = 342 samples, giving 1708 slots; for 8000 Hz
  // it yields 2048, giving 5120.
  r.scratch_.resize(2 * per_block + pipeline::kResamplerChunk);
  return r;
}

StreamResampler::StreamResampler(StreamResampler&&) noexcept = default;
StreamResampler& StreamResampler::operator=(StreamResampler&&) noexcept = default;
StreamResampler::~StreamResampler() = default;

std::expected<void, std::string> StreamResampler::run_and_trim(std::span<const float> block,
                                                               std::vector<float>& out) {
  if (block.size() != pipeline::kResamplerChunk) {
    return std::unexpected(fmt::format("resampler input buffer: expected {} samples, got {}",
                                       pipeline::kResamplerChunk, block.size()));
  }
  std::size_t offset = 0;
  // Feeds the whole block, then takes output until the library has no more to give.
  for (;;) {
    std::size_t used = 0;
    std::size_t made = 0;
    // Once the block is used up, further rounds pass a non-null pointer with length 0. soxr takes
    // a null input as the end of the stream, so this only asks for more output and later blocks
    // can still follow.
    const soxr_error_t error =
        soxr_process(soxr_.get(), block.data() + offset, block.size() - offset, &used,
                     scratch_.data(), scratch_.size(), &made);
    if (error != nullptr) return std::unexpected(fmt::format("resampler process: {}", error));
    offset += used;
    const std::size_t drop = std::min(made, to_drop_);
    to_drop_ -= drop;
    out.insert(out.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(drop),
               scratch_.begin() + static_cast<std::ptrdiff_t>(made));
    output_kept_ += made - drop;
    // A full scratch buffer may mean that more output is waiting, so only a partly filled one ends
    // the loop.
    if (offset == block.size() && made < scratch_.size()) break;
    // Without input taken or output given, the next round would be the same and the loop would
    // never end.
    if (used == 0 && made == 0) {
      return std::unexpected(std::string("resampler process: no progress"));
    }
  }
  return {};
}

// ---- Chunk processing -------------------------------------------------------------------

std::expected<ChunkProcessor, CaptureError> ChunkProcessor::create(std::uint32_t native_rate,
                                                                   SharedRecordingState state) {
  try {
    ChunkProcessor p(native_rate, std::move(state));
    // At 16000 Hz resampler_ stays null, and process and drain_resampler take that as the sign to
    // pass samples through unresampled.
    if (native_rate != pipeline::kTargetRate) {
      auto resampler = StreamResampler::create(native_rate);
      if (!resampler) return std::unexpected(std::move(resampler.error()));
      p.resampler_ = std::make_unique<StreamResampler>(std::move(*resampler));
      p.pending_.reserve(pipeline::kResamplerChunk + pipeline::kReadChunk);
    }
    p.output_.reserve(2 * pipeline::kReadChunk);
    p.zeros_.assign(pipeline::kReadChunk, 0.0F);
    return p;
  } catch (const std::bad_alloc&) {
    return std::unexpected(CaptureError::ProcessingFailed("out of memory"));
  }
}

// Filters in place and with state kept from call to call, so each output sample may come through
// here only once and in stream order.
std::expected<void, CaptureError> ChunkProcessor::filter_and_deliver(std::span<float> out) {
  if (out.empty()) return {};
  filter_.process(out);
  return pipeline::deliver(out, *state_);
}

std::expected<void, CaptureError> ChunkProcessor::process(std::span<const float> chunk) {
  output_.clear();
  if (!resampler_) {
    output_.assign(chunk.begin(), chunk.end());
  } else {
    // Counts samples as they arrive, not as blocks are fed, so the final length covers those still
    // waiting in pending_.
    resampler_->count_input(chunk.size());
    pending_.insert(pending_.end(), chunk.begin(), chunk.end());
    std::size_t used = 0;
    // Three chunks of 480 show the pacing: after two, 960 samples wait and nothing comes out; the
    // third makes 1440, one block of 1024 is fed and 416 stay.
    while (pending_.size() - used >= pipeline::kResamplerChunk) {
      auto done = resampler_->run_and_trim(
          std::span<const float>(pending_).subspan(used, pipeline::kResamplerChunk), output_);
      if (!done) return std::unexpected(CaptureError::ProcessingFailed(std::move(done.error())));
      used += pipeline::kResamplerChunk;
    }
    // The remainder is shorter than a block, which drain_resampler relies on when it copies it
    // into one.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  }
  return filter_and_deliver(output_);
}

// The zeros go through process like captured samples, so they count as resampler input and
// lengthen the recording. At 48000 Hz, 500 lost frames are logged as 10 ms (500000 / 48000,
// rounded down).
std::expected<void, CaptureError> ChunkProcessor::insert_silence(std::uint64_t lost_frames) {
  const std::uint64_t rate = native_rate_ < 2 ? 1 : native_rate_;
  PARLIX_LOG_WARN(kPipelineLog, "capture overflow: lost_frames={} lost_ms={} filled with silence",
                  lost_frames, lost_frames * 1000 / rate);
  while (lost_frames > 0) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(lost_frames, zeros_.size()));
    auto done = process(std::span<const float>(zeros_).first(n));
    if (!done) return done;
    lost_frames -= n;
  }
  return {};
}

std::expected<std::size_t, std::string> ChunkProcessor::drain_resampler() {
  output_.clear();
  if (!resampler_) return 0;
  // Rounds up: 100000 samples at 48000 Hz make 33333.3, so 33334 are expected. With no input the
  // result is 0 and no block is fed.
  const std::uint64_t expected =
      (resampler_->input_fed() * pipeline::kTargetRate + native_rate_ - 1) / native_rate_;
  const std::uint64_t kept_before = resampler_->output_kept();
  std::array<float, pipeline::kResamplerChunk> block{};
  bool first = true;
  for (int blocks = 0; resampler_->output_kept() < expected; ++blocks) {
    if (blocks == kMaxFlushBlocks) {
      return std::unexpected(fmt::format("resampler gave {} of {} samples after {} flush blocks",
                                         resampler_->output_kept(), expected, blocks));
    }
    block.fill(0.0F);
    // The first block starts with the waiting samples and is padded with zeros; the later ones are
    // all zeros that push the remaining output through the library. The padding is not in
    // input_fed, so it does not raise the expected length.
    if (first) {
      std::copy(pending_.begin(), pending_.end(), block.begin());
      pending_.clear();
      first = false;
    }
    auto done = resampler_->run_and_trim(block, output_);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  // Keep exactly the expected number; what came before the flush is already delivered.
  const std::uint64_t wanted = expected > kept_before ? expected - kept_before : 0;
  // The last flush block can give more than is needed; the surplus belongs to the padding and is
  // cut off.
  if (output_.size() > wanted) output_.resize(static_cast<std::size_t>(wanted));
  return output_.size();
}

// Takes output_ as drain_resampler left it, so no process call may come between the two; it would
// clear the buffer.
std::expected<void, CaptureError> ChunkProcessor::deliver_drained() {
  auto done = filter_and_deliver(output_);
  output_.clear();
  return done;
}

// ---- Delivery ---------------------------------------------------------------------------

namespace pipeline {

std::expected<void, CaptureError> deliver(std::span<const float> block,
                                          app_state::Slot<RecordingState>& state) {
  const std::size_t n = block.size();
  if (n == 0) return {};

  double sum_squares = 0.0;
  double sum = 0.0;
  float peak = 0.0F;
  std::size_t clipped = 0;
  for (const float x : block) {
    sum_squares += static_cast<double>(x) * x;
    sum += x;
    const float a = std::fabs(x);
    // A comparison with NaN is false, so a NaN sample changes neither peak nor clipped.
    if (a > peak) peak = a;
    if (a >= 0.999F) ++clipped;
  }
  const auto rms = static_cast<float>(std::sqrt(sum_squares / static_cast<double>(n)));

  std::array<float, kSpectrumBlock> window{};
  bool spectrum_due = false;
  {
    auto guard = app_state::lock_state(state, kDeliveryLock);
    if (!guard) return std::unexpected(CaptureError::ProcessingFailed(guard.error().display()));
    RecordingState& s = **guard;
    // Once the recording has ended, the block is dropped without an error, so the pipeline can go
    // on draining the ring to its end.
    if (!s.active) return {};
    s.sample_rate = kTargetRate;
    s.level = std::min(rms, 1.0F);
    s.samples.insert(s.samples.end(), block.begin(), block.end());

    audio::MicDiagnosticFrame& frame = s.last_frame;
    frame.rms_dbfs = dbfs(rms);
    frame.peak_dbfs = dbfs(peak);
    frame.clipped_ratio = static_cast<float>(clipped) / static_cast<float>(n);
    frame.dc_offset = static_cast<float>(sum / static_cast<double>(n));
    frame.captured_ms = static_cast<std::uint64_t>(s.samples.size()) * 1000 / kTargetRate;
    frame.sample_rate = kTargetRate;
    frame.stalled = false;
    // The new frame shows the last finished spectrum until the code below replaces it.
    frame.spectrum = s.spectrum;

    if (n < kSpectrumBlock) {
      s.spectrum_window.insert(s.spectrum_window.end(), block.begin(), block.end());
      if (s.spectrum_window.size() >= kSpectrumBlock) {
        // Takes the newest 1024 samples: blocks of 600 and 600 make 1200, so the first 176 are
        // skipped. The window is then emptied, and the next spectrum needs 1024 new samples.
        std::copy(s.spectrum_window.end() - kSpectrumBlock, s.spectrum_window.end(),
                  window.begin());
        s.spectrum_window.clear();
        spectrum_due = true;
      }
    } else {
      // Samples waiting from earlier blocks are older than this block's last 1024, so they are
      // discarded rather than mixed into a later window.
      s.spectrum_window.clear();
      std::copy(block.end() - kSpectrumBlock, block.end(), window.begin());
      spectrum_due = true;
    }
  }
  if (!spectrum_due) return {};

  // Computed outside the lock, so the level loop and the monitor never wait for an FFT.
  const audio::Spectrum bands = audio::compute_spectrum(window, kTargetRate);
  auto guard = app_state::lock_state(state, kSpectrumLock);
  if (!guard) return std::unexpected(CaptureError::ProcessingFailed(guard.error().display()));
  (*guard)->spectrum = bands;
  (*guard)->last_frame.spectrum = bands;
  return {};
}

namespace {

// Running totals over the samples popped from the ring, before resampling and filtering, so the
// figures describe what the device gave.
struct OutcomeStats {
  std::uint64_t frames = 0;
  float peak = 0.0F;
  double sum_squares = 0.0;
  std::uint64_t clipped = 0;

  void add(std::span<const float> samples) {
    for (const float x : samples) {
      const float a = std::fabs(x);
      if (a > peak) peak = a;
      sum_squares += static_cast<double>(x) * x;
      if (a >= 0.999F) ++clipped;
    }
    frames += samples.size();
  }

  PipelineOutcome outcome() const {
    PipelineOutcome o;
    o.native_frames = frames;
    o.peak = peak;
    // Without frames the ratios would be 0 / 0, which is NaN; skipping them leaves the outcome
    // equal to a default one.
    if (frames > 0) {
      o.rms = static_cast<float>(std::sqrt(sum_squares / static_cast<double>(frames)));
      o.clipped_ratio =
          static_cast<float>(static_cast<double>(clipped) / static_cast<double>(frames));
    }
    return o;
  }
};

std::size_t delivered_samples(app_state::Slot<RecordingState>& state) {
  auto guard = app_state::lock_state(state, kDeliveryLock);
  return guard ? (*guard)->samples.size() : 0;
}

// The loop carries three figures: seen_loss is the part of the lost_frames counter already taken
// over, pending_loss the silence still to insert, and backlog the samples to process before it.
// With 16000 samples in the ring and 500 frames lost, it pops 4096 three times, then 3712, and
// inserts 500 zeros there.
PipelineResult run_loop(std::uint32_t native_rate, CaptureReader& reader,
                        const SharedRecordingState& state) {
  auto processor = ChunkProcessor::create(native_rate, state);
  if (!processor) return std::unexpected(std::move(processor.error()));
  CaptureHealth& health = reader.health();
  std::vector<float> buffer(kReadChunk);
  OutcomeStats stats;
  std::uint64_t pending_loss = 0;
  std::uint64_t seen_loss = 0;
  std::uint64_t backlog = 0;

  for (;;) {
    // `closed` is stored after the writer's last push, so an empty ring seen after it stays
    // empty.
    if (health.closed.load(std::memory_order_acquire) && reader.available() == 0) {
      // Read once more after the close was seen, since frames may have been lost after the last
      // check below. The ring is empty, so the silence goes straight to the end.
      const std::uint64_t lost = health.lost_frames.load(std::memory_order_acquire);
      if (lost > seen_loss) {
        pending_loss += lost - seen_loss;
        seen_loss = lost;
      }
      if (pending_loss > 0) {
        auto done = processor->insert_silence(pending_loss);
        if (!done) return std::unexpected(std::move(done.error()));
      }
      break;
    }

    const std::uint64_t lost = health.lost_frames.load(std::memory_order_acquire);
    if (lost > seen_loss) {
      // The samples already in the ring were captured before the loss; the silence goes
      // after them.
      if (pending_loss == 0) backlog = reader.available();
      pending_loss += lost - seen_loss;
      seen_loss = lost;
    }

    // While silence is pending, no read goes past the backlog, as later samples belong after the
    // gap. A backlog of 0 asks for nothing and leads to the branch below that inserts the silence
    // at once.
    const std::size_t want =
        pending_loss == 0 ? kReadChunk
                          : static_cast<std::size_t>(std::min<std::uint64_t>(backlog, kReadChunk));
    const std::size_t taken = reader.pop(std::span<float>(buffer).first(want));
    if (taken == 0) {
      if (pending_loss > 0 && backlog == 0) {
        auto done = processor->insert_silence(pending_loss);
        if (!done) return std::unexpected(std::move(done.error()));
        pending_loss = 0;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      continue;
    }

    const auto chunk = std::span<const float>(buffer).first(taken);
    stats.add(chunk);
    auto done = processor->process(chunk);
    if (!done) return std::unexpected(std::move(done.error()));
    if (pending_loss > 0 && backlog <= taken) {
      auto filled = processor->insert_silence(pending_loss);
      if (!filled) return std::unexpected(std::move(filled.error()));
      pending_loss = 0;
      backlog = 0;
    } else {
      backlog = backlog > taken ? backlog - taken : 0;
    }
  }

  auto flushed = processor->drain_resampler();
  if (!flushed) {
    PARLIX_LOG_ERROR(kPipelineLog,
                     "capture stop: native_rate={} target_rate={} resampler flush outcome=error "
                     "error={}",
                     native_rate, kTargetRate, flushed.error());
    return std::unexpected(CaptureError::ProcessingFailed(std::move(flushed.error())));
  }
  PARLIX_LOG_DEBUG(kPipelineLog,
                   "capture stop: native_rate={} target_rate={} resampler flush outcome=ok "
                   "flushed_samples={}",
                   native_rate, kTargetRate, *flushed);
  if (auto done = processor->deliver_drained(); !done) {
    return std::unexpected(std::move(done.error()));
  }

  const std::int32_t render_status = health.render_status.load(std::memory_order_acquire);
  const std::optional<std::string> failure = health.failure.get();
  const std::uint64_t lost_frames = health.lost_frames.load(std::memory_order_acquire);
  PARLIX_LOG_INFO(kPipelineLog,
                  "capture stopped: native_frames={} lost_frames={} voice_render_status={} "
                  "xruns={} stream_error={} target_frames={}",
                  health.captured_frames.load(std::memory_order_acquire), lost_frames,
                  render_status, health.xruns.load(std::memory_order_acquire),
                  failure ? std::string_view(*failure) : std::string_view("none"),
                  delivered_samples(*state));

  // The samples are already in the recording state; these checks only choose the result. A render
  // error hides a stream failure, and either hides a long loss.
  if (render_status != 0) return std::unexpected(CaptureError::RenderFailed(render_status));
  if (failure) {
    PARLIX_LOG_WARN(kPipelineLog, "capture stopped: stream failed kind={}", *failure);
    return std::unexpected(CaptureError::StreamFailed());
  }
  // Exactly two seconds still pass: at 8000 Hz 16000 lost frames are accepted and 16001 are not.
  // The cast keeps the doubling out of 32 bits.
  if (lost_frames > 2 * static_cast<std::uint64_t>(native_rate)) {
    return std::unexpected(CaptureError::Discontinuity(lost_frames));
  }
  return stats.outcome();
}

}  // namespace

PipelineResult run(std::uint32_t native_rate, CaptureReader reader, SharedRecordingState state) {
  try {
    return run_loop(native_rate, reader, state);
  } catch (...) {
    // An exception leaving a thread's function would end the whole process through std::terminate,
    // so it becomes an error value here.
    return std::unexpected(CaptureError::ProcessingFailed("pipeline thread panicked"));
  }
}

}  // namespace pipeline

// ---- Thread handle ----------------------------------------------------------------------

namespace detail {
// The slot the thread writes its result into; it is empty until run returns. The handle and the
// thread share ownership, so moving the handle does not disturb the thread.
struct PipelineResultCell {
  std::optional<PipelineResult> result;
};
}  // namespace detail

PipelineHandle::PipelineHandle(PipelineHandle&&) noexcept = default;
// Assigning over a handle that still holds a thread waits for that thread, as std::jthread does.
// The body takes no stop token, so the wait lasts until run returns by itself.
PipelineHandle& PipelineHandle::operator=(PipelineHandle&&) noexcept = default;
PipelineHandle::~PipelineHandle() = default;

// The finished join makes the thread's write to the cell visible here, so no lock is needed. The
// handle is spent afterwards; joining it again finds no thread and gives the zero outcome.
PipelineResult PipelineHandle::join() && {
  if (!thread_.joinable()) return PipelineOutcome{};
  thread_.join();
  auto cell = std::move(result_);
  if (!cell || !cell->result) {
    return std::unexpected(CaptureError::ProcessingFailed("pipeline thread panicked"));
  }
  return std::move(*cell->result);
}

struct PipelineAccess {
  static std::expected<PipelineHandle, CaptureError> spawn(std::uint32_t native_rate,
                                                           CaptureReader reader,
                                                           SharedRecordingState state) {
    PipelineHandle handle;
    try {
      handle.result_ = std::make_shared<detail::PipelineResultCell>();
      handle.thread_ = runtime::spawn_thread(
          "capture-pipeline", [cell = handle.result_, native_rate, reader = std::move(reader),
                               state = std::move(state)]() mutable {
            cell->result = pipeline::run(native_rate, std::move(reader), std::move(state));
          });
    } catch (const std::system_error& e) {
      return std::unexpected(CaptureError::ProcessingFailed(error::io_error_text(e.code())));
    } catch (const std::bad_alloc&) {
      return std::unexpected(CaptureError::ProcessingFailed("out of memory"));
    }
    return handle;
  }
};

namespace pipeline {

std::expected<PipelineHandle, CaptureError> spawn(std::uint32_t native_rate, CaptureReader reader,
                                                  SharedRecordingState state) {
  return PipelineAccess::spawn(native_rate, std::move(reader), std::move(state));
}

}  // namespace pipeline

}  // namespace parlix::capture
