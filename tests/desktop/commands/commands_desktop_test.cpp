// The front-end stub page on a private X server calls the application's commands through the
// real page bridge and dispatcher.
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/embedded/parlix_assets_stub.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatch.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "runtime/runtime.hpp"
#include "support/shell_page.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace parlix::commands {
namespace commands_desktop_test {

class StubPageOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    auto context = app_context::build_app_context(assets::embedded::parlix_assets_stub());
    ASSERT_TRUE(context) << context.error();
    context_ = std::move(*context);
    auto shell = shell::GtkShell::create(context_, state_);
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    shell_->set_invoke_handler(dispatcher_.invoke_handler());
  }

  void TearDown() override {
    // Tasks still running answer through the shell: they end before it goes.
    runtime_.shutdown();
    shell_.reset();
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
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  Dispatcher dispatcher_{build_command_table(), runtime_, &state_};
  std::unique_ptr<shell::GtkShell> shell_;
};

TEST_F(StubPageOnX, ThePageGetsTheSnapshotAndTheTextOfAnUnwiredCommand) {
  app_context::WindowConfig bar;
  bar.label = "main";
  bar.url = "/";
  bar.title = "Parlix";
  bar.width = 500;
  bar.height = 240;
  bar.visible = true;
  ASSERT_TRUE(shell_->create_window(bar));
  ASSERT_TRUE(wait_in_page(
      "document.readyState === 'complete' && typeof window.__PARLIX__ === 'object' ? 'ready' : "
      "null"));

  // As the page's own code calls: a promise per command, resolved or rejected by the answer.
  const std::string calls = R"(
      window.__answers = {};
      const keep = (name, promise) => promise.then((ok) => { window.__answers[name] = { ok }; },
          (error) => { window.__answers[name] = { error }; });
      keep('snapshot', window.__PARLIX__.invoke('get_configuration_snapshot', {}));
      keep('flow', window.__PARLIX__.invoke('get_flow_view', {}));
      'sent';)";
  ASSERT_EQ(page_eval(calls), std::optional<std::string>("sent"));
  const auto answers = wait_in_page(
      "window.__answers.snapshot && window.__answers.flow ? JSON.stringify(window.__answers) : "
      "null");
  ASSERT_TRUE(answers);
  const auto value = json::Value::parse(*answers);
  EXPECT_EQ(value.at("flow"), json::Value({{"error", not_available("get_flow_view")}}));
  const auto& snapshot = value.at("snapshot").at("ok");
  EXPECT_EQ(snapshot.at("appVersion"), "1.55.0");
  EXPECT_TRUE(snapshot.at("settings").is_object());
  EXPECT_EQ(snapshot.at("settings").at("uiLanguage"), "auto");
  EXPECT_TRUE(snapshot.at("scenarios").is_array());
}

}  // namespace commands_desktop_test
}  // namespace parlix::commands
