#pragma once

#include <cstdint>
#include <span>

#include "audio/frames.hpp"

namespace parlix::audio {

// The 32 band levels in dB (floor -120) of a Hann-windowed block; callers pass 1024 samples
// at 16000 Hz. Pure: every call plans its own FFT. A block the FFT cannot take gives the
// warning "FFT failed: …" and -120 in every band.
Spectrum compute_spectrum(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace parlix::audio
