/*
 * Turns a hotkey spec string into the form that will listen for it, or into a rejection that says
 * why the spec cannot be used. validate() trims the text, picks out Caps Lock and lone modifiers,
 * then splits the rest at "+" and decides between a chord for the event tap and an accelerator.
 * Part names resolve through two constant tables with exact case, while parse_shortcut reads an
 * accelerator's whole text again by its own rules. registration_rejection() is a separate, later
 * step: it takes an already parsed hotkey and asks the keyboard backend whether listening is
 * allowed.
 */
#include "hotkey/hotkey.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/keyboard/keyboard.hpp"

namespace parlix::hotkey {
namespace {

namespace kb = platform::keyboard;

// KeyEntry holds only a span over its aliases, so these arrays need static storage to live as long
// as KEY_TABLE.
constexpr std::string_view kEsc[] = {"Esc"};
constexpr std::string_view kLeft[] = {"Left"};
constexpr std::string_view kRight[] = {"Right"};
constexpr std::string_view kDown[] = {"Down"};
constexpr std::string_view kUp[] = {"Up"};

// The name doubles as the label, so main_key_label("F13") gives "F13".
constexpr KeyEntry key(std::string_view name, std::uint16_t keycode) {
  return {name, {}, name, keycode, true};
}
constexpr KeyEntry labelled(std::string_view name, std::string_view label, std::uint16_t keycode) {
  return {name, {}, label, keycode, true};
}
// A key that validate() sends to the event tap even without modifiers: "IntlBackslash" alone
// becomes a chord with key 10.
constexpr KeyEntry unregistrable(std::string_view name, std::string_view label,
                                 std::uint16_t keycode) {
  return {name, {}, label, keycode, false};
}
constexpr KeyEntry aliased(std::string_view name, std::span<const std::string_view> aliases,
                           std::string_view label, std::uint16_t keycode) {
  return {name, aliases, label, keycode, true};
}

// Folds only A to Z; other bytes must match exactly. The size check comes first because std::equal
// reads as many characters of `b` as `a` has.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

const ModifierKey* find_modifier(std::string_view name) {
  for (const auto& modifier : MODIFIER_KEYS) {
    if (modifier.name == name) {
      return &modifier;
    }
  }
  return nullptr;
}

// Matches the name or an alias with exact case, not the label: "Esc" finds the Escape row, "esc"
// finds nothing. The result points into the static table, or is null.
const KeyEntry* find_entry(std::string_view part) {
  for (const auto& entry : KEY_TABLE) {
    if (entry.name == part ||
        std::find(entry.aliases.begin(), entry.aliases.end(), part) != entry.aliases.end()) {
      return &entry;
    }
  }
  return nullptr;
}

// Modifier names have no row in KEY_TABLE, so "Cmd" resolves to nothing here; that is how
// validate() comes to reject "A+Cmd".
std::optional<std::uint16_t> resolve_key(std::string_view part) {
  if (const auto* entry = find_entry(part)) {
    return entry->keycode;
  }
  return raw_keycode(part);
}

// Blank pieces are dropped: "RightCmd++K" gives "RightCmd" and "K", and "+ +" gives no parts at
// all. The parts are views into `spec` and must not outlive its text.
std::vector<std::string_view> split_parts(std::string_view spec) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto plus = spec.find('+', start);
    const auto piece =
        trim_white_space(spec.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (!piece.empty()) {
      parts.push_back(piece);
    }
    if (plus == std::string_view::npos) {
      return parts;
    }
    start = plus + 1;
  }
}

// The keys the plugin registers, read through the plugin's own grammar as "Cmd+<name>".
const std::vector<ShortcutKey>& registrable_keys() {
  // Built once, on the first call, and not destroyed afterwards, so the returned reference stays
  // valid until the process ends.
  static const auto* keys = [] {
    auto* list = new std::vector<ShortcutKey>();
    for (const auto& entry : KEY_TABLE) {
      if (!entry.registrable) {
        continue;
      }
      // "Cmd+" only completes an accelerator for the grammar; just the key is kept. A name the
      // grammar cannot read stays out of the list, and accelerator() then turns that key down.
      if (auto parsed = parse_shortcut(fmt::format("Cmd+{}", entry.name))) {
        list->push_back(parsed->key);
      }
    }
    return list;
  }();
  return *keys;
}

// Takes the whole trimmed spec instead of the split parts, so an empty part still counts: "Cmd++K"
// fails here although split_parts() skips the gap.
std::expected<std::optional<ParsedHotkey>, HotkeyRejection> accelerator(const std::string& spec) {
  auto shortcut = parse_shortcut(spec);
  if (!shortcut) {
    return std::unexpected(HotkeyRejection::UnknownKey(spec, shortcut.error()));
  }
  // Valid grammar is not enough: "Cmd+F21" parses, but F21 has no registrable row in KEY_TABLE and
  // is refused here.
  const auto& keys = registrable_keys();
  if (std::find(keys.begin(), keys.end(), shortcut->key) == keys.end()) {
    return std::unexpected(HotkeyRejection::UnknownKey(
        spec, fmt::format("X11 не регистрирует клавишу {}", shortcut->key.name)));
  }
  return ParsedHotkey{ParsedHotkey::Accelerator{*shortcut}};
}

}  // namespace

