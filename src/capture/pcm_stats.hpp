#pragma once

#include <cstdint>
#include <span>

namespace parlix::capture {

// Whole-recording statistics of 16 kHz samples.
struct PcmStats {
  std::uint64_t samples = 0;
  // Largest absolute sample; NaN samples are ignored.
  float peak = 0.0F;
  // √(Σx²/n), summed in 32-bit float.
  float rms = 0.0F;
  // Share of samples with |x| >= 0.999.
  float clipped_ratio = 0.0F;
  // Spread of the 512-sample frame energies: 90th against 10th percentile, in dB.
  float snr_db = 0.0F;
  // Power at 4 kHz and above against 300 Hz to 4 kHz, over the louder half of the frames.
  float high_band_db = 0.0F;

  friend bool operator==(const PcmStats&, const PcmStats&) = default;
};

// Pure; every call plans its own FFT. Fewer than 1024 samples give snr_db and high_band_db 0.
PcmStats pcm_stats(std::span<const float> samples);

}  // namespace parlix::capture
