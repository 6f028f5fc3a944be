// The X11 global-shortcut plugin on a private X server.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_fixture.hpp"

namespace parlix::platform::global_shortcut {
namespace global_shortcut_desktop_test {

using hotkey_registry::desktop::eventually;
using namespace std::chrono_literals;

hotkey::Shortcut shortcut(std::string_view text) { return *hotkey::parse_shortcut(text); }

class GlobalShortcutOnX : public hotkey_registry::desktop::HotkeysOnX {
 protected:
  void SetUp() override {
    HotkeysOnX::SetUp();
    plugin_ = make_x11_global_shortcut();
  }
  void TearDown() override {
    plugin_.reset();
    HotkeysOnX::TearDown();
  }

  Handler recorder() {
    return [this](const ShortcutEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(display(event.shortcut) +
                        (event.state == ShortcutState::Pressed ? " pressed" : " released"));
      changed_.notify_all();
    };
  }

  bool wait_events(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return events_.size() >= count; });
  }

  // True when the keys reached the window rather than an accelerator: the window reports `line`
  // once more by the time it gets an "x" typed after them.
  bool reaches_window(const std::string& keys, std::string_view line) {
    const int before = count(line);
    const int settled = count("release x");
    if (parlix::testing::run_program({"xdotool", "key", keys, "x"}) != 0) return false;
    return eventually([&] { return count("release x") > settled; }) && count(line) > before;
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::shared_ptr<GlobalShortcut> plugin_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

TEST_F(GlobalShortcutOnX, AnAcceleratorFiresOnPressAndReleaseAndItsKeyNeverReachesTheWindow) {
  ASSERT_TRUE(plugin_->register_shortcut(shortcut("Ctrl+K"), recorder()));
  EXPECT_TRUE(plugin_->is_registered(shortcut("Control+K")));

  xdotool({"key", "ctrl+k"});
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(events(), (std::vector<std::string>{"Ctrl+K pressed", "Ctrl+K released"}));
  client_settle();
  EXPECT_EQ(count("press k"), 0);

  // Without Ctrl the key is the window's.
  xdotool({"key", "k"});
  client_settle();
  EXPECT_EQ(count("press k"), 1);
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(GlobalShortcutOnX, CapsLockAndNumLockDoNotKeepItFromFiring) {
  ASSERT_TRUE(plugin_->register_shortcut(shortcut("Cmd+Shift+K"), recorder()));

  xdotool({"key", "Num_Lock"});
  xdotool({"key", "super+shift+k"});
  ASSERT_TRUE(wait_events(2));
  xdotool({"key", "Caps_Lock"});
  xdotool({"key", "super+shift+k"});
  ASSERT_TRUE(wait_events(4));
  xdotool({"key", "Num_Lock"});
  xdotool({"key", "super+shift+k"});
  ASSERT_TRUE(wait_events(6));
  xdotool({"key", "Caps_Lock"});
  EXPECT_EQ(events()[4], "Shift+Super+K pressed");
}

TEST_F(GlobalShortcutOnX, AGrabHeldByAnotherClientIsAlreadyRegistered) {
  auto other = make_x11_global_shortcut();
  ASSERT_TRUE(other->register_shortcut(shortcut("Ctrl+K"), [](const ShortcutEvent&) {}));

  auto refused = plugin_->register_shortcut(shortcut("Ctrl+K"), recorder());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "HotKey already registered: Ctrl+K");
  EXPECT_FALSE(plugin_->is_registered(shortcut("Ctrl+K")));

  // Nothing of the refused registration stays behind, and the holder keeps its accelerator.
  ASSERT_TRUE(other->unregister(shortcut("Ctrl+K")));
  ASSERT_TRUE(plugin_->register_shortcut(shortcut("Ctrl+K"), recorder()));
  xdotool({"key", "ctrl+k"});
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(plugin_->register_shortcut(shortcut("Ctrl+K"), recorder()).error(),
            "HotKey already registered: Ctrl+K");
}

TEST_F(GlobalShortcutOnX, UnregisteringGivesTheKeyBackToTheWindow) {
  ASSERT_TRUE(plugin_->register_shortcut(shortcut("Ctrl+Alt+T"), recorder()));
  ASSERT_TRUE(plugin_->unregister(shortcut("Ctrl+Alt+T")));
  EXPECT_FALSE(plugin_->unregister(shortcut("Ctrl+Alt+T")));

  xdotool({"key", "ctrl+alt+t"});
  client_settle();
  EXPECT_EQ(count("press t"), 1);
  EXPECT_TRUE(events().empty());
}

// The X server reports a keyboard-mapping change at the first key of a keyboard it has not had
// events from (xdotool's XTest keyboard, the first time) and whenever a program binds a key
// symbol to a spare key (xdotool does for Cyrillic_zhe, and takes it back after). The keys of an
// accelerator that follow within a millisecond still fire it and never reach the window, with
// many accelerators registered.
TEST_F(GlobalShortcutOnX, APressRightAfterAKeyboardChangeStillFires) {
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    ASSERT_TRUE(
        plugin_->register_shortcut(shortcut(std::string("Ctrl+Alt+") + letter), recorder()));
  }
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    xdotool({"key", "--delay", "1", "Cyrillic_zhe", "ctrl+alt+m"});
  }
  EXPECT_TRUE(wait_events(2 * kRounds));
  client_settle();
  EXPECT_EQ(count("press m"), 0);
  std::vector<std::string> expected;
  for (int round = 0; round < kRounds; ++round) {
    expected.insert(expected.end(), {"Ctrl+Alt+M pressed", "Ctrl+Alt+M released"});
  }
  EXPECT_EQ(events(), expected);
}

