/*
 * Turns a recorded microphone clip into a preview: per-frame diagnostics, summary metrics and a
 * base64 WAV, all convertible to JSON. build_preview drives the work. It splits the samples into
 * frames, derives noise floor and band ratios from them, measures the whole clip, thins the frames
 * out for display and finally encodes the audio. WAV data passes through libsndfile, which reads
 * and writes a byte vector in memory by way of callbacks. decode_wav_i16 is the way back and
 * accepts just the layout that the encoder produces at the fixed sample rate.
 */
#include "mic_preview/mic_preview.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/spectrum.hpp"
#include "platform/shell/bridge.hpp"

namespace parlix::mic_preview {

namespace {

// Slightly below full scale, so samples that sit at the limit still count as clipped after small
// rounding differences.
constexpr float kClipThreshold = 0.999F;
// Bands at or below this level count as zero, so that many silent bands do not add up to a share
// of the total.
constexpr float kBandFloorDb = -119.5F;
constexpr float kVoiceGateFloorDb = -55.0F;
constexpr float kVoiceGateAboveNoiseDb = 10.0F;

// Replaces NaN alone. Infinite values pass through, and block_stats caps the level and peak they
// would produce.
float as_sample(float x) { return std::isnan(x) ? 0.0F : x; }

// Single-pass statistics over a block; sums in double so that a long clip keeps its precision.
struct BlockStats {
  // The defaults are the result for an empty block: both levels at the floor, no clipping and no
  // offset.
  float rms_dbfs = audio::kFloorDb;
  float peak_dbfs = audio::kFloorDb;
  float clipped_ratio = 0.0F;
  float dc_offset = 0.0F;
};

// A block of constant 0.5 gives RMS and peak of about -6.02 dBFS and an offset of 0.5; alternating
// 1 and -1 gives 0 dBFS, a clipped ratio of 1 and no offset.
BlockStats block_stats(std::span<const float> block) {
  BlockStats out;
  if (block.empty()) return out;
  double squares = 0.0;
  double sum = 0.0;
  float peak = 0.0F;
  std::size_t clipped = 0;
  for (const float raw : block) {
    const float x = as_sample(raw);
    const float magnitude = std::fabs(x);
    squares += static_cast<double>(x) * x;
    sum += x;
    peak = std::max(peak, magnitude);
    if (magnitude >= kClipThreshold) ++clipped;
  }
  const auto n = static_cast<double>(block.size());
  // Capping at 1.0 keeps the levels at or below 0 dBFS even when samples exceed full scale.
  out.rms_dbfs = level_dbfs(std::min(static_cast<float>(std::sqrt(squares / n)), 1.0F));
  out.peak_dbfs = level_dbfs(std::min(peak, 1.0F));
  out.clipped_ratio = static_cast<float>(static_cast<double>(clipped) / n);
  out.dc_offset = static_cast<float>(sum / n);
  return out;
}

// ---- WAV through libsndfile, in memory ------------------------------------------------

struct MemoryFile {
  std::vector<std::uint8_t> bytes;
  // May lie beyond the end of bytes after a seek; reading there yields nothing, and writing there
  // grows the vector.
  sf_count_t position = 0;
  // Off by default, so a file opened for decoding refuses writes.
  bool writable = false;
};

sf_count_t memory_length(void* user) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}

// SEEK_SET falls through with a base of zero. A target before the start returns -1 and leaves the
// position as it was; a target past the end is allowed.
sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = file->position;
  if (whence == SEEK_END) base = static_cast<sf_count_t>(file->bytes.size());
  const sf_count_t target = base + offset;
  if (target < 0) return -1;
  file->position = target;
  return target;
}

sf_count_t memory_read(void* out, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(file->bytes.size());
  if (count <= 0 || file->position >= size) return 0;
  // Near the end fewer bytes than asked for are returned, so the copy stays inside the vector.
  const sf_count_t n = std::min(count, size - file->position);
  std::memcpy(out, file->bytes.data() + file->position, static_cast<std::size_t>(n));
  file->position += n;
  return n;
}

