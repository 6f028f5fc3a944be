/*
 * Checks how spec strings are classified, which rejection wins when several apply, and how the
 * accelerator grammar reads names. Most cases are tables of a spec and its expected result, run
 * through validate() directly or through two helpers that unwrap a chord or a rejection. The
 * registration tests put a scripted keyboard backend in place so that the monitoring permission
 * can be switched. The expected texts are compared in full, so a change of wording in the code has
 * to be made here too.
 */
#include "hotkey/hotkey.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "platform/keyboard/keysyms.hpp"
#include "platform/keyboard/scripted_backend.hpp"

namespace parlix::hotkey {
namespace hotkey_test {

// Unwraps three layers: the expected, the optional and the variant. A failure is recorded and an
// empty chord returned, so the remaining cases of a table still run.
ModifierChord chord_of(std::string_view spec) {
  auto parsed = validate(spec);
  // The streamed text is evaluated only when the check fails, which is the only time error() may
  // be called.
  EXPECT_TRUE(parsed.has_value()) << spec << ": " << parsed.error().display();
  if (!parsed || !*parsed) {
    return {};
  }
  const auto* chord = std::get_if<ParsedHotkey::Chord>(&(*parsed)->value);
  EXPECT_NE(chord, nullptr) << spec << " is not a chord";
  return chord != nullptr ? chord->chord : ModifierChord{};
}

// The default rejection returned for an accepted spec has the kind UnknownKey, so a comparison of
// the kind alone could still match; the failed expectation above it is what reports the case.
HotkeyRejection rejection_of(std::string_view spec) {
  auto parsed = validate(spec);
  EXPECT_FALSE(parsed.has_value()) << spec << " was accepted";
  return parsed ? HotkeyRejection{} : parsed.error();
}

TEST(HotkeySpec, BlankSpecsMeanNoHotkey) {
  // The last spec holds a no-break space and an ideographic space, which trimming only ASCII
  // blanks would leave behind.
  for (std::string_view spec : {"", "   ", "\t\n", "\u00a0\u3000 "}) {
    auto parsed = validate(spec);
    ASSERT_TRUE(parsed.has_value()) << spec;
    EXPECT_FALSE(parsed->has_value()) << spec;
  }
}

TEST(HotkeySpec, CapsLockInTheLastPartIsAToggleKey) {
  struct Case {
    std::string_view spec;
    std::string_view trimmed;
  };
  // Case is ignored for this one name. Trimming affects only the ends: the blanks around "+" in
  // "Shift + capslock" stay in the reported spec.
  for (auto [spec, trimmed] :
       {Case{"capslock", "capslock"}, Case{"CapsLock", "CapsLock"},
        Case{"Cmd+CAPSLOCK", "Cmd+CAPSLOCK"}, Case{"  Shift + capslock ", "Shift + capslock"},
        // wins over the unknown modifier before it
        Case{"Xyz+Cmd+CapsLock", "Xyz+Cmd+CapsLock"}}) {
    EXPECT_EQ(rejection_of(spec), HotkeyRejection::ToggleKey(std::string(trimmed))) << spec;
  }
  // Only the last part is looked at: here CapsLock is a held key that resolves to nothing.
  EXPECT_EQ(rejection_of("CapsLock+A"),
            HotkeyRejection::UnknownKey("CapsLock+A",
                                        "не удалось распознать удерживаемую клавишу 'CapsLock'"));
}

TEST(HotkeySpec, AModifierAloneIsModifierOnly) {
  struct Case {
    std::string_view spec;
    std::string_view trimmed;
    std::uint16_t keycode;
  };
  // The reported spec keeps the name as written, so "Fn" and "Function" share code 63 but do not
  // compare equal as hotkeys.
  for (auto [spec, trimmed, keycode] :
       {Case{"RightCmd", "RightCmd", 54}, Case{" RightCmd ", "RightCmd", 54}, Case{"Fn", "Fn", 63},
        Case{"Function", "Function", 63}, Case{"Cmd", "Cmd", 55},
        Case{"RightOption", "RightOption", 61}, Case{"RightShift", "RightShift", 60}}) {
    auto parsed = validate(spec);
    ASSERT_TRUE(parsed && *parsed) << spec;
    EXPECT_EQ((*parsed)->value,
              (ParsedHotkey{ParsedHotkey::ModifierOnly{std::string(trimmed), keycode}}.value))
        << spec;
  }
  // Names are matched with their case: this one goes to the accelerator grammar, which has
  // no such key.
  EXPECT_EQ(rejection_of("rightcmd").kind, HotkeyRejection::Kind::UnknownKey);
}

TEST(HotkeySpec, ChordsCarrySideKeysFlagsHeldKeyAndMainKey) {
  struct Case {
    std::string_view spec;
    ModifierChord chord;
  };
  // The fields are side keys, flags, held key and main key. In "LeftShift+Cmd+RightOption+Space"
  // the flags 0x1A0000 join 0x100000 for Cmd with 0xA0000 for Shift and Option, while Cmd, being
  // generic, adds no side key. In "A+B" the held key is 0, the code of A, which is different from
  // std::nullopt. "Keycode300" shows that a raw code needs no row in the key table.
  const Case cases[] = {
      {"RightCmd+K", {{54}, 0x100000, std::nullopt, 40}},
      {"RightCmd+RightCmd+K", {{54, 54}, 0x100000, std::nullopt, 40}},
      {"RightCmd++K", {{54}, 0x100000, std::nullopt, 40}},
      {"LeftShift+Cmd+RightOption+Space", {{56, 61}, 0x1A0000, std::nullopt, 49}},
      {"A+B", {{}, 0, 0, 11}},
      {"Cmd+A+B", {{}, 0x100000, 0, 11}},
      {"IntlBackslash", {{}, 0, std::nullopt, 10}},
      {"Keycode50", {{}, 0, std::nullopt, 50}},
      {"Keycode300", {{}, 0, std::nullopt, 300}},
      {"Cmd+Lang1", {{}, 0x100000, std::nullopt, 104}},
      {"Fn+Keycode7", {{}, 0x800000, std::nullopt, 7}},
      {"Esc+Left", {{}, 0, 53, 123}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chord_of(c.spec), c.chord) << c.spec;
  }
}

TEST(HotkeySpec, PlainCombinationsAreAcceleratorsWithEqualIdsForEqualKeys) {
  // Returns an empty shortcut after a failure, so that the comparisons below do not read through a
  // null pointer.
  auto accelerator = [](std::string_view spec) -> Shortcut {
    auto parsed = validate(spec);
    EXPECT_TRUE(parsed && *parsed) << spec;
    if (!parsed || !*parsed) {
      return {};
    }
    const auto* value = std::get_if<ParsedHotkey::Accelerator>(&(*parsed)->value);
    EXPECT_NE(value, nullptr) << spec;
    return value != nullptr ? value->shortcut : Shortcut{};
  };
  const auto cmd_k = accelerator("Cmd+K");
  EXPECT_EQ(cmd_k.modifiers, kModSuper);
  EXPECT_EQ(cmd_k.key.code, 40);
  EXPECT_EQ(accelerator("Option+ArrowLeft").key.code, 123);
  EXPECT_EQ(accelerator("Command+ArrowRight").modifiers, kModSuper);
  // Neither the order of the modifiers nor the choice between "Cmd" and "Command" may change the
  // id; otherwise one key combination would count as two.
  EXPECT_EQ(accelerator("Cmd+Shift+K").id, accelerator("Shift+Command+K").id);
  EXPECT_EQ(accelerator("Cmd+Shift+K").id, accelerator("Command+Shift+K").id);
  EXPECT_NE(accelerator("Cmd+K").id, accelerator("Ctrl+K").id);
  // A registrable key needs no modifier to be an accelerator.
  EXPECT_EQ(accelerator("F5").modifiers, 0);
  EXPECT_EQ(accelerator("Cmd+Esc").key.code, 53);
}

TEST(HotkeySpec, RejectionsNameTheFirstProblemInTheFixedOrder) {
  struct Case {
    std::string_view spec;
    std::string_view detail;
  };
  // Where a spec has two faults, the expected detail shows which check comes first: "Xyz+Cmd+Foo"
  // names the modifier and not the main key. The details in English come from parse_shortcut and
  // reach the rejection unchanged. "Cmd++K" fails on its gap, although "RightCmd++K" is a valid
  // chord, because only accelerators are read from the full text.
  const Case cases[] = {
      {"A+A", "удерживаемая и основная клавиши совпадают"},
      {"Keycode0+A", "удерживаемая и основная клавиши совпадают"},
      // the held key is checked before the unknown modifier in front of it
      {"Xyz+A+A", "удерживаемая и основная клавиши совпадают"},
      {"Xyz+K", "не удалось распознать удерживаемую клавишу 'Xyz'"},
      {"Xyz+Cmd+K", "неизвестный модификатор 'Xyz'"},
      {"Xyz+Cmd+Foo", "неизвестный модификатор 'Xyz'"},
      {"A+Cmd", "не удалось распознать основную клавишу 'Cmd'"},
      {"RightCmd+Foo", "не удалось распознать основную клавишу 'Foo'"},
      {"Cmd+F21", "X11 не регистрирует клавишу F21"},
      {"Cmd+Foo", "unknown key `Foo` in accelerator `Cmd+Foo`"},
      {"Cmd++K", "accelerator `Cmd++K` has an empty part"},
      {"+ +", "accelerator `+ +` has an empty part"},
      {"Cmd+Shift", "accelerator `Cmd+Shift` has no key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection_of(c.spec),
              HotkeyRejection::UnknownKey(std::string(c.spec), std::string(c.detail)))
        << c.spec;
  }
}

TEST(HotkeySpec, RejectionsDisplayTheirTextsAndCodes) {
  struct Case {
    HotkeyRejection rejection;
    std::string_view display;
    std::string_view code;
  };
  // The first row is used again after the loop, so it has to remain the rejection of "A+A".
  const Case cases[] = {
      {HotkeyRejection::UnknownKey("A+A", "удерживаемая и основная клавиши совпадают"),
       "Хоткей «A+A» не поддерживается: удерживаемая и основная клавиши совпадают",
       "hotkey.unknown_key"},
      {HotkeyRejection::ToggleKey("CapsLock"),
       "Хоткей «CapsLock»: CapsLock — клавиша-переключатель, её нельзя назначить",
       "hotkey.toggle_key"},
      {HotkeyRejection::InputMonitoringRequired("RightCmd"),
       "Hotkey 'RightCmd' requires keyboard monitoring (an X11 session with XInput 2.2)",
       "hotkey.input_monitoring_required"},
      {HotkeyRejection::UnsupportedPlatform("RightCmd"),
       "Хоткей «RightCmd» поддерживается только в сеансе X11", "hotkey.unsupported_platform"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rejection.display(), c.display);
    EXPECT_EQ(c.rejection.code(), c.code);
  }
  // parse() must give the same text as display() on the rejection from validate().
  auto parsed = parse("A+A");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), cases[0].display);
}

