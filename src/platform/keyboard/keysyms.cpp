/*
 * Translates between the program's key codes and X11 keysyms through one constant table, scanned
 * from the top in either direction. keycode_for_x_key builds on keycode_for_keysym: it tries the
 * keysyms of a key's groups in turn and falls back to a number derived from the X key code. Row
 * order therefore carries meaning. Nothing here changes at run time, so the lookups need no lock.
 */
#include "platform/keyboard/keysyms.hpp"

#include <array>

#define XK_KATAKANA
#define XK_KOREAN
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include "platform/keyboard/keyboard.hpp"

namespace parlix::platform::keyboard {
namespace {

// XF86XK_Fn, whose header spelling expands a macro that the header undefines again.
constexpr std::uint32_t kXF86Fn = 0x10081000 + 0x1D0;

// Two rules hold for the rows. A keysym stands in one row only, because keycode_for_keysym stops
// at the first match and a second row would never be reached. A key code may repeat, but the row
// meant for the reverse lookup must come first: code 0 gives XK_a and not XK_A, 48 gives XK_Tab
// and not XK_ISO_Left_Tab, and 87 gives XK_KP_5 and not XK_KP_Begin.
constexpr KeysymEntry kTable[] = {
    // letters: the lower-case keysym is the first level; some keymaps list only the capital
    {0, XK_a},
    {1, XK_s},
    {2, XK_d},
    {3, XK_f},
    {4, XK_h},
    {5, XK_g},
    {6, XK_z},
    {7, XK_x},
    {8, XK_c},
    {9, XK_v},
    {11, XK_b},
    {12, XK_q},
    {13, XK_w},
    {14, XK_e},
    {15, XK_r},
    {16, XK_y},
    {17, XK_t},
    {31, XK_o},
    {32, XK_u},
    {34, XK_i},
    {35, XK_p},
    {37, XK_l},
    {38, XK_j},
    {40, XK_k},
    {45, XK_n},
    {46, XK_m},
    {0, XK_A},
    {1, XK_S},
    {2, XK_D},
    {3, XK_F},
    {4, XK_H},
    {5, XK_G},
    {6, XK_Z},
    {7, XK_X},
    {8, XK_C},
    {9, XK_V},
    {11, XK_B},
    {12, XK_Q},
    {13, XK_W},
    {14, XK_E},
    {15, XK_R},
    {16, XK_Y},
    {17, XK_T},
    {31, XK_O},
    {32, XK_U},
    {34, XK_I},
    {35, XK_P},
    {37, XK_L},
    {38, XK_J},
    {40, XK_K},
    {45, XK_N},
    {46, XK_M},
    // digits
    {18, XK_1},
    {19, XK_2},
    {20, XK_3},
    {21, XK_4},
    {22, XK_6},
    {23, XK_5},
    {25, XK_9},
    {26, XK_7},
    {28, XK_8},
    {29, XK_0},
    // punctuation; the international key is the one beside the left Shift on ISO keyboards
    {24, XK_equal},
    {27, XK_minus},
    {30, XK_bracketright},
    {33, XK_bracketleft},
    {39, XK_apostrophe},
    {41, XK_semicolon},
    {42, XK_backslash},
    {43, XK_comma},
    {44, XK_slash},
    {47, XK_period},
    {50, XK_grave},
    {10, XK_less},
    // editing and navigation
    {36, XK_Return},
    {48, XK_Tab},
    {48, XK_ISO_Left_Tab},
    {49, XK_space},
    {51, XK_BackSpace},
    {53, XK_Escape},
    {114, XK_Insert},
    {115, XK_Home},
    {116, XK_Prior},
    {117, XK_Delete},
    {119, XK_End},
    {121, XK_Next},
    {123, XK_Left},
    {124, XK_Right},
    {125, XK_Down},
    {126, XK_Up},
    // keypad: the digit keysyms first, then the navigation keysyms of their first level
    {65, XK_KP_Decimal},
    {67, XK_KP_Multiply},
    {69, XK_KP_Add},
    {71, XK_Num_Lock},
    {75, XK_KP_Divide},
    {76, XK_KP_Enter},
    {78, XK_KP_Subtract},
    {81, XK_KP_Equal},
    {82, XK_KP_0},
    {83, XK_KP_1},
    {84, XK_KP_2},
    {85, XK_KP_3},
    {86, XK_KP_4},
    {87, XK_KP_5},
    {88, XK_KP_6},
    {89, XK_KP_7},
    {91, XK_KP_8},
    {92, XK_KP_9},
    {65, XK_KP_Delete},
    {82, XK_KP_Insert},
    {83, XK_KP_End},
    {84, XK_KP_Down},
    {85, XK_KP_Next},
    {86, XK_KP_Left},
    {87, XK_KP_Begin},
    {88, XK_KP_Right},
    {89, XK_KP_Home},
    {91, XK_KP_Up},
    {92, XK_KP_Prior},
    // function keys
    {122, XK_F1},
    {120, XK_F2},
    {99, XK_F3},
    {118, XK_F4},
    {96, XK_F5},
    {97, XK_F6},
    {98, XK_F7},
    {100, XK_F8},
    {101, XK_F9},
    {109, XK_F10},
    {103, XK_F11},
    {111, XK_F12},
    {105, XK_F13},
    {107, XK_F14},
    {113, XK_F15},
    {106, XK_F16},
    {64, XK_F17},
    {79, XK_F18},
    {80, XK_F19},
    {90, XK_F20},
    // international
    {93, XK_yen},
    {94, XK_kana_RO},
    {102, XK_Hangul_Hanja},
    {102, XK_Eisu_toggle},
    {104, XK_Hangul},
    // keys without a table name that still have a virtual key code
    {72, XF86XK_AudioRaiseVolume},
    {73, XF86XK_AudioLowerVolume},
    {74, XF86XK_AudioMute},
    {110, XK_Menu},
    // modifiers: Command is Super, Option is Alt (AltGr counts as the right Option)
    {kKeyRightCommand, XK_Super_R},
    {kKeyLeftCommand, XK_Super_L},
    {kKeyLeftShift, XK_Shift_L},
    {kKeyCapsLock, XK_Caps_Lock},
    {kKeyLeftOption, XK_Alt_L},
    {kKeyLeftControl, XK_Control_L},
    {kKeyRightShift, XK_Shift_R},
    {kKeyRightOption, XK_Alt_R},
    {kKeyRightControl, XK_Control_R},
    {kKeyFn, kXF86Fn},
    {kKeyRightCommand, XK_Meta_R},
    {kKeyLeftCommand, XK_Meta_L},
    {kKeyRightOption, XK_ISO_Level3_Shift},
};

}  // namespace

std::span<const KeysymEntry> keysym_table() { return kTable; }

// Zero marks a group without a keysym and no row holds it, so it is answered before the scan.
// Different keysyms can lead to the same code: XK_KP_End and XK_KP_1 both give 83.
std::optional<std::uint16_t> keycode_for_keysym(std::uint32_t keysym) {
  if (keysym == 0) {
    return std::nullopt;
  }
  for (const auto& entry : kTable) {
    if (entry.keysym == keysym) {
      return entry.keycode;
    }
  }
  return std::nullopt;
}

// Several keysyms may share the code and the topmost row wins, so a round trip can change the
// keysym: XK_Meta_R gives kKeyRightCommand, which gives back XK_Super_R.
std::optional<std::uint32_t> keysym_for_keycode(std::uint16_t keycode) {
  for (const auto& entry : kTable) {
    if (entry.keycode == keycode) {
      return entry.keysym;
    }
  }
  return std::nullopt;
}

std::uint16_t keycode_for_x_key(std::uint8_t x_keycode,
                                std::span<const std::uint32_t> first_level_keysyms) {
  // The test below asks whether the optional holds a value, not whether the code is nonzero: code
  // 0 is the letter A key and has to count as a hit.
  for (const auto keysym : first_level_keysyms) {
    if (auto code = keycode_for_keysym(keysym)) {
      return *code;
    }
  }
  // Reached when the span is empty or none of its keysyms has a row. Adding the X key code keeps
  // unknown keys apart: keys 42 and 43 get neighbouring codes.
  return static_cast<std::uint16_t>(kUnmappedKeyBase + x_keycode);
}

}  // namespace parlix::platform::keyboard
