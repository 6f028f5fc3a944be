#pragma once

// The accelerator grammar of the global-shortcut plugin: "Cmd+Shift+K", "Option+ArrowLeft".
//
// Parts are separated by "+" and trimmed. Every part but the last is a modifier, the last is
// the key. Modifier names, without regard to case: Cmd, Command, Super, Meta (all Super on
// X11), Ctrl, Control, Shift, Option, Alt. Key names, without regard to case: the names and
// aliases of the hotkey key table, "KeyA" … "KeyZ", "Digit0" … "Digit9", and a few keys the
// table has not (F21 … F24, PrintScreen, ScrollLock, Pause, ContextMenu and the media keys),
// which the grammar reads but which are not registered.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace parlix::hotkey {

enum ShortcutModifier : std::uint8_t {
  kModSuper = 1,
  kModControl = 2,
  kModAlt = 4,
  kModShift = 8,
};

struct ShortcutKey {
  // The virtual key code for a key of the table; codes from kExtraShortcutKeyBase on for the
  // keys that only the grammar knows.
  std::uint16_t code = 0;
  // The key's debug name: its canonical spelling ("K", "ArrowLeft", "F21").
  std::string_view name;

  friend bool operator==(const ShortcutKey& a, const ShortcutKey& b) { return a.code == b.code; }
};

inline constexpr std::uint16_t kExtraShortcutKeyBase = 0x200;

struct Shortcut {
  std::uint8_t modifiers = 0;
  ShortcutKey key;
  // Equal for equal accelerators however they are written: the modifier bits above the key.
  std::uint32_t id = 0;

  friend bool operator==(const Shortcut& a, const Shortcut& b) { return a.id == b.id; }
};

// The whole text is read; the error says which part is wrong.
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);

}  // namespace parlix::hotkey
