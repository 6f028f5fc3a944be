/*
 * Checks the capture state machine by itself, with no keyboard, thread or session. Most tests
 * stream scripted modifier, key-down and key-up inputs into a Recorder, which hands them to a
 * Capture and keeps the events that come back; the test then compares those events in order, so a
 * missing or an extra event fails it too. The later tests call the spec and label helpers directly
 * and pin the JSON text of each event state, which is also the payload an emitter receives.
 */
#include "hotkey_capture/capture.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/keyboard/keyboard.hpp"
#include "platform/shell/emitter.hpp"

namespace parlix::hotkey_capture {
namespace capture_test {

namespace kb = platform::keyboard;
using Event = HotkeyCaptureEvent;

constexpr std::uint16_t kA = 0, kB = 11, kK = 40;
// Each value joins the flag of a modifier kind with the bit of one side: both Command keys carry
// kFlagCommand, the right one adds 0x10 and the left one 0x8. Without the side bit the two could
// not be told apart.
constexpr std::uint64_t kRightCmd = kb::kFlagCommand | 0x10;
constexpr std::uint64_t kLeftCmd = kb::kFlagCommand | 0x8;
constexpr std::uint64_t kLeftOption = kb::kFlagOption | 0x20;
constexpr std::uint64_t kRightShift = kb::kFlagShift | 0x4;
constexpr std::uint64_t kLeftControl = kb::kFlagControl | 0x1;

Event pending(std::string label) { return {Event::Pending{std::move(label)}}; }
Event captured(std::string spec, std::string label) {
  return {Event::Captured{std::move(spec), std::move(label)}};
}
const Event kCancelled{Event::Cancelled{}};

// Feeds inputs one by one and keeps every event they gave.
class Recorder {
 public:
  explicit Recorder(bool allow_modifier_only)
      : capture_(allow_modifier_only, Capture::Clock::now()) {}

  Recorder& operator<<(const CaptureInput& input) {
    // An input may give no event at all, and nothing is recorded for it, so positions in events
    // count events and not inputs.
    if (auto event = capture_.apply(input, Capture::Clock::now())) events.push_back(*event);
    return *this;
  }

