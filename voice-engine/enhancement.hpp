#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

// Noise suppression through the speech library's RNNoise entry. The input is never changed,
// so a caller can always fall back to it.
namespace parlix::voice_engine::enhancement {

// The first sample count refused, before anything is allocated.
inline constexpr std::size_t kMaxSamples = 715827563;

struct EnhanceError {
  enum class Kind { TooLong, Alloc, Code, NonFinite };
  Kind kind = Kind::Code;
  // The library's result, for Code.
  std::int32_t code = 0;

  // "TooLong", "Alloc", "Code(-3)", "NonFinite".
  std::string debug_text() const;

  friend bool operator==(const EnhanceError&, const EnhanceError&) = default;
};

// The suppressed samples, as many as given. An output sample the library left unwritten is
// caught as NonFinite.
std::expected<std::vector<float>, EnhanceError> enhance_with(std::span<const float> samples);
// The same operation, for the samples of a clip file.
std::expected<std::vector<float>, EnhanceError> enhance_sync(std::span<const float> samples);

}  // namespace parlix::voice_engine::enhancement
