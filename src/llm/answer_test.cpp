/*
 * Checks three text contracts on literal inputs: what finalize_answer strips, keeps or turns into
 * an error, how starts_with_ci and find_ci fold case, and how a parsed chat message becomes one
 * answer string with a reasoning flag. Two of the tests loop over tables and print the input with
 * each assertion, which is how a failing row is found. Replies are built as JSON text and go
 * through parse_chat_response, so nothing is sent anywhere.
 */
#include "llm/answer.hpp"

#include <gtest/gtest.h>

#include "llm/errors.hpp"

namespace parlix::llm {
namespace answer_test {

constexpr std::string_view kEmpty = "llm.empty_response";
constexpr std::string_view kReasoningOnly = "llm.reasoning_only";

TEST(FinalizeAnswer, RemovesReasoningThatLeakedIntoTheText) {
  // Two channel sections in one string. Only what follows the message marker of the "final"
  // channel survives, and the closing return marker goes too, which leaves "Hi".
  const std::string harmony =
      "<|channel|>analysis<|message|>User greets.<|end|><|start|>assistant"
      "<|channel|>final<|message|>Hi<|return|>";
  struct Case {
    std::string text;
    std::string_view source;
    // Either the answer text or the error code.
    std::string_view expected;
  };
  // Each row spells out Case because a range-for over a braced list can't deduce the element type
  // from bare nested braces.
  for (const auto& [text, source, expected] : {
           // Some rows work as pairs. "plan</think>Answer" loses everything up to the stray
           // closing tag when the source is "notes", but stays whole when the source holds that
           // tag in any letter case. A trailing "<|end|>" is removed after a leading thought block
           // was cut, yet stays in "Hello <|end|>", where nothing was cut before it.
           Case{"<think>plan</think>\n\nHello", "notes", "Hello"},
           Case{"<THINK>plan</THINK>Hello", "", "Hello"},
           Case{"<think>plan</think><reasoning>more</reasoning>Answer", "", "Answer"},
           Case{"  <thinking>a</thinking>\n<thought>b</thought> Answer ", "", "Answer"},
           Case{"<think>never closed", "", kReasoningOnly},
           Case{"plan</think>Answer", "notes", "Answer"},
           Case{"plan</think>Answer", "a </think> b", "plan</think>Answer"},
           Case{"plan</THINK>Answer", "a </Think> b", "plan</THINK>Answer"},
           // An opening tag before the stray closing one: the block is not cut.
           Case{"x <think>y</think> z", "", "x <think>y</think> z"},
           // The user's own text starts with the tag: the answer echoes it.
           Case{"<think>x</think>Answer", "  <think>draft", "<think>x</think>Answer"},
           Case{harmony, "", "Hi"},
           Case{"<|channel|>analysis<|message|>thinking only", "", kReasoningOnly},
           Case{"  <|START|>assistant", "", kReasoningOnly},
           Case{"  Hello <|end|>", "", "Hello <|end|>"},
           Case{"<think>a</think> Hello <|end|><|return|>", "", "Hello"},
           Case{"<think>a</think>   ", "", kReasoningOnly},
           Case{"", "", kEmpty},
           Case{" \n\t ", "", kEmpty},
       }) {
    const auto answer = finalize_answer(RawAnswer{text, std::nullopt, false, false}, source);
    // The prefix alone tells an error code from answer text, so no expected answer in the table
    // may start with "llm.".
    if (expected.starts_with("llm.")) {
      // ASSERT leaves the test here, because calling error() on a result that holds a value is
      // undefined behaviour. Rows after a failed one are therefore not run.
      ASSERT_FALSE(answer.has_value()) << text;
      EXPECT_EQ(structured_code(answer.error()), expected) << text;
    } else {
      ASSERT_TRUE(answer.has_value()) << text << " -> " << answer.error();
      EXPECT_EQ(answer->text, expected) << text;
    }
  }
}

TEST(FinalizeAnswer, AnEmptyAnswerSaysWhetherReasoningCameBack) {
  const auto plain = finalize_answer(RawAnswer{"", std::nullopt, false, false}, "");
  ASSERT_FALSE(plain.has_value());
  // The whole JSON text is compared, so a change of key order or wording fails as well as a change
  // of code.
  EXPECT_EQ(
      plain.error(),
      R"({"code":"llm.empty_response","fallback":"LLM вернул пустой ответ. Попробуйте перефразировать запрос."})");
  // Same empty text as above; only reasoning_seen differs, and it alone switches the code.
  const auto reasoned = finalize_answer(RawAnswer{"", std::nullopt, true, false}, "");
  ASSERT_FALSE(reasoned.has_value());
  EXPECT_EQ(
      reasoned.error(),
      R"({"code":"llm.reasoning_only","fallback":"Модель израсходовала лимит на размышления и не дала ответа — отключите размышления или увеличьте лимит токенов."})");
}

TEST(FinalizeAnswer, KeepsUsageAndTheCutOffMark) {
  // The reasoning flag is set here too, but it matters only when no text is left: "Hi" is still a
  // success.
  const auto answer = finalize_answer(RawAnswer{" Hi ", Usage{12, 3}, true, true}, "");
  ASSERT_TRUE(answer.has_value());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*answer, (FinalAnswer{"Hi", Usage{12, 3}, true}));
}

TEST(CaseInsensitiveText, FoldsAsciiLettersOnlyAndRespectsCharacterBoundaries) {
  EXPECT_TRUE(starts_with_ci("anything", ""));
  EXPECT_TRUE(starts_with_ci("<THINK>x", "<think>"));
  // A text shorter than the prefix, 5 bytes against 7, is a plain mismatch.
  EXPECT_FALSE(starts_with_ci("<thin", "<think>"));
  // "é" is two bytes; a prefix of its first byte ends inside the character.
  EXPECT_FALSE(starts_with_ci("\xC3\xA9t\xC3\xA9", "\xC3"));
  EXPECT_TRUE(starts_with_ci("\xC3\xA9t\xC3\xA9", "\xC3\xA9"));
  // Non-ASCII letters are compared exactly: "É" is not "é".
  EXPECT_FALSE(starts_with_ci("\xC3\x89t", "\xC3\xA9"));

  // The upper-case tag at byte 3 wins over the exact lower-case one at byte 12: the first match
  // counts, not the closest in case.
  EXPECT_EQ(find_ci("ab </THINK> </think>", "</think>"), 3u);
  EXPECT_EQ(find_ci("abc", "x"), std::nullopt);
  // Positions are bytes: "Ä" takes two and "B" one, so the tag starts at 3 and not at 2.
  EXPECT_EQ(find_ci("ÄB</Think>", "</think>"), 3u);
}

TEST(MessageText, JoinsTextPartsAndNoticesReasoning) {
  // Wraps one message object in a minimal reply with a single choice. EXPECT is used because
  // ASSERT needs a function returning void; a reply that fails to parse yields an empty
  // MessageAnswer, so the comparison can still run.
  const auto read = [](std::string_view text) {
    auto response =
        parse_chat_response(std::string(R"({"choices":[{"message":)") + std::string(text) + "}]}");
    EXPECT_TRUE(response.has_value()) << text;
    return response ? response->choices[0].message.into_answer() : MessageAnswer{};
  };
  struct Case {
    std::string_view message;
    MessageAnswer answer;
  };
  for (
      const auto& [message, answer] : {
          // Text parts are joined without a separator, and a part without a type adds no text but
          // sets the flag. For the separate reasoning fields, a blank string or an empty array
          // does not count as reasoning, while an empty object, false and 0 do.
          Case{R"({"content":"Hi"})", {"Hi", false}},
          Case{R"({})", {"", false}},
          Case{R"({"content":null})", {"", false}},
          Case{R"({"content":[{"type":"text","text":"A"},{"type":"reasoning","text":"r"},
                    {"type":"text","text":"B"}]})",
               {"AB", true}},
          Case{
              R"({"content":[{"type":"text"},{"type":"text","text":null},{"type":"text","text":"C"}]})",
              {"C", false}},
          Case{R"({"content":[{"text":"untyped"}]})", {"", true}},
          Case{R"({"content":"x","reasoning_content":"  ","reasoning":[]})", {"x", false}},
          Case{R"({"content":"x","reasoning":{}})", {"x", true}},
          Case{R"({"content":"x","reasoning_content":null,"reasoning_details":false})",
               {"x", true}},
          Case{R"({"content":"x","reasoning_details":0})", {"x", true}},
          Case{R"({"content":"x","reasoning_content":"plan"})", {"x", true}},
      }) {
    EXPECT_EQ(read(message), answer) << message;
  }
}

}  // namespace answer_test
}  // namespace parlix::llm