TEST(HotkeySpec, RawKeyCodesAreKeycodeAndSixteenBitDecimal) {
  struct Case {
    std::string_view part;
    std::optional<std::uint16_t> code;
  };
  // 65535 and 65536 sit on either side of the 16-bit limit. Leading zeros do not count towards it,
  // so a long run of them before 12 still gives 12, while the long run of nines is refused. The
  // leading blank in " Keycode5" is refused because raw_keycode() does not trim; validate() does
  // that when it splits the spec.
  for (auto [part, code] :
       {Case{"Keycode50", 50}, Case{"Keycode007", 7}, Case{"Keycode0", 0},
        Case{"Keycode65535", 65535}, Case{"Keycode65536", std::nullopt},
        Case{"Keycode000000000000000000012", 12},
        Case{"Keycode99999999999999999999999", std::nullopt}, Case{"Keycode", std::nullopt},
        Case{"Keycode-5", std::nullopt}, Case{"Keycode5a", std::nullopt},
        Case{"keycode5", std::nullopt}, Case{" Keycode5", std::nullopt}}) {
    EXPECT_EQ(raw_keycode(part), code) << part;
  }
}

TEST(HotkeySpec, MainKeyLabelsComeFromTheTableOrTheRawCode) {
  struct Case {
    std::string_view part;
    std::string_view label;
  };
  // An alias gets the label of its row, so "Esc" and "Escape" look the same. "space" misses the
  // table because of its case and is returned as it stands.
  for (auto [part, label] :
       {Case{"Space", "␣"}, Case{"Esc", "⎋"}, Case{"Escape", "⎋"}, Case{"Left", "←"},
        Case{"Backslash", "\\"}, Case{"Backquote", "`"}, Case{"K", "K"}, Case{"F13", "F13"},
        Case{"Keycode7", "#7"}, Case{"Foo", "Foo"}, Case{"space", "space"}}) {
    EXPECT_EQ(main_key_label(part), label) << part;
  }
}

