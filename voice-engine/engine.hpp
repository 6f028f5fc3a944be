#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// The worker's voice engine. For now only the lenient noise suppression that the live
// pipeline uses; the engine record, its batch pass and its live sessions join this module.
namespace parlix::voice_engine::engine {

inline constexpr std::string_view LOG_TARGET = "voice_engine::engine";

// Fewer samples than this are passed through unsuppressed.
inline constexpr std::size_t kMinEnhanceSamples = 256;

// Noise suppression that never fails: the input comes back when suppression is off, the
// buffer is too short, or the library fails (logged).
std::vector<float> enhance_best_effort(std::vector<float> samples, bool enabled);

}  // namespace parlix::voice_engine::engine
