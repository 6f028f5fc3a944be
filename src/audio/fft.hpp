#pragma once

#include <complex>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace parlix::audio {

// A forward FFT of real blocks of one length over KissFFT: the real transform for even
// lengths, the complex one for odd lengths. One plan per user; plans are never shared
// between threads.
class RealFft {
 public:
  // Fails for a length below 2, or when the library cannot plan it.
  static std::expected<RealFft, std::string> plan(std::size_t length);

  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;
  ~RealFft();

  std::size_t length() const noexcept { return length_; }
  // length / 2 + 1: bins 0 (DC) to length / 2.
  std::size_t bins() const noexcept { return length_ / 2 + 1; }

  // `input` holds length() samples; `output` receives bins() values.
  void forward(std::span<const float> input, std::span<std::complex<float>> output);

 private:
  struct State;
  RealFft(std::size_t length, std::unique_ptr<State> state);

  std::size_t length_;
  std::unique_ptr<State> state_;
};

}  // namespace parlix::audio
