/*
 * Drives both Escape routes through a fake plugin, flow and bar, and checks the recorded calls in
 * order. Accelerator presses are handled on tasks, so the tests wait for the last expected line
 * before they compare the whole list. The slot and the plugin's own registration are checked
 * separately, since either could go stale without the other.
 */
#include "hotkey_registry/escape.hpp"

#include <gtest/gtest.h>

#include <future>

#include "hotkey_registry/registry.hpp"
#include "hotkey_registry/test_support.hpp"

namespace parlix::hotkey_registry {
namespace escape_test {

namespace kb = platform::keyboard;
using namespace std::chrono_literals;
using testing::no_hotkeys;
using testing::shortcut;

class EscapeToClose : public testing::HotkeyFixture {
 protected:
  const hotkey::Shortcut escape_ = shortcut("Escape");

  // Reads the slot in the application state, not the plugin.
  bool registered() { return (**state_.escape_shortcut.lock()).has_value(); }
};

TEST_F(EscapeToClose, RegistersOnceAndUnregistersOnce) {
  register_escape_to_close(app_, state_);
  register_escape_to_close(app_, state_);
  EXPECT_TRUE(registered());
  // One line after two calls: the second stopped at the filled slot.
  EXPECT_EQ(plugin_->calls(), std::vector<std::string>{"register Escape"});

  unregister_escape_to_close(app_, state_);
  unregister_escape_to_close(app_, state_);
  EXPECT_FALSE(registered());
  EXPECT_EQ(plugin_->calls(), (std::vector<std::string>{"register Escape", "unregister Escape"}));
}

TEST_F(EscapeToClose, PressWithoutASessionHidesTheBarAndReleasesEscape) {
  register_escape_to_close(app_, state_);
  // The release comes first and must start nothing; if it did, the list below would hold a second
  // "cancel recording".
  EXPECT_TRUE(plugin_->release(escape_));
  EXPECT_TRUE(plugin_->press(escape_));

  ASSERT_TRUE(flow_->wait_for("hide"));
  EXPECT_EQ(flow_->calls(), (std::vector<std::string>{"cancel recording", "hide"}));
  // The window side releases Escape right after it noted the hide, on the press's task.
  EXPECT_TRUE(
      testing::eventually([&] { return !registered() && !plugin_->is_registered(escape_); }));
}

TEST_F(EscapeToClose, PressDuringADictationCancelsItAndSealsTheSession) {
  // The number comes back in "finish 7", which shows that the active session's id was passed on.
  flow::testing::start_session_numbered(state_, 7, flow::FlowPhase::RecordingForScenario);
  register_escape_to_close(app_, state_);
  EXPECT_TRUE(plugin_->press(escape_));

  ASSERT_TRUE(flow_->wait_for("finish 7"));
  // No "hide" line: with a session, finishing it takes the place of the separate hide call.
  EXPECT_EQ(flow_->calls(), (std::vector<std::string>{"cancel recording", "finish 7"}));
}

TEST_F(EscapeToClose, FailuresAreLogged) {
  testing::LogLines log("parlix_lib::hotkey_registry");
  plugin_->fail_with("grab refused");
  register_escape_to_close(app_, state_);
  EXPECT_FALSE(registered());
  EXPECT_TRUE(log.contains("escape: не удалось зарегистрировать перехват Escape: grab refused"));

  // Lifts the plugin's refusal, so that only the hide can fail from here on.
  plugin_->fail_with(std::nullopt);
  bar_->fail_hide("окно недоступно");
  // Called directly rather than by a press, so it has finished when the log is read. Without a
  // session it takes the hide path, where the failure was set.
  close_bar_on_escape(app_);
  EXPECT_TRUE(log.contains("escape: не удалось скрыть рекорд-бар: окно недоступно"));
}

TEST_F(EscapeToClose, ReRegisteringTheConfiguredHotkeysLeavesEscapeAlone) {
  register_escape_to_close(app_, state_);
  auto settings = no_hotkeys();
  settings.recording_hotkey = "Ctrl+K";
  // Fills another role, so that unregister_all_hotkeys has something to remove while Escape must
  // stay.
  ASSERT_TRUE(register_config_hotkeys(app_, state_, settings, {}));
  unregister_all_hotkeys(app_, state_);
  EXPECT_TRUE(registered());
  EXPECT_TRUE(plugin_->is_registered(escape_));
}

TEST_F(EscapeToClose, TheTapsEscapeActsOnlyOnAnActiveSession) {
  register_escape_tap(app_);
  type({{kb::EventType::KeyDown, kb::kKeyEscape, 0, false},
        {kb::EventType::KeyUp, kb::kKeyEscape, 0, false}});
  // A job queued behind the first press's callback: once it ran, that callback has too.
  std::promise<void> behind;
  hotkey::macos_tap::dispatch(
      {hotkey::TapJob{std::make_shared<const std::function<void(hotkey::AppHandle)>>(
                          [&behind](hotkey::AppHandle) { behind.set_value(); }),
                      &app_}});
  // The session may start only after this wait; otherwise the first press's callback could still
  // be pending, find session 9 and finish it.
  ASSERT_EQ(behind.get_future().wait_for(20s), std::future_status::ready);
  flow::testing::start_session_numbered(state_, 9, flow::FlowPhase::RecordingForScenario);
  // Shift is held on purpose: the tap's callback answers to Escape with modifiers as well.
  type({{kb::EventType::KeyDown, kb::kKeyEscape, kb::kFlagShift, false}});
  ASSERT_TRUE(flow_->wait_for("finish 9"));
  // The callbacks run in order: the first press, without a session, did nothing.
  EXPECT_EQ(flow_->calls(), (std::vector<std::string>{"cancel recording", "finish 9"}));
}

}  // namespace escape_test
}  // namespace parlix::hotkey_registry
