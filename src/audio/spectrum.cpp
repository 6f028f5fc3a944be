/*
 * Computes band levels in one pass: window the block, transform it, scale the magnitudes, then
 * average their power over logarithmically spaced groups of bins. The groups follow one another
 * without gaps, each starting one bin after the end of the previous one. When planning fails, the
 * function returns the floor before it touches the samples.
 */
#include "audio/spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "audio/fft.hpp"
#include "logging.hpp"

namespace parlix::audio {

namespace {

constexpr std::string_view kSpectrumLog = "parlix_lib::audio::spectrum";
constexpr float kLowestHz = 50.0F;

float band_level(std::span<const float> magnitudes) {
  float sum = 0.0F;
  for (const float m : magnitudes) sum += m * m;
  const float mean = sum / static_cast<float>(magnitudes.size());
  if (mean == 0.0F) return kFloorDb;
  // fmax: a NaN level (from NaN samples) reads as the floor.
  return std::fmax(20.0F * std::log10(std::sqrt(mean)), kFloorDb);
}

}  // namespace

Spectrum compute_spectrum(std::span<const float> samples, std::uint32_t sample_rate) {
  const std::size_t n = samples.size();
  auto fft = RealFft::plan(n);
  if (!fft) {
    PARLIX_LOG_WARN(kSpectrumLog, "FFT failed: {}", fft.error());
    return silent_spectrum();
  }

  std::vector<float> windowed(n);
  // plan() has already refused lengths below 2, so this divisor is at least 1.
  const double denom = static_cast<double>(n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double w =
        (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / denom)) / 2.0;
    windowed[i] = samples[i] * static_cast<float>(w);
  }
  std::vector<std::complex<float>> bins(fft->bins());
  fft->forward(windowed, bins);

  // Bin 0 (DC) is dropped; the Nyquist bin stays.
  const std::size_t count = n / 2;
  std::vector<float> magnitudes(count);
  // A full-scale sine on a bin has magnitude n / 2, and the Hann window halves it to n / 4, so
  // this factor brings it to 1, or 0 dB.
  const float scale = 4.0F / static_cast<float>(n);
  for (std::size_t k = 0; k < count; ++k) magnitudes[k] = std::abs(bins[k + 1]) * scale;

  Spectrum out{};
  const float nyquist = static_cast<float>(sample_rate) / 2.0F;
  // The ratio between neighbouring band edges: at 16000 Hz it is 160^(1/32), about 1.172.
  const float q = std::pow(nyquist / kLowestHz, 1.0F / static_cast<float>(kSpectrumBands));
  const std::size_t last = count - 1;
  std::size_t first = 0;
  for (std::size_t band = 1; band <= kSpectrumBands; ++band) {
    float edge = std::round(std::pow(q, static_cast<float>(band)) * kLowestHz / nyquist *
                            static_cast<float>(last));
    // A rate of 0 or one below 100 Hz gives no usable edges: they fall to the bounds.
    if (!(edge >= 0.0F)) edge = 0.0F;
    std::size_t hi = edge >= static_cast<float>(last) ? last : static_cast<std::size_t>(edge);
    // Gives each band at least one bin. With 1024 samples at 16000 Hz the first two edges both
    // round to 4: the first band takes indexes 0 to 4, and the second is raised to index 5.
    hi = std::min(std::max(hi, first), last);
    out[band - 1] = band_level(std::span<const float>(magnitudes).subspan(first, hi - first + 1));
    if (hi == last) break;
    first = hi + 1;
  }
  return out;
}

}  // namespace parlix::audio
