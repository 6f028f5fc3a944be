// The hotkey event tap on a private X server: keys typed with xdotool (an independent XTest
// client, as a user's keyboard would be seen) fire the hotkeys, and a window that has the
// focus reports what reached it.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hotkey/hotkey.hpp"
#include "hotkey/macos_tap.hpp"
#include "key_client_fixture.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace parlix::hotkey::macos_tap {
namespace tap_desktop_test {

using namespace std::chrono_literals;
using parlix::testing::XSession;

constexpr std::uint16_t kRightCmd = 54;

ModifierChord chord_of(std::string_view spec) {
  return std::get<ParsedHotkey::Chord>((*validate(spec))->value).chord;
}

using parlix::testing::eventually;

// Another client holding a passive grab of one key with one modifier on the root window, as a
// desktop shortcut does: a grab of that key under any modifier is refused to everyone else.
class OtherClientsGrab {
 public:
  OtherClientsGrab(KeySym key, int modifiers) : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    keycode_ = XKeysymToKeycode(display_, key);
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(display_, XIAllMasterDevices, &count);
    for (int i = 0; info != nullptr && i < count; ++i) {
      if (info[i].use == XIMasterKeyboard) keyboard_ = info[i].deviceid;
    }
    if (info != nullptr) XIFreeDeviceInfo(info);
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_KeyPress);
    XIEventMask mask{keyboard_, static_cast<int>(bits.size()), bits.data()};
    XIGrabModifiers asked{modifiers, 0};
    held_ = XIGrabKeycode(display_, keyboard_, keycode_, DefaultRootWindow(display_),
                          XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1, &asked) == 0;
    XSync(display_, False);
  }
  ~OtherClientsGrab() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  OtherClientsGrab(const OtherClientsGrab&) = delete;
  OtherClientsGrab& operator=(const OtherClientsGrab&) = delete;

  bool held() const { return held_; }

 private:
  Display* display_;
  int keyboard_ = -1;
  int keycode_ = 0;
  bool held_ = false;
};

class TapOnX : public parlix::testing::KeyClientTest {
 protected:
  void SetUp() override {
    // No window manager: nothing takes the focus from the key window while keys are typed.
    ASSERT_NO_FATAL_FAILURE(start_x(XSession::Options{.window_manager = false}));
    reset_state_for_tests();
    ASSERT_NO_FATAL_FAILURE(start_key_client());
    // Escape fires whatever is held and changes no key's state: once its callback ran, every
    // key typed before it was decided and the callbacks it fired have run, because the tap
    // and the callback thread keep their order.
    register_escape(nullptr, counter("escape"));
    ASSERT_TRUE(tap_alive());
    ASSERT_TRUE(tap_filtering());
  }

  void TearDown() override {
    shutdown();
    reset_state_for_tests();
    stop_key_client_and_x();
  }

  Callback counter(std::string name) {
    return std::make_shared<const std::function<void(AppHandle)>>([this, name](AppHandle) {
      std::lock_guard lock(mutex_);
      ++fired_[name];
      changed_.notify_all();
    });
  }

  int fired(const std::string& name) {
    std::lock_guard lock(mutex_);
    return fired_[name];
  }

  bool wait_fired(const std::string& name, int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return fired_[name] >= count; });
  }

  // Everything typed so far has been through the tap.
  void settle() {
    xdotool({"key", "Escape"});
    ASSERT_TRUE(wait_fired("escape", ++escapes_));
  }

  // Types `key` alone; the presses and releases of it that reached the window, once it has
  // everything typed.
  std::pair<int, int> typed_alone(const std::string& key) {
    xdotool({"key", key});
    settle();
    client_settle();
    return {count("press " + key), count("release " + key)};
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> fired_;
  int escapes_ = 0;
};

TEST_F(TapOnX, RightCommandAloneFiresOnceOnRelease) {
  register_modifier(kRightCmd, nullptr, counter("recording"));

  xdotool({"keydown", "Super_R"});
  settle();
  EXPECT_EQ(fired("recording"), 0);
  xdotool({"keyup", "Super_R"});
  settle();
  EXPECT_EQ(fired("recording"), 1);

  // A key pressed while it is held makes it an ordinary modifier.
  xdotool({"keydown", "Super_R"});
  xdotool({"key", "k"});
  xdotool({"keyup", "Super_R"});
  settle();
  EXPECT_EQ(fired("recording"), 1);

  // Another modifier does not.
  xdotool({"keydown", "Super_R"});
  xdotool({"keydown", "Shift_L"});
  xdotool({"keyup", "Shift_L"});
  xdotool({"keyup", "Super_R"});
  settle();
  EXPECT_EQ(fired("recording"), 2);
}

