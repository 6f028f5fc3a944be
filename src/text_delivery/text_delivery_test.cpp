/*
 * Tests the three back ends and the log forms over doubles, without an X server. The typing tests
 * go through `TypingRig`, which joins a fake platform, scripted keys and a list of progress
 * reports; hooks on the scripted keys change the platform in the middle of a text, so a stop falls
 * on a known character. The paste tests read the order of calls and the clipboard from a recording
 * sink. Some tests wait in real time, because the pause after a paste and the wait for held keys
 * are not replaced.
 */
#include "text_delivery/text_delivery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include "adapters/testing/doubles.hpp"

#include "json/json.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "platform/keyboard/scripted_typing.hpp"
#include "support/log_capture.hpp"

namespace parlix::text_delivery {
namespace text_delivery_test {

using adapters::testing::FakePlatform;
using adapters::testing::RecordingTextOutput;
using platform::keyboard::ScriptedTypingKeys;

// A typing delivery over the doubles, recording its progress reports.
struct TypingRig {
  FakePlatform platform;
  // Shared with the delivery, so a test can still look at what was posted after the delivery is
  // gone.
  std::shared_ptr<ScriptedTypingKeys> keys = std::make_shared<ScriptedTypingKeys>();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // Empty means that typing is never stopped. It is looked up anew on each check, so a hook may
  // set it while typing is under way.
  std::function<std::optional<StopCause>()> stop;

