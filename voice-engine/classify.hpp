#pragma once

#include <span>
#include <vector>

// Window statistics of 16 kHz audio, from which the capture policy is decided: the level of
// each analysed 512-sample window and whether it holds speech.
namespace parlix::voice_engine::classify {

inline constexpr std::size_t kWindow = 512;

struct WindowFeatures {
  bool noise_valid = false;
  float noise_floor_db = 0.0f;
  bool speech_valid = false;
  float speech_db = 0.0f;
  bool has_high_band = false;
  float high_band_db = 0.0f;
  float noise_spread_db = 0.0f;

  friend bool operator==(const WindowFeatures&, const WindowFeatures&) = default;
};

struct WindowEntry {
  float level_db = 0.0f;
  bool speech = false;

  friend bool operator==(const WindowEntry&, const WindowEntry&) = default;
};

// 10·log10 of the mean square of the samples (in double precision, at least 1e-12), in dB.
float window_level_db(std::span<const float> window);

struct Windows {
  // In time order.
  std::vector<WindowEntry> entries;

  void push(float level_db, bool speech) { entries.push_back({level_db, speech}); }
  // One entry per complete 512-sample window that has a probability: speech at 0.5 or more,
  // non-speech below 0.15, nothing in between. A trailing partial window is ignored.
  void push_probabilities(std::span<const float> samples, std::span<const float> probabilities);
  // The median levels of the non-speech and speech windows (each needs more than two) and
  // the spread of the non-speech levels; the high band is passed through.
  WindowFeatures features(bool has_high_band, float high_band_db) const;
};

}  // namespace parlix::voice_engine::classify
