/*
 * Checks how a FlowHost, bound to one session id and one generation, passes pipeline progress and
 * LLM calls into the flow controller. The tests start a session, build a host for it and then
 * either call the host directly or hand it to execute_pipeline. Step progress ends up in the flow
 * view and in "flow-changed" events, calls in the session's history run. Clearing the session or
 * restarting its generation makes the host stale, and the tests then look at what it refuses or
 * drops.
 */
#include "flow/host.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flow/session.hpp"
#include "pipeline/pipeline.hpp"
#include "scenario_runner/scenario_runner.hpp"
#include "scenario_runner/test_support.hpp"

// The flow's pipeline host on a real flow controller, with real settings and scripted
// OpenAI-compatible servers.
namespace parlix::flow {
namespace host_test {

using scenario_runner::testing::chat_reply;
using scenario_runner::testing::failed_reply;
using scenario_runner::testing::llm_step;
using scenario_runner::testing::LlmPeer;
using scenario_runner::testing::peer_provider;
using scenario_runner::testing::PeerReply;
using scenario_runner::testing::scenario_of;

class FlowHostTest : public scenario_runner::testing::StepRunnerTest {
 protected:
  // The first session gets id 1 and starts in generation 1, which is why the tests build hosts
  // with a literal 1 and expect texts such as "active #1".
  std::uint64_t start() {
    auto flow = state_.flow_controller.lock();
    return *(*flow)->start_session(FlowSelectionSnapshot{}, FlowPhase::ScenarioRunning,
                                   scenarios::ScenarioKind::Voice);
  }

  // The lock is held while `f` runs. The plain `auto` return type hands results out by value, so
  // no reference into the locked state leaves through it.
  template <class F>
  auto with_flow(F&& f) {
    auto flow = state_.flow_controller.lock();
    return f(**flow);
  }

  // Needs an active session that still has its data. Use the reference only inside with_flow,
  // while the lock is held.
  FlowData& data(FlowControllerState& flow) { return *flow.active->data_mut(); }

  std::size_t flow_changes() { return events("flow-changed").size(); }

