#pragma once

// The hotkeys on a private X server: the real keyboard tap and global-shortcut plugin, keys
// typed with xdotool (an independent XTest client, as a user's keyboard is seen), a window that
// has the focus and reports what reached it, and the recording flow seam behind a headless
// shell.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../hotkey/key_client_fixture.hpp"
#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "flow/testing/recording_seam.hpp"
#include "hotkey/macos_tap.hpp"
#include "hotkey_capture/session.hpp"
#include "hotkey_registry/host.hpp"
#include "hotkey_registry/test_support.hpp"
#include "platform/global_shortcut/global_shortcut.hpp"
#include "platform/global_shortcut/x11_global_shortcut.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "platform/shell/headless.hpp"
#include "runtime/runtime.hpp"

namespace parlix::hotkey_registry::desktop {

using namespace std::chrono_literals;

using testing::eventually;
using testing::no_hotkeys;
using testing::scenario_with;

class HotkeysOnX : public parlix::testing::KeyClientTest {
 protected:
  HotkeysOnX() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {}

  void SetUp() override {
    // No window manager: nothing takes the focus from the key window while keys are typed.
    ASSERT_NO_FATAL_FAILURE(start_x(
        parlix::testing::XSession::Options{.window_manager = false, .screen = "1280x800x24"}));
    hotkey::macos_tap::reset_state_for_tests();
    platform::keyboard::install_backend(nullptr);
    // A plugin of its own for this server.
    platform::global_shortcut::install(platform::global_shortcut::make_x11_global_shortcut());
    seams_.install(state_);
    Host host;
    host.runtime = &runtime_;
    host.load_settings = [this](shell::App&) {
      std::lock_guard lock(stored_mutex_);
      return stored_settings_;
    };
    host.load_scenarios = [this](shell::App&) {
      std::lock_guard lock(stored_mutex_);
      return stored_scenarios_;
    };
    install_host(std::move(host));

    ASSERT_NO_FATAL_FAILURE(start_key_client());
  }

  void TearDown() override {
    hotkey_capture::shutdown();
    hotkey::macos_tap::shutdown();
    hotkey::macos_tap::reset_state_for_tests();
    runtime_.shutdown();
    install_host(Host{});
    platform::global_shortcut::install(nullptr);
    platform::keyboard::install_backend(nullptr);
    stop_key_client_and_x();
  }

  void store(settings::Settings settings, std::vector<scenarios::Scenario> scenarios) {
    std::lock_guard lock(stored_mutex_);
    stored_settings_ = std::move(settings);
    stored_scenarios_ = std::move(scenarios);
  }

  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  // The flow seam and the record bar, noting their calls in one log.
  flow::testing::RecordingSeams seams_;
  std::shared_ptr<flow::testing::RecordingFlowSeam> flow_ = seams_.flow;
  std::mutex stored_mutex_;
  settings::Settings stored_settings_ = no_hotkeys();
  std::vector<scenarios::Scenario> stored_scenarios_;
  // Declared last: its tasks end before anything they use goes away.
  runtime::Runtime runtime_{runtime::RuntimeOptions{2, 8, std::chrono::seconds(10)}};
};

}  // namespace parlix::hotkey_registry::desktop
