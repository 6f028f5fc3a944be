#pragma once

#include <cstdint>
#include <span>

// The level stage: a fixed gain followed by a peak limiter at 0.98 with instant attack and a
// 100 ms release. One Level serves a whole stream; its envelope carries over between calls.
namespace parlix::voice_engine::level {

inline constexpr float kCeiling = 0.98f;

struct Level {
  // 0 … 4.
  float gain = 1.0f;
  // The limiter's current factor; 1 when idle.
  float envelope = 1.0f;
  // Per-sample recovery of the envelope towards 1.
  float release = 0.0f;

  // A NaN or infinite gain becomes 1, any other is held to [0, 4].
  static Level with_gain(std::uint32_t sample_rate, float gain);
  // A gain for a running stage, repaired and held as in with_gain; the envelope stays.
  void set_gain(float gain);
  // In place.
  void apply(std::span<float> samples);
};

// The gain with_gain would keep.
float clamp_gain(float gain);

}  // namespace parlix::voice_engine::level
