/*
 * Turns a buffer of samples into a denoised buffer of the same length, or into an error naming the
 * stage that stopped it. The checks run in a fixed order: size limit, empty input, allocation, the
 * library's result, then a scan of the output.
 */
#include "voice-engine/enhancement.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "voice-engine/crispasr.hpp"

namespace parlix::voice_engine::enhancement {

std::string EnhanceError::debug_text() const {
  switch (kind) {
    case Kind::TooLong:
      return "TooLong";
    case Kind::Alloc:
      return "Alloc";
    case Kind::Code:
      break;
    case Kind::NonFinite:
      return "NonFinite";
  }
  return "Code(" + std::to_string(code) + ")";
}

std::expected<std::vector<float>, EnhanceError> enhance_with(std::span<const float> samples) {
  if (samples.size() >= kMaxSamples)
    return std::unexpected(EnhanceError{EnhanceError::Kind::TooLong, 0});
  // Nothing to suppress; some library builds refuse an empty buffer.
  if (samples.empty()) return std::vector<float>();
  std::vector<float> output;
  try {
    // The NaN fill makes any sample the library did not write fail the finiteness scan.
    output.assign(samples.size(), std::numeric_limits<float>::quiet_NaN());
  } catch (const std::bad_alloc&) {
    return std::unexpected(EnhanceError{EnhanceError::Kind::Alloc, 0});
  } catch (const std::length_error&) {
    // A count above the vector's own maximum throws length_error instead of bad_alloc; both are
    // reported as Alloc.
    return std::unexpected(EnhanceError{EnhanceError::Kind::Alloc, 0});
  }
  const std::int32_t rc = crispasr::enhance_rnnoise(samples, output);
  // Tested before the scan, so a call that failed and left the NaN fill in place reports its code,
  // not NonFinite.
  if (rc != 0) return std::unexpected(EnhanceError{EnhanceError::Kind::Code, rc});
  for (float x : output) {
    if (!std::isfinite(x)) return std::unexpected(EnhanceError{EnhanceError::Kind::NonFinite, 0});
  }
  return output;
}

std::expected<std::vector<float>, EnhanceError> enhance_sync(std::span<const float> samples) {
  return enhance_with(samples);
}

}  // namespace parlix::voice_engine::enhancement