TEST(HotkeySpec, ModifierOnlyKeycodeTakesExactNamesOnly) {
  // The right-hand name has its own code, 61, while the generic "Control" answers with the
  // left-hand 59.
  EXPECT_EQ(modifier_only_keycode("RightAlt"), 61);
  EXPECT_EQ(modifier_only_keycode("Control"), 59);
  EXPECT_EQ(modifier_only_keycode("control"), std::nullopt);
  EXPECT_EQ(modifier_only_keycode("K"), std::nullopt);
}

TEST(HotkeySpec, EveryKeyOfTheTablesHasAnX11Keysym) {
  std::set<std::uint16_t> codes;
  for (const auto& entry : KEY_TABLE) {
    // insert() reports false in `second` for a code already seen. Only KEY_TABLE is held to this,
    // since modifier names share codes on purpose: "Cmd", "Command" and "LeftCmd" are all 55.
    EXPECT_TRUE(codes.insert(entry.keycode).second) << entry.name << " repeats its code";
    EXPECT_TRUE(platform::keyboard::keysym_for_keycode(entry.keycode)) << entry.name;
  }
  for (const auto& modifier : MODIFIER_KEYS) {
    EXPECT_TRUE(platform::keyboard::keysym_for_keycode(modifier.keycode)) << modifier.name;
  }
}

