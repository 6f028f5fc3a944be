// Typing into the receiving application on a private X server, whatever the keyboard layout,
// with the key guard and the user played by xdotool.

#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/adapters.hpp"
#include "hotkey/hotkey.hpp"
#include "hotkey/macos_tap.hpp"
#include "hotkey/shortcut.hpp"
#include "json/json.hpp"
#include "platform/global_shortcut/global_shortcut.hpp"
#include "platform/keyboard/typing_keys.hpp"
#include "text_delivery/text_delivery.hpp"
#include "text_delivery_fixture.hpp"
#include "typing/typing.hpp"

namespace parlix::testing::text_delivery_desktop {
namespace typing_desktop_test {

using namespace std::chrono_literals;
using text_delivery::DeliveryError;
using text_delivery::StopCause;
using text_delivery::Stopped;
using text_delivery::TypingDelivery;

constexpr std::string_view kLong = "abcdefghijklmnopqrstuvwyz0123456789abcdefghijklmnopqrstuvwyz";

class TypingOnX : public OnX {
 protected:
  // Types through the real typing keys with the key guard beside it, as a typed delivery does.
  // `on_progress` runs on the typing thread after each character.
  std::expected<void, DeliveryError> type(std::string_view text,
                                          std::function<void(std::uint64_t)> on_progress = {}) {
    auto guard = typing::KeyGuard::start();
    EXPECT_TRUE(guard.active());
    guard_ = &guard;
    TypingDelivery delivery(
        platform_,
        [&](std::uint64_t typed, std::uint64_t total) {
          std::lock_guard lock(mutex_);
          progress_.emplace_back(typed, total);
          if (on_progress) on_progress(typed);
        },
        [&guard]() -> std::optional<StopCause> {
          if (guard.user_input()) return StopCause::user();
          return std::nullopt;
        });
    auto delivered = delivery.deliver(text);
    guard_ = nullptr;
    return delivered;
  }

  // Run from `on_progress`: the user presses `key` between two characters, and typing goes on
  // only once the guard has seen it, so that the stop falls on this character however slowly a
  // loaded machine starts xdotool or schedules the guard's thread.
  void press_between_characters(const std::string& key) {
    EXPECT_EQ(run_program({"xdotool", "key", key}), 0) << key;
    EXPECT_TRUE(eventually([&] { return guard_ && guard_->user_input(); })) << key;
  }

  static Stopped stopped_of(const std::expected<void, DeliveryError>& result) {
    EXPECT_FALSE(result.has_value());
    if (result || !std::holds_alternative<Stopped>(result.error())) return {};
    return std::get<Stopped>(result.error());
  }

  // After every typing: no key is down and the keyboard mapping is the one from before.
  void expect_keyboard_as_before(const std::vector<unsigned long>& before) {
    EXPECT_TRUE(eventually([&] { return keys_down() == 0; })) << "a key was left down";
    EXPECT_EQ(keyboard_mapping(), before) << "the borrowed key codes were not given back";
  }

  adapters::ShellPlatform platform_;
  const typing::KeyGuard* guard_ = nullptr;
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(TypingOnX, TextArrivesExactlyWhateverTheKeyboardLayout) {
  const std::string text = "Где-то в парке поют птицы, and the birds sing: ёЁ «ok» 😀";
  struct Layout {
    std::vector<std::string> setxkbmap;
    int group;
  };
  std::string expected;
  for (const auto& layout : {Layout{{"-layout", "us,ru"}, 1}, Layout{{"-layout", "us,ru"}, 0},
                             Layout{{"-layout", "de", "-variant", "neo"}, 0}}) {
    auto argv = layout.setxkbmap;
    argv.insert(argv.begin(), "setxkbmap");
    ASSERT_NO_FATAL_FAILURE(run(argv));
    if (expected.empty()) {
      ASSERT_NO_FATAL_FAILURE(start_fixture());
    }
    ASSERT_NO_FATAL_FAILURE(lock_group(layout.group));
    const auto before = keyboard_mapping();
    ASSERT_TRUE(type(text).has_value());
    expected += text;
    EXPECT_TRUE(fixture_.wait_for_text(expected))
        << layout.setxkbmap.back() << " group " << layout.group << ": " << fixture_.text();
    EXPECT_EQ(group(), layout.group);
    expect_keyboard_as_before(before);
  }
}

TEST_F(TypingOnX, TextsArriveNormalised) {
  ASSERT_NO_FATAL_FAILURE(start_fixture());
  const auto before = keyboard_mapping();
  ASSERT_TRUE(type("a\n\nb\tc ").has_value());
  ASSERT_TRUE(fixture_.wait_for_text("a b c")) << fixture_.text();
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(progress_.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 5}));
    EXPECT_EQ(progress_.back(), (std::pair<std::uint64_t, std::uint64_t>{5, 5}));
  }
  struct Case {
    std::string text;
    std::string arrives;
  };
  std::string expected = "a b c";
  for (const auto& c :
       {Case{"Съешь же ещё этих мягких булок", "Съешь же ещё этих мягких булок"},
        Case{" MiXeD cAsE ", "MiXeD cAsE"}, Case{"aaaaaaaaaabbbbbbbbbb", "aaaaaaaaaabbbbbbbbbb"},
        Case{"x😀y😀😀", "x😀y😀😀"}, Case{"be\all", "bell"}}) {
    expected += c.arrives;
    ASSERT_TRUE(type(c.text).has_value()) << c.text;
    EXPECT_TRUE(fixture_.wait_for_text(expected)) << fixture_.text();
  }
  expect_keyboard_as_before(before);
}