sf_count_t memory_write(const void* in, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  if (!file->writable || count <= 0) return 0;
  const auto end = static_cast<std::size_t>(file->position + count);
  // Grows the vector but does not shrink it, so libsndfile can go back and rewrite the header
  // without losing the audio behind it. A gap left by a seek is filled with zeros by resize.
  if (end > file->bytes.size()) file->bytes.resize(end);
  std::memcpy(file->bytes.data() + file->position, in, static_cast<std::size_t>(count));
  file->position += count;
  return count;
}

sf_count_t memory_tell(void* user) { return static_cast<MemoryFile*>(user)->position; }

// The callbacks get the MemoryFile as their user pointer, so that object must stay alive and in
// place until the handle is closed; closing may still write.
SF_VIRTUAL_IO memory_io() {
  return SF_VIRTUAL_IO{.get_filelen = memory_length,
                       .seek = memory_seek,
                       .read = memory_read,
                       .write = memory_write,
                       .tell = memory_tell};
}

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

std::int16_t to_i16(float sample) {
  // Needed before the conversion: clamp would pass NaN on, and casting NaN to an integer is
  // undefined.
  if (std::isnan(sample)) return 0;
  // 1.0 becomes 32767 and -1.0 becomes -32767; -32768 is reached just by samples below -1.0. A
  // sample of 0.5 scales to 16383.5 and is stored as 16383.
  const float scaled = std::clamp(sample * 32767.0F, -32768.0F, 32767.0F);
  return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

// Does no bounds check: the caller must make sure that at + 3 is inside the span. The same goes
// for le16 and tag_at with their own widths.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
bool tag_at(std::span<const std::uint8_t> b, std::size_t at, std::string_view tag) {
  return std::memcmp(b.data() + at, tag.data(), 4) == 0;
}

// Only the one layout this module writes: anything else is not read at all.
bool canonical_wav_16k_mono(std::span<const std::uint8_t> b) {
  // The size test has to come first, because the later terms read up to byte 43. The data size
  // field must match the bytes that follow the header exactly, so trailing chunks and truncated
  // files are refused. For a single sample that field holds 2.
  return b.size() >= kWavHeaderBytes && b.size() % 2 == 0 && tag_at(b, 0, "RIFF") &&
         tag_at(b, 8, "WAVE") && tag_at(b, 12, "fmt ") && le32(b, 16) == 16 && le16(b, 20) == 1 &&
         le16(b, 22) == 1 && le32(b, 24) == kWavSampleRate && le16(b, 34) == 16 &&
         tag_at(b, 36, "data") && le32(b, 40) == b.size() - kWavHeaderBytes;
}

}  // namespace

// 1.0 gives 0 dBFS, 0.5 about -6.02 and 0.1 gives -20. Zero, negative values and NaN all fail the
// comparison and get the floor, which keeps log10 away from them. Tiny positive values are not
// clamped to the floor.
float level_dbfs(float linear) {
  return linear > 0.0F ? 20.0F * std::log10(linear) : audio::kFloorDb;
}

// ---- JSON -----------------------------------------------------------------------------

json::OrderedValue to_json(const MicPreviewMetrics& metrics) {
  json::OrderedValue v = json::OrderedValue::object();
  v["noiseFloorDbfs"] = json::f32_value(metrics.noise_floor_dbfs);
  v["clippedRatio"] = json::f32_value(metrics.clipped_ratio);
  v["lowRumbleRatio"] = json::f32_value(metrics.low_rumble_ratio);
  v["voiceBandRatio"] = json::f32_value(metrics.voice_band_ratio);
  v["highNoiseRatio"] = json::f32_value(metrics.high_noise_ratio);
  v["rmsDbfs"] = json::f32_value(metrics.rms_dbfs);
  v["peakDbfs"] = json::f32_value(metrics.peak_dbfs);
  return v;
}

json::OrderedValue to_json(const MicInputStream& input) {
  json::OrderedValue v = json::OrderedValue::object();
  v["peakDbfs"] = json::f32_value(input.peak_dbfs);
  v["rmsDbfs"] = json::f32_value(input.rms_dbfs);
  v["clippedRatio"] = json::f32_value(input.clipped_ratio);
  v["stage"] = input.stage;
  return v;
}