  // Gives an empty list both without a run and with a run that has no calls, so tests about
  // dropped calls first install a run.
  std::vector<history::LlmCallInfo> run_calls() {
    return with_flow([&](FlowControllerState& flow) {
      const auto& run = data(flow).history_run;
      return run ? run->llm : std::vector<history::LlmCallInfo>{};
    });
  }
};

TEST_F(FlowHostTest, StepProgressIsShownInTheViewWithOneEventPerChange) {
  const auto id = start();
  FlowHost host(app_, state_, id, 1);
  ASSERT_TRUE(host.on_step(0, 2));
  ASSERT_TRUE(host.on_step(0, 2));
  // The second report of step 0 of 2 succeeds but leaves the view as it was, so it adds no event.
  EXPECT_EQ(flow_changes(), 1u);
  auto view = *current_flow_view(state_);
  EXPECT_EQ(view.processorIndex, 0u);
  EXPECT_EQ(view.processorCount, 2u);

  ASSERT_TRUE(host.on_step(1, 2));
  // The drive task clears the index after the loop.
  ASSERT_TRUE(set_flow_processor_progress_for_session(app_, state_, id, std::nullopt, 2));
  // One event each for step 0, step 1 and the clearing of the index; the repeated step 0 does not
  // count.
  EXPECT_EQ(flow_changes(), 3u);
  view = *current_flow_view(state_);
  EXPECT_EQ(view.processorIndex, std::nullopt);
  // The cleared index is sent as an explicit null, not left out of the payload.
  EXPECT_NE(events("flow-changed").back().payload.find(R"("processorIndex":null)"),
            std::string::npos);
}

TEST_F(FlowHostTest, StepProgressOfAnotherSessionIsRefused) {
  EXPECT_EQ(set_flow_processor_progress_for_session(app_, state_, std::nullopt, 0, 1).error(),
            "Flow session ID is required for async completion");
  // With an id given but no session running, the message names the expected id and "None".
  EXPECT_EQ(set_flow_processor_progress_for_session(app_, state_, 4, 0, 1).error(),
            "Flow session is no longer active for async completion: expected #4, active None");
  const auto id = start();
  EXPECT_EQ(set_flow_processor_progress_for_session(app_, state_, id + 1, 0, 1).error(),
            "Flow session is no longer active for async completion: expected #2, active Some(1)");
  EXPECT_EQ(flow_changes(), 0u);
}

TEST_F(FlowHostTest, ChecksNameTheStageOnceTheSessionOrGenerationIsGone) {
  const auto id = start();
  constexpr std::string_view stage = "run_active_flow_scenario/before_step";
  EXPECT_TRUE(FlowHost(app_, state_, id, 1).ensure_current(stage));
  // The session matches but the generation does not, so the message speaks of the generation. A
  // wrong session id, as in the next check, gets the session message instead.
  EXPECT_EQ(FlowHost(app_, state_, id, 2).ensure_current(stage).error(),
            "Flow generation is no longer active for run_active_flow_scenario/before_step");
  EXPECT_EQ(FlowHost(app_, state_, id + 1, 1).ensure_current(stage).error(),
            "Flow session is no longer active for run_active_flow_scenario/before_step: "
            "expected #2, active #1");

  FlowHost host(app_, state_, id, 1);
  const auto operation = host.operation();
  ASSERT_TRUE(operation);
  EXPECT_EQ(operation->id().label(), "flow:1");
  EXPECT_EQ(host.retry_tag(), "1");
  // With the session gone there is no active id to name, so the message takes another form, and
  // operation() yields nothing where it gave a value before.
  with_flow([](FlowControllerState& flow) { flow.clear_session(); });
  EXPECT_EQ(host.ensure_current(stage).error(),
            "Flow session is no longer active for run_active_flow_scenario/before_step: "
            "expected #1, but no active session remains");
  EXPECT_FALSE(host.operation());
}

TEST_F(FlowHostTest, CallsJoinTheSessionsRunOnlyWhileItsGenerationIsCurrent) {
  const auto id = start();
  FlowHost host(app_, state_, id, 1);
  const history::LlmCallInfo call{1, "cloud", "m1", 30, 12};
  // No run yet: nothing to add to.
  host.on_call(call);
  EXPECT_TRUE(run_calls().empty());

  with_flow([&](FlowControllerState& flow) { data(flow).history_run = history::Run{}; });
  host.on_call(call);
  EXPECT_EQ(run_calls(), std::vector<history::LlmCallInfo>{call});

  // The session moves to generation 2 while `host` still holds 1, so its call is dropped. The call
  // after it has the right generation but a wrong session id and is dropped too, leaving the
  // single earlier entry.
  ASSERT_TRUE(with_flow([&](FlowControllerState& flow) { return flow.restart_generation(id); }));
  host.on_call(call);
  FlowHost(app_, state_, id + 1, 2).on_call(call);
  EXPECT_EQ(run_calls(), std::vector<history::LlmCallInfo>{call});
}

TEST_F(FlowHostTest, APipelineOnAFlowSessionShowsItsStepsRecordsItsCallsAndTagsRetries) {
  // Three replies serve two steps: step one gets the 503 and then "первый" on its retry, step two
  // gets "второй". A Retry-After of 0 keeps the test from waiting.
  LlmPeer peer({failed_reply(503, "busy", {{"Retry-After", "0"}}), chat_reply("первый", 7, 1),
                chat_reply("второй", 8, 2)});
  configure({peer_provider("cloud", peer, 1)});
  const auto id = start();
  with_flow([&](FlowControllerState& flow) { data(flow).history_run = history::Run{}; });
  const auto scenario = scenario_of({llm_step("{{input}}"), llm_step("{{input}}")});
  FlowHost host(app_, state_, id, 1);

  const auto result = pipeline::execute_pipeline(
      app_, state_, host, pipeline::PipelineRequest{scenario, "текст", "", "", {}});
  ASSERT_TRUE(result.has_value()) << result.error().error;
  EXPECT_EQ(result->text, "второй");
  // One event per step entered; the retry inside step one adds none.
  EXPECT_EQ(flow_changes(), 2u);
  const auto calls = run_calls();
  // Three requests make two entries, since the failed attempt is not listed separately. Entries
  // number steps from 1, while on_step counts from 0.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].step, 1u);
  // The sum of the two counts in the first good reply: 7 + 1.
  EXPECT_EQ(calls[0].tokens, 8u);
  EXPECT_EQ(calls[1].step, 2u);
  const auto retries = events(scenario_runner::LLM_RETRY_EVENT);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(json::parse(retries[0].payload).value().at("sessionId"), "1");
}

TEST_F(FlowHostTest, ASupersededGenerationStopsTheLoopAtTheNextCheck) {
  PeerReply stalled = chat_reply("поздно");
  stalled.stall = true;
  LlmPeer peer({stalled});
  configure({peer_provider("cloud", peer)});
  const auto id = start();
  with_flow([&](FlowControllerState& flow) { data(flow).history_run = history::Run{}; });
  const auto scenario = scenario_of({llm_step("{{input}}"), llm_step("{{input}}")});
  FlowHost host(app_, state_, id, 1);

  // A retry of the session makes a new generation and cancels the running steps.
  std::thread retry([&] {
    // The restart waits until the request has reached the peer. Done sooner, it could end the
    // pipeline at an earlier check, and the stage named below would differ.
    if (!peer.wait_for_requests(1, std::chrono::seconds(20))) return;
    with_flow([&](FlowControllerState& flow) { (void)flow.restart_generation(id); });
  });
  const auto result = pipeline::execute_pipeline(
      app_, state_, host, pipeline::PipelineRequest{scenario, "текст", "", "", {}});
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  retry.join();

  ASSERT_FALSE(result.has_value());
  // The error names the generation check that follows the call, not the broken request itself.
  EXPECT_EQ(result.error().error,
            "Flow generation is no longer active for process_with_llm/complete");
  EXPECT_TRUE(result.error().in_step);
  // The cancelled request was not retried, and the second step never began.
  EXPECT_EQ(peer.request_count(), 1u);
  EXPECT_TRUE(run_calls().empty());
  // Only the statistics keep the call that was already made.
  const auto records = llm_stats::get_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].errorTag, "network");
}

}  // namespace host_test
}  // namespace parlix::flow
