/*
 * Checks the character-to-keysym mapping at its range edges and the claiming and releasing of key
 * codes, with no display needed.
 */
#include "platform/keyboard/typing_keys.hpp"

#include <gtest/gtest.h>

namespace parlix::platform::keyboard {
namespace typing_keys_test {

TEST(TypingKeysym, LatinOneIsItselfAndEveryOtherCharacterItsUnicodeKeysym) {
  struct Case {
    char32_t character;
    std::uint32_t keysym;
  };
  // 0x7e, 0xa0 and 0xff are edges of the ranges returned unchanged; U+0100 is the first character
  // past them.
  for (const auto& [character, keysym] : {
           Case{U'a', 0x61},
           Case{U' ', 0x20},
           Case{U'~', 0x7e},
           Case{U'\u00a0', 0xa0},
           Case{U'«', 0xab},
           Case{U'ÿ', 0xff},
           Case{U'\u0100', 0x01000100},
           Case{U'Г', 0x01000413},
           Case{U'ё', 0x01000451},
           Case{U'€', 0x010020ac},
           Case{U'😀', 0x0101f600},
       }) {
    EXPECT_EQ(keysym_for_character(character), keysym) << static_cast<std::uint32_t>(character);
  }
}

TEST(TypingKeycodes, AClaimedCodeIsOursUntilReleased) {
  // The flags are shared by the whole process, so the code must start free and be released again.
  ASSERT_FALSE(is_typing_keycode(250));
  EXPECT_TRUE(detail::claim_typing_keycode(250));
  EXPECT_TRUE(is_typing_keycode(250));
  // A second source cannot take it.
  EXPECT_FALSE(detail::claim_typing_keycode(250));
  detail::release_typing_keycode(250);
  EXPECT_FALSE(is_typing_keycode(250));
  // 300 lies past the 256-entry table, so it is refused before any lookup.
  EXPECT_FALSE(detail::claim_typing_keycode(300));
  EXPECT_FALSE(is_typing_keycode(300));
}

}  // namespace typing_keys_test
}  // namespace parlix::platform::keyboard
