// The staged shutdown on the headless shell, with the dialogs scripted: what is asked, what is
// stopped, and what is left as it was when the user keeps the application.
#include "lifecycle/shutdown.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "flow/state.hpp"
#include "platform/dialog/scripted_dialog.hpp"
#include "platform/shell/headless.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::lifecycle {
namespace shutdown_test {

using namespace std::chrono_literals;
using platform::dialog::ScriptedDialogs;
using Answer = ScriptedDialogs::Answer;

// Each test gets its own state, application and runtime; the scripted dialogs, in contrast, are
// installed for the whole process and have to be removed again after the test.
class StagedShutdown : public ::testing::Test {
 protected:
  // The members are built in declaration order, not in the order written here: the assets before
  // the context, and the context and the state before the application that is given both.
  StagedShutdown() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    ::setenv("LC_ALL", "C", 1);
    // The state only holds a pointer to the runtime, which stays a member of the fixture.
    state_.runtime = &runtime_;
  }
  // The runtime stops first, while the state, the application and the scripted dialogs that its
  // tasks may use still exist; the members are destroyed only after this body.
  ~StagedShutdown() override {
    runtime_.shutdown();
    platform::dialog::install(nullptr);
  }

  // Installs dialogs that give the same answer to every question. The shared pointer is handed
  // back so that a test can read afterwards which questions were asked.
  std::shared_ptr<ScriptedDialogs> answer_with(Answer answer) {
    auto dialogs = std::make_shared<ScriptedDialogs>(answer);
    platform::dialog::install(dialogs);
    return dialogs;
  }

  // Dereferences the lock result and the started session without a check, so it expects a lock
  // that works and no session already active. The lock is released on return, before the shutdown
  // under test needs it.
  std::uint64_t start_session() {
    auto flow = state_.flow_controller.lock();
    return *(*flow)->start_session(flow::FlowSelectionSnapshot{},
                                   flow::FlowPhase::RecordingForScenario,
                                   scenarios::ScenarioKind::Voice);
  }

  bool session_active() {
    auto flow = state_.flow_controller.lock();
    return (*flow)->active.has_value();
  }

 public:
  // Public, because the process test below is not part of the fixture and uses the same limits.
  // With these an unanswered question costs 300 ms instead of a minute.
  static constexpr ShutdownLimits kShort{
      .confirmation = 300ms, .delivery = 200ms, .history_flush = 100ms};

  // Declared first and so destroyed last: the capture covers whatever the other members log while
  // they are torn down.
  parlix::testing::LogCapture log_{"parlix_lib"};
  parlix::testing::TempDir tmp_;
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
};

TEST(ShutdownLimitsFromTheEnvironment, OnlyShortenTheQuestionByWholeSeconds) {
  parlix::testing::LogCapture log{"parlix_lib::lifecycle"};
  struct Case {
    const char* value;
    std::chrono::milliseconds confirmation;
  };
  // Unset, 2 and 60 are accepted silently, both ends of the range included. The other six values
  // fall back to 60 seconds and log one line each, which gives the count of 6 after the loop.
  for (const auto& [value, confirmation] :
       {Case{nullptr, 60s}, Case{"2", 2s}, Case{"60", 60s}, Case{"0", 60s}, Case{"61", 60s},
        Case{"-1", 60s}, Case{"2s", 60s}, Case{"", 60s}, Case{" 2", 60s}}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    const auto limits = shutdown_limits_from(value);
    EXPECT_EQ(limits.confirmation, confirmation);
    // The variable touches the question's limit only; the other two must keep their defaults for
    // accepted and ignored values alike.
    EXPECT_EQ(limits.delivery, ShutdownLimits{}.delivery);
    EXPECT_EQ(limits.history_flush, ShutdownLimits{}.history_flush);
  }
  EXPECT_EQ(log.count("PARLIX_QUIT_CONFIRMATION_SECONDS="), 6u);
  EXPECT_EQ(log.count(R"(PARLIX_QUIT_CONFIRMATION_SECONDS="2s" ignored: not a number of seconds )"
                      "from 1 to 60"),
            1u);
}

TEST_F(StagedShutdown, NothingRunningFlushesWithoutAQuestion) {
  // Keep is the answer that would stop the quit, so a true result shows that the answer was never
  // used.
  const auto dialogs = answer_with(Answer::Keep);
  const auto ready = prepare_shutdown(app_, kShort);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_TRUE(*ready);
  EXPECT_TRUE(dialogs->questions().empty());
  EXPECT_TRUE(state_.exit_confirmed.load());
}

TEST_F(StagedShutdown, AnActiveSessionAsksInTheInterfaceLanguage) {
  const auto dialogs = answer_with(Answer::Confirm);
  // The running session is the only reason for a question here; without it the stages would go
  // straight to the flush.
  start_session();
  const auto ready = prepare_shutdown(app_, kShort);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_TRUE(*ready);
  ASSERT_EQ(dialogs->questions().size(), 1u);
  const auto question = dialogs->questions().front();
  // The expected texts are English, in line with the C locale the fixture sets.
  EXPECT_EQ(question.title, "Quit Parlix?");
  EXPECT_EQ(question.confirm_label, "Quit and cancel");
  EXPECT_EQ(question.keep_label, "Keep working");
  // A confirmed quit has to end the session before it reports success, not merely set the exit
  // flag.
  EXPECT_FALSE(session_active());
  EXPECT_TRUE(state_.exit_confirmed.load());
}

