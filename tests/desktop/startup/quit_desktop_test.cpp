// A quit with a dictation running, in the real shell on a private X server with openbox: the
// native question comes up and the user answers it with the keyboard, or not at all. The
// confirmed quit ends its process, so it runs in a child process of the test.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "flow/state.hpp"
#include "flow/testing/recording_seam.hpp"
#include "lifecycle/shutdown.hpp"
#include "platform/dialog/dialog.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"
#include "tray/strings.hpp"

namespace parlix::lifecycle {
namespace quit_desktop_test {

using namespace std::chrono_literals;

class QuitOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child of a confirmed quit works on its parent's X server: it ends in the quit, before
    // it could stop one of its own.
    if (std::getenv(kChildVariable) == nullptr) {
      x_.emplace();
      ASSERT_TRUE(x_->ok()) << x_->error();
    }
    // The child's data go in a folder of its parent's, which the parent removes.
    if (const char* data = std::getenv(kChildDataVariable)) {
      ::setenv("XDG_DATA_HOME", data, 1);
    } else {
      tmp_.emplace();
      ::setenv("XDG_DATA_HOME", tmp_->path().c_str(), 1);
    }
    ::setenv("LC_ALL", "C", 1);
    state_.runtime = &runtime_;
    auto context = app_context::build_app_context(assets_);
    ASSERT_TRUE(context) << context.error();
    context_ = std::move(*context);
    auto shell = shell::GtkShell::create(context_, state_);
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    platform::dialog::install(nullptr);
  }

  void TearDown() override {
    runtime_.shutdown();
    shell_.reset();
  }

  void quit_with(ShutdownLimits limits) {
    shell_->set_run_event_handler([limits](shell::App& app, shell::RunEvent& event) {
      handle_run_event(app, event, limits);
    });
    shell_->exit(0);
  }

  // Whether the window manager shows the question, within the limit; the loop runs meanwhile.
  bool question_shown() {
    const std::string title = tray::native_string("auto", "quit_dialog_title");
    return shell_->run_until(
        [&] {
          return parlix::testing::run_program(
                     {"xdotool", "search", "--onlyvisible", "--name", title}) == 0;
        },
        30s);
  }

  // Brings the question to the front and presses `keys` in it.
  bool answer_with(std::vector<std::string> keys) {
    const std::string title = tray::native_string("auto", "quit_dialog_title");
    // Without --sync: the shell's loop must run for the window to take the focus.
    if (parlix::testing::run_program(
            {"xdotool", "search", "--onlyvisible", "--name", title, "windowactivate"}) != 0) {
      return false;
    }
    (void)shell_->run_until([] { return false; }, 1s);
    keys.insert(keys.begin(), {"xdotool", "key"});
    return parlix::testing::run_program(keys) == 0;
  }

  bool session_active() {
    auto flow = state_.flow_controller.lock();
    return (*flow)->active.has_value();
  }

  static constexpr const char* kChildVariable = "PARLIX_QUIT_TEST_CHILD";
  static constexpr const char* kChildDataVariable = "PARLIX_QUIT_TEST_CHILD_DATA";

  std::optional<parlix::testing::XSession> x_;
  std::optional<parlix::testing::TempDir> tmp_;
  parlix::testing::LogCapture log_{"parlix_lib"};
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  std::unique_ptr<shell::GtkShell> shell_;
};

TEST_F(QuitOnX, KeepWorkingLeavesTheDictationRunning) {
  flow::testing::start_session_numbered(state_, 4, flow::FlowPhase::RecordingForScenario);
  quit_with({});
  ASSERT_TRUE(question_shown());
  // Escape closes the question: the same as "Keep working".
  ASSERT_TRUE(answer_with({"Escape"}));
  ASSERT_TRUE(
      shell_->run_until([&] { return log_.has("ExitRequested shutdown cancelled by user"); }, 30s));
  EXPECT_TRUE(session_active());
  EXPECT_FALSE(state_.exit_confirmed.load());
  EXPECT_FALSE(log_.has("shutdown confirmation unavailable"));
}

TEST_F(QuitOnX, AQuestionLeftUnansweredKeepsTheProcess) {
  flow::testing::start_session_numbered(state_, 5, flow::FlowPhase::RecordingForScenario);
  quit_with(shutdown_limits_from("2"));
  ASSERT_TRUE(question_shown());
  ASSERT_TRUE(shell_->run_until(
      [&] { return log_.has("shutdown confirmation unavailable; staying alive"); }, 30s));
  EXPECT_TRUE(session_active());
  EXPECT_FALSE(state_.exit_confirmed.load());
}

// Run by the case below as a process of its own, as the variable says: "confirm" quits with a
// dictation running and confirms the question, "idle" quits with nothing running (no question
// may hold it: the limit is a minute). Ending with 0 is the quit; anything else fails it.
TEST_F(QuitOnX, DISABLED_QuitChild) {
  const std::string mode = std::getenv(kChildVariable);
  if (mode == "confirm") {
    flow::testing::start_session_numbered(state_, 6, flow::FlowPhase::RecordingForScenario);
  }
  quit_with({});
  if (mode == "confirm") {
    ASSERT_TRUE(question_shown());
    // From "Keep working", the default, to "Quit and cancel".
    ASSERT_TRUE(answer_with({"Tab", "Return"}));
  }
  (void)shell_->run_until([] { return false; }, 30s);
  FAIL() << "still running after the quit";
}

TEST_F(QuitOnX, AQuitThatGoesThroughEndsTheProcessWithZero) {
  for (const char* mode : {"idle", "confirm"}) {
    SCOPED_TRACE(mode);
    ::setenv(kChildVariable, mode, 1);
    ::setenv(kChildDataVariable, (tmp_->path() / mode).c_str(), 1);
    const int status =
        parlix::testing::run_program({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=QuitOnX.DISABLED_QuitChild"});
    ::unsetenv(kChildVariable);
    ::unsetenv(kChildDataVariable);
    EXPECT_EQ(status, 0);
  }
}

}  // namespace quit_desktop_test
}  // namespace parlix::lifecycle
