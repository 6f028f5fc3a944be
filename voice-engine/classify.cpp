/*
 * Converts audio windows to decibel levels, labels them by speech probability and condenses each
 * group into order statistics. Entries accumulate in Windows across calls to push_probabilities,
 * while features sorts copies and leaves the time order intact, so it can be called between
 * pushes.
 */
#include "voice-engine/classify.hpp"

#include <algorithm>
#include <cmath>

namespace parlix::voice_engine::classify {

float window_level_db(std::span<const float> window) {
  double sum = 0.0;
  for (float x : window) sum += static_cast<double>(x) * static_cast<double>(x);
  const double mean = window.empty() ? 0.0 : sum / static_cast<double>(window.size());
  // The lower bound keeps log10 away from zero: a silent or empty window reads as -120 dB.
  return static_cast<float>(10.0 * std::log10(std::max(mean, 1e-12)));
}

void Windows::push_probabilities(std::span<const float> samples,
                                 std::span<const float> probabilities) {
  const std::size_t count = std::min(probabilities.size(), samples.size() / kWindow);
  for (std::size_t i = 0; i < count; ++i) {
    const float p = probabilities[i];
    const bool speech = p >= 0.5f;
    // The negated comparison also drops a NaN probability, which fails both tests.
    if (!speech && !(p < 0.15f)) continue;
    push(window_level_db(samples.subspan(i * kWindow, kWindow)), speech);
  }
}

WindowFeatures Windows::features(bool has_high_band, float high_band_db) const {
  std::vector<float> noise;
  std::vector<float> speech;
  for (const WindowEntry& e : entries) (e.speech ? speech : noise).push_back(e.level_db);

  WindowFeatures f;
  if (noise.size() > 2) {
    std::ranges::sort(noise);
    const std::size_t n = noise.size();
    const float last = static_cast<float>(n - 1);
    // Indexes truncate: with 12 levels `last` is 11, giving hi 9, lo 1 and median index 6, the
    // upper of the two middle values.
    const auto hi = static_cast<std::size_t>(last * 0.9f);
    const auto lo = static_cast<std::size_t>(last * 0.1f);
    f.noise_valid = true;
    f.noise_floor_db = noise[n / 2];
    f.noise_spread_db = noise[hi] - noise[lo];
  }
  if (speech.size() > 2) {
    std::ranges::sort(speech);
    f.speech_valid = true;
    f.speech_db = speech[speech.size() / 2];
  }
  f.has_high_band = has_high_band;
  f.high_band_db = high_band_db;
  return f;
}

}  // namespace parlix::voice_engine::classify
