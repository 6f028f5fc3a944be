/*
 * Checks the exact JSON text of both frame kinds, so a changed key order or number spelling fails
 * a test. Frames pass through to_json and then compact(), and one ramp spectrum with its expected
 * text serves both kinds.
 */
#include "audio/frames.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace parlix::audio {
namespace frames_test {

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns a string.
std::string compact(const json::OrderedValue& v) {
  auto text = json::dump_compact(v);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Puts a NaN between ordinary levels and an infinity in the last slot, so a dropped or shifted
// band shows in the text.
Spectrum ramp_spectrum() {
  Spectrum s = silent_spectrum();
  s[0] = -6.5F;
  s[1] = -0.7F;
  s[2] = std::numeric_limits<float>::quiet_NaN();
  s[31] = -std::numeric_limits<float>::infinity();
  return s;
}

// The nulls stand at indexes 2 and 31; the 28 bands between them keep the floor, written with its
// decimal place.
constexpr std::string_view kSpectrumText =
    "[-6.5,-0.7,null,-120.0,-120.0,-120.0,-120.0,-120.0,-120.0,-120.0,-120.0,-120.0,-120.0,"
    "-120.0,-120.0,-120.0,-120.0,-120.0,-120.0,-120.0,-120.0,-120.0,-120.0,-120.0,-120.0,"
    "-120.0,-120.0,-120.0,-120.0,-120.0,-120.0,null]";

TEST(LevelFrame, IsWrittenAsLevelThenSpectrum) {
  const AudioLevelFrame frame{0.3F, ramp_spectrum()};
  EXPECT_EQ(compact(to_json(frame)),
            std::string(R"({"level":0.3,"spectrum":)") + std::string(kSpectrumText) + "}");
}

TEST(LevelFrame, ANonFiniteLevelIsNull) {
  const AudioLevelFrame frame{std::numeric_limits<float>::quiet_NaN(), silent_spectrum()};
  EXPECT_TRUE(to_json(frame)["level"].is_null());
}

TEST(DiagnosticFrame, KeepsTheDefinedKeyOrderWithNullForNonFiniteNumbers) {
  MicDiagnosticFrame frame;
  frame.rms_dbfs = -23.25F;
  frame.peak_dbfs = std::numeric_limits<float>::infinity();
  frame.clipped_ratio = 0.01F;
  frame.dc_offset = -0.002F;
  frame.spectrum = ramp_spectrum();
  frame.sample_rate = 16000;
  frame.captured_ms = 4250;
  frame.stalled = true;
  EXPECT_EQ(compact(to_json(frame)),
            std::string(R"({"rmsDbfs":-23.25,"peakDbfs":null,"clippedRatio":0.01,)"
                        R"("dcOffset":-0.002,"spectrum":)") +
                std::string(kSpectrumText) +
                R"(,"sampleRate":16000,"capturedMs":4250,"stalled":true})");
}

// The float fields print as 0.0 and the integer fields as 0, which tells the two number kinds
// apart in the output.
TEST(DiagnosticFrame, TheResetFrameIsAtTheFloorWithNoRate) {
  EXPECT_EQ(
      compact(to_json(MicDiagnosticFrame{})),
      R"({"rmsDbfs":-120.0,"peakDbfs":-120.0,"clippedRatio":0.0,"dcOffset":0.0,)"
      R"("spectrum":[)" +
          [] {
            // The comma goes in front of each element but the first, which gives 32 values and no
            // trailing comma.
            std::string s;
            for (int i = 0; i < 32; ++i) s += i == 0 ? "-120.0" : ",-120.0";
            return s;
          }() +
          R"(],"sampleRate":0,"capturedMs":0,"stalled":false})");
}

}  // namespace frames_test
}  // namespace parlix::audio
