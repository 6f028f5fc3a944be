#include "voice-engine/engine.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "voice-engine/enhancement.hpp"
#include "voice-engine/log.hpp"

namespace parlix::voice_engine::engine {

std::vector<float> enhance_best_effort(std::vector<float> samples, bool enabled) {
  if (!enabled) return samples;
  if (samples.size() < kMinEnhanceSamples) {
    VE_LOG_DEBUG(LOG_TARGET, "speech enhancement bypassed: {} samples < {}", samples.size(),
                 kMinEnhanceSamples);
    return samples;
  }
  const auto started = std::chrono::steady_clock::now();
  auto enhanced = enhancement::enhance_with(samples);
  if (!enhanced) {
    VE_LOG_WARN(LOG_TARGET, "speech enhancement failed ({}); returning original audio",
                enhanced.error().debug_text());
    return samples;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double audio_seconds = std::max(static_cast<double>(samples.size()) / 16000.0,
                                        std::numeric_limits<double>::epsilon());
  VE_LOG_INFO(LOG_TARGET, "speech enhancement: {} samples in {} ms (RTF {:.3f})", samples.size(),
              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
              seconds / audio_seconds);
  return std::move(*enhanced);
}

}  // namespace parlix::voice_engine::engine