// An accelerator held while a program binds a key symbol to a spare key still reports its
// release.
TEST_F(GlobalShortcutOnX, AnAcceleratorHeldThroughAKeyboardChangeReportsItsRelease) {
  ASSERT_TRUE(plugin_->register_shortcut(shortcut("Ctrl+Alt+M"), recorder()));
  xdotool({"keydown", "ctrl+alt+m", "key", "Cyrillic_zhe", "keyup", "ctrl+alt+m"});
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(events(), (std::vector<std::string>{"Ctrl+Alt+M pressed", "Ctrl+Alt+M released"}));
}

// The German layout swaps Y and Z: the Y accelerator moves to the key that gave Z, and the key
// it leaves goes back to the window.
TEST_F(GlobalShortcutOnX, AfterALayoutChangeAnAcceleratorFollowsItsKey) {
  ASSERT_TRUE(plugin_->register_shortcut(shortcut("Ctrl+Alt+Y"), recorder()));
  ASSERT_EQ(parlix::testing::run_program({"setxkbmap", "-layout", "de"}), 0);
  // The change reaches the plugin on its own thread; until then Y's new key is not grabbed.
  ASSERT_TRUE(eventually([&] { return !reaches_window("ctrl+alt+y", "press y"); }));
  ASSERT_TRUE(wait_events(2));
  EXPECT_TRUE(reaches_window("ctrl+alt+z", "press z"));
  EXPECT_EQ(events(), (std::vector<std::string>{"Ctrl+Alt+Y pressed", "Ctrl+Alt+Y released"}));
}

TEST_F(GlobalShortcutOnX, ALostServerEndsItsThreadAndALaterRegistrationFailsCleanly) {
  ASSERT_TRUE(plugin_->register_shortcut(shortcut("Ctrl+K"), recorder()));
  stop_key_client_and_x();
  EXPECT_TRUE(eventually([&] { return !plugin_->register_shortcut(shortcut("Ctrl+J"), {}); }));
}

}  // namespace global_shortcut_desktop_test
}  // namespace parlix::platform::global_shortcut