TEST_F(TypingOnX, BlankTextTypesNothingAndCallsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_fixture());
  const auto result = type(" \t\n\r ");
  ASSERT_FALSE(result.has_value());
  const auto* failed = std::get_if<text_delivery::Failed>(&result.error());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ((*json::parse(failed->text))["code"], "output.typing_nothing_printable");
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(progress_.empty());
}

TEST_F(TypingOnX, AKeyPressedMidTextStopsWithWhatArrived) {
  ASSERT_NO_FATAL_FAILURE(start_fixture());
  const auto before = keyboard_mapping();
  const auto result = type(kLong, [&](std::uint64_t typed) {
    if (typed == 10) press_between_characters("x");
  });
  const auto stop = stopped_of(result);
  EXPECT_EQ(stop.cause, StopCause::user());
  EXPECT_EQ(stop.typed, 10U);
  // The key reached the application, among the typed characters.
  ASSERT_TRUE(eventually([&] { return fixture_.text().size() == stop.typed + 1; }))
      << fixture_.text();
  std::string arrived = fixture_.text();
  arrived.erase(arrived.find('x'), 1);
  EXPECT_EQ(arrived, kLong.substr(0, stop.typed));
  expect_keyboard_as_before(before);
}

TEST_F(TypingOnX, EscapeStopsTypingAndNeverReachesTheApplication) {
  ASSERT_NO_FATAL_FAILURE(start_fixture());
  const auto result = type(kLong, [&](std::uint64_t typed) {
    if (typed == 10) press_between_characters("Escape");
  });
  const auto stop = stopped_of(result);
  EXPECT_EQ(stop.cause, StopCause::user());
  EXPECT_EQ(stop.typed, 10U);
  // A key typed after the guard is gone shows that everything before it was handled.
  xdotool({"key", "Tab"});
  ASSERT_TRUE(eventually([&] { return fixture_.text().ends_with('\t'); })) << fixture_.text();
  EXPECT_FALSE(fixture_.pressed("Escape"));
  EXPECT_EQ(fixture_.text(), std::string(kLong.substr(0, stop.typed)) + '\t');
}

TEST_F(TypingOnX, HeldControlDelaysTypingAndThenGivesUp) {
  ASSERT_NO_FATAL_FAILURE(start_fixture());
  xdotool({"keydown", "ctrl"});
  const auto stop = stopped_of(type("abc"));
  xdotool({"keyup", "ctrl"});
  EXPECT_EQ(stop.typed, 0U);
  EXPECT_EQ(stop.cause, StopCause::user());
  EXPECT_EQ(fixture_.text(), "");
}

TEST_F(TypingOnX, AModifierReleasedWhileTheGuardWatchesDoesNotStopIt) {
  ASSERT_NO_FATAL_FAILURE(start_fixture());
  xdotool({"keydown", "shift"});
  std::jthread release([] {
    std::this_thread::sleep_for(300ms);
    run_program({"xdotool", "keyup", "shift"});
  });
  ASSERT_TRUE(type("released").has_value());
  EXPECT_TRUE(fixture_.wait_for_text("released")) << fixture_.text();
}

