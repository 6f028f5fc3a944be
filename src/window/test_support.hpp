#pragma once

// The record-bar window code on the headless shell: a data directory of its own, a runtime for
// the drag workers, a recording global-shortcut plugin for Escape, and the log of the window
// target. Each test case is its own process, so the window owners start at 1.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "hotkey/shortcut.hpp"
#include "platform/global_shortcut/fake_global_shortcut.hpp"
#include "platform/shell/headless.hpp"
#include "record_bar_placement/record_bar_placement.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "window/drag.hpp"
#include "window/overlay.hpp"
#include "window/sizing.hpp"
#include "window/visibility.hpp"

namespace parlix::window::testing {

using parlix::testing::eventually;
namespace fs = std::filesystem;

class WindowFixture : public ::testing::Test {
 protected:
  WindowFixture() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    state_.runtime = &runtime_;
    platform::global_shortcut::install(shortcuts_);
    EXPECT_TRUE(app_.create_configured_windows());
  }
  ~WindowFixture() override {
    // The workers hold the shell: they end before it goes.
    runtime_.shutdown();
    platform::global_shortcut::install(nullptr);
  }

  fs::path data_dir() const { return tmp_.path() / "com.parlix"; }

  // The settings section as the program reads it, before anything was read.
  void write_settings(const json::Value& settings) {
    fs::create_directories(data_dir());
    parlix::testing::write_file(data_dir() / "settings.json", settings.dump());
  }

  // The placement on disk, none without the file.
  std::optional<record_bar_placement::RecordBarPlacement> stored_placement() const {
    const auto path = data_dir() / "record_bar_placement.json";
    if (!fs::exists(path)) return std::nullopt;
    auto parsed =
        record_bar_placement::parse_record_bar_placement(parlix::testing::read_file(path));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  void set_placement(const record_bar_placement::RecordBarPlacement& placement) {
    auto controller = state_.record_bar_placement.lock();
    ASSERT_TRUE(controller);
    (*controller)->initialize(placement);
  }

  record_bar_placement::RecordBarPlacementController controller() {
    auto controller = state_.record_bar_placement.lock();
    EXPECT_TRUE(controller);
    return controller ? **controller : record_bar_placement::RecordBarPlacementController{};
  }

  shell::WindowState main_state() { return *app_.window_state("main"); }

  bool escape_registered() const {
    return shortcuts_->is_registered(*hotkey::parse_shortcut("Escape"));
  }

  // Poisons a slot as a holder that failed would.
  template <class T>
  static void poison(app_state::Slot<T>& slot) {
    try {
      auto held = slot.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }

  parlix::testing::LogCapture log_{"parlix_lib"};
  parlix::testing::TempDir tmp_;
  std::shared_ptr<platform::global_shortcut::FakeGlobalShortcut> shortcuts_ =
      std::make_shared<platform::global_shortcut::FakeGlobalShortcut>();
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
};

}  // namespace parlix::window::testing