  std::expected<void, DeliveryError> deliver(std::string_view text) {
    // The callbacks capture this rig by reference. That holds because `deliver` blocks and the
    // delivery ends with this call.
    TypingDelivery delivery(
        platform,
        [&](std::uint64_t typed, std::uint64_t total) { progress.emplace_back(typed, total); },
        [&]() -> std::optional<StopCause> { return stop ? stop() : std::nullopt; }, keys);
    return delivery.deliver(text);
  }
};

// Gives an empty Stopped for a success or another kind of error, where std::get would throw and
// cut the test short.
Stopped stopped_of(const std::expected<void, DeliveryError>& result) {
  EXPECT_FALSE(result.has_value());
  if (result || !std::holds_alternative<Stopped>(result.error())) return {};
  return std::get<Stopped>(result.error());
}

TEST(TypingDelivery, TypesTheNormalisedTextOneCharacterAtATime) {
  struct Case {
    std::string_view text;
    std::u32string typed;
  };
  // White space collapses to single spaces and is dropped at the end. The \a in "be\all" is a
  // control character, which goes out of the text and leaves "bell".
  for (const auto& [text, typed] : {
           Case{"a\n\nb\tc ", U"a b c"},
           Case{"Где-то в парке", U"Где-то в парке"},
           Case{"MiXeD CaSe", U"MiXeD CaSe"},
           Case{"aaa", U"aaa"},
           Case{"smile \U0001F600", U"smile \U0001F600"},
           Case{"be\all", U"bell"},
       }) {
    TypingRig rig;
    ASSERT_TRUE(rig.deliver(text).has_value()) << text;
    EXPECT_EQ(rig.keys->typed(), typed) << text;
    // A UTF-32 string has one unit per code point, so the emoji counts once and "smile \U0001F600"
    // has a total of 7.
    const auto total = static_cast<std::uint64_t>(typed.size());
    // A report of 0 comes first, then one per character: "aaa" gives (0, 3), (1, 3), (2, 3) and
    // (3, 3).
    ASSERT_EQ(rig.progress.size(), typed.size() + 1) << text;
    for (std::uint64_t i = 0; i <= total; ++i) {
      EXPECT_EQ(rig.progress[i], (std::pair{i, total})) << text;
    }
    EXPECT_EQ(rig.keys->keys_down(), 0U);
    EXPECT_EQ(rig.keys->sources_alive(), 0U);
  }
}

TEST(TypingDelivery, BlankTextIsNothingPrintableAndCallsNothing) {
  TypingRig rig;
  bool asked = false;
  rig.stop = [&]() -> std::optional<StopCause> {
    asked = true;
    return std::nullopt;
  };
  // White space and one control character only, so normalising leaves an empty text.
  const auto result = rig.deliver(" \t\r\n\a ");
  ASSERT_FALSE(result.has_value());
  const auto* failed = std::get_if<Failed>(&result.error());
  ASSERT_NE(failed, nullptr);
  // Compared as parsed JSON, so the spacing of the error text does not matter.
  EXPECT_EQ(*json::parse(failed->text),
            *json::parse(R"({"code":"output.typing_nothing_printable",)"
                         R"("fallback":"В результате нет печатных символов: набирать нечего."})"));
  // `deliver` returns before it calls `type_text`, so there is no report, no stop check and no key
  // source.
  EXPECT_TRUE(rig.progress.empty());
  EXPECT_FALSE(asked);
  EXPECT_EQ(rig.keys->sources_alive(), 0U);
  EXPECT_TRUE(rig.keys->posted().empty());
}

TEST(TypingDelivery, StopsBeforeTheNextCharacterWithWhatWasTyped) {
  struct Case {
    std::string name;
    // Runs after the third character went out.
    std::function<void(TypingRig&)> act;
    StopCause cause;
  };
  const std::vector<Case> cases = {
      {"stop check",
       [](TypingRig& rig) { rig.stop = [] { return std::optional(StopCause::dismissed()); }; },
       StopCause::dismissed()},
      {"other application",
       [](TypingRig& rig) {
         rig.platform.set_front(adapters::AppTarget{"Other", "other", 7});
       },
       StopCause::user()},
      {"front application gone", [](TypingRig& rig) { rig.platform.clear_front(); },
       StopCause::user()},
      {"modifier pressed",
       [](TypingRig& rig) { rig.platform.set_modifier_flags(platform::keyboard::kFlagControl); },
       StopCause::user()},
      {"secure input", [](TypingRig& rig) { rig.platform.set_secure_input(true); },
       StopCause::secure_input()},
  };
  for (const auto& c : cases) {
    TypingRig rig;
    rig.keys->on_post([&](const std::vector<platform::keyboard::UnicodeKeyEvent>& posted) {
      // Each character is a press and a release, so six events are three whole characters. Acting
      // at this count fixes the stopping point without any timing.
      if (posted.size() == 6) c.act(rig);
    });
    const auto result = rig.deliver("abcdefgh");
    const auto stop = stopped_of(result);
    // The conditions are looked at before each character, so "d" must not go out: 3 of 8 are
    // typed.
    EXPECT_EQ(stop.typed, 3U) << c.name;
    EXPECT_EQ(stop.total, 8U) << c.name;
    EXPECT_EQ(stop.cause, c.cause) << c.name;
    EXPECT_EQ(rig.keys->typed(), U"abc") << c.name;
    EXPECT_EQ(rig.keys->keys_down(), 0U) << c.name;
    EXPECT_EQ(rig.keys->sources_alive(), 0U) << c.name;
  }
}

// Three steps fail in turn: making an event, posting it and opening the source. Each ends as
// Stopped with the diagnostic in its cause, not as a Failed error, even when nothing was typed.
TEST(TypingDelivery, FailuresStopWithNothingHalfPosted) {
  {
    TypingRig rig;
    // With index 2 failing, "a" and "b" are out as whole pairs, and "c" has posted neither its
    // press nor its release.
    rig.keys->fail_key_event_at(2, "typing: keyboard event not created");
    const auto stop = stopped_of(rig.deliver("abcd"));
    EXPECT_EQ(stop.typed, 2U);
    EXPECT_EQ(stop.cause, StopCause::failed("typing: keyboard event not created"));
    EXPECT_EQ(rig.keys->typed(), U"ab");
    EXPECT_EQ(rig.keys->keys_down(), 0U);
  }
  {
    // The release of the second character cannot be posted: the source still lets go of it.
    TypingRig rig;
    // Posts are counted from 0, press and release apart: 0 and 1 are "a", 2 presses "b" and 3
    // would release it. "b" lacks its release, so only one character counts as typed.
    rig.keys->fail_post_at(3, "the connection to the X server was lost");
    const auto stop = stopped_of(rig.deliver("abcd"));
    EXPECT_EQ(stop.typed, 1U);
    EXPECT_EQ(stop.cause, StopCause::failed("the connection to the X server was lost"));
    EXPECT_EQ(rig.keys->keys_down(), 0U);
    EXPECT_EQ(rig.keys->sources_alive(), 0U);
  }
  {
    TypingRig rig;
    rig.keys->fail_source("no spare key code is free for typing");
    const auto stop = stopped_of(rig.deliver("abcd"));
    EXPECT_EQ(stop.typed, 0U);
    EXPECT_EQ(stop.total, 4U);
    EXPECT_EQ(stop.cause, StopCause::failed("no spare key code is free for typing"));
    // Without a source even the first report of 0 is missing, though the total of 4 is still
    // filled in.
    EXPECT_TRUE(rig.progress.empty());
  }
}

TEST(TypingDelivery, RefusesToTypeIntoTheProgramsOwnWindow) {
  TypingRig rig;
  // The pid is the test process's own, so the front window passes for one of this program's.
  rig.platform.set_front(
      adapters::AppTarget{"Parlix", "com.parlix", static_cast<std::int32_t>(getpid())});
  const auto stop = stopped_of(rig.deliver("abc"));
  EXPECT_EQ(stop.typed, 0U);
  EXPECT_EQ(stop.cause, StopCause::failed("focus is on the Parlix window"));
  EXPECT_TRUE(rig.keys->posted().empty());
}

// The letter of a hotkey, released after its modifiers, kept the hotkey's grab while the first
// characters went out, and they were lost.
TEST(TypingDelivery, WaitsUntilEveryKeyIsLetGoAndGivesUpAfterItsTime) {
  constexpr std::uint32_t kLetterD = 40, kControl = 37;
  struct Case {
    std::string name;
    std::vector<std::uint32_t> held;
    // Set apart from the held keys, because the fake platform keeps key codes and modifier flags
    // separately; the Control case needs both.
    std::uint64_t modifiers;
    // When the keys are let go; never when absent.
    std::optional<std::chrono::milliseconds> released;
    bool types;
    std::vector<std::string> logged;
  };
  // A letter let go after 300 ms is simply waited for. A letter still down after 1500 ms costs a
  // log line, and the text is typed all the same. A modifier still down by then stops the typing,
  // since characters sent under Control could act as shortcuts.
  const std::vector<Case> cases = {
      {"letter let go", {kLetterD}, 0, std::chrono::milliseconds(300), true, {}},
      {"letter held on",
       {kLetterD},
       0,
       std::nullopt,
       true,
       {"front app: 1 key(s) still held after 1500 ms, sending the keys"}},
      {"modifier held on",
       {kControl},
       platform::keyboard::kFlagControl,
       std::nullopt,
       false,
       {"front app: 1 key(s) still held after 1500 ms, sending the keys",
        "typing: modifiers still held, not typing"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    TypingRig rig;
    rig.platform.set_keys_down(c.held);
    rig.platform.set_modifier_flags(c.modifiers);
    // Atomic, because the releasing thread sets it while the hook reads it during typing.
    std::atomic<bool> let_go{false};
    // Declared after the rig and the flag that its thread uses: it is destroyed first, and a
    // jthread joins on destruction, so both outlive the thread.
    std::jthread release;
    if (c.released) {
      release = std::jthread([&] {
        std::this_thread::sleep_for(*c.released);
        // Set before the keys are cleared. The other way round, typing could start between the two
        // steps and the hook would see the flag still false.
        let_go = true;
        rig.platform.set_keys_down({});
      });
    }
    // Nothing goes out while a key is held.
    rig.keys->on_post([&](const std::vector<platform::keyboard::UnicodeKeyEvent>&) {
      // Where no release is planned this holds by itself, since typing may then go out with the
      // key still down.
      EXPECT_TRUE(let_go || !c.released) << c.name;
    });
    const auto result = rig.deliver("abc");
    if (c.types) {
      EXPECT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(rig.keys->typed(), U"abc") << c.name;
    } else {
      const auto stop = stopped_of(result);
      EXPECT_EQ(stop.typed, 0U) << c.name;
      EXPECT_EQ(stop.cause, StopCause::user()) << c.name;
      EXPECT_TRUE(rig.keys->posted().empty()) << c.name;
    }
    for (const auto& line : c.logged) {
      EXPECT_TRUE(log.has(line)) << c.name << ": " << line;
    }
    // A release at 300 ms is well within the limit, so the line about giving up must not appear.
    if (c.logged.empty()) {
      EXPECT_FALSE(log.has("still held")) << c.name;
    }
  }
}

TEST(Unavailable, AsksTrustFirstThenSecureInput) {
  struct Case {
    bool trusted;
    bool secure;
    std::optional<UnavailableReason> reason;
    // Expected questions about secure input for each back end.
    int secure_checks;
  };
  // The second case has both obstacles at once, which shows the order: missing trust is the answer
  // and secure input is never asked about.
  for (const auto& c : {Case{true, false, std::nullopt, 1},
                        Case{false, true, UnavailableReason::AccessibilityMissing, 0},
                        Case{true, true, UnavailableReason::SecureInputActive, 1}}) {
    FakePlatform platform;
    RecordingTextOutput sink;
    platform.set_trusted(c.trusted);
    platform.set_secure_input(c.secure);
    AxTextDelivery ax(platform);
    // Null callbacks will do here, as `unavailable` uses neither of them.
    TypingDelivery typing(platform, nullptr, nullptr, std::make_shared<ScriptedTypingKeys>());
    ClipboardPasteDelivery paste(sink, platform);
    EXPECT_EQ(ax.unavailable(), c.reason);
    EXPECT_EQ(typing.unavailable(), c.reason);
    EXPECT_EQ(paste.unavailable(), c.reason);
    // The three back ends share one platform, so its counter adds up their questions: 3, 0 and 3
    // for the three cases.
    EXPECT_EQ(platform.secure_input_checks(), 3 * c.secure_checks);
  }
}

TEST(AxTextDelivery, DeclinesEveryText) {
  FakePlatform platform;
  AxTextDelivery ax(platform);
  // An empty text is declined like the others; it does not count as delivered.
  for (std::string_view text : {"", "abc", "\n"}) {
    const auto result = ax.deliver(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<Unsupported>(result.error()));
  }
}

TEST(ClipboardPasteDelivery, WritesPastesAndRestoresAfterThePause) {
  testing::LogCapture log("parlix_lib::text_delivery");
  FakePlatform platform;
  RecordingTextOutput sink;
  sink.set_clipboard("earlier");
  ClipboardPasteDelivery paste(sink, platform);
  // This call really sleeps for the 600 ms.
  ASSERT_TRUE(paste.deliver("Привет").has_value());
  using Call = RecordingTextOutput::Call;
  // The order is the point: a restore before the paste would give the application the earlier
  // clipboard.
  EXPECT_EQ(sink.calls(),
            (std::vector{Call::WriteClipboardGuarded, Call::Paste, Call::RestoreClipboard}));
  EXPECT_EQ(sink.written(), std::vector<std::string>{"Привет"});
  // The count is in code points: "Привет" has 6 but takes 12 bytes in UTF-8.
  EXPECT_TRUE(log.has("clipboard paste: restoring clipboard 600 ms after Cmd+V (6 chars)"));
}

TEST(ClipboardPasteDelivery, FailuresNameTheStepAndAPasteNotSentKeepsTheText) {
  {
    FakePlatform platform;
    RecordingTextOutput sink;
    sink.fail_write("Ошибка записи в буфер: clipboard unavailable: no owner");
    ClipboardPasteDelivery paste(sink, platform);
    const auto result = paste.deliver("text");
    ASSERT_FALSE(result.has_value());
    // The sink's own message follows the name of the step unchanged.
    EXPECT_EQ(std::get<Failed>(result.error()).text,
              "Не удалось записать результат в буфер обмена: Ошибка записи в буфер: clipboard "
              "unavailable: no owner");
  }
  {
    FakePlatform platform;
    RecordingTextOutput sink;
    sink.fail_paste("cg_paste: the key could not be sent");
    ClipboardPasteDelivery paste(sink, platform);
    const auto result = paste.deliver("text");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(std::get<Failed>(result.error()).text,
              "Не удалось отправить команду вставки: cg_paste: the key could not be sent");
    using Call = RecordingTextOutput::Call;
    // There must be no restore here, as it would take away the text that the user can still paste
    // by hand.
    EXPECT_EQ(sink.calls(), (std::vector{Call::WriteClipboardGuarded, Call::Paste}));
    EXPECT_EQ(sink.clipboard(), "text");
  }
}

TEST(DeliveryError, DebugFormsForLogLines) {
  EXPECT_EQ(debug(DeliveryError{Unsupported{}}), "Unsupported");
  EXPECT_EQ(debug(DeliveryError{Failed{"no \"x\""}}), "Failed(\"no \\\"x\\\"\")");
  EXPECT_EQ(debug(DeliveryError{Stopped{3, 10, StopCause::user()}}),
            "Stopped { typed: 3, total: 10, cause: User }");
  // A failed cause prints like a Failed error; within a Stopped line the fields around it tell the
  // two apart.
  EXPECT_EQ(debug(StopCause::failed("focus is on the Parlix window")),
            "Failed(\"focus is on the Parlix window\")");
}

}  // namespace text_delivery_test
}  // namespace parlix::text_delivery