json::OrderedValue to_json(const MicPreviewResult& result) {
  json::OrderedValue frames = json::OrderedValue::array();
  for (const auto& frame : result.frames) frames.push_back(audio::to_json(frame));
  json::OrderedValue v = json::OrderedValue::object();
  v["frames"] = std::move(frames);
  v["wav"] = result.wav;
  v["metrics"] = to_json(result.metrics);
  // An absent input or platform is written as an explicit null, so the key is present either way.
  v["input"] = result.input ? to_json(*result.input) : json::OrderedValue(nullptr);
  v["platform"] =
      result.platform ? capture::to_json(*result.platform) : json::OrderedValue(nullptr);
  v["sampleRate"] = result.sample_rate;
  return v;
}

// ---- Analysis -------------------------------------------------------------------------

SpectrumRatios spectrum_ratios(const audio::Spectrum& spectrum) {
  // Works on linear amplitudes, since decibel values cannot be summed into shares.
  std::array<float, audio::kSpectrumBands> amplitude{};
  float total = 0.0F;
  for (std::size_t i = 0; i < spectrum.size(); ++i) {
    // Undoes the decibel scale: 0 dB becomes 1.0 and -20 dB becomes 0.1.
    amplitude[i] = spectrum[i] <= kBandFloorDb ? 0.0F : std::pow(10.0F, spectrum[i] / 20.0F);
    total += amplitude[i];
  }
  // Covers a silent spectrum, which would divide by zero below. The negated form also catches a
  // NaN total.
  if (!(total > 0.0F)) return {};
  const auto share = [&](std::size_t first, std::size_t last) {
    float sum = 0.0F;
    for (std::size_t i = first; i <= last; ++i) sum += amplitude[i];
    return sum / total;
  };
  // Both band limits are inclusive. Bands 16 to 21 count in the total but in none of the three
  // shares, so the shares can add up to less than 1. With 32 equal bands they are 5/32, 11/32 and
  // 10/32.
  return {share(0, 4), share(5, 15), share(22, 31)};
}

std::vector<audio::MicDiagnosticFrame> analyse_frames(std::span<const float> samples,
                                                      std::uint32_t sample_rate) {
  std::vector<audio::MicDiagnosticFrame> frames;
  if (samples.empty()) return frames;
  frames.reserve((samples.size() + kFrameHop - 1) / kFrameHop);
  std::array<float, kFrameLength> buffer{};
  // At least 1, so a zero sample rate cannot cause a division by zero in captured_ms. The frame
  // itself still records the rate as given.
  const std::uint64_t rate = std::max<std::uint32_t>(sample_rate, 1);
  for (std::size_t start = 0;; start += kFrameHop) {
    // The subtraction cannot wrap as long as kFrameHop is no larger than kFrameLength: the loop
    // goes on just when samples remain beyond the current window, so the next start is still
    // inside the clip.
    const std::size_t count = std::min(kFrameLength, samples.size() - start);
    std::transform(samples.begin() + static_cast<std::ptrdiff_t>(start),
                   samples.begin() + static_cast<std::ptrdiff_t>(start + count), buffer.begin(),
                   as_sample);
    // The buffer is reused between frames, so without this a short last frame would still contain
    // samples of the one before. The padding counts in the statistics: a half-filled frame reads
    // about 3 dB lower.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(count), buffer.end(), 0.0F);

    const BlockStats stats = block_stats(buffer);
    audio::MicDiagnosticFrame frame;
    frame.spectrum = audio::compute_spectrum(buffer, sample_rate);
    frame.rms_dbfs = stats.rms_dbfs;
    frame.peak_dbfs = stats.peak_dbfs;
    frame.clipped_ratio = stats.clipped_ratio;
    frame.dc_offset = stats.dc_offset;
    // Start of the window relative to the start of the clip, rounded down; a start of 1600 at
    // 16000 Hz gives 100. The widening to 64 bits comes before the multiplication so that long
    // clips do not overflow.
    frame.captured_ms = static_cast<std::uint64_t>(start) * 1000 / rate;
    frame.sample_rate = sample_rate;
    frame.stalled = false;
    frames.push_back(frame);
    // The last frame is the first whose window reaches the end of the samples.
    if (start + kFrameLength >= samples.size()) break;
  }
  return frames;
}

