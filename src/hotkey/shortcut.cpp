/*
 * Reads an accelerator such as "Cmd+Shift+K" into modifier bits, a key and a number that
 * identifies the pair. parse_shortcut() splits the text at the plus signs, looks up the parts
 * before the last as modifiers and the last as a key, and returns the first error it meets. The
 * key lookup tries the hotkey key table, then the "KeyK" and "Digit5" spellings, then a list of
 * extra keys. No state is kept between calls.
 */
#include "hotkey/shortcut.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "hotkey/hotkey.hpp"

namespace parlix::hotkey {
namespace {

// The position is part of the key's code: F21 is 0x200 and PrintScreen 0x204. Inserting or moving
// an entry changes the codes, and so the shortcut ids, of those after it.
constexpr std::string_view kExtraKeys[] = {
    "F21",
    "F22",
    "F23",
    "F24",
    "PrintScreen",
    "ScrollLock",
    "Pause",
    "ContextMenu",
    "AudioVolumeUp",
    "AudioVolumeDown",
    "AudioVolumeMute",
    "MediaPlayPause",
    "MediaStop",
    "MediaTrackNext",
    "MediaTrackPrevious",
};

// Folds ASCII letters regardless of the locale; other bytes compare as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::uint8_t> modifier_bit(std::string_view word) {
  for (const auto name : {"cmd", "command", "super", "meta"}) {
    if (same_word(word, name)) {
      return kModSuper;
    }
  }
  for (const auto name : {"ctrl", "control"}) {
    if (same_word(word, name)) {
      return kModControl;
    }
  }
  for (const auto name : {"option", "alt"}) {
    if (same_word(word, name)) {
      return kModAlt;
    }
  }
  if (same_word(word, "shift")) {
    return kModShift;
  }
  return std::nullopt;
}

std::optional<ShortcutKey> table_key(std::string_view word) {
  for (const auto& entry : KEY_TABLE) {
    if (same_word(word, entry.name) ||
        std::any_of(entry.aliases.begin(), entry.aliases.end(),
                    [&](std::string_view alias) { return same_word(word, alias); })) {
      // The name comes from the table, so an alias yields the canonical spelling.
      return ShortcutKey{entry.keycode, entry.name};
    }
  }
  return std::nullopt;
}

std::optional<ShortcutKey> find_key(std::string_view word) {
  if (auto key = table_key(word)) {
    return key;
  }
  // Key and digit codes in the UI-events spelling: "KeyK", "Digit5".
  const auto spelled = [&](std::string_view prefix, char first,
                           char last) -> std::optional<ShortcutKey> {
    if (word.size() != prefix.size() + 1 || !same_word(word.substr(0, prefix.size()), prefix)) {
      return std::nullopt;
    }
    const char c = word.back();
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper < first || upper > last) {
      return std::nullopt;
    }
    // The view of the local character ends with this call; the returned name points into the
    // table.
    return table_key(std::string_view(&upper, 1));
  };
  if (auto key = spelled("Key", 'A', 'Z')) {
    return key;
  }
  if (auto key = spelled("Digit", '0', '9')) {
    return key;
  }
  for (std::size_t i = 0; i < std::size(kExtraKeys); ++i) {
    if (same_word(word, kExtraKeys[i])) {
      return ShortcutKey{static_cast<std::uint16_t>(kExtraShortcutKeyBase + i), kExtraKeys[i]};
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    parts.push_back(
        trim_white_space(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) {
      break;
    }
    start = plus + 1;
  }
  // Empty text also ends here, as it splits into one empty part.
  if (std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); })) {
    return std::unexpected(fmt::format("accelerator `{}` has an empty part", text));
  }
  Shortcut shortcut;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto bit = modifier_bit(parts[i]);
    if (!bit) {
      return std::unexpected(
          fmt::format("unknown modifier `{}` in accelerator `{}`", parts[i], text));
    }
    // Names of the same modifier collapse: "Cmd+Super+K" sets one bit.
    shortcut.modifiers |= *bit;
  }
  // Tested before the key lookup so that "Cmd+Shift" is reported as lacking a key, not as having
  // an unknown one.
  if (modifier_bit(parts.back())) {
    return std::unexpected(fmt::format("accelerator `{}` has no key", text));
  }
  const auto key = find_key(parts.back());
  if (!key) {
    return std::unexpected(fmt::format("unknown key `{}` in accelerator `{}`", parts.back(), text));
  }
  shortcut.key = *key;
  // The code has 16 bits and cannot reach the modifiers above it. Cmd+Shift+K with code 40 gives
  // (1 | 8) << 16 | 40 = 0x90028.
  shortcut.id = (static_cast<std::uint32_t>(shortcut.modifiers) << 16) | key->code;
  return shortcut;
}

}  // namespace parlix::hotkey