// Keeping, closing the dialog or not answering leave the session as it was: nothing is
// stopped before the user confirmed.
TEST_F(StagedShutdown, AQuitNotConfirmedLeavesTheSessionRunning) {
  struct Case {
    Answer answer;
    bool warned;
  };
  // The three answers share one fixture. Keep is a decision and logs nothing, while a closed
  // dialog and a missing answer count as no confirmation and log the warning once.
  for (const Case c :
       {Case{Answer::Keep, false}, Case{Answer::Close, true}, Case{Answer::Never, true}}) {
    // Cleared for each answer, otherwise the warning from Close would still be counted in the
    // round for Never.
    log_.clear();
    answer_with(c.answer);
    // A session that survived the previous round is used again, so a new one starts only in the
    // first round as long as the test passes.
    if (!session_active()) start_session();
    const auto ready = prepare_shutdown(app_, kShort);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_FALSE(*ready);
    EXPECT_TRUE(session_active());
    EXPECT_FALSE(state_.exit_confirmed.load());
    EXPECT_EQ(log_.count("shutdown confirmation unavailable; staying alive"), c.warned ? 1u : 0u);
    // Taken only after the shutdown and session_active() have released the same lock, and given
    // back at the end of the round, before the next one needs it.
    auto flow = state_.flow_controller.lock();
    // The session being present is not enough: a cancelled operation could still sit in the active
    // slot, so the cancellation is checked as well.
    EXPECT_FALSE((*flow)->active->operation.is_cancelled());
  }
}

TEST_F(StagedShutdown, ADownloadCountsAsBusy) {
  {
    // The inner block releases the downloads before the preflight has to look at them.
    auto downloads = state_.download_operations.lock();
    (*downloads)
        ->emplace("m1",
                  download::DownloadOperation{
                      .progress = std::nullopt,
                      .context = OperationContext(operation::OperationId::model_download("m1"))});
  }
  // Compares the whole result with true, so a lock error fails the test just as a false would.
  EXPECT_EQ(shutdown_preflight(state_), true);
}

TEST_F(StagedShutdown, ALockThatFailsRejectsTheQuit) {
  try {
    // The exception unwinds through the held lock, and that marks the flow controller as failed
    // for whoever locks it next.
    auto held = state_.flow_controller.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const auto ready = prepare_shutdown(app_, kShort);
  // A state that cannot be read is reported as an error, not as idle: the quit neither proceeds
  // nor counts as kept by the user.
  ASSERT_FALSE(ready);
  EXPECT_NE(ready.error().find("flow controller"), std::string::npos) << ready.error();
  EXPECT_FALSE(state_.exit_confirmed.load());
}

TEST_F(StagedShutdown, AReopenOpensTheSettingsWindow) {
  ASSERT_TRUE(app_.create_configured_windows());
  shell::RunEvent event{.kind = shell::RunEvent::Kind::Reopen, .code = 0, .prevent_exit = false};
  handle_run_event(app_, event);
  EXPECT_EQ(log_.count("[reopen] Dock click or re-launch detected, opening settings"), 1u);
  // Only an exit request is held back; a reopen leaves the event's flag alone.
  EXPECT_FALSE(event.prevent_exit);
}

// The first exit request is held back; the task's own request then ends the process with 0.
// The child builds everything itself: threads of the parent do not survive the fork.
TEST(StagedShutdownProcess, AnExitRequestEndsTheProcessOnceTheStagesRan) {
  parlix::testing::TempDir tmp;
  // The exit under test ends the whole process, so it runs in a child and the parent judges it by
  // the exit status.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    assets::EmbeddedAssets assets;
    // Allocated without a delete, so that no destructor runs under threads that are still at work
    // when the process ends.
    auto* context = new app_context::AppContext(*app_context::build_app_context(assets));
    auto* state = new AppState;
    auto* app = new shell::HeadlessApp(*context, *state);
    state->runtime = new runtime::Runtime(runtime::RuntimeOptions{.workers = 2});
    // Nothing runs in the child, so no question is due. If one were asked, Keep would hold the
    // exit back and the child would end with 77.
    platform::dialog::install(std::make_shared<ScriptedDialogs>(Answer::Keep));
    app->set_run_event_handler([](shell::App& app, shell::RunEvent& event) {
      handle_run_event(app, event, StagedShutdown::kShort);
    });
    // The code 5 belongs to the request that is held back. The parent expects 0, so a process
    // ended directly by this first request would be noticed.
    app->exit(5);
    // The held-back request returns here while the stages run on another thread. The sleep keeps
    // the process alive for them, and 77 means that they did not end it within 20 seconds.
    std::this_thread::sleep_for(20s);
    ::_exit(77);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(StagedShutdown, AKeptQuitHoldsTheExitBack) {
  answer_with(Answer::Keep);
  start_session();
  app_.set_run_event_handler(
      [](shell::App& app, shell::RunEvent& event) { handle_run_event(app, event, kShort); });
  app_.exit(0);
  // The stages run in a task, so the outcome arrives after exit() has returned. The loop waits at
  // most 200 times 10 ms, 2 seconds, and leaves as soon as the line is logged.
  for (int i = 0; i < 200 && log_.count("ExitRequested shutdown cancelled by user") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log_.count("ExitRequested shutdown cancelled by user"), 1u);
  // No exit code means that the shell never carried the request out.
  EXPECT_FALSE(app_.exit_code().has_value());
  EXPECT_TRUE(session_active());
}

}  // namespace shutdown_test
}  // namespace parlix::lifecycle
