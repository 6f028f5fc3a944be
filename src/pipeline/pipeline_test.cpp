/*
 * Drives the pipeline loop with scripted model replies and a host that journals what it is asked
 * and can refuse at a chosen point. Each test configures a provider backed by its peer where steps
 * are to run, calls the loop through the fixture, then compares the result with the requests the
 * peer saw and the calls the host recorded. Together these show how far the loop got before it
 * ended.
 */
#include "pipeline/pipeline.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/errors.hpp"
#include "scenario_runner/test_support.hpp"

// The step loop against scripted OpenAI-compatible servers, with real settings and the
// history job's host contract.
namespace parlix::pipeline {
namespace pipeline_test {

using scenario_runner::testing::chat_reply;
using scenario_runner::testing::failed_reply;
using scenario_runner::testing::llm_step;
using scenario_runner::testing::LlmPeer;
using scenario_runner::testing::peer_provider;
using scenario_runner::testing::RecordingHost;
using scenario_runner::testing::scenario_of;
using scenario_runner::testing::user_text;

class PipelineLoop : public scenario_runner::testing::StepRunnerTest {
 protected:
  // The request only borrows its texts, which is fine for temporaries here: they live until
  // execute_pipeline returns, and the result owns its own string.
  PipelineResult run(RecordingHost& host, const scenarios::Scenario& scenario,
                     std::string_view input = "исходный текст") {
    return execute_pipeline(app_, state_, host, PipelineRequest{scenario, input, "", "", {}});
  }
};

TEST_F(PipelineLoop, EachStepRunsOnThePreviousAnswerAndIsRecordedByItsNumber) {
  LlmPeer peer(
      {chat_reply("первый", 11, 1), chat_reply("второй", 12, 2), chat_reply("третий", 13, 3)});
  configure({peer_provider("cloud", peer)});
  const auto scenario = scenario_of({llm_step("A: {{input}}"), llm_step("B: {{input}}"),
                                     llm_step("C: {{input}}", "cloud", "m3")});
  RecordingHost host;
  const auto result = run(host, scenario);

  ASSERT_TRUE(result.has_value()) << result.error().error;
  EXPECT_EQ(result->text, "третий");
  EXPECT_FALSE(result->guard_warned);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The template is filled with the initial text in step 1 and with the previous reply after that.
  // Only the start is compared, because a request marker follows the prompt.
  EXPECT_TRUE(user_text(requests[0]).starts_with("A: исходный текст\n\n<!-- req:"));
  EXPECT_TRUE(user_text(requests[1]).starts_with("B: первый\n\n"));
  EXPECT_TRUE(user_text(requests[2]).starts_with("C: второй\n\n"));

  std::vector<std::string> steps;
  // The journal also holds the checks between steps; they are left out so that just the order of
  // notices and records is compared.
  for (const auto& line : host.journal()) {
    if (line.starts_with("on_step") || line.starts_with("on_call")) steps.push_back(line);
  }
  // Notices carry a 0-based index and records a 1-based step, so "on_step 0/3" and "on_call 1"
  // belong to the same step.
  EXPECT_EQ(steps, (std::vector<std::string>{"on_step 0/3", "on_call 1", "on_step 1/3", "on_call 2",
                                             "on_step 2/3", "on_call 3"}));
  const auto calls = host.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].step, i + 1);
    EXPECT_EQ(calls[i].providerId, "cloud");
    // The two numbers of each scripted reply added up: 11 + 1 = 12, 12 + 2 = 14 and 13 + 3 = 16.
    EXPECT_EQ(calls[i].tokens, 12 + 2 * i);
  }
  EXPECT_EQ(calls[2].model, "m3");
  EXPECT_EQ(llm_stats::get_records().size(), 3u);
}

TEST_F(PipelineLoop, APipelineWithoutStepsReturnsItsInputAndAsksTheHostNothing) {
  RecordingHost host;
  // The outer spaces show that the text comes back untrimmed when there is no step.
  const auto result = run(host, scenario_of({}), "  как есть  ");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "  как есть  ");
  EXPECT_FALSE(result->guard_warned);
  EXPECT_TRUE(host.journal().empty());
}

