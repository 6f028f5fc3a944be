#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "json/json.hpp"

// The level and diagnostic frames the capture hands to the web front end.
namespace parlix::audio {

inline constexpr std::size_t kSpectrumBands = 32;
// The floor of every level in dB: silence, and what a failed measurement reports.
inline constexpr float kFloorDb = -120.0F;

// Band levels in dB, logarithmically spaced from 50 Hz to the Nyquist frequency.
using Spectrum = std::array<float, kSpectrumBands>;

constexpr Spectrum silent_spectrum() {
  Spectrum s{};
  s.fill(kFloorDb);
  return s;
}

// A message of the level channel while dictating.
struct AudioLevelFrame {
  // Linear RMS of the last delivered block, at most 1.
  float level = 0.0F;
  Spectrum spectrum = silent_spectrum();
};

// One frame of the microphone check.
struct MicDiagnosticFrame {
  float rms_dbfs = kFloorDb;
  float peak_dbfs = kFloorDb;
  // Share of samples with |x| >= 0.999.
  float clipped_ratio = 0.0F;
  // Mean of the block.
  float dc_offset = 0.0F;
  Spectrum spectrum = silent_spectrum();
  // 16000 once audio flows.
  std::uint32_t sample_rate = 0;
  std::uint64_t captured_ms = 0;
  // Set by the monitor when no audio arrived for a while.
  bool stalled = false;

  friend bool operator==(const MicDiagnosticFrame&, const MicDiagnosticFrame&) = default;
};

// {"level", "spectrum"} in that order; non-finite numbers are null.
json::OrderedValue to_json(const AudioLevelFrame& frame);
// {"rmsDbfs", "peakDbfs", "clippedRatio", "dcOffset", "spectrum", "sampleRate", "capturedMs",
// "stalled"} in that order; non-finite numbers are null.
json::OrderedValue to_json(const MicDiagnosticFrame& frame);
json::OrderedValue spectrum_to_json(const Spectrum& spectrum);

}  // namespace parlix::audio
