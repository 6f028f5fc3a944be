// The front-end stub page on a private X server calls the application's commands through the
// real page bridge and dispatcher, and gets JSON and raw bytes back.
#include <cstdlib>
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

namespace parlix::commands {
namespace commands_desktop_test {

// Drives application commands from inside a real web page. A call made in the page passes through
// the invoke handler to the dispatcher, runs as a task on the runtime against the shared state,
// and its answer settles the page's promise. The tests never hold that promise: their script
// stores its outcome in a window global, which they then read in a later evaluation. The shell and
// its handler must exist before a page is opened.
class StubPageOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the rest of the set-up and the test body, but TearDown still
    // runs, with the shell still null.
    ASSERT_TRUE(x_.ok()) << x_.error();
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    state_.runtime = &runtime_;
    auto context = app_context::build_app_context(assets::embedded::parlix_assets_stub());
    ASSERT_TRUE(context) << context.error();
    context_ = std::move(*context);
    auto shell = shell::GtkShell::create(context_, state_);
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    // Installed before any window exists, so the page's first call already has a receiver.
    shell_->set_invoke_handler(dispatcher_.invoke_handler());
  }

  void TearDown() override {
    // Tasks still running answer through the shell: they end before it goes.
    runtime_.shutdown();
    // Reached even when a test never started the history, as in the first one.
    history_.stop();
    shell_.reset();
  }

  // The stub page in the window "main", once its bridge is there.
  void open_page() {
    app_context::WindowConfig bar;
    bar.label = "main";
    bar.url = "/";
    bar.title = "Parlix";
    bar.width = 500;
    bar.height = 240;
    bar.visible = true;
    ASSERT_TRUE(shell_->create_window(bar));
    // The script yields null until the document has loaded and the bridge object is present, so no
    // test calls a bridge that isn't there yet.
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

  // Members are destroyed in reverse order: the dispatcher goes before the runtime and state it
  // was given, and the X session goes last.
  parlix::testing::XSession x_;
  parlix::testing::TempDir dir_;
  app_context::AppContext context_;
  AppState state_;
  history_commands::testing::SeededHistory history_{state_, dir_.path() / "history"};
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  Dispatcher dispatcher_{build_command_table(), runtime_, &state_};
  std::unique_ptr<shell::GtkShell> shell_;
};

TEST_F(StubPageOnX, ThePageGetsTheSnapshotAndTheTextOfAnUnknownCommand) {
  open_page();

  // As the page's own code calls: a promise per command, resolved or rejected by the answer.
  const std::string calls = R"(
      window.__answers = {};
      const keep = (name, promise) => promise.then((ok) => { window.__answers[name] = { ok }; },
          (error) => { window.__answers[name] = { error }; });
      keep('snapshot', window.__PARLIX__.invoke('get_configuration_snapshot', {}));
      keep('flow', window.__PARLIX__.invoke('get_flow_view', {}));
      keep('unknown', window.__PARLIX__.invoke('no_such_command', {}));
      keep('trust', window.__PARLIX__.invoke('request_accessibility_permission', {}));
      'sent';)";
  // This only confirms that the script ran to its final expression; the four answers arrive later.
  ASSERT_EQ(page_eval(calls), std::optional<std::string>("sent"));
  // Rejections are stored as objects too, so a failed command ends the wait and shows up in the
  // checks below.
  const auto answers = wait_in_page(
      "window.__answers.snapshot && window.__answers.flow && window.__answers.unknown && "
      "window.__answers.trust ? "
      "JSON.stringify(window.__answers) : null");
  ASSERT_TRUE(answers);
  const auto value = json::Value::parse(*answers);
  EXPECT_EQ(value.at("unknown"), json::Value({{"error", command_not_found("no_such_command")}}));
  // Only the type is checked: either true or false passes.
  EXPECT_TRUE(value.at("trust").at("ok").is_boolean());
  EXPECT_EQ(value.at("flow").at("ok").at("phase"), "idle");
  const auto& snapshot = value.at("snapshot").at("ok");
  // A literal, so it has to change together with the version the application reports.
  EXPECT_EQ(snapshot.at("appVersion"), "1.55.0");
  EXPECT_TRUE(snapshot.at("settings").is_object());
  EXPECT_EQ(snapshot.at("settings").at("uiLanguage"), "auto");
  EXPECT_TRUE(snapshot.at("scenarios").is_array());
}

// The one command that answers raw bytes: the page gets the stored recording as an ArrayBuffer.
TEST_F(StubPageOnX, ThePageReceivesAHistoryRecordingAsAnArrayBuffer) {
  const auto entry = history_commands::testing::fixture_entry(1);
  history_.seed(entry, std::vector<float>{0.1f, -0.2f, 0.3f, -0.4f});
  history_.start();
  // The expected bytes are read back from the store, so the test compares transport and assumes
  // nothing about how the samples are encoded.
  const auto stored = history_.handle().audio(entry.id).value();
  std::string hex;
  // Two lowercase digits per byte, matching the page's padStart: byte 10 becomes "0a" on both
  // sides.
  for (const auto byte : stored) hex += fmt::format("{:02x}", byte);
  open_page();

  // Doubled braces are literal ones for fmt; the single pair takes the entry id.
  ASSERT_EQ(page_eval(fmt::format(R"(
      window.__audio = null;
      window.__PARLIX__.invoke('history_audio', {{ entryId: '{}' }}).then(
          (b) => {{ window.__audio = {{ buffer: b instanceof ArrayBuffer,
              hex: Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('') }}; }},
          (error) => {{ window.__audio = {{ error }}; }});
      'sent';)",
                                  entry.id.text())),
            std::optional<std::string>("sent"));
  const auto answer = wait_in_page("window.__audio ? JSON.stringify(window.__audio) : null");
  ASSERT_TRUE(answer);
  // A rejection would leave an "error" key instead, so the comparison prints its reason.
  EXPECT_EQ(json::Value::parse(*answer), json::Value({{"buffer", true}, {"hex", hex}}));
}

}  // namespace commands_desktop_test
}  // namespace parlix::commands