// The user lets go of the hotkey's modifiers first and of its letter last: while the letter is
// down the hotkey's grab takes every key event, and the first characters used to go to it.
TEST_F(TypingOnX, AHotkeyLetterReleasedAfterItsModifiersLosesNoCharacter) {
  ASSERT_NO_FATAL_FAILURE(start_fixture());
  const auto hotkey = *hotkey::parse_shortcut("Ctrl+Alt+D");
  auto shortcuts = platform::global_shortcut::plugin();
  std::atomic<int> pressed{0};
  ASSERT_TRUE(shortcuts->register_shortcut(hotkey, [&](const auto& event) {
    if (event.state == platform::global_shortcut::ShortcutState::Pressed) ++pressed;
  }));
  xdotool({"keydown", "ctrl+alt+d"});
  ASSERT_TRUE(eventually([&] { return pressed.load() == 1; }));
  xdotool({"keyup", "ctrl+alt"});
  std::jthread release([] {
    std::this_thread::sleep_for(400ms);
    run_program({"xdotool", "keyup", "d"});
  });
  ASSERT_TRUE(type(kLong).has_value());
  // Whole, and without the held letter.
  EXPECT_TRUE(fixture_.wait_for_text(std::string(kLong))) << fixture_.text();
  release.join();
  EXPECT_TRUE(shortcuts->unregister(hotkey).has_value());
}

TEST_F(TypingOnX, TheApplicationLeavingTheFrontStopsIt) {
  TextFixture other;
  ASSERT_TRUE(other.start({}));
  ASSERT_NO_FATAL_FAILURE(start_fixture());
  const std::string text = std::string(kLong) + std::string(kLong) + std::string(kLong);
  // The application typed into goes away and the window manager puts the other one in front.
  const auto stop = stopped_of(type(text, [&](std::uint64_t typed) {
    if (typed == 10) fixture_.stop();
  }));
  EXPECT_EQ(stop.cause, StopCause::user());
  EXPECT_LT(stop.typed, stop.total);
  // Whatever reached the other application came after what the first one got.
  const auto arrived = other.text();
  ASSERT_LE(arrived.size(), stop.typed);
  EXPECT_EQ(arrived, text.substr(stop.typed - arrived.size(), arrived.size()));
}

TEST_F(TypingOnX, OurOwnWindowInFrontTypesNothing) {
  const auto window = x_->create_own_window();
  ASSERT_TRUE(eventually([&] {
    run_program({"xdotool", "windowactivate", std::to_string(window)});
    return platform_.get_frontmost_target().pid == static_cast<std::int32_t>(getpid());
  }));
  const auto stop = stopped_of(type("abc"));
  EXPECT_EQ(stop.typed, 0U);
  EXPECT_EQ(stop.cause, StopCause::failed("focus is on the Parlix window"));
}

TEST_F(TypingOnX, WithoutASpareKeyCodeNothingIsTyped) {
  ASSERT_NO_FATAL_FAILURE(start_fixture());
  const auto filled = x_->fill_spare_codes();
  ASSERT_FALSE(filled.empty());
  const auto before = keyboard_mapping();
  const auto stop = stopped_of(type("abc"));
  EXPECT_EQ(stop.typed, 0U);
  EXPECT_EQ(stop.total, 3U);
  EXPECT_EQ(stop.cause, StopCause::failed("no spare key code is free for typing"));
  EXPECT_EQ(fixture_.text(), "");
  expect_keyboard_as_before(before);
  x_->clear_codes(filled);
}

TEST_F(TypingOnX, AChordHotkeyOnALetterOfTheTextNeverFires) {
  namespace tap = hotkey::macos_tap;
  ASSERT_NO_FATAL_FAILURE(start_fixture());
  tap::reset_state_for_tests();
  std::atomic<int> fired{0};
  const auto chord = std::get<hotkey::ParsedHotkey::Chord>((*hotkey::validate("A+B"))->value).chord;
  tap::register_chord("recording:A+B", chord, nullptr,
                      std::make_shared<const std::function<void(hotkey::AppHandle)>>(
                          [&](hotkey::AppHandle) { ++fired; }));
  ASSERT_TRUE(tap::tap_alive());
  const auto before = keyboard_mapping();
  const std::string text = "abba bab abab baab";
  ASSERT_TRUE(type(text).has_value());
  EXPECT_TRUE(fixture_.wait_for_text(text)) << fixture_.text();
  // The user's own chord still fires, so the tap was listening all along.
  xdotool({"keydown", "a", "key", "b", "keyup", "a"});
  EXPECT_TRUE(eventually([&] { return fired.load() >= 1; }));
  tap::shutdown();
  EXPECT_EQ(fired.load(), 1) << "the typed letters fired the chord";
  tap::reset_state_for_tests();
  expect_keyboard_as_before(before);
}

}  // namespace typing_desktop_test
}  // namespace parlix::testing::text_delivery_desktop
