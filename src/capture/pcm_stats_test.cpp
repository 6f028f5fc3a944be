#include "capture/pcm_stats.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace parlix::capture {
namespace pcm_stats_test {

std::vector<float> tone(std::size_t n, double hz, float amplitude, std::size_t offset = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz *
                                                   static_cast<double>(i + offset) / 16000.0));
  }
  return v;
}

void append(std::vector<float>& to, const std::vector<float>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

TEST(PcmStats, NoSamplesGiveZeroEverywhere) { EXPECT_EQ(pcm_stats({}), PcmStats{}); }

TEST(PcmStats, PeakIgnoresNanAndClippingStartsAtThreshold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> samples = {0.5F, -0.999F, nan, 0.9989F, 1.0F, 0.0F, -0.25F, 0.0F};
  const PcmStats stats = pcm_stats(samples);
  EXPECT_EQ(stats.samples, 8U);
  EXPECT_EQ(stats.peak, 1.0F);
  EXPECT_FLOAT_EQ(stats.clipped_ratio, 2.0F / 8.0F);
}

TEST(PcmStats, RmsIsTheRootOfTheMeanSquare) {
  std::vector<float> samples(1000, 0.5F);
  samples.resize(2000, -0.25F);
  EXPECT_NEAR(pcm_stats(samples).rms, std::sqrt((0.25 + 0.0625) / 2.0), 1e-6);
}

TEST(PcmStats, BandFiguresNeedAtLeastTwoFrames) {
  // Loud and quiet halves: a spread that would show if 1023 samples were measured.
  std::vector<float> samples(512, 0.5F);
  samples.resize(1023, 0.001F);
  const PcmStats short_stats = pcm_stats(samples);
  EXPECT_EQ(short_stats.snr_db, 0.0F);
  EXPECT_EQ(short_stats.high_band_db, 0.0F);
  EXPECT_GT(short_stats.rms, 0.0F);

  // With two frames both percentiles pick the first sorted energy.
  samples.push_back(0.001F);
  EXPECT_EQ(pcm_stats(samples).snr_db, 0.0F);
}

TEST(PcmStats, SnrIsTheSpreadBetweenLoudAndQuietFrames) {
  // Five quiet frames then five loud ones: the 90th percentile is loud, the 10th quiet.
  std::vector<float> samples(5 * 512, 0.001F);
  samples.resize(10 * 512, 0.1F);
  // Trailing samples short of a frame are ignored.
  samples.resize(10 * 512 + 300, 0.9F);
  EXPECT_NEAR(pcm_stats(samples).snr_db, 40.0F, 0.01F);
}

TEST(PcmStats, HighBandIsMeasuredAgainstTheSpeechBand) {
  // A 1 kHz tone with a 6 kHz tone a tenth as strong: -20 dB of power. Both sit exactly on
  // FFT bins of 512-sample frames, so nothing leaks.
  std::vector<float> samples = tone(8 * 512, 1000, 0.5F);
  const auto hiss = tone(8 * 512, 6000, 0.05F);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += hiss[i];
  EXPECT_NEAR(pcm_stats(samples).high_band_db, -20.0F, 0.01F);
}

TEST(PcmStats, HighBandLooksOnlyAtFramesAtLeastAsLoudAsTheMedian) {
  // Six loud frames of pure speech-band tone, four quiet frames of pure hiss. The median
  // frame is loud, so the hiss is not counted (it would give about -36 dB).
  std::vector<float> samples = tone(4 * 512, 6000, 0.01F);
  append(samples, tone(6 * 512, 1000, 0.5F, samples.size()));
  EXPECT_LT(pcm_stats(samples).high_band_db, -60.0F);
}

TEST(PcmStats, SilenceHasNoSpreadAndNoHighBand) {
  const PcmStats stats = pcm_stats(std::vector<float>(16000, 0.0F));
  EXPECT_EQ(stats.snr_db, 0.0F);
  EXPECT_EQ(stats.high_band_db, 0.0F);
  EXPECT_EQ(stats.peak, 0.0F);
}

}  // namespace pcm_stats_test
}  // namespace parlix::capture
