#pragma once

// The hotkey modules on a headless shell, a scripted keyboard, a recording global-shortcut
// plugin and the recording doubles of the flow seam and the record bar: what the registry, pause,
// Escape and capture tests share.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "flow/testing/recording_seam.hpp"
#include "health/health.hpp"
#include "hotkey/macos_tap.hpp"
#include "hotkey_registry/host.hpp"
#include "logging.hpp"
#include "platform/global_shortcut/fake_global_shortcut.hpp"
#include "platform/keyboard/scripted_backend.hpp"
#include "platform/shell/headless.hpp"
#include "runtime/runtime.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/settings.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::hotkey_registry::testing {

inline hotkey::Shortcut shortcut(std::string_view text) { return *hotkey::parse_shortcut(text); }

using parlix::testing::eventually;

inline scenarios::Scenario scenario_with(std::string id, std::string title, std::string hotkey,
                                         bool enabled = true) {
  auto scenario = scenarios::Scenario::voice_default(id, title, "mic", "{{input}}");
  scenario.hotkey = std::move(hotkey);
  scenario.enabled = enabled;
  return scenario;
}

// Settings whose hotkeys are all empty unless a test sets them.
inline settings::Settings no_hotkeys() {
  settings::Settings s;
  s.recording_hotkey.clear();
  s.scenario_picker_hotkey.clear();
  s.settings_hotkey.clear();
  s.prev_scenario_hotkey.clear();
  s.next_scenario_hotkey.clear();
  s.voice_prev_scenario_hotkey.clear();
  s.voice_next_scenario_hotkey.clear();
  return s;
}

// Records the messages logged on targets that start with `prefix`.
class LogLines : public parlix::testing::LogCapture {
 public:
  explicit LogLines(std::string prefix) : LogCapture(std::move(prefix), logging::level()) {}

  // The messages, without their line heads.
  std::vector<std::string> lines() const { return messages(); }
  bool contains(std::string_view line) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
};

class HotkeyFixture : public ::testing::Test {
 protected:
  HotkeyFixture() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    seams_.install(state_);
  }

  void SetUp() override {
    platform::keyboard::install_backend(keyboard_);
    hotkey::macos_tap::reset_state_for_tests();
    platform::global_shortcut::install(plugin_);
    install(std::chrono::seconds(300));
  }

  void TearDown() override {
    hotkey::macos_tap::shutdown();
    hotkey::macos_tap::reset_state_for_tests();
    runtime_.shutdown();
    install_host(Host{});
    platform::global_shortcut::install(nullptr);
    platform::keyboard::install_backend(nullptr);
  }

  // The host with the fixture's runtime and the stored configuration below.
  void install(std::chrono::milliseconds pause_deadline) {
    Host host;
    host.runtime = &runtime_;
    host.pause_deadline = pause_deadline;
    host.load_settings = [this](shell::App&) {
      std::lock_guard lock(stored_mutex_);
      return stored_settings_;
    };
    host.load_scenarios = [this](shell::App&) {
      std::lock_guard lock(stored_mutex_);
      return stored_scenarios_;
    };
    install_host(std::move(host));
  }

  void store(settings::Settings settings, std::vector<scenarios::Scenario> scenarios) {
    std::lock_guard lock(stored_mutex_);
    stored_settings_ = std::move(settings);
    stored_scenarios_ = std::move(scenarios);
  }

  // The compact JSON of one role's health status; "none" when there is none.
  std::string status(const std::string& key) {
    auto snapshot = health::get_health_snapshot(state_);
    if (!snapshot) return "lock failed";
    const auto it = snapshot->hotkeys.find(key);
    if (it == snapshot->hotkeys.end()) return "none";
    return health::to_json(it->second).dump();
  }

  // Pushes events through the tap and waits until it has answered them all.
  void type(std::vector<platform::keyboard::KeyEvent> events) {
    const auto before = keyboard_->answers().size();
    for (const auto& event : events) keyboard_->push(event);
    ASSERT_TRUE(keyboard_->wait_for_answers(before + events.size(), std::chrono::seconds(10)));
  }

  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  std::shared_ptr<platform::keyboard::ScriptedBackend> keyboard_ =
      std::make_shared<platform::keyboard::ScriptedBackend>();
  std::shared_ptr<platform::global_shortcut::FakeGlobalShortcut> plugin_ =
      std::make_shared<platform::global_shortcut::FakeGlobalShortcut>();
  // The flow seam and the record bar, noting their calls in one log.
  flow::testing::RecordingSeams seams_;
  std::shared_ptr<flow::testing::RecordingFlowSeam> flow_ = seams_.flow;
  std::shared_ptr<flow::testing::RecordingRecordBar> bar_ = seams_.bar;
  std::mutex stored_mutex_;
  settings::Settings stored_settings_ = no_hotkeys();
  std::vector<scenarios::Scenario> stored_scenarios_;
  // Declared last: its tasks and timers end before anything they use goes away.
  runtime::Runtime runtime_{runtime::RuntimeOptions{2, 8, std::chrono::seconds(10)}};
};

}  // namespace parlix::hotkey_registry::testing
