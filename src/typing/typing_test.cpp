/*
 * Checks the normalising of text and the key guard's life, with a scripted keyboard and a fake
 * shortcut registry in place of the real ones. Each guard test starts a guard on fresh parts, acts
 * through the fakes and reads the guard or the registry back. What happens on the guard's detached
 * thread is polled for with eventually; what the guard does in its caller's thread is checked
 * directly.
 */
#include "typing/typing.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "hotkey/shortcut.hpp"
#include "platform/global_shortcut/fake_global_shortcut.hpp"
#include "platform/keyboard/scripted_typing.hpp"
#include "support/eventually.hpp"

namespace parlix::typing {
namespace typing_test {

using platform::keyboard::ScriptedTypingKeys;
using platform::keyboard::UserInputEvent;

TEST(NormalizeForTyping, TurnsWhiteSpaceRunsIntoSingleSpacesAndDropsControls) {
  struct Case {
    std::string_view text;
    std::string_view typed;
  };
  // U+009B vanishes inside a word without splitting it, and U+200B stays because it is neither a
  // control nor white space. Some literals are cut in two since a hex escape would swallow a
  // following "b" as another digit.
  for (const auto& [text, typed] : {
           Case{"a\n\nb\tc ", "a b c"},
           Case{"  \t\r\n ", ""},
           Case{"", ""},
           Case{"wo\ard", "word"},
           Case{"\a \x7f", ""},
           Case{"\xc2\x85x\xc2\xa0y\xe2\x80\x80z\xe3\x80\x80", "x y z"},
           Case{"Привет,\u2028мир", "Привет, мир"},
           Case{"emoji \U0001F600!", "emoji \U0001F600!"},
           Case{"a\xc2\x9b"
                "b",
                "ab"},
           Case{"zero\u200bwidth", "zero\u200bwidth"},
           Case{"bad\xff"
                "byte",
                "badbyte"},
       }) {
    EXPECT_EQ(normalize_for_typing(text), typed) << json::debug_quoted(text);
  }
}

// Shared pointers, because the guard and its thread keep the fakes while the test still inspects
// them.
struct GuardParts {
  std::shared_ptr<ScriptedTypingKeys> keys = std::make_shared<ScriptedTypingKeys>();
  std::shared_ptr<platform::global_shortcut::FakeGlobalShortcut> shortcuts =
      std::make_shared<platform::global_shortcut::FakeGlobalShortcut>();
};

TEST(KeyGuard, CountsKeyAndButtonPressesOfTheUserOnly) {
  struct Case {
    UserInputEvent event;
    bool user;
  };
  const auto key = UserInputEvent::Kind::Key;
  const auto button = UserInputEvent::Kind::Button;
  for (const auto& [event, user] : {
           Case{{key, 38, false}, true},
           Case{{key, 37, false}, true},  // a modifier press
           Case{{key, 38, true}, false},  // auto-repeat
           Case{{key, ScriptedTypingKeys::kFirstCode, false}, false},
           Case{{button, 1, false}, true},
           Case{{button, 3, false}, true},
           Case{{button, 4, false}, false},
           Case{{button, 7, false}, false},
           Case{{button, 8, false}, true},
       }) {
    // New parts for each event: user_input is never cleared once set, and the handled count has to
    // start at 0.
    GuardParts parts;
    // A source holds the typing codes while the guard runs, as during a typed delivery.
    auto source = parts.keys->create_source();
    ASSERT_TRUE(source.has_value());
    auto guard = KeyGuard::start(parts.keys, parts.shortcuts);
    ASSERT_TRUE(guard.active());
    parts.keys->push_input(event);
    // Waits until the event was handled; otherwise the cases that expect false would pass before
    // the guard had seen anything.
    ASSERT_TRUE(testing::eventually([&] { return parts.keys->inputs_handled() == 1; }));
    EXPECT_EQ(guard.user_input(), user) << static_cast<int>(event.kind) << " " << event.detail;
  }
}

TEST(KeyGuard, HoldsEscapeWhileItLivesAndGivesItBack) {
  GuardParts parts;
  const auto escape = *hotkey::parse_shortcut("Escape");
  {
    auto guard = KeyGuard::start(parts.keys, parts.shortcuts);
    ASSERT_TRUE(guard.active());
    EXPECT_TRUE(parts.shortcuts->is_registered(escape));
    EXPECT_TRUE(parts.shortcuts->press(escape));
    // Read without polling: the shortcut callback sets the flag, with no input pushed to the
    // watch.
    EXPECT_TRUE(guard.user_input());
  }
  // The destructor unregisters before it returns, whereas the thread is not joined and its watch
  // goes away a little later.
  EXPECT_FALSE(parts.shortcuts->is_registered(escape));
  EXPECT_TRUE(testing::eventually([&] { return parts.keys->watches_alive() == 0; }));
}

// The guard's own registration is refused, so it is active without owning Escape, and its
// destructor must leave the earlier registration in place.
TEST(KeyGuard, LeavesEscapeWithItsHolder) {
  GuardParts parts;
  const auto escape = *hotkey::parse_shortcut("Escape");
  // Escape-to-close holds it already.
  ASSERT_TRUE(parts.shortcuts->register_shortcut(escape, [](const auto&) {}).has_value());
  {
    auto guard = KeyGuard::start(parts.keys, parts.shortcuts);
    ASSERT_TRUE(guard.active());
  }
  EXPECT_TRUE(parts.shortcuts->is_registered(escape));
}

// run_guard answers false when the watch fails, and start() returns before it registers anything.
TEST(KeyGuard, ThatCannotWatchTakesNoEscape) {
  GuardParts parts;
  parts.keys->fail_watch(true);
  auto guard = KeyGuard::start(parts.keys, parts.shortcuts);
  EXPECT_FALSE(guard.active());
  EXPECT_FALSE(guard.user_input());
  EXPECT_TRUE(parts.shortcuts->registered().empty());
}

}  // namespace typing_test
}  // namespace parlix::typing
