/*
 * Measures a recording in two stages. One pass over all samples gives peak, RMS and clipping;
 * recordings of at least two frames are then cut into frames whose energies give a signal-to-noise
 * estimate and choose the louder frames for a comparison of high and speech frequencies. Floors
 * under the energies and powers keep silence from causing a division by zero or a logarithm of
 * zero.
 */
#include "capture/pcm_stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <vector>

#include "audio/fft.hpp"

namespace parlix::capture {

namespace {

constexpr std::size_t kFrame = 512;
constexpr float kMinEnergy = 1e-12F;
constexpr double kMinPower = 1e-12;
// Bins are 31.25 Hz apart. The rate is fixed here, so the samples must come at 16000 Hz for the
// band limits to hold.
constexpr double kBinHz = 16000.0 / static_cast<double>(kFrame);

// Ascending total order of floats (-NaN, -inf, …, -0, +0, …, +inf, +NaN).
std::int32_t total_order_key(float v) {
  auto bits = std::bit_cast<std::int32_t>(v);
  // For a negative value the shifts give a mask of 31 ones, which flips all but the sign bit, so a
  // larger magnitude sorts lower; other values keep their bits.
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

// Rounds down and needs at least one frame: with 10 frames, the shares 0.9, 0.5 and 0.1 give
// indexes 8, 4 and 0.
std::size_t percentile_index(std::size_t frames, float share) {
  return static_cast<std::size_t>(static_cast<float>(frames - 1) * share);
}

float high_band_db(std::span<const float> samples, std::span<const float> energies, float gate) {
  auto fft = audio::RealFft::plan(kFrame);
  if (!fft) return 0.0F;
  std::vector<std::complex<float>> bins(fft->bins());
  double speech = 0.0;
  double high = 0.0;
  for (std::size_t f = 0; f < energies.size(); ++f) {
    // Written as a negation so that a frame with NaN energy is skipped too.
    if (!(energies[f] >= gate)) continue;
    fft->forward(samples.subspan(f * kFrame, kFrame), bins);
    for (std::size_t k = 0; k < bins.size(); ++k) {
      const double hz = static_cast<double>(k) * kBinHz;
      // Bin 10 (312.5 Hz) is the first to count as speech, and bin 128 (4000 Hz) the first to
      // count as high. If no frame passes the gate, both sums sit at the floor and the result is 0
      // dB.
      if (hz < 300.0) continue;
      const double re = bins[k].real();
      const double im = bins[k].imag();
      (hz < 4000.0 ? speech : high) += re * re + im * im;
    }
  }
  return static_cast<float>(10.0 *
                            std::log10(std::fmax(high, kMinPower) / std::fmax(speech, kMinPower)));
}

}  // namespace

PcmStats pcm_stats(std::span<const float> samples) {
  PcmStats stats;
  const std::size_t n = samples.size();
  stats.samples = n;
  if (n == 0) return stats;

  float peak = 0.0F;
  float sum_squares = 0.0F;
  std::size_t clipped = 0;
  for (const float x : samples) {
    const float a = std::fabs(x);
    if (a > peak) peak = a;  // false for NaN
    sum_squares += x * x;
    if (a >= 0.999F) ++clipped;
  }
  stats.peak = peak;
  stats.rms = std::sqrt(sum_squares / static_cast<float>(n));
  stats.clipped_ratio = static_cast<float>(clipped) / static_cast<float>(n);
  if (n < 2 * kFrame) return stats;

  // Samples after the last whole frame count in peak and RMS but not here: 1100 samples give 2
  // frames and leave 76 over.
  const std::size_t frames = n / kFrame;
  std::vector<float> energies(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float e = 0.0F;
    for (const float x : samples.subspan(f * kFrame, kFrame)) e += x * x;
    energies[f] = e / static_cast<float>(kFrame);
  }
  // Sorts a copy, because high_band_db() needs the energies in time order to match them to their
  // samples.
  std::vector<float> sorted = energies;
  // A plain < on floats is not a valid order for std::sort once a NaN is present; the integer keys
  // are.
  std::sort(sorted.begin(), sorted.end(),
            [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  const float e90 = sorted[percentile_index(frames, 0.9F)];
  const float e10 = sorted[percentile_index(frames, 0.1F)];
  const float e50 = sorted[percentile_index(frames, 0.5F)];
  // With a loud level of 0.01 over digital silence, the floor of 1e-12 limits the result to 100
  // dB.
  stats.snr_db = 10.0F * std::log10(std::fmax(e90, kMinEnergy) / std::fmax(e10, kMinEnergy));
  stats.high_band_db = high_band_db(samples, energies, std::fmax(e50, kMinEnergy));
  return stats;
}

}  // namespace parlix::capture
