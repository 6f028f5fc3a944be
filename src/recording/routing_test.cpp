// Where a transcript lands in its flow session, and the usage it counts.
#include "recording/routing.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace parlix::recording {
namespace routing_test {

using flow::FlowPhase;
using scenarios::PipelineSource;

// Builds a session without a real flow: a local controller starts it in the given phase, and the
// session is moved out before that controller goes away. No `source` leaves the scenario unset,
// which routing treats like a selected-text scenario.
flow::ActiveFlowSession session(FlowPhase phase, std::optional<PipelineSource> source) {
  flow::FlowControllerState controller;
  (void)controller.start_session({}, phase, std::nullopt);
  flow::ActiveFlowSession s = std::move(*controller.active);
  if (source) {
    scenarios::Scenario scenario;
    scenario.pipeline.source = *source;
    s.data_mut()->active_scenario = scenario;
  }
  return s;
}

TEST(Routing, AVoiceScenarioTakesTheTranscriptAndOthersTheVoiceInstruction) {
  struct Case {
    std::optional<PipelineSource> source;
    bool to_transcript;
  };
  for (auto [source, to_transcript] :
       {Case{PipelineSource::Voice, true}, Case{PipelineSource::SelectedText, false},
        Case{std::nullopt, false}}) {
    auto s = session(FlowPhase::TranscribingForScenario, source);
    // Both slots start with the same marker, so the checks below show which slot was written and
    // that the other was left alone.
    s.data_mut()->transcript = "kept";
    s.data_mut()->voice_instruction = "kept";
    EXPECT_TRUE(route_scenario_transcript(s, "new text"));
    EXPECT_EQ(s.phase(), FlowPhase::ScenarioRunning);
    EXPECT_EQ(s.data()->transcript, to_transcript ? "new text" : "kept");
    EXPECT_EQ(s.data()->voice_instruction, to_transcript ? "kept" : "new text");
  }
}

TEST(Routing, TheSameTextChangesTheViewOnlyWhenTheSessionWasNotRunningYet) {
  // The text already matches here, so only the move to the running phase can make the result true.
  auto transcribing = session(FlowPhase::TranscribingForScenario, PipelineSource::Voice);
  transcribing.data_mut()->transcript = "same";
  EXPECT_TRUE(route_scenario_transcript(transcribing, "same"));

  auto running = session(FlowPhase::ScenarioRunning, PipelineSource::Voice);
  // The session is running but holds no transcript yet, so the first write is a change; the repeat
  // finds equal text and returns false.
  EXPECT_TRUE(route_scenario_transcript(running, "same"));
  EXPECT_FALSE(route_scenario_transcript(running, "same"));
  EXPECT_TRUE(route_scenario_transcript(running, "other"));

  flow::FlowUsage usage;
  EXPECT_TRUE(update_scenario_usage_from_transcript(usage, "same", std::nullopt));
  EXPECT_FALSE(update_scenario_usage_from_transcript(usage, "same", std::nullopt));
}

TEST(Routing, AnOutputClaimedSessionCountsAsRunning) {
  auto s = session(FlowPhase::ScenarioRunning, PipelineSource::Voice);
  s.data_mut()->transcript = "same";
  // A copy, because the state that `data()` points into is overwritten by the next statement.
  flow::FlowData data = *s.data();
  s.state.value = flow::FlowState::OutputClaimed{
      std::move(data), flow::OutputStatus{flow::OutputStatus::Claimed{1}}, "same", 1};
  EXPECT_FALSE(route_scenario_transcript(s, "same"));
}

TEST(Routing, WordsAreRunsOfCharactersThatAreNotUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::uint64_t words;
  };
  // The no-break space, the ideographic space and the line separator split words; the zero-width
  // space U+200B and the control U+001F lack the White_Space property and do not. The U+001F text
  // is written as two literals because the hex escape would otherwise take in the `b`.
  const Case cases[] = {
      {"", 0},
      {" \t\r\n\v\f", 0},
      {"one two  three", 3},
      {"a\u00a0b", 2},
      {"a\u3000b\u2028c", 3},
      {"a\u200bb", 1},
      {"a\x1f"
       "b",
       1},
      {"  привет, мир!  ", 2},
  };
  for (const auto& c : cases) {
    flow::FlowUsage usage;
    update_scenario_usage_from_transcript(usage, c.text, std::nullopt);
    EXPECT_EQ(usage.voice_word_count, c.words) << c.text;
  }
}

TEST(Routing, TheWordCountIsReplacedAndTheSecondsAddedUpToTheLargestValue) {
  flow::FlowUsage usage;
  usage.voice_word_count = 10;
  EXPECT_TRUE(update_scenario_usage_from_transcript(usage, "two words", 5));
  EXPECT_EQ(usage.voice_word_count, 2u);
  EXPECT_EQ(usage.voice_recording_seconds, 5u);
  // The word count stays 2, so the true result comes from the seconds alone: 5 + 7 = 12.
  EXPECT_TRUE(update_scenario_usage_from_transcript(usage, "two words", 7));
  EXPECT_EQ(usage.voice_recording_seconds, 12u);
  // Adding nothing to a present total is no change.
  EXPECT_FALSE(update_scenario_usage_from_transcript(usage, "two words", 0));
  EXPECT_FALSE(update_scenario_usage_from_transcript(usage, "two words", std::nullopt));
  EXPECT_EQ(usage.voice_recording_seconds, 12u);

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // One below the limit, so adding 5 would wrap round to 3 without saturation. Once the total sits
  // at the limit, adding more changes nothing and the result is false.
  usage.voice_recording_seconds = kMax - 1;
  EXPECT_TRUE(update_scenario_usage_from_transcript(usage, "two words", 5));
  EXPECT_EQ(usage.voice_recording_seconds, kMax);
  EXPECT_FALSE(update_scenario_usage_from_transcript(usage, "two words", 5));
  EXPECT_EQ(usage.voice_recording_seconds, kMax);

  flow::FlowUsage fresh;
  fresh.voice_word_count = 0;
  // Zero words match the stored 0, but the seconds go from absent to a present 0, and that alone
  // counts as a change.
  EXPECT_TRUE(update_scenario_usage_from_transcript(fresh, "", 0));
  EXPECT_EQ(fresh.voice_recording_seconds, 0u);
}

}  // namespace routing_test
}  // namespace parlix::recording