// A generic name and its left-hand name share a code and differ only in the flag: "Cmd" and
// "LeftCmd" are both 55, but only "LeftCmd" makes validate() record a side key.
const std::array<ModifierKey, 26> MODIFIER_KEYS = {{
    {"Cmd", 55, false},        {"Command", 55, false},     {"Meta", 55, false},
    {"LeftCmd", 55, true},     {"LeftCommand", 55, true},  {"LeftMeta", 55, true},
    {"RightCmd", 54, true},    {"RightCommand", 54, true}, {"RightMeta", 54, true},
    {"Shift", 56, false},      {"LeftShift", 56, true},    {"RightShift", 60, true},
    {"Option", 58, false},     {"Alt", 58, false},         {"LeftOption", 58, true},
    {"LeftAlt", 58, true},     {"RightOption", 61, true},  {"RightAlt", 61, true},
    {"Ctrl", 59, false},       {"Control", 59, false},     {"LeftCtrl", 59, true},
    {"LeftControl", 59, true}, {"RightCtrl", 62, true},    {"RightControl", 62, true},
    {"Fn", 63, false},         {"Function", 63, false},
}};

// The number of rows must match the declared size: a missing row would become an entry with an
// empty name and code 0, which is the code of A. A code appears in one row only, and rows within a
// group follow the codes, which is why 6 stands before 5.
const std::array<KeyEntry, 105> KEY_TABLE = {{
    // letters
    key("A", 0),
    key("S", 1),
    key("D", 2),
    key("F", 3),
    key("H", 4),
    key("G", 5),
    key("Z", 6),
    key("X", 7),
    key("C", 8),
    key("V", 9),
    key("B", 11),
    key("Q", 12),
    key("W", 13),
    key("E", 14),
    key("R", 15),
    key("Y", 16),
    key("T", 17),
    key("O", 31),
    key("U", 32),
    key("I", 34),
    key("P", 35),
    key("L", 37),
    key("J", 38),
    key("K", 40),
    key("N", 45),
    key("M", 46),
    // digits
    key("1", 18),
    key("2", 19),
    key("3", 20),
    key("4", 21),
    key("6", 22),
    key("5", 23),
    key("9", 25),
    key("7", 26),
    key("8", 28),
    key("0", 29),
    // punctuation
    labelled("Equal", "=", 24),
    labelled("Minus", "-", 27),
    labelled("BracketRight", "]", 30),
    labelled("BracketLeft", "[", 33),
    labelled("Quote", "'", 39),
    labelled("Semicolon", ";", 41),
    labelled("Backslash", "\\", 42),
    labelled("Comma", ",", 43),
    labelled("Slash", "/", 44),
    labelled("Period", ".", 47),
    labelled("Backquote", "`", 50),
    unregistrable("IntlBackslash", "§", 10),
    // editing and navigation
    labelled("Enter", "↵", 36),
    labelled("Tab", "⇥", 48),
    labelled("Space", "␣", 49),
    labelled("Backspace", "⌫", 51),
    aliased("Escape", kEsc, "⎋", 53),
    key("Insert", 114),
    key("Home", 115),
    key("PageUp", 116),
    labelled("Delete", "⌦", 117),
    key("End", 119),
    key("PageDown", 121),
    aliased("ArrowLeft", kLeft, "←", 123),
    aliased("ArrowRight", kRight, "→", 124),
    aliased("ArrowDown", kDown, "↓", 125),
    aliased("ArrowUp", kUp, "↑", 126),
    // keypad
    key("NumpadDecimal", 65),
    key("NumpadMultiply", 67),
    key("NumpadAdd", 69),
    key("NumLock", 71),
    key("NumpadDivide", 75),
    key("NumpadEnter", 76),
    key("NumpadSubtract", 78),
    key("NumpadEqual", 81),
    key("Numpad0", 82),
    key("Numpad1", 83),
    key("Numpad2", 84),
    key("Numpad3", 85),
    key("Numpad4", 86),
    key("Numpad5", 87),
    key("Numpad6", 88),
    key("Numpad7", 89),
    key("Numpad8", 91),
    key("Numpad9", 92),
    // function keys
    key("F1", 122),
    key("F2", 120),
    key("F3", 99),
    key("F4", 118),
    key("F5", 96),
    key("F6", 97),
    key("F7", 98),
    key("F8", 100),
    key("F9", 101),
    key("F10", 109),
    key("F11", 103),
    key("F12", 111),
    key("F13", 105),
    key("F14", 107),
    key("F15", 113),
    key("F16", 106),
    key("F17", 64),
    key("F18", 79),
    key("F19", 80),
    key("F20", 90),
    // international
    unregistrable("IntlYen", "IntlYen", 93),
    unregistrable("IntlRo", "IntlRo", 94),
    unregistrable("Lang2", "Lang2", 102),
    unregistrable("Lang1", "Lang1", 104),
}};

