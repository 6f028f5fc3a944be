/*
 * Feeds generated tones, silence and unusable blocks to compute_spectrum and checks where the
 * energy lands and how loud it is. The expected band comes from band_of(), which works from the
 * frequency with logarithms and so does not repeat the bin rounding of the code under test.
 */
#include "audio/spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::audio {
namespace spectrum_test {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<float> sine(std::size_t n, double hz, double rate = 16000.0, float amplitude = 1.0F) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = amplitude * static_cast<float>(
                           std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return v;
}

// The band whose logarithmic edges 50·q^(i-1) .. 50·q^i Hz surround `hz`.
std::size_t band_of(double hz, double rate = 16000.0) {
  // At 16000 Hz the step q is about 1.172, so 1000 Hz gives ln(20) / ln(q), about 18.9, and thus
  // band 18.
  const double q = std::pow(rate / 2.0 / 50.0, 1.0 / 32.0);
  return static_cast<std::size_t>(std::floor(std::log(hz / 50.0) / std::log(q)));
}

std::size_t loudest(const Spectrum& s) {
  return static_cast<std::size_t>(std::max_element(s.begin(), s.end()) - s.begin());
}

TEST(Spectrum, ASinePeaksInTheBandHoldingItsFrequencyAndFarBandsAreMuchLower) {
  // Bins lie 15.625 Hz apart here, so each tone falls on a whole bin (1000 Hz is bin 64) and leaks
  // little into distant bands.
  for (const double hz : {1000.0, 2000.0, 4500.0, 7000.0}) {
    const Spectrum s = compute_spectrum(sine(1024, hz), 16000);
    const std::size_t peak = loudest(s);
    EXPECT_EQ(peak, band_of(hz)) << hz;
    // A full-scale tone: its bin is at 0 dB; the band's level is the mean over its bins.
    EXPECT_GT(s[peak], -20.0F) << hz;
    for (std::size_t b = 0; b < s.size(); ++b) {
      // Skips the peak and five bands on either side: for peak 18, bands 0 to 12 and 24 to 31 are
      // compared.
      if (b + 6 > peak && b < peak + 6) continue;
      EXPECT_LT(s[b], s[peak] - 40.0F) << hz << " band " << b;
    }
  }
}

TEST(Spectrum, LevelsFollowTheAmplitude) {
  const Spectrum full = compute_spectrum(sine(1024, 1000), 16000);
  const Spectrum tenth = compute_spectrum(sine(1024, 1000, 16000, 0.1F), 16000);
  const std::size_t peak = loudest(full);
  // A tenth of the amplitude is 20 * log10(10) = 20 dB lower.
  EXPECT_NEAR(full[peak] - tenth[peak], 20.0F, 0.01F);
}

TEST(Spectrum, SilenceGivesTheFloorInEveryBand) {
  EXPECT_THAT(compute_spectrum(std::vector<float>(1024, 0.0F), 16000), Each(-120.0F));
}

TEST(Spectrum, NanSamplesGiveTheFloorRatherThanNan) {
  auto samples = sine(1024, 1000);
  // One NaN sample is enough, because each output bin of the transform sums over the whole block.
  samples[100] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THAT(compute_spectrum(samples, 16000), Each(-120.0F));
}

TEST(Spectrum, AnOddLengthIsTransformedToo) {
  const Spectrum s = compute_spectrum(sine(1023, 1000), 16000);
  EXPECT_EQ(loudest(s), band_of(1000));
}

TEST(Spectrum, ABlockTheFftCannotTakeIsLoggedAndGivesTheFloor) {
  // Must exist before the calls below, so that it catches their warnings.
  parlix::testing::LogCapture log("");
  // Zero samples and one sample are both below the shortest length that can be planned, and each
  // call logs its own warning.
  EXPECT_THAT(compute_spectrum({}, 16000), Each(-120.0F));
  EXPECT_THAT(compute_spectrum(std::vector<float>{0.5F}, 16000), Each(-120.0F));
  EXPECT_THAT(log.warnings(), ElementsAre(HasSubstr("FFT failed: "), HasSubstr("FFT failed: ")));
}

}  // namespace spectrum_test
}  // namespace parlix::audio
