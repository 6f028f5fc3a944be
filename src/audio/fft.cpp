/*
 * Plans a transform once and then runs it on blocks of that length through KissFFT. The planning
 * step sets one of two library configurations by the parity of the length and leaves the other
 * null, and the transform tests the same pointer to choose its path. On both paths the caller's
 * buffer ends up with bins() values.
 */
#include "audio/fft.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

#include <fmt/format.h>
#include <kiss_fft.h>
#include <kiss_fftr.h>

namespace parlix::audio {

// forward() passes the caller's std::complex<float> buffer to KissFFT through a pointer cast, so
// the two types must agree in size.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>));

struct RealFft::State {
  ~State() {
    if (real != nullptr) kiss_fftr_free(real);
    if (complex != nullptr) kiss_fft_free(complex);
  }

  kiss_fftr_cfg real = nullptr;
  kiss_fft_cfg complex = nullptr;
  // The odd-length path works on complex buffers of the full length.
  std::vector<kiss_fft_cpx> in;
  std::vector<kiss_fft_cpx> out;
};

std::expected<RealFft, std::string> RealFft::plan(std::size_t length) {
  // The upper bound keeps the cast to int below lossless, since KissFFT takes the length as an
  // int.
  if (length < 2 || length > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(fmt::format("length {} cannot be transformed", length));
  }
  try {
    auto state = std::make_unique<State>();
    const int n = static_cast<int>(length);
    if (length % 2 == 0) {
      state->real = kiss_fftr_alloc(n, 0, nullptr, nullptr);
      if (state->real == nullptr) return std::unexpected(fmt::format("no plan for length {}", n));
    } else {
      state->complex = kiss_fft_alloc(n, 0, nullptr, nullptr);
      if (state->complex == nullptr) {
        return std::unexpected(fmt::format("no plan for length {}", n));
      }
      state->in.resize(length);
      state->out.resize(length);
    }
    return RealFft(length, std::move(state));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

RealFft::RealFft(std::size_t length, std::unique_ptr<State> state)
    : length_(length), state_(std::move(state)) {}
// Defaulted here because State is incomplete in the header and unique_ptr needs the full type to
// delete it. A moved-from object has no state, so forward() must not be called on it.
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;
RealFft::~RealFft() = default;

void RealFft::forward(std::span<const float> input, std::span<std::complex<float>> output) {
  auto* out = reinterpret_cast<kiss_fft_cpx*>(output.data());
  if (state_->real != nullptr) {
    kiss_fftr(state_->real, input.data(), out);
    return;
  }
  for (std::size_t i = 0; i < length_; ++i) state_->in[i] = kiss_fft_cpx{input[i], 0.0F};
  kiss_fft(state_->complex, state_->in.data(), state_->out.data());
  // The spectrum of real input mirrors itself in the upper half, so the lower bins suffice: 1023
  // samples give 512 values.
  std::copy_n(state_->out.begin(), bins(), out);
}

}  // namespace parlix::audio