std::vector<audio::MicDiagnosticFrame> downsample_frames(
    std::vector<audio::MicDiagnosticFrame> frames) {
  if (frames.size() <= kMaxFrames) return frames;
  // Rounding the group size up keeps the result within kMaxFrames. If the cap were 100, 250 frames
  // would form groups of 3 and leave 84 frames, the last made from a single one.
  const std::size_t group = (frames.size() + kMaxFrames - 1) / kMaxFrames;
  std::vector<audio::MicDiagnosticFrame> out;
  out.reserve((frames.size() + group - 1) / group);
  for (std::size_t first = 0; first < frames.size(); first += group) {
    const std::size_t end = std::min(first + group, frames.size());
    // The real size of this group, so a shorter last group is still averaged correctly.
    const auto n = static_cast<float>(end - first);
    // Starting from the first frame keeps its time and sample rate. The averaged fields are then
    // cleared before summing, while peak and clipped ratio keep their values as the start of a
    // maximum.
    audio::MicDiagnosticFrame merged = frames[first];
    merged.rms_dbfs = 0.0F;
    merged.dc_offset = 0.0F;
    merged.spectrum.fill(0.0F);
    merged.stalled = false;
    for (std::size_t i = first; i < end; ++i) {
      const auto& f = frames[i];
      merged.rms_dbfs += f.rms_dbfs / n;
      merged.dc_offset += f.dc_offset / n;
      for (std::size_t b = 0; b < merged.spectrum.size(); ++b)
        merged.spectrum[b] += f.spectrum[b] / n;
      // Peak and clipping take the maximum, because averaging would hide a short overload inside a
      // group.
      merged.peak_dbfs = std::max(merged.peak_dbfs, f.peak_dbfs);
      merged.clipped_ratio = std::max(merged.clipped_ratio, f.clipped_ratio);
    }
    out.push_back(merged);
  }
  return out;
}

std::expected<MicPreviewResult, std::string> build_preview(
    std::span<const float> samples, std::uint32_t sample_rate, std::optional<MicInputStream> input,
    std::optional<capture::PlatformProcessing> platform) {
  MicPreviewResult result;
  result.input = std::move(input);
  result.platform = platform;
  result.sample_rate = sample_rate;

  std::vector<audio::MicDiagnosticFrame> frames = analyse_frames(samples, sample_rate);

  if (!frames.empty()) {
    std::vector<float> levels;
    levels.reserve(frames.size());
    // Sorts a copy of the levels, so the frames themselves stay in time order.
    for (const auto& f : frames) levels.push_back(f.rms_dbfs);
    std::sort(levels.begin(), levels.end());
    // The noise floor is the mean level of the quietest tenth of the frames, with at least one: 25
    // frames use 2, and 5 frames use 1.
    const std::size_t k = std::max<std::size_t>(1, levels.size() / 10);
    float floor = 0.0F;
    for (std::size_t i = 0; i < k; ++i) floor += levels[i];
    result.metrics.noise_floor_dbfs = floor / static_cast<float>(k);

    // A frame counts as voice from 10 dB above the noise floor, but not below -55 dBFS. A floor of
    // -70 gives a gate of -55, and a floor of -40 gives -30.
    const float gate =
        std::max(result.metrics.noise_floor_dbfs + kVoiceGateAboveNoiseDb, kVoiceGateFloorDb);
    std::vector<SpectrumRatios> voiced;
    for (const auto& f : frames) {
      if (f.rms_dbfs >= gate) voiced.push_back(spectrum_ratios(f.spectrum));
    }
    // Zero when no frame reaches the gate, as in a clip of even loudness. The loop then does not
    // run, so nothing is divided by it and the ratios keep their defaults.
    const auto n = static_cast<float>(voiced.size());
    for (const auto& r : voiced) {
      result.metrics.low_rumble_ratio += r.low_rumble / n;
      result.metrics.voice_band_ratio += r.voice_band / n;
      result.metrics.high_noise_ratio += r.high_noise / n;
    }
  }

  // Measured on the samples and not on the frames, whose windows can overlap and whose last one
  // may be padded. For an empty clip this gives floor levels.
  const BlockStats whole = block_stats(samples);
  result.metrics.rms_dbfs = whole.rms_dbfs;
  result.metrics.peak_dbfs = whole.peak_dbfs;
  result.metrics.clipped_ratio = whole.clipped_ratio;

  // Has to come after the metrics: the frames are moved away here, and the ratios need the full
  // time resolution.
  result.frames = downsample_frames(std::move(frames));

  // A failed encoding discards the whole result, including the metrics computed so far.
  auto wav = encode_wav_i16(samples, sample_rate);
  if (!wav) return std::unexpected(std::move(wav.error()));
  result.wav = encode_base64(*wav);
  return result;
}