// The range check answers 0 for ordinary keys without asking the keyboard layer.
std::uint64_t modifier_flags(std::uint16_t keycode) {
  return keycode >= 54 && keycode <= 63 ? kb::modifier_kind_bit(keycode) : 0;
}

std::string HotkeyRejection::display() const {
  switch (kind) {
    case Kind::UnknownKey:
      return fmt::format("Хоткей «{}» не поддерживается: {}", spec, detail);
    case Kind::ToggleKey:
      return fmt::format("Хоткей «{}»: CapsLock — клавиша-переключатель, её нельзя назначить",
                         spec);
    case Kind::InputMonitoringRequired:
      return fmt::format(
          "Hotkey '{}' requires keyboard monitoring (an X11 session with XInput 2.2)", spec);
    case Kind::UnsupportedPlatform:
      return fmt::format("Хоткей «{}» поддерживается только в сеансе X11", spec);
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return {};
}

// The views point at string literals, so they stay valid after the rejection is gone.
std::string_view HotkeyRejection::code() const {
  switch (kind) {
    case Kind::UnknownKey:
      return "hotkey.unknown_key";
    case Kind::ToggleKey:
      return "hotkey.toggle_key";
    case Kind::InputMonitoringRequired:
      return "hotkey.input_monitoring_required";
    case Kind::UnsupportedPlatform:
      return "hotkey.unsupported_platform";
  }
  return {};
}

// The order of the checks decides which problem is reported when a spec has several: toggle key,
// held key, modifiers from left to right, then the main key.
std::expected<std::optional<ParsedHotkey>, HotkeyRejection> validate(std::string_view raw) {
  const std::string_view spec = trim_white_space(raw);
  if (spec.empty()) {
    return std::optional<ParsedHotkey>{};
  }
  // Rejections and the parsed forms own their text, so the trimmed view is copied once here.
  const std::string trimmed(spec);

  // Only the last part is looked at, so "CapsLock+A" is not a toggle key.
  const auto last_plus = spec.rfind('+');
  const auto tail =
      trim_white_space(last_plus == std::string_view::npos ? spec : spec.substr(last_plus + 1));
  // Runs before any part is resolved, so "Xyz+Cmd+CapsLock" is reported as a toggle key and not as
  // an unknown modifier.
  if (equals_ignoring_ascii_case(tail, "capslock")) {
    return std::unexpected(HotkeyRejection::ToggleKey(trimmed));
  }

  // A lone modifier has to be caught before the split: as a single part it would count as the main
  // key and end in the accelerator grammar.
  if (const auto code = modifier_only_keycode(spec)) {
    return ParsedHotkey{ParsedHotkey::ModifierOnly{trimmed, *code}};
  }

  const auto parts = split_parts(spec);
  const std::size_t n = parts.size();
  // Only plus signs and blanks, such as "+ +". The grammar supplies the error text, and the code
  // below may rely on n being at least 1 when it indexes parts[n - 1].
  if (n == 0) {
    return accelerator(trimmed);
  }

  std::optional<std::uint16_t> held_key;
  std::size_t modifier_count = 0;
  bool needs_tap = false;
  // A part just before the last one that is no modifier is taken for a held key. So "Xyz+K"
  // complains about a held key, while "Xyz+Cmd+K" complains about a modifier.
  if (n >= 2 && !modifier_only_keycode(parts[n - 2])) {
    const auto held = resolve_key(parts[n - 2]);
    if (!held) {
      return std::unexpected(HotkeyRejection::UnknownKey(
          trimmed, fmt::format("не удалось распознать удерживаемую клавишу '{}'", parts[n - 2])));
    }
    // Codes are compared, not names, so "Keycode0+A" is refused as well. A main key that does not
    // resolve is passed over here and reported after the modifiers.
    if (const auto main = resolve_key(parts[n - 1]); main && *main == *held) {
      return std::unexpected(
          HotkeyRejection::UnknownKey(trimmed, "удерживаемая и основная клавиши совпадают"));
    }
    held_key = held;
    modifier_count = n - 2;
    needs_tap = true;
  } else {
    modifier_count = n - 1;
    // A raw code always takes the tap, even when a registrable key has the same code: "Keycode50"
    // is a chord, "Backquote" an accelerator. An unknown name leaves needs_tap false, so the
    // grammar gets to judge it unless a side-specific modifier forces a chord.
    if (const auto* entry = find_entry(parts[n - 1])) {
      needs_tap = !entry->registrable;
    } else {
      needs_tap = raw_keycode(parts[n - 1]).has_value();
    }
  }

  ModifierChord chord;
  bool side_specific = false;
  for (std::size_t i = 0; i < modifier_count; ++i) {
    const auto* modifier = find_modifier(parts[i]);
    if (modifier == nullptr) {
      return std::unexpected(HotkeyRejection::UnknownKey(
          trimmed, fmt::format("неизвестный модификатор '{}'", parts[i])));
    }
    // A side-specific modifier adds its bit as well as its code: "RightCmd+K" gives the flags of
    // "Cmd+K" and the side key 54.
    chord.flags |= modifier_flags(modifier->keycode);
    if (modifier->side_specific) {
      chord.side_keys.push_back(modifier->keycode);
      side_specific = true;
    }
  }

  // The chord built so far is dropped here, since the accelerator is read afresh from the text.
  if (!needs_tap && !side_specific) {
    return accelerator(trimmed);
  }
  // Only tap hotkeys get this far. "RightCmd+Foo" fails here, whereas "Cmd+Foo" has already failed
  // in the grammar with its own message.
  const auto main = resolve_key(parts[n - 1]);
  if (!main) {
    return std::unexpected(HotkeyRejection::UnknownKey(
        trimmed, fmt::format("не удалось распознать основную клавишу '{}'", parts[n - 1])));
  }
  chord.held_key = held_key;
  chord.key = *main;
  return ParsedHotkey{ParsedHotkey::Chord{std::move(chord)}};
}

std::expected<std::optional<ParsedHotkey>, std::string> parse(std::string_view spec) {
  auto result = validate(spec);
  if (!result) {
    return std::unexpected(result.error().display());
  }
  return std::move(*result);
}

// validate() asks this both for the whole spec and for the part before the last, where a missing
// answer means a held key.
std::optional<std::uint16_t> modifier_only_keycode(std::string_view name) {
  if (const auto* modifier = find_modifier(name)) {
    return modifier->keycode;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> raw_keycode(std::string_view part) {
  constexpr std::string_view kPrefix = "Keycode";
  if (!part.starts_with(kPrefix) || part.size() == kPrefix.size()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : part.substr(kPrefix.size())) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // `value` is at most 65535 before each step, so the product stays below 655360 and cannot
    // overflow 32 bits however many digits follow.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

// Does not validate: an unknown part such as "Foo" comes back unchanged.
std::string main_key_label(std::string_view part) {
  if (const auto* entry = find_entry(part)) {
    return std::string(entry->label);
  }
  if (const auto code = raw_keycode(part)) {
    return fmt::format("#{}", *code);
  }
  return std::string(part);
}

std::vector<std::string> unmapped_parts(std::string_view spec,
                                        const std::function<bool(std::uint16_t)>& mapped) {
  // The right-hand key of each generic modifier; Fn has one key only.
  const auto other_side = [](std::uint16_t left) -> std::optional<std::uint16_t> {
    switch (left) {
      case 55:
        return std::uint16_t{54};
      case 56:
        return std::uint16_t{60};
      case 58:
        return std::uint16_t{61};
      case 59:
        return std::uint16_t{62};
      default:
        return std::nullopt;
    }
  };
  std::vector<std::string> missing;
  for (const auto part : split_parts(trim_white_space(spec))) {
    std::vector<std::uint16_t> codes;
    if (const auto* modifier = find_modifier(part)) {
      codes.push_back(modifier->keycode);
      if (!modifier->side_specific) {
        // One mapped side is enough for a generic name: with only 54 mapped, "Cmd" passes and
        // "LeftCmd" is reported.
        if (const auto right = other_side(modifier->keycode)) codes.push_back(*right);
      }
    } else if (const auto code = resolve_key(part)) {
      codes.push_back(*code);
    }
    // std::none_of is true for an empty range, so without this line a part that names no key would
    // be reported as missing.
    if (codes.empty()) continue;
    if (std::none_of(codes.begin(), codes.end(), mapped)) missing.emplace_back(part);
  }
  return missing;
}

// `spec` only supplies the text of the rejection; the decision rests on `parsed`, so both must
// come from the same string.
std::optional<HotkeyRejection> registration_rejection(std::string_view spec,
                                                      const ParsedHotkey& parsed,
                                                      bool tap_available) {
  if (std::holds_alternative<ParsedHotkey::Accelerator>(parsed.value)) {
    return std::nullopt;
  }
  const std::string trimmed(trim_white_space(spec));
  // A missing tap is reported before a missing permission, and the backend is not asked in that
  // case.
  if (!tap_available) {
    return HotkeyRejection::UnsupportedPlatform(trimmed);
  }
  if (input_monitoring_granted()) {
    return std::nullopt;
  }
  return HotkeyRejection::InputMonitoringRequired(trimmed);
}

// Asked anew on each call with nothing cached, so a changed permission shows at the next
// registration check.
bool input_monitoring_granted() { return kb::backend()->input_monitoring_granted(); }

}  // namespace parlix::hotkey
