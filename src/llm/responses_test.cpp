/*
 * Checks the request and stream helpers without a network. Stream bodies are literal texts fed to
 * collect_sse_response and compared with whole RawAnswer values or structured errors, while the
 * request is compared as exact JSON text, so key order matters too. Session ids are random, so
 * their shape and distinctness are tested instead of a value.
 */
#include "llm/responses.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "settings/views.hpp"

namespace parlix::llm {
namespace responses_test {

// Frames one JSON text as a finished event, blank line included, so results can be concatenated
// into a stream. Cases about line endings, comments or a missing space write their bytes directly.
std::string event(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// Expected answers list text, usage, reasoning_seen and truncated, in that order. Comparing the
// whole value also catches a flag or count that should have stayed unset.
TEST(SseStream, EventsGiveTheAnswerAsTheBackendStreamedIt) {
  struct Case {
    std::string name;
    std::string body;
    RawAnswer answer;
  };
  // A final event with no text of its own: it sets the reasoning flag, and the deltas "Hel" and
  // "lo" must survive it as "Hello".
  const std::string completed_reasoning_only =
      R"({"type":"response.completed","response":{"output":[{"type":"reasoning","content":[]}]}})";
  // In "skipped events" the entries drop out at different checks: an empty payload, a comment,
  // invalid JSON, a missing type, a numeric type, trailing content, a missing response, and usage
  // without output_tokens. The delta after them proves that reading went on.
  const std::vector<Case> cases = {
      {"delta then DONE",
       event(R"({"type":"response.output_text.delta","delta":"Hi"})") + "data: [DONE]\n\n",
       RawAnswer{"Hi", std::nullopt, false, false}},
      {"deltas before a reasoning-only result",
       event(R"({"type":"response.output_text.delta","delta":"Hel"})") +
           event(R"({"type":"response.output_text.delta","delta":"lo"})") +
           event(completed_reasoning_only),
       RawAnswer{"Hello", std::nullopt, true, false}},
      {"the final text wins over deltas",
       event(R"({"type":"response.output_text.delta","delta":"Early"})") +
           event(
               R"({"type":"response.completed","response":{"output":[{"type":"message","content":[{"type":"output_text","text":"Fi"},{"x":1},{"text":"nal"}]}],"usage":{"input_tokens":7,"output_tokens":3}}})"),
       RawAnswer{"Final", Usage{7, 3}, false, false}},
      {"incomplete is truncated",
       event(
           R"({"type":"response.incomplete","response":{"output":[{"content":[{"text":"Cut"}]}]}})"),
       RawAnswer{"Cut", std::nullopt, false, true}},
      {"reasoning events",
       event(R"({"type":"response.reasoning_summary_text.delta","delta":"hm"})") +
           event(R"({"type":"response.output_text.delta","delta":"A"})"),
       RawAnswer{"A", std::nullopt, true, false}},
      {"a bare response.reasoning counts", event(R"({"type":"response.reasoning"})"),
       RawAnswer{"", std::nullopt, true, false}},
      {"response.reasonin is too short", event(R"({"type":"response.reasonin"})"),
       RawAnswer{"", std::nullopt, false, false}},
      {"CRLF blank lines do not separate events",
       "data: {\"type\":\"response.output_text.delta\",\"delta\":\"one\"}\r\n\r\n"
       "data: {\"type\":\"response.output_text.delta\",\"delta\":\"two\"}\r\n\r\n",
       RawAnswer{"one", std::nullopt, false, false}},
      {"only the first data line counts; CR dropped; no space needed",
       "event: x\r\ndata:{\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\r\n"
       "data: {\"type\":\"response.output_text.delta\",\"delta\":\"b\"}\n\n",
       RawAnswer{"a", std::nullopt, false, false}},
      {"skipped events",
       "data:\n\n: comment\n\n" + event("not json") + event(R"({"delta":"x"})") +
           event(R"({"type":7})") + event("{} {}") + event(R"({"type":"response.completed"})") +
           event(R"({"type":"response.completed","response":{"usage":{"input_tokens":1}}})") +
           event(R"({"type":"response.output_text.delta","delta":"kept"})"),
       RawAnswer{"kept", std::nullopt, false, false}},
      {"processing stops at the result",
       event(R"({"type":"response.completed","response":{}})") +
           event(R"({"type":"error","message":"late"})"),
       RawAnswer{"", std::nullopt, false, false}},
      {"blank result keeps the deltas without counts",
       event(R"({"type":"response.output_text.delta","delta":"D"})") +
           event(
               R"({"type":"response.incomplete","response":{"output":[{"content":[{"text":"  "}]}],"usage":{"input_tokens":1,"output_tokens":2}}})"),
       RawAnswer{"D", std::nullopt, false, true}},
      {"invalid UTF-8 is replaced",
       event("{\"type\":\"response.output_text.delta\",\"delta\":\"a\xff\"}"),
       RawAnswer{"a\xEF\xBF\xBD", std::nullopt, false, false}},
      {"empty body", "", RawAnswer{"", std::nullopt, false, false}},
  };
  for (const auto& c : cases) {
    // The cases share the assertions below, so the name is what identifies a failing one.
    SCOPED_TRACE(c.name);
    const auto answer = collect_sse_response(c.body);
    // ASSERT stops the test here, because dereferencing the answer below requires a value.
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, c.answer);
  }
}

// The rows cover the lookup order of the message: top level alone, inner before outer, outer when
// the inner is a number, and the fixed text when there is none. The fallback field holds the
// expected message.
TEST(SseStream, ErrorEventsEndTheStream) {
  struct Case {
    std::string body;
    std::string fallback;
  };
  for (
      const auto& c : std::vector<Case>{
          {event(R"({"type":"error","message":"quota"})"), "quota"},
          {event(
               R"({"type":"response.failed","response":{"error":{"message":"inner"}},"message":"outer"})"),
           "inner"},
          {event(
               R"({"type":"response.failed","response":{"error":{"message":5}},"message":"outer"})"),
           "outer"},
          {event(R"({"type":"error","code":"x"})"), "LLM вернул ошибку в потоке"},
      }) {
    // A delta goes first, so the test also shows that text already received does not turn an error
    // into an answer.
    const auto answer = collect_sse_response(
        event(R"({"type":"response.output_text.delta","delta":"x"})") + c.body);
    ASSERT_FALSE(answer.has_value()) << c.body;
    // The expected text is built with the same helper, so this test does not pin down the
    // structured format itself.
    EXPECT_EQ(answer.error(), error::err_structured("llm.request_error", c.fallback));
  }
}

TEST(ResponsesRequestBody, CarriesTheTurnsTheInstructionsAndTheEffort) {
  settings::LlmRequestOptions options;
  options.shots = {Message{"user", "in"}, Message{"assistant", "out"}};
  // These two options are set and yet absent from the expected JSON, which shows that they are not
  // written to this request.
  options.max_tokens = 99;
  options.keep_alive = "5m";
  options.reasoning_effort = "high";
  EXPECT_EQ(
      json::dump_compact(
          write_responses_request(chat_to_responses("Be brief.", "Hello", "gpt-5.5", options)))
          .value(),
      R"({"model":"gpt-5.5","instructions":"Be brief.","input":[{"role":"user","content":"in"},)"
      R"({"role":"assistant","content":"out"},{"role":"user","content":"Hello"}],)"
      R"("stream":true,"store":false,"reasoning":{"effort":"high"}})");
  // The effort is still "high" at this point, so the result "none" proves which option takes
  // precedence.
  options.disable_thinking = true;
  EXPECT_EQ(chat_to_responses("", "x", "m", options).reasoning, ReasoningOptions{"none"});
  // With an empty system text and default options, the "instructions" and "reasoning" keys must be
  // missing, not empty.
  EXPECT_EQ(json::dump_compact(write_responses_request(
                                   chat_to_responses("", "x", "m", settings::LlmRequestOptions{})))
                .value(),
            R"({"model":"m","input":[{"role":"user","content":"x"}],"stream":true,"store":false})");
}

TEST(ResponsesSessionId, IsAFreshUuidShapedText) {
  // regex_match has to cover the whole text, so this fixes the length of 36 as well as the
  // lowercase digits.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string id = generate_session_id();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // A chance repeat among twenty 128-bit values is negligible, so a smaller set means the ids are
  // not fresh.
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace responses_test
}  // namespace parlix::llm