// ---- WAV ------------------------------------------------------------------------------

std::expected<std::vector<std::uint8_t>, std::string> encode_wav_i16(std::span<const float> samples,
                                                                     std::uint32_t sample_rate) {
  // The RIFF size field holds 36 + the data size.
  constexpr std::uint64_t kMaxSamples = (std::numeric_limits<std::uint32_t>::max() - 36) / 2;
  // The limit works out at (4294967295 - 36) / 2 = 2147483629 samples. Checking before the
  // conversion also avoids allocating the sample buffer for a clip that cannot be written.
  if (samples.size() > kMaxSamples) {
    return std::unexpected(
        fmt::format("{} samples do not fit a WAV file (at most {})", samples.size(), kMaxSamples));
  }
  std::vector<std::int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), to_i16);
  MemoryFile file;
  file.writable = true;
  file.bytes.reserve(kWavHeaderBytes + 2 * pcm.size());
  SF_VIRTUAL_IO io = memory_io();
  SF_INFO info{};
  info.samplerate = static_cast<int>(sample_rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  {
    // Declared after the MemoryFile and closed at the end of this block, so the header is complete
    // before the size is checked and the bytes are moved out.
    Sndfile out(sf_open_virtual(&io, SFM_WRITE, &info, &file));
    // Without a handle, libsndfile reports the error of the failed open through a null argument.
    if (!out) return std::unexpected(std::string(sf_strerror(nullptr)));
    const auto written = sf_write_short(out.get(), pcm.data(), static_cast<sf_count_t>(pcm.size()));
    if (written != static_cast<sf_count_t>(pcm.size())) {
      return std::unexpected(std::string(sf_strerror(out.get())));
    }
  }  // closing writes the final sizes into the header
  // Confirms that the output is the plain header plus the samples, with no extra chunks, which is
  // the layout canonical_wav_16k_mono looks for.
  if (file.bytes.size() != kWavHeaderBytes + 2 * pcm.size()) {
    return std::unexpected(fmt::format("unexpected WAV size {}", file.bytes.size()));
  }
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // buffer would be copied.
  return std::move(file.bytes);
}

std::expected<std::vector<float>, std::string> decode_wav_i16(std::span<const std::uint8_t> bytes) {
  // All refusals give the same message, whichever check failed.
  const auto refused = [] { return std::unexpected(std::string(kAudioFormatError)); };
  if (!canonical_wav_16k_mono(bytes)) return refused();
  const std::size_t frames = (bytes.size() - kWavHeaderBytes) / 2;
  // A file with a header and no samples is valid and gives an empty clip, without opening
  // libsndfile.
  if (frames == 0) return std::vector<float>{};
  MemoryFile file;
  file.bytes.assign(bytes.begin(), bytes.end());
  SF_VIRTUAL_IO io = memory_io();
  SF_INFO info{};
  Sndfile in(sf_open_virtual(&io, SFM_READ, &info, &file));
  // Compares what libsndfile itself understood with the expected format, in addition to the raw
  // header check above.
  if (!in || info.channels != 1 || info.samplerate != static_cast<int>(kWavSampleRate) ||
      info.format != (SF_FORMAT_WAV | SF_FORMAT_PCM_16)) {
    return refused();
  }
  std::vector<std::int16_t> pcm(frames);
  // A short read is refused outright, so a caller does not get a clip padded with zeros.
  if (sf_readf_short(in.get(), pcm.data(), static_cast<sf_count_t>(frames)) !=
      static_cast<sf_count_t>(frames)) {
    return refused();
  }
  std::vector<float> samples(frames);
  // Divides by the factor used in to_i16, so 32767 returns to exactly 1.0. A stored -32768 comes
  // out slightly below -1.0.
  std::transform(pcm.begin(), pcm.end(), samples.begin(),
                 [](std::int16_t v) { return static_cast<float>(v) / 32767.0F; });
  return samples;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  return shell::bridge::base64_encode(bytes);
}

}  // namespace parlix::mic_preview
