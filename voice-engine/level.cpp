/*
 * Scales samples by a bounded gain and limits their peaks one by one, with the envelope kept in
 * Level so that consecutive buffers join smoothly.
 */
#include "voice-engine/level.hpp"

#include <algorithm>
#include <cmath>

namespace parlix::voice_engine::level {

float clamp_gain(float gain) {
  if (!std::isfinite(gain)) return 1.0f;
  return std::clamp(gain, 0.0f, 4.0f);
}

Level Level::with_gain(std::uint32_t sample_rate, float gain) {
  Level level;
  level.gain = clamp_gain(gain);
  level.envelope = 1.0f;
  // At 16000 Hz this is 1 - exp(-1/1600), about 0.000625 per sample.
  level.release = 1.0f - std::exp(-1.0f / (static_cast<float>(sample_rate) * 0.1f));
  return level;
}

void Level::set_gain(float new_gain) { gain = clamp_gain(new_gain); }

void Level::apply(std::span<float> samples) {
  if (gain == 1.0f && envelope == 1.0f &&
      std::ranges::none_of(samples, [](float x) { return std::fabs(x) > kCeiling; })) {
    return;
  }
  for (float& x : samples) {
    const float y = gain * x;
    const float a = std::fabs(y);
    const float target = a > kCeiling ? kCeiling / a : 1.0f;
    envelope = target < envelope ? target : envelope + release * (1.0f - envelope);
    // Recovery can lift the envelope just above target, so the clamp holds the ceiling.
    x = std::clamp(y * envelope, -kCeiling, kCeiling);
  }
}

}  // namespace parlix::voice_engine::level
