/*
 * Checks the signal steps around recognition: the gain and limiter stage, the per-window loudness
 * statistics and noise suppression. The level and window tests feed constant or hand-picked values
 * whose results can be worked out on paper. The suppression tests replace the native library with
 * a programmable fake, then compare the returned audio, the calls the fake recorded and the
 * captured log messages. The fake is shared between tests, so their fixture resets it before each
 * one.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "voice-engine/classify.hpp"
#include "voice-engine/engine.hpp"
#include "voice-engine/enhancement.hpp"
#include "voice-engine/level.hpp"
#include "voice-engine/testing/fake_crispasr.hpp"
#include "voice-engine/testing/log_capture.hpp"

namespace parlix::voice_engine {
namespace signal_test {

using ::testing::ElementsAre;
using testing::fake_crispasr;
using ::testing::IsEmpty;
using testing::LogCapture;
using EnhanceKind = enhancement::EnhanceError::Kind;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- Level stage --------------------------------------------------------------------------

TEST(LevelStage, GainIsRepairedAndClamped) {
  struct Case {
    float in;
    float gain;
  };
  // Finite gains are clamped to 0..4, so 6 becomes 4 and -1 becomes 0. NaN and both infinities
  // become 1 instead of the nearest end of the range.
  for (auto c : {Case{6.0f, 4.0f}, Case{-1.0f, 0.0f}, Case{kNaN, 1.0f}, Case{kInf, 1.0f},
                 Case{-kInf, 1.0f}, Case{2.5f, 2.5f}}) {
    const auto level = level::Level::with_gain(16000, c.in);
    EXPECT_EQ(level.gain, c.gain) << c.in;
    EXPECT_EQ(level.envelope, 1.0f);
  }
  // This is 1 - exp(-1/1600) in single precision. The exact value is about 0.00062480, but floats
  // just below 1 are 2^-24 apart, which gives 10482 steps or 0.000624775886. The 1e-9 tolerance is
  // finer than one such step.
  EXPECT_NEAR(level::Level::with_gain(16000, 1.0f).release, 0.000624775886f, 1e-9f);
}

TEST(LevelStage, GainBelowTheCeilingIsLinear) {
  auto level = level::Level::with_gain(16000, 2.0f);
  std::vector<float> samples(1000, 0.3f);
  level.apply(samples);
  for (float x : samples) EXPECT_FLOAT_EQ(x, 0.6f);
  EXPECT_EQ(level.envelope, 1.0f);
}

TEST(LevelStage, TheLimiterHoldsALoudSignalAtTheCeiling) {
  auto level = level::Level::with_gain(16000, 2.0f);
  std::vector<float> samples(4000, 0.8f);
  level.apply(samples);
  // 0.8 × 2 = 1.6 is over the ceiling, and the very first sample must already be at 0.98: the
  // limiter has no attack time in which a peak could slip through.
  EXPECT_FLOAT_EQ(samples[0], 0.98f);
  for (float x : samples) EXPECT_NEAR(x, 0.98f, 1e-6f);
  // The envelope is the factor that brings 1.6 down to 0.98, that is 0.6125. The tolerance leaves
  // room for one release step, about 0.00024 here.
  EXPECT_NEAR(level.envelope, 0.98f / 1.6f, 1e-3f);
}

TEST(LevelStage, APeakRecoversWithAHundredMillisecondRelease) {
  auto level = level::Level::with_gain(16000, 1.0f);
  // 3201 samples put index 3200 exactly two time constants of 1600 samples after the peak at index
  // 0.
  std::vector<float> samples(3201, 0.1f);
  samples[0] = 1.5f;
  level.apply(samples);
  EXPECT_FLOAT_EQ(samples[0], 0.98f);
  // The peak pulls the envelope to about 0.653, leaving a gap of 0.347 to 1. After 1600 samples
  // the gap is about 0.128, so 0.1 comes out as 0.0872; after 3200 it is about 0.047, giving
  // 0.0953.
  const float e0 = 0.98f / 1.5f;
  // After one time constant the envelope has closed all but 1/e of the gap to 1.
  const auto expected_at = [&](int k) {
    return 0.1f * (1.0f - (1.0f - e0) * std::exp(-static_cast<float>(k) / 1600.0f));
  };
  EXPECT_NEAR(samples[1], expected_at(1), 1e-5f);
  EXPECT_NEAR(samples[1600], expected_at(1600), 1e-4f);
  EXPECT_NEAR(samples[3200], expected_at(3200), 1e-4f);
  // The envelope carries over to the next block.
  std::vector<float> next(1, 0.1f);
  // With an envelope reset to 1 at the start of a block, this sample would come out as exactly 0.1
  // and the check would fail.
  level.apply(next);
  EXPECT_LT(next[0], 0.1f);
}

TEST(LevelStage, UnityGainLeavesQuietAudioUntouched) {
  auto level = level::Level::with_gain(16000, 1.0f);
  // -0.98 lies exactly on the ceiling and must pass unchanged, so limiting starts only above it,
  // and the sign plays no part.
  std::vector<float> samples = {0.5f, -0.98f, 0.2f};
  const auto before = samples;
  level.apply(samples);
  EXPECT_EQ(samples, before);
  EXPECT_EQ(level.envelope, 1.0f);
}

TEST(LevelStage, ZeroGainSilences) {
  auto level = level::Level::with_gain(16000, -1.0f);
  std::vector<float> samples(10, 0.5f);
  level.apply(samples);
  EXPECT_EQ(samples, std::vector<float>(10, 0.0f));
}

// ---- Window statistics ----------------------------------------------------------------

TEST(Windows, ProbabilitiesSortWindowsIntoSpeechNoiseOrNothing) {
  struct Case {
    float p;
    std::vector<classify::WindowEntry> entries;
  };
  const float level = 10.0f * std::log10(0.01f);  // constant 0.1 → -20 dB
  // Both thresholds are tested at the edge: 0.5 already counts as speech, while 0.15 no longer
  // counts as noise. A window from 0.15 up to just below 0.5 leaves no entry at all.
  for (const auto& c : {Case{0.49f, {}}, Case{0.15f, {}}, Case{0.5f, {{level, true}}},
                        Case{0.1499f, {{level, false}}}, Case{1.0f, {{level, true}}},
                        Case{0.0f, {{level, false}}}}) {
    classify::Windows windows;
    const std::vector<float> samples(512, 0.1f);
    const std::vector<float> probs = {c.p};
    windows.push_probabilities(samples, probs);
    ASSERT_EQ(windows.entries.size(), c.entries.size()) << c.p;
    if (!c.entries.empty()) {
      EXPECT_NEAR(windows.entries[0].level_db, c.entries[0].level_db, 1e-4f);
      EXPECT_EQ(windows.entries[0].speech, c.entries[0].speech);
    }
  }
}

TEST(Windows, OnlyCompleteWindowsWithAProbabilityCount) {
  classify::Windows windows;
  // Two full windows and 100 samples over: the incomplete third window is dropped although four
  // probabilities are supplied.
  const std::vector<float> samples(512 * 2 + 100, 0.0f);
  windows.push_probabilities(samples, std::vector<float>{0.9f, 0.9f, 0.9f, 0.9f});
  ASSERT_EQ(windows.entries.size(), 2u);
  // Digital silence is held at the 1e-12 floor.
  EXPECT_FLOAT_EQ(windows.entries[0].level_db, -120.0f);
  // Here the probabilities run out first, so only one of the two full windows is added. Entries
  // accumulate across calls, hence 3.
  windows.push_probabilities(samples, std::vector<float>{0.9f});
  EXPECT_EQ(windows.entries.size(), 3u);
}

TEST(Windows, FeaturesNeedMoreThanTwoWindowsOfAKind) {
  classify::Windows windows;
  // Two noise windows are one too few, so the noise fields stay at 0 and are marked invalid. Three
  // speech windows suffice, and their median is -25.
  windows.push(-60.0f, false);
  windows.push(-50.0f, false);
  windows.push(-20.0f, true);
  windows.push(-25.0f, true);
  windows.push(-30.0f, true);
  const auto f = windows.features(true, -12.5f);
  EXPECT_FALSE(f.noise_valid);
  EXPECT_EQ(f.noise_floor_db, 0.0f);
  EXPECT_EQ(f.noise_spread_db, 0.0f);
  EXPECT_TRUE(f.speech_valid);
  EXPECT_EQ(f.speech_db, -25.0f);
  EXPECT_TRUE(f.has_high_band);
  EXPECT_EQ(f.high_band_db, -12.5f);
}

TEST(Windows, NoiseFloorIsTheMedianAndSpreadTheTenToNinetyRange) {
  classify::Windows windows;
  // Pushed out of order on purpose: sorted they are -70, -60, -50, -40, -30, and the median at
  // index 2 is -50.
  for (float db : {-30.0f, -70.0f, -50.0f, -40.0f, -60.0f}) windows.push(db, false);
  const auto f = windows.features(false, 0.0f);
  EXPECT_TRUE(f.noise_valid);
  EXPECT_EQ(f.noise_floor_db, -50.0f);
  // floor(4 × 0.9) = 3 and floor(4 × 0.1) = 0: −40 − (−70).
  EXPECT_EQ(f.noise_spread_db, 30.0f);
  EXPECT_FALSE(f.speech_valid);
  EXPECT_FALSE(f.has_high_band);
}

// ---- Noise suppression ----------------------------------------------------------------

class Suppression : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so library behaviour and recorded calls set by
  // one test do not leak into the next.
  Suppression() { testing::reset_fake_crispasr(); }
  LogCapture logs;
};

TEST_F(Suppression, ReturnsTheLibraryOutputAndLeavesTheInput) {
  fake_crispasr().rnnoise = [](const float* in, std::int32_t n, float* out, std::int32_t) {
    for (std::int32_t i = 0; i < n; ++i) out[i] = in[i] * 0.5f;
    return 0;
  };
  const std::vector<float> input(300, 0.4f);
  auto out = enhancement::enhance_with(input);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, std::vector<float>(300, 0.2f));
  EXPECT_EQ(input, std::vector<float>(300, 0.4f));
  EXPECT_EQ(fake_crispasr().calls, std::vector<std::string>{"rnnoise(300,300)"});
}

TEST_F(Suppression, FailuresAreValues) {
  struct Case {
    const char* name;
    std::function<std::int32_t(const float*, std::int32_t, float*, std::int32_t)> library;
    enhancement::EnhanceError error;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {"code",
       [](const float*, std::int32_t, float*, std::int32_t) { return -3; },
       {EnhanceKind::Code, -3},
       "Code(-3)"},
      {"unwritten sample",
       [](const float*, std::int32_t n, float* out, std::int32_t) {
         // Stops one short and leaves out[299] unwritten. Expecting NonFinite here means the
         // output buffer has to start out filled with a non-finite value; a zero-filled one would
         // hide the missing sample.
         for (std::int32_t i = 0; i + 1 < n; ++i) out[i] = 0.0f;
         return 0;
       },
       {EnhanceKind::NonFinite, 0},
       "NonFinite"},
      {"infinite sample",
       [](const float*, std::int32_t n, float* out, std::int32_t) {
         for (std::int32_t i = 0; i < n; ++i) out[i] = kInf;
         return 0;
       },
       {EnhanceKind::NonFinite, 0},
       "NonFinite"},
  };
  const std::vector<float> input(300, 0.1f);
  for (const Case& c : cases) {
    fake_crispasr().rnnoise = c.library;
    auto out = enhancement::enhance_sync(input);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
    EXPECT_EQ(out.error().debug_text(), c.debug);
  }
  // The loop does not produce these two kinds, so only their text is checked.
  EXPECT_EQ((enhancement::EnhanceError{EnhanceKind::TooLong, 0}).debug_text(), "TooLong");
  EXPECT_EQ((enhancement::EnhanceError{EnhanceKind::Alloc, 0}).debug_text(), "Alloc");
}

TEST_F(Suppression, EmptyAndOverlongBuffersNeverReachTheLibrary) {
  auto empty = enhancement::enhance_with({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
  // Only the length is looked at before the refusal.
  const float one = 0.0f;
  // The span claims kMaxSamples elements over a single float, so reading past the first would be
  // undefined behaviour. It also shows that the limit is exclusive: a length of exactly
  // kMaxSamples is refused.
  const std::span<const float> huge(&one, enhancement::kMaxSamples);
  EXPECT_EQ(enhancement::enhance_with(huge).error().kind, EnhanceKind::TooLong);
  EXPECT_THAT(fake_crispasr().calls, IsEmpty());
}

TEST_F(Suppression, BestEffortPassesAudioThroughWhenOffShortOrFailing) {
  const std::vector<float> input(300, 0.1f);
  EXPECT_EQ(engine::enhance_best_effort(input, false), input);
  EXPECT_THAT(fake_crispasr().calls, IsEmpty());

  EXPECT_EQ(engine::enhance_best_effort(std::vector<float>(100, 0.1f), true),
            std::vector<float>(100, 0.1f));
  // The capture was not cleared after the disabled call, so this exact list also proves that
  // switching enhancement off logs nothing.
  EXPECT_THAT(logs.messages(engine::LOG_TARGET),
              ElementsAre("speech enhancement bypassed: 100 samples < 256"));
  EXPECT_THAT(fake_crispasr().calls, IsEmpty());

  logs.clear();
  fake_crispasr().rnnoise = [](const float*, std::int32_t, float*, std::int32_t) { return 5; };
  // A library error costs the caller nothing but the enhancement: the input comes back as it was,
  // and the code appears only in the log.
  EXPECT_EQ(engine::enhance_best_effort(input, true), input);
  EXPECT_THAT(logs.messages(engine::LOG_TARGET),
              ElementsAre("speech enhancement failed (Code(5)); returning original audio"));
}

TEST_F(Suppression, BestEffortLogsTheTimeOfASuccess) {
  fake_crispasr().rnnoise = [](const float*, std::int32_t n, float* out, std::int32_t) {
    for (std::int32_t i = 0; i < n; ++i) out[i] = 0.25f;
    return 0;
  };
  EXPECT_EQ(engine::enhance_best_effort(std::vector<float>(16000, 0.1f), true),
            std::vector<float>(16000, 0.25f));
  const auto messages = logs.messages(engine::LOG_TARGET);
  ASSERT_EQ(messages.size(), 1u);
  // The elapsed time differs from run to run, so the pattern fixes only the shape: whole
  // milliseconds and a ratio with three decimals.
  EXPECT_THAT(messages[0],
              ::testing::MatchesRegex(
                  "speech enhancement: 16000 samples in [0-9]+ ms \\(RTF [0-9]+\\.[0-9]{3}\\)"));
}

}  // namespace signal_test
}  // namespace parlix::voice_engine