// Replaces the process-wide keyboard backend for the length of one test, because
// input_monitoring_granted() takes no backend as an argument.
class RegistrationRejection : public ::testing::Test {
 protected:
  void SetUp() override { platform::keyboard::install_backend(backend_); }
  // Withdraws the scripted backend so that it does not stay installed for tests that run later.
  void TearDown() override { platform::keyboard::install_backend(nullptr); }

  // GoogleTest builds a new fixture object for each test, so a permission set in one test does not
  // carry over to the next.
  std::shared_ptr<platform::keyboard::ScriptedBackend> backend_ =
      std::make_shared<platform::keyboard::ScriptedBackend>();
};

TEST_F(RegistrationRejection, TapHotkeysNeedInputMonitoringAcceleratorsNever) {
  const auto modifier = validate(" RightCmd ");
  const auto chord = validate("RightCmd+K");
  const auto accelerator = validate("Cmd+K");
  // Checks both layers of each result, the expected and the optional, before the double
  // dereferences below.
  ASSERT_TRUE(modifier && *modifier && chord && *chord && accelerator && *accelerator);

  backend_->set_monitoring(false);
  // The spec is passed with its blanks to show that the rejection carries the trimmed text.
  EXPECT_EQ(registration_rejection(" RightCmd ", **modifier, true),
            HotkeyRejection::InputMonitoringRequired("RightCmd"));
  EXPECT_EQ(registration_rejection("RightCmd+K", **chord, true),
            HotkeyRejection::InputMonitoringRequired("RightCmd+K"));
  EXPECT_EQ(registration_rejection("Cmd+K", **accelerator, true), std::nullopt);
  EXPECT_FALSE(input_monitoring_granted());

  backend_->set_monitoring(true);
  EXPECT_EQ(registration_rejection("RightCmd", **modifier, true), std::nullopt);
  // The permission is granted here, so the refusal can only come from the missing tap.
  EXPECT_EQ(registration_rejection("RightCmd", **modifier, false),
            HotkeyRejection::UnsupportedPlatform("RightCmd"));
  EXPECT_EQ(registration_rejection("Cmd+K", **accelerator, false), std::nullopt);
}

TEST(ShortcutGrammar, ReadsNamesWithoutRegardToCaseAndInKeyCodeSpelling) {
  struct Case {
    std::string_view text;
    std::uint8_t modifiers;
    std::uint16_t code;
  };
  // The grammar is looser than validate()'s tables: it takes "cmd" in lower case and the spellings
  // "KeyK" and "Digit5". F24 has no row in KEY_TABLE, and its code is counted from
  // kExtraShortcutKeyBase instead.
  for (auto [text, modifiers, code] :
       {Case{"cmd+shift+k", kModSuper | kModShift, 40}, Case{"Meta+KeyK", kModSuper, 40},
        Case{"CONTROL + Digit5", kModControl, 23}, Case{"Alt+left", kModAlt, 123},
        Case{"option+PageUp", kModAlt, 116}, Case{"F24", 0, kExtraShortcutKeyBase + 3}}) {
    auto shortcut = parse_shortcut(text);
    ASSERT_TRUE(shortcut) << text << ": " << shortcut.error();
    EXPECT_EQ(shortcut->modifiers, modifiers) << text;
    EXPECT_EQ(shortcut->key.code, code) << text;
    // The id packs the modifiers above the low 16 bits and the key code into them, so two
    // shortcuts share an id only if both match.
    EXPECT_EQ(shortcut->id, (std::uint32_t{modifiers} << 16) | code) << text;
  }
  // The message quotes the faulty part and then the whole accelerator, both as typed.
  EXPECT_EQ(parse_shortcut("Hyper+K").error(), "unknown modifier `Hyper` in accelerator `Hyper+K`");
  EXPECT_EQ(parse_shortcut("KeyKK").error(), "unknown key `KeyKK` in accelerator `KeyKK`");
}

}  // namespace hotkey_test
}  // namespace parlix::hotkey