  Capture capture_;
  std::vector<Event> events;
};

// Both halves feed the same press and release. The release decides: with the permission it
// captures RightCmd, without it the label goes back to empty and the capture stays open.
TEST(HotkeyCapture, ALoneModifierIsCapturedOnlyWhenAllowed) {
  Recorder allowed(true);
  allowed << FlagsChanged{54, kRightCmd} << FlagsChanged{54, 0};
  EXPECT_EQ(allowed.events, (std::vector<Event>{pending("⌘"), captured("RightCmd", "⌘")}));

  Recorder refused(false);
  refused << FlagsChanged{54, kRightCmd} << FlagsChanged{54, 0};
  EXPECT_EQ(refused.events, (std::vector<Event>{pending("⌘"), pending("")}));
}

TEST(HotkeyCapture, TwoModifiersTogetherAreNoLoneModifier) {
  Recorder r(true);
  // Flags carry the whole state after each change, not just the key that moved. The label grows to
  // two symbols and shrinks again, and the last release must not capture Option, although lone
  // modifiers are allowed here.
  r << FlagsChanged{58, kLeftOption} << FlagsChanged{60, kLeftOption | kRightShift}
    << FlagsChanged{60, kLeftOption} << FlagsChanged{58, 0};
  EXPECT_EQ(r.events, (std::vector<Event>{pending("⌥"), pending("⌥⇧"), pending("⌥"), pending("")}));
}

// xdotool and other posting clients press a kind's left-hand key before its right-hand one.
TEST(HotkeyCapture, ARightHandModifierPressedOverItsOwnLeftOneIsStillAlone) {
  struct Case {
    std::uint16_t left, right;
    std::uint64_t left_bits, right_bits;
    std::string_view spec, label;
  };
  for (const auto& c :
       {Case{55, 54, 0x8, 0x10, "RightCmd", "⌘"}, Case{58, 61, 0x20, 0x40, "RightOption", "⌥"},
        Case{59, 62, 0x1, 0x2000, "RightControl", "⌃"},
        Case{56, 60, 0x2, 0x4, "RightShift", "⇧"}}) {
    // Both sides share this flag, so it stays set until the second key is released as well.
    const std::uint64_t kind = kb::modifier_kind_bit(c.right);
    Recorder r(true);
    // For Command the side bits run 0x8, 0x18, 0x10 and then none: left down, right down over it,
    // left up, right up. The right key must win although the left one was pressed first.
    r << FlagsChanged{c.left, kind | c.left_bits}
      << FlagsChanged{c.right, kind | c.left_bits | c.right_bits}
      << FlagsChanged{c.left, kind | c.right_bits} << FlagsChanged{c.right, 0};
    // Only the last event is compared, which leaves the labels in between open.
    EXPECT_EQ(r.events.back(), captured(std::string(c.spec), std::string(c.label))) << c.spec;

    // The other way round the two are two keys pressed together.
    Recorder reversed(true);
    // The same keys with the right one first: the side bits run 0x10, 0x18, 0x10, none. Only the
    // order of the two presses differs from the case above, and it is enough to leave nothing
    // captured.
    reversed << FlagsChanged{c.right, kind | c.right_bits}
             << FlagsChanged{c.left, kind | c.left_bits | c.right_bits}
             << FlagsChanged{c.left, kind | c.right_bits} << FlagsChanged{c.right, 0};
    EXPECT_EQ(reversed.events.back(), pending("")) << c.spec;
  }
}

TEST(HotkeyCapture, AModifiedKeyIsCapturedOnItsRelease) {
  Recorder r(true);
  // The third value of KeyDown marks an autorepeat. The repeated K must add no event, because
  // index 2 below has to be the capture that its release gives.
  r << FlagsChanged{55, kLeftCmd} << KeyDown{kK, kLeftCmd, false} << KeyDown{kK, kLeftCmd, true}
    << KeyUp{kK} << FlagsChanged{55, 0};
  ASSERT_GE(r.events.size(), 3u);
  EXPECT_EQ(r.events[0], pending("⌘"));
  EXPECT_EQ(r.events[1], pending("⌘K"));
  EXPECT_EQ(r.events[2], captured("Cmd+K", "⌘K"));
}

TEST(HotkeyCapture, ASecondKeyWhileTheFirstIsHeldIsAHeldKeyChord) {
  Recorder r(true);
  // No release is fed: the second press completes the chord at once. The spec joins the keys with
  // a plus, the label does not.
  r << KeyDown{kA, 0, false} << KeyDown{kB, 0, false};
  EXPECT_EQ(r.events, (std::vector<Event>{pending("A"), captured("A+B", "AB")}));
}

TEST(HotkeyCapture, EscapeCancelsWithOrWithoutModifiers) {
  Recorder plain(true);
  plain << KeyDown{kb::kKeyEscape, 0, false};
  Recorder shifted(true);
  shifted << KeyDown{kb::kKeyEscape, kb::kFlagShift | 0x2, false};
  EXPECT_EQ(plain.events, std::vector<Event>{kCancelled});
  EXPECT_EQ(shifted.events, std::vector<Event>{kCancelled});
}

TEST(HotkeyCapture, CapsLockIsRejectedAndTheCaptureGoesOn) {
  Recorder r(true);
  // The CapsLock change arrives with no flags set, so it has to be recognised by its key code. The
  // rejection leaves nothing behind: the next label is Control alone.
  r << FlagsChanged{kb::kKeyCapsLock, 0} << FlagsChanged{59, kLeftControl}
    << KeyDown{kK, kLeftControl, false} << KeyUp{kK};
  const auto toggle = hotkey::HotkeyRejection::ToggleKey("CapsLock");
  EXPECT_EQ(r.events,
            (std::vector<Event>{Event{Event::Rejected{"hotkey.toggle_key", toggle.display()}},
                                pending("⌃"), pending("⌃K"), captured("Ctrl+K", "⌃K")}));
}

TEST(HotkeyCapture, AKeyWithoutANameIsCapturedByItsCode) {
  Recorder r(true);
  // Code 110 has no name in the key table, so the spec falls back to Keycode110 and the label to
  // #110.
  r << KeyDown{110, 0, false} << KeyUp{110};
  EXPECT_EQ(r.events, (std::vector<Event>{pending("#110"), captured("Keycode110", "#110")}));
}

TEST(HotkeyCapture, FnIsReadFromItsOwnKey) {
  Recorder alone(true);
  alone << FlagsChanged{kb::kKeyFn, kb::kFlagFn} << FlagsChanged{kb::kKeyFn, 0};
  EXPECT_EQ(alone.events, (std::vector<Event>{pending("Fn"), captured("Fn", "Fn")}));

  Recorder with_key(true);
  with_key << FlagsChanged{kb::kKeyFn, kb::kFlagFn} << KeyDown{kK, kb::kFlagFn, false} << KeyUp{kK};
  // Pending Fn, pending FnK, then the outcome on the release of K. Asserting the size first keeps
  // the indexing below in range.
  ASSERT_EQ(with_key.events.size(), 3u);
  EXPECT_EQ(with_key.events[1], pending("FnK"));
  // No accelerator takes Fn.
  const auto* rejected = std::get_if<Event::Rejected>(&with_key.events[2].value);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->code, "hotkey.unknown_key");
}

TEST(HotkeyCapture, AnUnusableCombinationIsRejected) {
  Recorder r(true);
  r << KeyDown{kA, 0, false} << KeyDown{kA, 0, false} << KeyUp{kA};
  // "A" alone is an accelerator; a press of the same key again is no second key.
  EXPECT_EQ(r.events.back(), captured("A", "A"));
  // Calls combo directly, since Capture itself does not count a second press of the same key as
  // another key and would not pass on this pair.
  EXPECT_EQ(combo({}, std::vector<std::uint16_t>{kA, kA}),
            (Event{Event::Rejected{"hotkey.unknown_key",
                                   hotkey::HotkeyRejection::UnknownKey(
                                       "A+A", "удерживаемая и основная клавиши совпадают")
                                       .display()}}));
}

TEST(HotkeyCapture, EveryInputCountsAsActivity) {
  const auto start = Capture::Clock::now();
  Capture capture(true, start);
  EXPECT_EQ(capture.last_input(), start);
  const auto later = start + std::chrono::seconds(3);
  // Key 100 with no flags gives no event, yet it must move last_input, from which the session
  // measures idleness. Passing the time in lets the test jump three seconds without sleeping.
  EXPECT_FALSE(capture.apply(FlagsChanged{100, 0}, later));
  EXPECT_EQ(capture.last_input(), later);
}

TEST(HotkeyCaptureLabels, SpecLabelJoinsSymbolsAndKeyLabels) {
  struct Case {
    std::string_view spec;
    std::string_view label;
  };
  // Names the label helper does not know stay as they are: Command is no modifier name of the
  // table, so only Left turns into a symbol. Side prefixes vanish, and an empty spec gives an
  // empty label.
  for (const auto& [spec, label] :
       {Case{"Cmd+Shift+K", "⌘⇧K"}, Case{"RightCmd", "⌘"}, Case{"LeftControl+Option+Space", "⌃⌥␣"},
        Case{"Fn+Esc", "Fn⎋"}, Case{"Keycode7", "#7"}, Case{"Command+Left", "Command←"},
        Case{"", ""}}) {
    EXPECT_EQ(spec_label(spec), label) << spec;
  }
  EXPECT_EQ(modifier_label("RightShift"), std::optional<std::string_view>("⇧"));
  EXPECT_EQ(modifier_label("Alt"), std::nullopt);
}

TEST(HotkeyCaptureLabels, ComboSpecNamesKeysByTheTable) {
  const std::vector<std::string> modifiers{"Cmd", "Shift"};
  EXPECT_EQ(combo_spec(modifiers, std::vector<std::uint16_t>{kK}), "Cmd+Shift+K");
  // Code 300 has no table entry and is written as Keycode300; with no modifiers the spec starts
  // directly with the first key.
  EXPECT_EQ(combo_spec({}, std::vector<std::uint16_t>{kA, 300}), "A+Keycode300");
}

TEST(HotkeyCaptureEvents, AreWrittenWithTheirState) {
  struct Case {
    Event event;
    std::string_view json;
  };
  // The texts are compared byte for byte, so the members stand in alphabetical order and the
  // symbols stay unescaped UTF-8.
  for (const auto& [event, json] :
       {Case{pending("⌘"), R"({"label":"⌘","state":"pending"})"},
        Case{captured("Cmd+K", "⌘K"), R"({"label":"⌘K","spec":"Cmd+K","state":"captured"})"},
        Case{Event{Event::Rejected{"hotkey.toggle_key", "нет"}},
             R"({"code":"hotkey.toggle_key","message":"нет","state":"rejected"})"},
        Case{kCancelled, R"({"state":"cancelled"})"}}) {
    EXPECT_EQ(to_json(event).dump(), json);
  }
  shell::RecordingEmitter emitter;
  emit(emitter, kCancelled);
  ASSERT_EQ(emitter.emitted("hotkey-capture").size(), 1u);
  EXPECT_EQ(emitter.emitted("hotkey-capture")[0].payload, R"({"state":"cancelled"})");
  // A failed emit is only logged.
  emitter.fail_with("no window");
  emit(emitter, pending("⌘"));
}

}  // namespace capture_test
}  // namespace parlix::hotkey_capture