TEST_F(TapOnX, SideSpecificChordFiresAndItsKeyNeverReachesTheWindow) {
  register_chord("recording:RightCmd+K", chord_of("RightCmd+K"), nullptr, counter("chord"));

  xdotool({"keydown", "Super_R"});
  xdotool({"key", "k"});
  xdotool({"keyup", "Super_R"});
  settle();
  EXPECT_EQ(fired("chord"), 1);
  client_settle();
  EXPECT_EQ(count("press k"), 0);
  EXPECT_EQ(count("release k"), 0);

  // With the left Command key the chord does not match and the window gets K.
  xdotool({"keydown", "Super_L"});
  xdotool({"key", "k"});
  xdotool({"keyup", "Super_L"});
  settle();
  EXPECT_EQ(fired("chord"), 1);
  client_settle();
  EXPECT_EQ(count("press k"), 1);
  EXPECT_EQ(count("release k"), 1);
}

TEST_F(TapOnX, HeldKeyPressedAloneReachesTheWindowOnceAfterItsRelease) {
  register_chord("recording:A+B", chord_of("A+B"), nullptr, counter("chord"));

  // Swallowed, then posted again by the tap, which knows the copy for its own: exactly one
  // press and one release.
  EXPECT_EQ(typed_alone("a"), std::make_pair(1, 1));

  xdotool({"keydown", "a"});
  xdotool({"key", "b"});
  xdotool({"keyup", "a"});
  settle();
  EXPECT_EQ(fired("chord"), 1);
  client_settle();
  EXPECT_EQ(count("press a"), 1);
  EXPECT_EQ(count("press b"), 0);
}

TEST_F(TapOnX, HeldKeyTheTapCouldNotGrabReachesTheWindowOnlyOnce) {
  // The tap's grab of "a" is refused, so a plain "a" goes past it to the window: the tap must
  // not post it again when the key is released alone.
  const OtherClientsGrab other(XK_a, Mod4Mask);
  ASSERT_TRUE(other.held());
  register_chord("recording:A+B", chord_of("A+B"), nullptr, counter("chord"));
  EXPECT_EQ(typed_alone("a"), std::make_pair(1, 1));
}

TEST_F(TapOnX, HeldKeyInterruptedByAnotherKeyIsNeverPosted) {
  register_chord("recording:A+B", chord_of("A+B"), nullptr, counter("chord"));

  xdotool({"keydown", "a"});
  client_settle();  // types x while a is held
  EXPECT_EQ(count("press a"), 0);
  xdotool({"keyup", "a"});
  settle();
  client_settle();
  EXPECT_EQ(count("press a"), 0);
  EXPECT_EQ(fired("chord"), 0);
}

TEST_F(TapOnX, PausedHotkeysStaySilentWhileEscapeStillFires) {
  register_modifier(kRightCmd, nullptr, counter("recording"));
  register_chord("c", chord_of("Keycode111"), nullptr, counter("chord"));  // F12

  pause();
  xdotool({"key", "Super_R"});
  xdotool({"key", "F12"});
  settle();
  EXPECT_EQ(fired("recording"), 0);
  EXPECT_EQ(fired("chord"), 0);
  client_settle();
  // While paused the chord's key is not swallowed.
  EXPECT_EQ(count("press F12"), 1);
  EXPECT_EQ(count("press Escape"), 1);

  resume();
  xdotool({"key", "Super_R"});
  settle();
  EXPECT_EQ(fired("recording"), 1);
}

TEST_F(TapOnX, ShutdownLetsGoOfTheKeyboard) {
  register_chord("recording:A+B", chord_of("A+B"), nullptr, counter("chord"));
  shutdown();
  EXPECT_FALSE(tap_alive());
  // A grab left behind would keep "a" from the window.
  xdotool({"key", "a"});
  client_settle();
  EXPECT_EQ(count("press a"), 1);
}

TEST_F(TapOnX, ALostXServerEndsTheTapWithoutEndingTheProgram) {
  register_modifier(kRightCmd, nullptr, counter("recording"));
  stop_key_client_and_x();
  EXPECT_TRUE(eventually([] { return !tap_alive(); }));
}

}  // namespace tap_desktop_test
}  // namespace parlix::hotkey::macos_tap
