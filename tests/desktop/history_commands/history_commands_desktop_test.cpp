// The one history command that answers raw bytes, as the front end meets it: the recording
// received by a page in a real web view on a private X server.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/embedded/parlix_assets_stub.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatch.hpp"
#include "history_commands/test_commands.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "runtime/runtime.hpp"
#include "support/shell_page.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace parlix::history_commands {
namespace history_commands_desktop_test {

// Seeds one history recording, opens a page in a real web view and checks that the bytes its
// script gets from a history command equal those the history handle returns. A script's call goes
// from the page through the shell's invoke handler to the dispatcher, which was built with the
// runtime and a pointer to the shared state. The history is seeded and started before the page
// opens, and teardown shuts the runtime down before it stops the history and drops the shell.
class HistoryCommandsOnX : public ::testing::Test {
 protected:
  // The final 1 makes setenv replace a value already in the environment, so the variable names
  // this test's temporary directory whatever the caller had set.
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    // The dispatcher already holds the address of this state from construction, so the runtime is
    // filled in here, before a page can invoke anything.
    state_.runtime = &runtime_;
  }
  void TearDown() override {
    // Tasks still running answer through the shell: they end before it goes.
    runtime_.shutdown();
    history_.stop();
    shell_.reset();
  }

  void open_page() {
    auto context = app_context::build_app_context(assets::embedded::parlix_assets_stub());
    ASSERT_TRUE(context) << context.error();
    context_ = std::move(*context);
    auto shell = shell::GtkShell::create(context_, state_);
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    // Set before the window exists, so that no script of the page can run without a handler behind
    // it.
    shell_->set_invoke_handler(dispatcher_.invoke_handler());
    app_context::WindowConfig settings;
    settings.label = "main";
    settings.url = "/";
    settings.title = "Parlix";
    settings.width = 500;
    settings.height = 400;
    settings.visible = true;
    ASSERT_TRUE(shell_->create_window(settings));
    // Both conditions matter: the test calls invoke on that object, so a loaded document alone is
    // not enough.
    ASSERT_TRUE(wait_in_page(
        "document.readyState === 'complete' && typeof window.__PARLIX__ === 'object' ? 'ready' : "
        "null"));
  }
  std::optional<std::string> page_eval(std::string script) {
    return parlix::testing::page_eval(*shell_, "main", std::move(script));
  }
  std::optional<std::string> wait_in_page(const std::string& script) {
    return parlix::testing::wait_in_page(*shell_, "main", script);
  }

  parlix::testing::XSession x_;
  parlix::testing::TempDir dir_;
  app_context::AppContext context_;
  AppState state_;
  // Members are built in declaration order, so this has to stay below the state and the directory
  // it is given.
  testing::SeededHistory history_{state_, dir_.path() / "history"};
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  commands::Dispatcher dispatcher_{commands::build_command_table(), runtime_, &state_};
  std::unique_ptr<shell::GtkShell> shell_;
};

TEST_F(HistoryCommandsOnX, ThePageReceivesTheRecordingAsAnArrayBuffer) {
  const auto entry = testing::fixture_entry(1);
  history_.seed(entry, std::vector<float>{0.1f, -0.2f, 0.3f, -0.4f});
  history_.start();
  const auto stored = history_.handle().audio(entry.id).value();
  std::string hex;
  // Two lower-case digits per byte, as the page's padStart produces: 10 becomes "0a" on both
  // sides.
  for (const auto byte : stored) hex += fmt::format("{:02x}", byte);
  open_page();

  // The script's value is 'sent' while the promise is still open; its outcome lands in
  // window.__audio. Doubled braces are fmt's escape for single ones, and only the lone pair takes
  // the entry id.
  ASSERT_EQ(page_eval(fmt::format(R"(
      window.__audio = null;
      window.__PARLIX__.invoke('history_audio', {{ entryId: '{}' }}).then(
          (b) => {{ window.__audio = {{ buffer: b instanceof ArrayBuffer,
              hex: Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('') }}; }},
          (error) => {{ window.__audio = {{ error }}; }});
      'sent';)",
                                  entry.id.text())),
            std::optional<std::string>("sent"));
  // A rejection fills the variable too, so it shows up as a mismatch below rather than as a wait
  // without an answer.
  const auto answer = wait_in_page("window.__audio ? JSON.stringify(window.__audio) : null");
  ASSERT_TRUE(answer);
  // The hex alone could not tell an ArrayBuffer from a plain array of numbers, since Uint8Array
  // accepts both; the buffer flag does.
  EXPECT_EQ(json::Value::parse(*answer), json::Value({{"buffer", true}, {"hex", hex}}));
}

}  // namespace history_commands_desktop_test
}  // namespace parlix::history_commands
