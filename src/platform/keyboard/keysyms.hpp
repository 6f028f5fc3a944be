#pragma once

// The system's key codes on X11. Hotkeys are stored with the virtual key codes of the hotkey
// tables; on X11 each of them stands for a keysym (Command is Super, Option is Alt), and an X
// key is read through the keysyms of its first group.

#include <cstdint>
#include <optional>
#include <span>

namespace parlix::platform::keyboard {

struct KeysymEntry {
  std::uint16_t keycode = 0;
  std::uint32_t keysym = 0;
};

// Every known pair. A key code may have several keysyms (Super_R and Meta_R, KP_1 and
// KP_End); its first entry is the one used to find its X key.
std::span<const KeysymEntry> keysym_table();

std::optional<std::uint16_t> keycode_for_keysym(std::uint32_t keysym);
std::optional<std::uint32_t> keysym_for_keycode(std::uint16_t keycode);

// The system key code of an X key, given the first-level keysym of each of its groups in
// order (0 for none): the first one the table knows decides, so that a key still has its code
// when the first layout is not a Latin one. A key none of them knows is
// kUnmappedKeyBase + x_keycode.
std::uint16_t keycode_for_x_key(std::uint8_t x_keycode,
                                std::span<const std::uint32_t> first_level_keysyms);

}  // namespace parlix::platform::keyboard
