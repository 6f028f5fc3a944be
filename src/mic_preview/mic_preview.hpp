#pragma once

// The analysis of a recorded microphone check (a level and spectrum timeline, noise floor,
// clipping, the share of rumble, voice and hiss) and the system's one WAV clip format: PCM
// 16-bit mono in a 44-byte RIFF/WAVE header, used by the check's clip and the history's audio.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/frames.hpp"
#include "capture/session.hpp"
#include "json/json.hpp"

namespace parlix::mic_preview {

// What decode_wav_i16 answers for anything but the canonical 16 kHz mono 16-bit file.
inline constexpr std::string_view kAudioFormatError = "history.audio_format";
inline constexpr std::uint32_t kWavSampleRate = 16000;
inline constexpr std::size_t kWavHeaderBytes = 44;

inline constexpr std::size_t kFrameLength = 1024;
inline constexpr std::size_t kFrameHop = 512;
// A result never carries more frames than this, however long the check ran.
inline constexpr std::size_t kMaxFrames = 64;

// 20·log10 of a linear level, or −120 when it is not above 0 (never a non-finite value).
float level_dbfs(float linear);

struct MicPreviewMetrics {
  float noise_floor_dbfs = audio::kFloorDb;
  float clipped_ratio = 0.0F;
  float low_rumble_ratio = 0.0F;
  float voice_band_ratio = 0.0F;
  float high_noise_ratio = 0.0F;
  float rms_dbfs = audio::kFloorDb;
  float peak_dbfs = audio::kFloorDb;

  friend bool operator==(const MicPreviewMetrics&, const MicPreviewMetrics&) = default;
};

// Levels of the input stream as the capture measured them, before the 16 kHz conversion.
struct MicInputStream {
  float peak_dbfs = audio::kFloorDb;
  float rms_dbfs = audio::kFloorDb;
  float clipped_ratio = 0.0F;
  // Where they were measured: "device" or "post_platform".
  std::string stage;

  friend bool operator==(const MicInputStream&, const MicInputStream&) = default;
};

struct MicPreviewResult {
  std::vector<audio::MicDiagnosticFrame> frames;
  // Base64 of the WAV clip of all samples.
  std::string wav;
  MicPreviewMetrics metrics;
  std::optional<MicInputStream> input;
  std::optional<capture::PlatformProcessing> platform;
  std::uint32_t sample_rate = 0;
};

// {"noiseFloorDbfs", "clippedRatio", "lowRumbleRatio", "voiceBandRatio", "highNoiseRatio",
// "rmsDbfs", "peakDbfs"}; non-finite numbers are null.
json::OrderedValue to_json(const MicPreviewMetrics& metrics);
// {"peakDbfs", "rmsDbfs", "clippedRatio", "stage"}.
json::OrderedValue to_json(const MicInputStream& input);
// {"frames", "wav", "metrics", "input", "platform", "sampleRate"}; every key is written, an
// absent input or platform as null.
json::OrderedValue to_json(const MicPreviewResult& result);

// Shares of the summed band amplitudes: bands 0–4 (rumble, up to about 110 Hz), 5–15 (voice,
// about 110–630 Hz) and 22–31 (hiss, about 1.6–8 kHz at 16 kHz). Bands at or below −119.5 dB
// count as silent; a spectrum with no energy gives all zero.
struct SpectrumRatios {
  float low_rumble = 0.0F;
  float voice_band = 0.0F;
  float high_noise = 0.0F;

  friend bool operator==(const SpectrumRatios&, const SpectrumRatios&) = default;
};
SpectrumRatios spectrum_ratios(const audio::Spectrum& spectrum);

// One frame per 1024-sample window every 512 samples (the last one zero-padded), levels in
// dBFS with −120 for silence. NaN samples count as silence, so that every level stays ordered.
std::vector<audio::MicDiagnosticFrame> analyse_frames(std::span<const float> samples,
                                                      std::uint32_t sample_rate);

// At most kMaxFrames: longer lists are cut into consecutive groups of ⌈n ÷ 64⌉ frames, each
// becoming one frame of the group's mean levels, dc offset and bands, its largest peak and
// clipped ratio, and the first frame's time and rate.
std::vector<audio::MicDiagnosticFrame> downsample_frames(
    std::vector<audio::MicDiagnosticFrame> frames);

// The whole analysis with the clip. Fails only when the clip cannot be written as a WAV.
std::expected<MicPreviewResult, std::string> build_preview(
    std::span<const float> samples, std::uint32_t sample_rate, std::optional<MicInputStream> input,
    std::optional<capture::PlatformProcessing> platform);

// The canonical WAV file of the samples: each one times 32767, held to −32768…32767 and
// truncated toward zero; NaN becomes 0. Fails when the data would not fit the 32-bit sizes.
std::expected<std::vector<std::uint8_t>, std::string> encode_wav_i16(std::span<const float> samples,
                                                                     std::uint32_t sample_rate);
// The samples (each 16-bit value ÷ 32767) of exactly the canonical 16 kHz mono 16-bit file
// with "data" right after the format chunk; anything else fails with kAudioFormatError.
std::expected<std::vector<float>, std::string> decode_wav_i16(std::span<const std::uint8_t> bytes);

// Standard Base64 with padding, no line breaks.
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace parlix::mic_preview
