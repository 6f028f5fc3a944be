#pragma once

// The picker, the hotkey actions and the session operations on a real flow controller: the
// stored scenarios and settings of a data directory of their own, the scripted microphone for
// the captures they start, the record bar "main" of a headless shell behind the recording
// record-bar double, and deliveries into the platform and text-output doubles through scripted
// typing keys. The tasks the operations start run on the fixture's runtime.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapters/testing/doubles.hpp"
#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "flow/session.hpp"
#include "flow/state.hpp"
#include "flow/testing/recording_seam.hpp"
#include "paths.hpp"
#include "platform/keyboard/scripted_typing.hpp"
#include "recording/start.hpp"
#include "recording/test_support.hpp"
#include "scenarios/scenarios.hpp"
#include "settings_store/section.hpp"
#include "support/eventually.hpp"

namespace parlix::flow::testing {

// A scenario of that kind without steps: its input is delivered unchanged.
inline scenarios::Scenario picker_scenario(std::string id, scenarios::ScenarioKind kind,
                                           bool voice_instruction = false) {
  scenarios::Scenario s;
  s.title = "Сценарий " + id;
  s.id = std::move(id);
  s.icon = "icon-" + s.id;
  s.kind = kind;
  s.preset = false;
  s.pipeline.source = kind == scenarios::ScenarioKind::Voice
                          ? scenarios::PipelineSource::Voice
                          : scenarios::PipelineSource::SelectedText;
  s.pipeline.voiceInstruction = voice_instruction;
  return s;
}

class PickerFixture : public recording::testing::ScriptedMicrophoneTest {
 protected:
  PickerFixture() {
    seams_.install(state_);
    state_.output_platform = platform_;
    state_.text_output = output_;
    state_.typing_keys = keys_;
    app_context::WindowConfig bar;
    bar.label = "main";
    bar.visible = false;
    EXPECT_TRUE(app_.create_window(bar));
  }
  ~PickerFixture() override {
    recording::cancel_active_recording(state_);
    runtime_.shutdown();
    recording::cancel_active_recording(state_);
  }

  // The stored scenario list (repaired on reading, so "voice-assistant" is always there).
  void store_scenarios(const std::vector<scenarios::Scenario>& list) {
    const auto dir = paths::app_data_dir();
    ASSERT_TRUE(dir);
    std::filesystem::create_directories(*dir);
    ASSERT_TRUE(settings_store::save_section(*dir, settings_store::kScenariosSection, list));
  }

  template <class F>
  auto with_session(F&& f) {
    auto flow = state_.flow_controller.lock();
    return f(*(*flow)->active);
  }
  bool session_active() { return (*state_.flow_controller.lock())->active.has_value(); }
  FlowView view() { return *current_flow_view(state_); }

  std::size_t flow_changes() const { return app_.events().emitted("flow-changed").size(); }
  std::vector<nlohmann::json> notices() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : app_.events().emitted("flow-notice")) {
      out.push_back(nlohmann::json::parse(e.payload));
    }
    return out;
  }
  static std::vector<std::string> ids(const PickerRoster& roster) {
    std::vector<std::string> out;
    for (const RosterItem& item : roster.items) out.push_back(item.id);
    return out;
  }
  bool capture_running() { return (*state_.stream_handle.lock())->has_value(); }
  // Waits until `text` was put on the clipboard for a paste.
  bool delivered(const std::string& text) {
    return parlix::testing::eventually([&] {
      for (const auto& written : output_->written()) {
        if (written == text) return true;
      }
      return false;
    });
  }

  RecordingSeams seams_;
  std::shared_ptr<adapters::testing::FakePlatform> platform_ =
      std::make_shared<adapters::testing::FakePlatform>();
  std::shared_ptr<adapters::testing::RecordingTextOutput> output_ =
      std::make_shared<adapters::testing::RecordingTextOutput>();
  std::shared_ptr<platform::keyboard::ScriptedTypingKeys> keys_ =
      std::make_shared<platform::keyboard::ScriptedTypingKeys>();
};

}  // namespace parlix::flow::testing