TEST_F(PipelineLoop, AHostRefusalCountsAsAStepFailureOnlyInsideTheStep) {
  // The request count tells how far the loop came. Refusing "on_step 1/2" stops the second step
  // after one request, while refusing the start stage stops the first step before it sends one.
  struct Case {
    std::string refused;  // the check or notice turned down, on its first occurrence
    std::size_t requests;
    bool in_step;
  };
  for (const auto& c : {
           Case{"run_active_flow_scenario/before_step", 0, false},
           Case{"on_step 1/2", 1, false},
           Case{"run_active_flow_scenario/after_step", 1, false},
           Case{"process_with_llm/start", 0, true},
           Case{"process_with_llm/complete", 1, true},
       }) {
    // One reply is enough, since none of the cases gets as far as a second request.
    LlmPeer peer({chat_reply("ответ")});
    configure({peer_provider("cloud", peer)});
    RecordingHost host;
    host.refuse = [&c](std::string_view what) -> std::optional<std::string> {
      if (what == c.refused) return "отказ: " + c.refused;
      return std::nullopt;
    };
    const auto result = run(host, scenario_of({llm_step("{{input}}"), llm_step("{{input}}")}));
    ASSERT_FALSE(result.has_value()) << c.refused;
    // The host's text must come back unchanged whether the loop or the step runner met the
    // refusal.
    EXPECT_EQ(result.error().error, "отказ: " + c.refused);
    EXPECT_EQ(result.error().in_step, c.in_step) << c.refused;
    EXPECT_EQ(peer.request_count(), c.requests) << c.refused;
  }
}

TEST_F(PipelineLoop, AFailingStepEndsTheLoopInsideTheStep) {
  LlmPeer peer({chat_reply("первый"), failed_reply(400, R"({"error":{"message":"bad"}})")});
  configure({peer_provider("cloud", peer)});
  RecordingHost host;
  const auto result =
      run(host, scenario_of({llm_step("{{input}}"), llm_step("{{input}}"), llm_step("{{input}}")}));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().in_step);
  EXPECT_EQ(llm::structured_code(result.error().error), "llm.bad_request");
  // The second request got the 400: it was not retried, and the third step never ran.
  EXPECT_EQ(peer.request_count(), 2u);
  // Only the first step succeeded, and a failed step returns before on_call.
  EXPECT_EQ(host.calls().size(), 1u);
}

TEST_F(PipelineLoop, AWarningOfAnyStepMarksTheResult) {
  const std::string prompt = "Перепиши этот текст аккуратно и вежливо, пожалуйста: {{input}}";
  // The default guard of a remote provider warns; an answer repeating the prompt's start is an
  // echo.
  LlmPeer peer({chat_reply("Перепиши этот текст аккуратно и вежливо, пожалуйста: да"),
                chat_reply("чистый ответ")});
  configure({peer_provider("cloud", peer)});
  RecordingHost host;
  const auto result = run(host, scenario_of({llm_step(prompt), llm_step("{{input}}")}));
  ASSERT_TRUE(result.has_value()) << result.error().error;
  // The second step still runs and its answer is the result, so a warning does not stop the loop;
  // the flag below comes from the first step alone.
  EXPECT_EQ(result->text, "чистый ответ");
  EXPECT_TRUE(result->guard_warned);
}

TEST_F(PipelineLoop, ACancelledHistoryJobStopsBeforeTheFirstStep) {
  LlmPeer peer({chat_reply("ответ")});
  configure({peer_provider("cloud", peer)});
  RecordingHost host;
  // Cancelled before the run, so the refusal comes from the loop's own questions to the host:
  // in_step stays false and nothing reaches the peer.
  host.context.cancel();
  const auto result = run(host, scenario_of({llm_step("{{input}}")}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error, RecordingHost::CANCELLED);
  EXPECT_FALSE(result.error().in_step);
  EXPECT_EQ(peer.request_count(), 0u);
}

}  // namespace pipeline_test
}  // namespace parlix::pipeline
