/*
 * Exercises the keysym table in both directions, the reading of X keys through their groups, and
 * the flag bits of modifier keys. The second test walks the table itself, so a new row is checked
 * without touching the test.
 */
#include "platform/keyboard/keysyms.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "platform/keyboard/keyboard.hpp"

namespace parlix::platform::keyboard {
namespace keysyms_test {

// Keysym values of the X protocol, written out so the test needs no X header.
constexpr std::uint32_t kXa = 0x61, kXA = 0x41, kCyrillicEf = 0x6c6, kKpEnd = 0xff9c, kKp1 = 0xffb1,
                        kSuperR = 0xffec, kAltR = 0xffea, kLevel3 = 0xfe03, kEscape = 0xff1b,
                        kExclam = 0x21, kLess = 0x3c;

TEST(Keysyms, AnXKeyIsReadThroughTheFirstLevelOfItsGroups) {
  struct Case {
    std::array<std::uint32_t, 2> levels;
    std::uint16_t code;
  };
  // Every case uses X key code 42, which shows in the result only when neither level is in the
  // table, as for the exclamation mark, a character without a row.
  for (auto [levels, code] :
       {Case{{kXa, 0}, 0}, Case{{kXA, 0}, 0},
        // a Cyrillic first layout still gives the Latin key of its second group
        Case{{kCyrillicEf, kXa}, 0}, Case{{kKpEnd, 0}, 83}, Case{{kKp1, 0}, 83},
        Case{{kSuperR, 0}, kKeyRightCommand}, Case{{kAltR, 0}, kKeyRightOption},
        Case{{kLevel3, 0}, kKeyRightOption}, Case{{kEscape, 0}, kKeyEscape}, Case{{kLess, 0}, 10},
        Case{{kExclam, 0}, kUnmappedKeyBase + 42}, Case{{0, 0}, kUnmappedKeyBase + 42}}) {
    EXPECT_EQ(keycode_for_x_key(42, levels), code) << std::hex << levels[0];
  }
}

TEST(Keysyms, EveryKeysymNamesOneKeyAndTheFirstEntryIsTheKeysUsedOne) {
  std::set<std::uint32_t> seen;
  for (const auto& entry : keysym_table()) {
    // insert reports false for a keysym seen before; such a repeat would leave the later row out
    // of reach of keycode_for_keysym.
    EXPECT_TRUE(seen.insert(entry.keysym).second) << std::hex << entry.keysym;
    EXPECT_EQ(keycode_for_keysym(entry.keysym), entry.keycode);
  }
  EXPECT_EQ(keysym_for_keycode(0), kXa);
  EXPECT_EQ(keysym_for_keycode(83), kKp1);
  EXPECT_EQ(keysym_for_keycode(kKeyRightCommand), kSuperR);
  EXPECT_EQ(keysym_for_keycode(kUnmappedKeyBase + 1), std::nullopt);
  EXPECT_EQ(keycode_for_keysym(0), std::nullopt);
}

TEST(Keysyms, FlagBitsOfEachModifierKey) {
  EXPECT_EQ(modifier_kind_bit(kKeyRightCommand) | modifier_side_bit(kKeyRightCommand),
            kFlagCommand | 0x10);
  EXPECT_EQ(modifier_kind_bit(kKeyRightControl) | modifier_side_bit(kKeyRightControl),
            kFlagControl | 0x2000);
  // Caps Lock has no kind bit, yet is_modifier_key must still accept it, so a zero kind bit does
  // not prove that a key is no modifier.
  EXPECT_EQ(modifier_kind_bit(kKeyCapsLock), 0u);
  EXPECT_EQ(modifier_kind_bit(40), 0u);
  EXPECT_TRUE(is_modifier_key(kKeyCapsLock));
  EXPECT_FALSE(is_modifier_key(kKeyEscape));
}

}  // namespace keysyms_test
}  // namespace parlix::platform::keyboard
