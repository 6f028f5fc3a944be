#pragma once

// The record-bar window on a private X server with openbox: the real shell with the test pages,
// the application state with a runtime for the drag workers, a data directory of its own, and
// the X tools (xprop, xwininfo, xdotool) as the user and the window manager's witnesses.
//
// The GTK loop runs on the test's thread: every wait pumps it (`until`), since the drag
// workers' window queries are answered there.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/embedded/parlix_window_test_pages.hpp"
#include "parlix_test_paths.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "record_bar_placement/record_bar_placement.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"
#include "window/drag.hpp"
#include "window/overlay.hpp"
#include "window/sizing.hpp"
#include "window/visibility.hpp"

namespace parlix::window::desktop {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kPatience = 30s;

// What a program run under the test's DISPLAY printed.
inline std::string output_of(const std::string& command) {
  return parlix::testing::command_output(command);
}

inline std::string hex(std::uint64_t id) { return fmt::format("{:#x}", id); }

// The window _NET_ACTIVE_WINDOW names, 0 for none.
inline std::uint64_t active_window() {
  const std::string out = output_of("xprop -root -notype _NET_ACTIVE_WINDOW");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("window id # (0x[0-9a-fA-F]+)"))) return 0;
  return std::stoull(m[1].str(), nullptr, 16);
}

class WindowOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    auto context = app_context::build_app_context(assets::embedded::parlix_window_test_pages());
    ASSERT_TRUE(context) << context.error();
    context_ = std::move(*context);
    shell::ShellOptions options;
    options.log_stream = false;
    auto shell = shell::GtkShell::create(context_, state_, std::move(options));
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    shell_->set_invoke_handler([this](shell::Invocation& call) { return handle(call); });
    state_.runtime = &runtime_;
    ASSERT_TRUE(shell_->create_configured_windows());
  }

  void TearDown() override {
    // A failed case shows what the window code said.
    if (HasFailure()) {
      for (const auto& record : log_.records())
        std::fprintf(stderr, "log: %s\n", record.line.c_str());
      std::lock_guard lock(reports_mutex_);
      for (const auto& [w, kind, data] : reports_) {
        std::fprintf(stderr, "page %s: %s %s\n", w.c_str(), kind.c_str(), data.dump().c_str());
      }
    }
    // The workers ask the shell; they end while it is still there.
    runtime_.shutdown();
    shell_.reset();
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
    return shell_->run_until(done, limit);
  }
  // Lets the loop run for a while, for what must not happen.
  void pump(std::chrono::milliseconds period) {
    (void)shell_->run_until([] { return false; }, period);
  }

  // Creates the bar with its page loaded; at `at` when given.
  void create_bar() {
    ASSERT_TRUE(create_main_overlay_window(*shell_));
    ASSERT_TRUE(until([&] { return reported("main", "ready"); }));
    bar_ = *shell_->native_window_id("main");
  }

  void show_bar_at(shell::Point at) {
    ASSERT_TRUE(shell_->set_window_position("main", at));
    ASSERT_TRUE(show_overlay_window(*shell_, "main"));
    ASSERT_TRUE(until([&] { return mapped(bar_) && frame_at(at); }));
  }

  bool frame_at(shell::Point at) {
    const auto s = shell_->window_state("main");
    return s && s->position == at;
  }

  static bool mapped(std::uint64_t window) {
    return output_of("xwininfo -id " + hex(window)).find("Map State: IsViewable") !=
           std::string::npos;
  }

  // The window's absolute top-left, as the X server has it.
  static std::optional<shell::Point> x_position(std::uint64_t window) {
    const std::string out = output_of("xwininfo -id " + hex(window));
    std::smatch x, y;
    if (!std::regex_search(out, x, std::regex("Absolute upper-left X:\\s+(-?\\d+)")) ||
        !std::regex_search(out, y, std::regex("Absolute upper-left Y:\\s+(-?\\d+)"))) {
      return std::nullopt;
    }
    return shell::Point{std::stod(x[1].str()), std::stod(y[1].str())};
  }

  static std::string xprop(std::uint64_t window) { return output_of("xprop -id " + hex(window)); }

  // xdotool as the user; waits for it.
  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(parlix::testing::run_program(args), 0) << args[1];
  }

  bool reported(std::string_view window, std::string_view what) {
    std::lock_guard lock(reports_mutex_);
    for (const auto& [w, kind, data] : reports_) {
      if (w == window && kind == what) return true;
    }
    return false;
  }
  // What one window's page reported, in order: every page hears every event.
  std::vector<json::Value> reports_of(std::string_view window, std::string_view what) {
    std::lock_guard lock(reports_mutex_);
    std::vector<json::Value> out;
    for (const auto& [w, kind, data] : reports_) {
      if (w == window && kind == what) out.push_back(data);
    }
    return out;
  }

  std::optional<record_bar_placement::RecordBarPlacement> stored_placement() const {
    const auto path = data_.path() / "com.parlix" / "record_bar_placement.json";
    if (!fs::exists(path)) return std::nullopt;
    auto parsed =
        record_bar_placement::parse_record_bar_placement(parlix::testing::read_file(path));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  void write_settings(const json::Value& settings) {
    fs::create_directories(data_.path() / "com.parlix");
    parlix::testing::write_file(data_.path() / "com.parlix" / "settings.json", settings.dump());
    // Read again from the file at the next use.
    (void)state_.settings_cache.write([](auto& cached) { cached.reset(); });
  }

  void set_placement(const record_bar_placement::RecordBarPlacement& placement) {
    auto controller = state_.record_bar_placement.lock();
    ASSERT_TRUE(controller);
    (*controller)->initialize(placement);
  }

  // A PNG of the screen's rectangle, as the X server shows it.
  void screenshot(std::string_view name, int x, int y, int width, int height);

  parlix::testing::XSession x_;
  parlix::testing::LogCapture log_{"parlix_lib"};
  parlix::testing::TempDir data_;
  app_context::AppContext context_;
  AppState state_;
  std::unique_ptr<shell::GtkShell> shell_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  std::uint64_t bar_ = 0;

 private:
  bool handle(shell::Invocation& call) {
    if (call.command != "test_report") return false;
    const json::Value* args = std::get_if<json::Value>(&call.payload);
    if (args != nullptr && args->is_object()) {
      std::lock_guard lock(reports_mutex_);
      reports_.push_back(
          {call.window, args->value("what", ""), args->value("data", json::Value())});
    }
    call.responder->respond(shell::AnswerJson{"null"});
    return true;
  }

  struct Report {
    std::string window;
    std::string what;
    json::Value data;
  };
  std::mutex reports_mutex_;
  std::vector<Report> reports_;
};

}  // namespace parlix::window::desktop
