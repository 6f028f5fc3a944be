/*
 * Checks the debug and JSON forms of the liveness notices with a local enumeration, plugged in
 * through a StageTraits specialisation that serves both directions: name for writing, read for
 * parsing. A heartbeat is dumped, parsed back and compared; a stage notice is written, and its
 * reader is then given text that lacks a field. debug_f32 has its own table of values.
 */
#include "worker-channel/liveness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "worker-channel/liveness_json.hpp"

namespace parlix::worker_channel {

namespace {
// The unnamed namespace closes before the specialisation, which must stand in a namespace that
// encloses the template.
enum class Phase { Quiet, Busy };
}  // namespace

// The notices are generic over the stage enumeration; a second one proves it.
template <>
struct StageTraits<Phase> {
  static std::string_view name(Phase p) { return p == Phase::Quiet ? "Quiet" : "Busy"; }
  static json::Result<Phase> read(const json::Value& v) {
    // These strings must match name(), or a written stage could not be read back.
    static const json::Variants<Phase> variants{{"Quiet", Phase::Quiet}, {"Busy", Phase::Busy}};
    return variants(v);
  }
};

namespace {

TEST(ChannelLiveness, FloatsPrintAsDebugTextsDo) {
  struct Case {
    float value;
    std::string text;
  };
  for (const auto& c : {
           // 0.0001 and 0.00009 lie on either side of the lower switch to an exponent, 1e15 and
           // 1e16 around the upper one.
           Case{0.0f, "0.0"},
           Case{-0.0f, "-0.0"},
           Case{1.0f, "1.0"},
           Case{0.35f, "0.35"},
           Case{0.7f, "0.7"},
           Case{-42.5f, "-42.5"},
           Case{0.0001f, "0.0001"},
           Case{0.00009f, "9e-5"},
           Case{1e-7f, "1e-7"},
           Case{123456.0f, "123456.0"},
           Case{1e15f, "1000000000000000.0"},
           Case{1e16f, "1e16"},
           Case{3.4028235e38f, "3.4028235e38"},
           Case{std::numeric_limits<float>::infinity(), "inf"},
           Case{-std::numeric_limits<float>::infinity(), "-inf"},
           Case{std::nanf(""), "NaN"},
       }) {
    EXPECT_EQ(debug_f32(c.value), c.text);
  }
}

TEST(ChannelLiveness, NoticesWriteReadAndPrintForAnyStageEnumeration) {
  // 0.25 is exact in binary, so the trip through JSON's double compares equal.
  const Heartbeat<Phase> beat{12, Phase::Busy, 0, 0.25f};
  auto text = json::dump_compact(heartbeat_json(beat));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"sequence":12,"stage":"Busy","units_processed":0,"rtf":0.25})");
  auto parsed = json::parse_strict(*text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(read_heartbeat<Phase>(*parsed), beat);
  EXPECT_EQ(heartbeat_debug(beat),
            "Heartbeat { sequence: 12, stage: Busy, units_processed: 0, rtf: 0.25 }");

  const Stage<Phase> stage{3, Phase::Quiet};
  text = json::dump_compact(stage_json(stage));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"sequence":3,"stage":"Quiet"})");
  EXPECT_EQ(stage_debug(stage), "Stage { sequence: 3, stage: Quiet }");

  parsed = json::parse_strict(R"({"sequence":3})");
  ASSERT_TRUE(parsed);
  const auto missing = read_stage<Phase>(*parsed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `stage`");
}

}  // namespace
}  // namespace parlix::worker_channel
