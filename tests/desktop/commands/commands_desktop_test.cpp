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
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace parlix::commands {
namespace commands_desktop_test {

using namespace std::chrono_literals;

constexpr auto kPatience = 60s;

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
    std::optional<std::string> result;
    bool answered = false;
    shell_->evaluate("main", std::move(script), [&](shell::Result<std::string> r) {
      if (r) result = std::move(*r);
      answered = true;
    });
    if (!shell_->run_until([&] { return answered; }, kPatience)) return std::nullopt;
    return result;
  }

  // Polls the page until `script` gives a text other than "null".
  std::optional<std::string> wait_in_page(const std::string& script) {
    std::optional<std::string> value;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      value = page_eval(script);
      if (value && *value != "null") return value;
      shell_->run_until([] { return false; }, 50ms);
    }
    return std::nullopt;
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
      keep('unwired', window.__PARLIX__.invoke('open_update_window', {}));
      'sent';)";
  ASSERT_EQ(page_eval(calls), std::optional<std::string>("sent"));
  const auto answers = wait_in_page(
      "window.__answers.snapshot && window.__answers.flow && window.__answers.unwired ? "
      "JSON.stringify(window.__answers) : null");
  ASSERT_TRUE(answers);
  const auto value = json::Value::parse(*answers);
  EXPECT_EQ(value.at("unwired"), json::Value({{"error", not_available("open_update_window")}}));
  EXPECT_EQ(value.at("flow").at("ok").at("phase"), "idle");
  const auto& snapshot = value.at("snapshot").at("ok");
  EXPECT_EQ(snapshot.at("appVersion"), "1.55.0");
  EXPECT_TRUE(snapshot.at("settings").is_object());
  EXPECT_EQ(snapshot.at("settings").at("uiLanguage"), "auto");
  EXPECT_TRUE(snapshot.at("scenarios").is_array());
}

}  // namespace commands_desktop_test
}  // namespace parlix::commands
