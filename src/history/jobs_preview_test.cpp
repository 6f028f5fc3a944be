// Preview runs of a scenario on a stored entry: the real language-model client against
// scripted loopback servers, a real history owner that stores the run, and the local engine's
// test server for steps on the local engine.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/handle.hpp"
#include "history/jobs.hpp"
#include "history/test_entries.hpp"
#include "history/test_owner.hpp"
#include "local_engine/testing/engine_harness.hpp"
#include "runtime/runtime.hpp"
#include "scenario_runner/test_support.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace parlix::history::jobs {
namespace jobs_preview_test {

using namespace std::chrono_literals;
using parlix::testing::eventually;
using parlix::testing::LogCapture;
using scenario_runner::testing::chat_reply;
using scenario_runner::testing::failed_reply;
using scenario_runner::testing::llm_step;
using scenario_runner::testing::LlmPeer;
using scenario_runner::testing::peer_provider;
using scenario_runner::testing::PeerReply;
using scenario_runner::testing::scenario_of;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Takes each preview through its whole path: a ticket from the history owner, the scenario's steps
// against a scripted server, then the stored run looked up by the ticket's row id. The base
// fixture owns the one entry the jobs work on and puts the owner's handle into the shared state,
// where the job finds it. The order matters: the entry is created and flushed before a job starts,
// and the owner is flushed again before a run is read. A derived fixture adds the local engine and
// checks that its server process ends after both a finished and a cancelled run.
constexpr std::int64_t kStartedAt = 1'700'000'000'000;

class PreviewJob : public scenario_runner::testing::StepRunnerTest {
 protected:
  // The flush at the end makes the owner handle the Create first, so job_start finds the entry.
  // The owner's options get a time 60 seconds after the entry's start, far inside the 30 days of
  // retention.
  PreviewJob() {
    state_.runtime = &runtime_;
    owner_.handle.start(
        dir_ / "history",
        HistoryPolicy{
            .enabled = true, .mode = settings::HistoryMode::TextAndVoice, .retention_days = 30}
            .word(),
        {}, owner_.options([] { return kStartedAt + 60'000; }));
    state_.history = owner_.handle;
    owner_.handle.send(HistoryCommand::Create{testing::entry_snapshot(entry_, kStartedAt)});
    EXPECT_TRUE(owner_.handle.flush(30s));
  }
  // The state gives up its handle before the owner stops, so nothing reached through state_ can
  // address a stopped owner while the base fixture is torn down.
  ~PreviewJob() override {
    state_.history = HistoryHandle();
    owner_.stop();
  }

  // Starts the job the way the command does and runs it to its end on this thread.
  history::Run preview(const scenarios::Scenario& scenario, PreviewInputs in) {
    return finished(start(scenario), scenario, std::move(in));
  }
  JobTicket start(const scenarios::Scenario& scenario) {
    auto ticket = state_.history.job_start(entry_, new_run(scenario, std::nullopt));
    EXPECT_TRUE(ticket.has_value());
    // An ASSERT cannot be used in a function that returns a value, so a failed start is recorded
    // and a placeholder ticket with an empty row id lets the test go on to its end.
    return ticket ? *ticket
                  : JobTicket{.row_id = "",
                              .operation = OperationContext(OperationId::history_job(0)),
                              .job_id = 0};
  }
  history::Run finished(const JobTicket& ticket, const scenarios::Scenario& scenario,
                        PreviewInputs in) {
    // Built afresh rather than taken from the owner: a new run has no id, and it is the ticket
    // that ties the result to the stored row.
    auto run = new_run(scenario, std::nullopt);
    run_preview(app_, state_, ticket, scenario, std::move(in), std::move(run));
    return stored(ticket.row_id);
  }
  // The job on a thread of its own, as the command's task runs it.
  std::thread in_background(const JobTicket& ticket, const scenarios::Scenario& scenario,
                            std::string input) {
    // Ticket, scenario and input are copied into the thread, but the fixture is captured by
    // pointer, so the caller has to join before the test ends.
    return std::thread([this, ticket, scenario, input = std::move(input)] {
      run_preview(app_, state_, ticket, scenario, text(input), new_run(scenario, std::nullopt));
    });
  }
  // Flushes so that the row the job sent is already applied, then searches the entry's runs for
  // the id. A missing row fails the test without stopping it and gives a default run.
  history::Run stored(const std::string& row_id) {
    EXPECT_TRUE(state_.history.flush(30s));
    const auto view = state_.history.entry(entry_);
    EXPECT_TRUE(view.has_value());
    if (view) {
      for (const auto& run : view->entry.runs) {
        if (run.id == row_id) return run;
      }
    }
    ADD_FAILURE() << "no run " << row_id;
    return {};
  }
  // Fills both fields with one text, as inputs() does for a voice pipeline.
  static PreviewInputs text(std::string input) {
    return PreviewInputs{
        .input_text = input, .selection_text = "", .voice_text = input, .low_confidence_words = {}};
  }

  LogCapture log_{"parlix_lib"};
  const EntryId entry_ = testing::test_id("0000000000000a01");
  runtime::Runtime runtime_{runtime::RuntimeOptions{2, 16, std::chrono::seconds(10)}};
  testing::RunningOwner owner_;
};

TEST_F(PreviewJob, TheResultIsStoredAsReturnedAndABlankOneAsEmpty) {
  LlmPeer peer({chat_reply("готово", 12, 3)});
  configure({peer_provider("cloud", peer)});
  const auto with_step = scenario_of({llm_step("{{input}}")});
  const history::Run done = preview(with_step, text("исходный текст"));
  EXPECT_EQ(done.status, RunStatus::Previewed);
  EXPECT_EQ(done.result, "готово");
  EXPECT_EQ(done.warning, std::nullopt);
  EXPECT_EQ(done.origin, Origin::History);
  ASSERT_EQ(done.llm.size(), 1u);
  EXPECT_EQ(done.llm[0].providerId, "cloud");
  // The 12 and 3 tokens of the scripted reply added up.
  EXPECT_EQ(done.llm[0].tokens, 15u);
  EXPECT_TRUE(done.durationMs.has_value());
  EXPECT_TRUE(log_.has("[history] job done job=1 status=Previewed calls=1 code=-"));

  // The pipeline's text is kept as it is, blanks included; only blanks make it empty.
  const auto no_steps = scenario_of({});
  const history::Run blanks = preview(no_steps, text(" слово "));
  EXPECT_EQ(blanks.status, RunStatus::Previewed);
  EXPECT_EQ(blanks.result, " слово ");
  const history::Run empty = preview(no_steps, text(" \n "));
  EXPECT_EQ(empty.status, RunStatus::Empty);
  EXPECT_EQ(empty.result, std::nullopt);
  // Still the single request of the first run: a scenario without steps passes its input through
  // and asks no provider.
  EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(PreviewJob, AFailedStepKeepsItsMessageAndTheCodeOfAStructuredError) {
  LlmPeer peer({failed_reply(429, R"({"error":{"message":"slow down"}})")});
  configure({peer_provider("cloud", peer)});
  const history::Run failed = preview(scenario_of({llm_step("{{input}}")}), text("текст"));
  EXPECT_EQ(failed.status, RunStatus::Failed);
  EXPECT_EQ(failed.errorCode, "llm.rate_limited");
  ASSERT_TRUE(failed.errorMessage.has_value());
  EXPECT_THAT(*failed.errorMessage, HasSubstr("llm.rate_limited"));
  EXPECT_EQ(failed.result, std::nullopt);
  // The refused request adds no entry to the run's calls, hence calls=0.
  EXPECT_TRUE(log_.has("status=Failed calls=0 code=llm.rate_limited"));
}

TEST_F(PreviewJob, AGuardWarningIsKeptWithTheResult) {
  LlmPeer peer({chat_reply("ошибка на сервере")});
  configure({peer_provider("cloud", peer)}, [](settings::Settings& s) {
    // Profiles are looked up by provider and model together, so the step below must use exactly
    // "cloud" and "m1" for the Warn mode to apply.
    s.llm_guardrails[providers::guardrails_key("cloud", "m1")] =
        providers::LlmGuardProfile{false, providers::GuardCheckMode::Warn};
  });
  auto scenario = scenarios::Scenario::defaults().front();
  for (auto s : scenarios::Scenario::defaults()) {
    if (s.id == "fix-grammar") scenario = s;
  }
  // One step is left, matching the one scripted reply.
  scenario.pipeline.processors.resize(1);
  scenario.pipeline.processors[0].providerId = "cloud";
  scenario.pipeline.processors[0].model = "m1";
  // The reply lost the 502 of this input. In Warn mode the run still counts as previewed and only
  // carries the warning.
  const history::Run warned = preview(scenario, text("ошибка 502 на сервере"));
  EXPECT_EQ(warned.status, RunStatus::Previewed);
  EXPECT_EQ(warned.warning, RunWarning::GuardWarned);
}

TEST_F(PreviewJob, ACancelWhileTheProviderStallsSendsNoRow) {
  PeerReply stalled = chat_reply("поздно");
  stalled.stall = true;
  LlmPeer peer({stalled});
  configure({peer_provider("cloud", peer)});
  const auto scenario = scenario_of({llm_step("{{input}}")});
  const JobTicket ticket = start(scenario);
  std::thread job = in_background(ticket, scenario, "текст");
  // Cancelling only after the request has arrived puts the cancel inside the provider call, not
  // before the pipeline starts.
  ASSERT_TRUE(peer.wait_for_requests(1, 20s));
  ASSERT_TRUE(state_.history.job_cancel(ticket.job_id).has_value());
  job.join();
  // This status and duration come from the owner's own handling of the cancel, since the job sends
  // nothing.
  const history::Run cancelled = stored(ticket.row_id);
  EXPECT_EQ(cancelled.status, RunStatus::Cancelled);
  EXPECT_TRUE(cancelled.durationMs.has_value());
  EXPECT_THAT(log_.messages(), Not(::testing::Contains(HasSubstr("job done"))));
  // A row sent late would have been logged as dropped, so the missing line shows that none was
  // sent at all.
  EXPECT_THAT(log_.messages(), Not(::testing::Contains(HasSubstr("drop job update"))));
}

// The local engine's test server as the real engine's child.
class PreviewOnTheLocalEngine : public PreviewJob {
 protected:
  PreviewOnTheLocalEngine() {
    // The harness points the data directory at its own folder: the test's comes back.
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    std::filesystem::create_directories(dir_ / "llm");
    // The file name without its extension is the model id the steps below ask for.
    parlix::testing::write_file(dir_ / "llm" / "qwen-local.gguf", "GGUF test model");
    engine_ = local_engine::LocalEngine::create(harness_.options());
    engine_->attach(app_);
    state_.local_engine_owner = engine_;
    state_.local_engine = engine_;
  }
  // Shuts the engine down while the harness and the app it is attached to still exist.
  ~PreviewOnTheLocalEngine() override { engine_->shutdown(); }

  // The settings always hold the local engine's provider beside the configured ones.
  void configure_local(const LlmPeer& cloud) {
    // With zero idle seconds the unload follows the run at once, so the tests need not sit out an
    // idle period.
    configure({peer_provider("cloud", cloud)},
              [](settings::Settings& s) { s.llm_idle_unload_secs = 0; });
  }
  // Polls, because the stop may come after the run has returned. Both sides must agree: the last
  // started process is gone and the engine reports nothing running. Without a recorded start the
  // answer is false, which also guards back().
  bool server_stopped() const {
    const auto starts = harness_.starts();
    return !starts.empty() && eventually([&] {
      return !local_engine::testing::process_exists(starts.back().pid) &&
             !engine_->running().has_value();
    });
  }

  // Declared before the engine so that it is destroyed after this fixture's reference to the
  // engine.
  local_engine::testing::EngineHarness harness_;
  std::shared_ptr<local_engine::LocalEngine> engine_;
};

TEST_F(PreviewOnTheLocalEngine, TheIdleServerIsStoppedAfterTheRun) {
  // Only there because configure_local needs a peer; the single step runs on the local engine.
  LlmPeer cloud({chat_reply("облако")});
  configure_local(cloud);
  const history::Run done =
      preview(scenario_of({llm_step("{{input}}", "local-engine", "qwen-local")}), text("эхо"));
  EXPECT_EQ(done.status, RunStatus::Previewed) << done.errorMessage.value_or("");
  ASSERT_EQ(harness_.starts().size(), 1u);
  EXPECT_TRUE(server_stopped());
}

TEST_F(PreviewOnTheLocalEngine, TheIdleServerIsStoppedAfterACancelledRunToo) {
  PeerReply stalled = chat_reply("поздно");
  stalled.stall = true;
  LlmPeer cloud({stalled});
  configure_local(cloud);
  // The local step comes first and the stalled cloud step second. A request at the cloud therefore
  // proves that the local server has started and answered, and the cancel lands after the engine
  // was used.
  const auto scenario = scenario_of(
      {llm_step("{{input}}", "local-engine", "qwen-local"), llm_step("{{input}}", "cloud", "m1")});
  const JobTicket ticket = start(scenario);
  std::thread job = in_background(ticket, scenario, "эхо");
  ASSERT_TRUE(cloud.wait_for_requests(1, 60s));
  ASSERT_TRUE(state_.history.job_cancel(ticket.job_id).has_value());
  job.join();
  EXPECT_EQ(stored(ticket.row_id).status, RunStatus::Cancelled);
  ASSERT_EQ(harness_.starts().size(), 1u);
  EXPECT_TRUE(server_stopped());
}

}  // namespace jobs_preview_test
}  // namespace parlix::history::jobs
