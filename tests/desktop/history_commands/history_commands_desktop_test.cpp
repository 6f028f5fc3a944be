// The history commands where the front end meets them: the diagnostics copy read back by
// another program (xclip) from a private X server, and the audio answer received by a page in a
// real web view.
#include <algorithm>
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
#include "history_commands/copy.hpp"
#include "history_commands/test_commands.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace parlix::history_commands {
namespace history_commands_desktop_test {

using namespace std::chrono_literals;
using parlix::testing::read_file;
using parlix::testing::run_program;

constexpr auto kPatience = 60s;

class HistoryCommandsOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    state_.runtime = &runtime_;
  }
  void TearDown() override {
    // Tasks still running answer through the shell: they end before it goes.
    runtime_.shutdown();
    history_.stop();
    shell_.reset();
  }

  std::string xclip_out() {
    const auto file = dir_.path() / "out.txt";
    std::filesystem::remove(file);
    EXPECT_EQ(
        run_program(
            {"sh", "-c", "xclip -selection clipboard -t UTF8_STRING -o > '" + file.string() + "'"}),
        0);
    return read_file(file);
  }

  void open_page() {
    auto context = app_context::build_app_context(assets::embedded::parlix_assets_stub());
    ASSERT_TRUE(context) << context.error();
    context_ = std::move(*context);
    auto shell = shell::GtkShell::create(context_, state_);
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    shell_->set_invoke_handler(dispatcher_.invoke_handler());
    app_context::WindowConfig settings;
    settings.label = "main";
    settings.url = "/";
    settings.title = "Parlix";
    settings.width = 500;
    settings.height = 400;
    settings.visible = true;
    ASSERT_TRUE(shell_->create_window(settings));
    ASSERT_TRUE(wait_in_page(
        "document.readyState === 'complete' && typeof window.__PARLIX__ === 'object' ? 'ready' : "
        "null"));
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
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      auto value = page_eval(script);
      if (value && *value != "null") return value;
      shell_->run_until([] { return false; }, 50ms);
    }
    return std::nullopt;
  }

  parlix::testing::XSession x_;
  parlix::testing::TempDir dir_;
  app_context::AppContext context_;
  AppState state_;
  testing::SeededHistory history_{state_, dir_.path() / "history"};
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  commands::Dispatcher dispatcher_{commands::build_command_table(), runtime_, &state_};
  std::unique_ptr<shell::GtkShell> shell_;
};

TEST_F(HistoryCommandsOnX, ADiagnosticsCopyPutsTheEntrysEightLinesOnTheClipboard) {
  // One recognition and one run.
  const auto entry = history::testing::full_entry();
  history_.seed(entry, std::vector<float>(800, 0.1f));
  history_.start();
  testing::CommandCaller caller(runtime_, state_, nullptr);
  EXPECT_EQ(caller.run("history_copy",
                       {{"entryId", entry.id.text()}, {"target", {{"kind", "diagnostics"}}}}),
            "ok null");
  const std::string pasted = xclip_out();
  EXPECT_EQ(std::count(pasted.begin(), pasted.end(), '\n'), 8);
  EXPECT_EQ(pasted, diagnostics_text(history_.handle().entry(entry.id)->entry));
  EXPECT_EQ(caller.run("history_copy",
                       {{"entryId", entry.id.text()}, {"target", {{"kind", "run"}, {"id", "u1"}}}}),
            "ok null");
  EXPECT_EQ(xclip_out(), "Hello, world 20");
}

TEST_F(HistoryCommandsOnX, ThePageReceivesTheRecordingAsAnArrayBuffer) {
  const auto entry = testing::fixture_entry(1);
  history_.seed(entry, std::vector<float>{0.1f, -0.2f, 0.3f, -0.4f});
  history_.start();
  const auto stored = history_.handle().audio(entry.id).value();
  std::string hex;
  for (const auto byte : stored) hex += fmt::format("{:02x}", byte);
  open_page();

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
  EXPECT_EQ(json::Value::parse(*answer), json::Value({{"buffer", true}, {"hex", hex}}));
}

}  // namespace history_commands_desktop_test
}  // namespace parlix::history_commands
