// Recording a new hotkey on a private X server: keys typed with xdotool become "hotkey-capture"
// events, never reach the focused window, and the paused hotkeys come back afterwards.

#include "desktop_fixture.hpp"
#include "hotkey_capture/capture.hpp"
#include "hotkey_capture/session.hpp"
#include "hotkey_registry/registry.hpp"

namespace parlix::hotkey_capture {
namespace capture_desktop_test {

using hotkey_registry::desktop::eventually;
using hotkey_registry::desktop::no_hotkeys;
using namespace std::chrono_literals;

class HotkeyCaptureOnX : public hotkey_registry::desktop::HotkeysOnX {
 protected:
  void SetUp() override {
    HotkeysOnX::SetUp();
    auto settings = no_hotkeys();
    settings.recording_hotkey = "Ctrl+K";
    store(settings, {});
    hotkey_registry::register_all_hotkeys_from_store(app_, state_);
  }

  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : app_.events().emitted(kCaptureEvent)) out.push_back(e.payload);
    return out;
  }

  bool has_event(const std::string& payload) {
    const auto all = events();
    return std::find(all.begin(), all.end(), payload) != all.end();
  }

  // The capture has ended and the recording hotkey fires again. The pause leaves the shortcut
  // in its slot and the resume clears the flag before it registers again, so only the plugin
  // tells that the key is grabbed on the server: a press before that reached the window.
  void expect_hotkeys_back() {
    ASSERT_TRUE(eventually([&] { return !running() && !**state_.hotkeys_paused.lock(); }));
    ASSERT_TRUE(eventually([&] {
      const auto shortcut = **state_.recording_shortcut.lock();
      return shortcut && platform::global_shortcut::plugin()->is_registered(*shortcut);
    }));
    flow_->clear();
    xdotool({"key", "ctrl+k"});
    EXPECT_TRUE(flow_->wait_for("recording phase=idle"));
  }
};

TEST_F(HotkeyCaptureOnX, CtrlKIsPendingThenCapturedAndReachesNobody) {
  ASSERT_TRUE(start(app_, false));

  // As a user types it: Ctrl down, K pressed and released, Ctrl up.
  xdotool({"keydown", "ctrl"});
  xdotool({"key", "k"});
  xdotool({"keyup", "ctrl"});

  const std::string captured = R"({"label":"⌃K","spec":"Ctrl+K","state":"captured"})";
  ASSERT_TRUE(eventually([&] { return has_event(captured); }))
      << ::testing::PrintToString(events());
  const auto all = events();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0], R"({"label":"⌃","state":"pending"})");
  EXPECT_EQ(all[1], R"({"label":"⌃K","state":"pending"})");
  EXPECT_EQ(all[2], captured);
  client_settle();
  EXPECT_EQ(count("press k"), 0);
  // The paused recording hotkey did not fire while it was being recorded.
  EXPECT_TRUE(flow_->calls().empty());
  expect_hotkeys_back();
}

TEST_F(HotkeyCaptureOnX, EscapeCancelsAndIsKeptFromTheWindow) {
  ASSERT_TRUE(start(app_, true));
  xdotool({"key", "Escape"});
  ASSERT_TRUE(eventually([&] { return has_event(R"({"state":"cancelled"})"); }));
  expect_hotkeys_back();
  client_settle();
  EXPECT_EQ(count("press Escape"), 0);
}

TEST_F(HotkeyCaptureOnX, IdlenessCancelsAndResumesTheHotkeys) {
  ASSERT_TRUE(start(app_, true, CaptureOptions{1s, 5s}));
  ASSERT_TRUE(eventually([&] { return has_event(R"({"state":"cancelled"})"); }));
  EXPECT_EQ(events(), std::vector<std::string>{R"({"state":"cancelled"})"});
  expect_hotkeys_back();
}

}  // namespace capture_desktop_test
}  // namespace parlix::hotkey_capture
