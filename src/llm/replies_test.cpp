/*
 * Pins down how reply bodies are read: which ones are accepted, what the records then hold and
 * what the error text says. Chat replies and model lists go in as whole body text and so pass the
 * strict parse as well. Error bodies and responses results are parsed by the test first and reach
 * only the value readers. Error texts are compared in full or in part, so rewording one in the
 * reader can fail a test here.
 */
#include "llm/replies.hpp"

#include <gtest/gtest.h>

namespace parlix::llm {
namespace replies_test {

// "" when the text reads, else the reader's error text.
template <class T>
std::string outcome(const json::Result<T>& result) {
  // Comparing with "" thus asserts success and, on failure, prints the error itself.
  return result ? std::string() : result.error().message;
}

// One table holds accepted and refused bodies, covering the outer text, the two forms of content,
// required keys and number ranges.
TEST(ChatResponseReading, FollowsTheRecordRules) {
  struct Case {
    std::string_view body;
    // Empty when the body must read; otherwise a part of the error text.
    std::string_view error;
  };
  for (const auto& [body, error] : {
           // Unknown keys, white space around the value and a null `usage` are accepted; a
           // repeated key or a second value after the first is not. In the unicode row, C3 opens a
           // two-byte sequence and a quote follows instead of its second byte. The usage rows mark
           // the ends of 32 bits: 4294967295 reads, 4294967296 and -1 are invalid values, and 1.5
           // is an invalid type.
           Case{R"({"choices":[]})", ""},
           Case{R"({"choices":[],"usage":null,"id":"x","object":{"a":[1,2]}})", ""},
           Case{R"( {"choices":[]}  )"
                "\n",
                ""},
           Case{R"({})", "missing field `choices`"},
           Case{R"({"choices":null})", "invalid type: null, expected a sequence"},
           Case{R"({"choices":[],"choices":[]})", "duplicate field `choices`"},
           Case{R"({"choices":[]} x)", "trailing characters"},
           Case{R"({"choices":[]}{})", "trailing characters"},
           Case{R"([)", "EOF while parsing"},
           Case{"{\"choices\":[{\"message\":{\"content\":\"\xC3\"}}]}",
                "invalid unicode code point"},
           Case{R"({"choices":[{"message":{"content":5}}]})",
                "data did not match any variant of untagged enum ContentField"},
           Case{R"({"choices":[{"message":{"content":{"text":"x"}}}]})",
                "data did not match any variant of untagged enum ContentField"},
           Case{R"({"choices":[{"message":{"content":[{"type":1}]}}]})",
                "data did not match any variant of untagged enum ContentField"},
           Case{R"({"choices":[{}]})", "missing field `message`"},
           Case{R"({"choices":[{"message":"hi"}]})",
                "invalid type: string \"hi\", expected struct MessageContent"},
           Case{R"({"choices":["x"]})", "invalid type: string \"x\", expected struct Choice"},
           Case{R"("text")", "expected struct ChatResponse"},
           Case{R"({"choices":[{"message":{},"finish_reason":null}]})", ""},
           Case{R"({"choices":[{"message":{},"finish_reason":3}]})",
                "invalid type: integer `3`, expected a string"},
           Case{R"({"choices":[],"usage":{"prompt_tokens":1}})",
                "missing field `completion_tokens`"},
           Case{R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":4294967295}})", ""},
           Case{R"({"choices":[],"usage":{"prompt_tokens":4294967296,"completion_tokens":0}})",
                "invalid value"},
           Case{R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":0}})",
                "invalid value"},
           Case{R"({"choices":[],"usage":{"prompt_tokens":1.5,"completion_tokens":0}})",
                "invalid type"},
           Case{R"({"choices":[],"usage":"none"})", "expected struct Usage"},
       }) {
    const std::string got = outcome(parse_chat_response(body));
    // Accepted bodies need a branch of their own: searching for an empty text succeeds in any
    // string, so the test below would pass whatever the error was.
    if (error.empty()) {
      EXPECT_EQ(got, "") << body;
    } else {
      // A part of the text is enough, which leaves the table independent of what else the message
      // holds.
      EXPECT_NE(got.find(error), std::string::npos) << body << " -> " << got;
    }
  }
}

// Both choices use a different form of content, so one reply exercises the list form and the plain
// string.
TEST(ChatResponseReading, KeepsContentPartsReasoningAndUsage) {
  const auto response = parse_chat_response(R"({
    "choices": [
      {"message": {"content": [{"text": "a"}, {"type": "text", "text": null, "extra": 1}],
                   "reasoning": null, "reasoning_content": [1, "x"],
                   "reasoning_details": {"k": true}},
       "finish_reason": "length"},
      {"message": {"content": "second"}}
    ],
    "usage": {"prompt_tokens": 12, "completion_tokens": 3, "total_tokens": 15}
  })");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  // Must stop the test on failure, as the lines below index both choices.
  ASSERT_EQ(response->choices.size(), 2u);
  const Choice& first = response->choices[0];
  // The first part has no "type" and gets an empty one; the second has a null "text", which reads
  // as absent. The unknown key "extra" leaves no trace.
  EXPECT_EQ(first.message.content,
            (ContentField{std::vector<ContentPart>{{"", "a"}, {"text", std::nullopt}}}));
  // Null counts as absent, while the array and the object in the next two fields are kept as raw
  // JSON.
  EXPECT_EQ(first.message.reasoning, std::nullopt);
  EXPECT_EQ(first.message.reasoning_content, json::Value::parse(R"([1,"x"])"));
  EXPECT_EQ(first.message.reasoning_details, json::Value::parse(R"({"k":true})"));
  EXPECT_EQ(first.finish_reason, "length");
  EXPECT_EQ(response->choices[1].message.content, (ContentField{std::string("second")}));
  // "total_tokens" is skipped; only the two known counts are read.
  EXPECT_EQ(response->usage, (Usage{12, 3}));
}

TEST(ModelListReading, KeepsEveryStringIdInOrder) {
  const auto models =
      parse_models_response(R"({"object":"list","data":[{"id":"b","owned_by":"x"},{"id":"a"}]})");
  ASSERT_TRUE(models.has_value());
  // Still b before a: reading keeps the received order, and sorting is left to `sorted_ids`.
  EXPECT_EQ(models->data, (std::vector<ModelEntry>{{"b"}, {"a"}}));
  EXPECT_TRUE(parse_models_response(R"({"data":[]})").has_value());
  // Entries without a string id are skipped, not fatal.
  const auto odd =
      parse_models_response(R"({"data":[{"id":"a"},5,{"id":7},{"name":"c"},{"id":"b"}]})");
  ASSERT_TRUE(odd.has_value());
  // The number, the entry with a numeric id and the one without an id are gone, and the two good
  // ones keep their order.
  EXPECT_EQ(odd->data, (std::vector<ModelEntry>{{"a"}, {"b"}}));
  EXPECT_EQ(outcome(parse_models_response(R"({"models":[]})")), "missing field `data`");
  // An object in place of the list is refused even though it looks like a single valid entry.
  EXPECT_FALSE(parse_models_response(R"({"data":{"id":"a"}})").has_value());
}

TEST(ErrorBodyReading, NeedsAnErrorObjectWithAMessage) {
  // The header offers only a value reader for error bodies, so the text is turned into a JSON
  // value here.
  const auto read = [](std::string_view text) {
    return read_openai_error_body(json::Value::parse(text));
  };
  const auto body = read(R"({"error":{"message":"bad key","code":"invalid_api_key"}})");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->error.message, "bad key");
  // A bare string under "error" does not count as a message. The error names the inner record,
  // which shows that the outer key was found and its value was refused.
  EXPECT_EQ(outcome(read(R"({"error":"bad key"})")),
            "invalid type: string \"bad key\", expected struct OpenAiErrorMessage");
  EXPECT_EQ(outcome(read(R"({"message":"bad key"})")), "missing field `error`");
  EXPECT_EQ(outcome(read(R"({"error":{}})")), "missing field `message`");
}

// Absence and null are kept apart: a missing list is empty, a null list is an error, and a null
// usage is simply none.
TEST(ResponsesResultReading, DefaultsAbsentListsAndRequiresBothCounts) {
  const auto read = [](std::string_view text) {
    return read_responses_response_body(json::Value::parse(text));
  };
  const auto empty = read("{}");
  ASSERT_TRUE(empty.has_value());
  // Equal to a default-built record: no output items and no usage.
  EXPECT_EQ(*empty, ResponsesResponseBody{});

  const auto full =
      read(R"({"output":[{"type":"reasoning"},{"content":[{"text":"Hi","annotations":[]},{}]}],
                             "usage":{"input_tokens":0,"output_tokens":4294967295}})");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  // The second item has no "type" and gets an empty one. Its {} still yields a content item,
  // without text, so the number of items matches the reply.
  EXPECT_EQ(full->output,
            (std::vector<ResponsesOutputItem>{{"reasoning", {}}, {"", {{"Hi"}, {std::nullopt}}}}));
  // Zero and the largest 32-bit number are both kept as they are.
  EXPECT_EQ(full->usage, (ResponsesUsage{0, 4294967295u}));

  EXPECT_EQ(outcome(read(R"({"usage":{"input_tokens":1}})")), "missing field `output_tokens`");
  EXPECT_EQ(outcome(read(R"({"usage":null})")), "");
  // Unlike `usage` in the line above, `output` does not admit null.
  EXPECT_EQ(outcome(read(R"({"output":null})")), "invalid type: null, expected a sequence");
  EXPECT_EQ(outcome(read(R"({"output":[{"type":null}]})")),
            "invalid type: null, expected a string");
  // Only a part is compared here, as in the table of chat replies; a negative count must fail, not
  // wrap round to a large number.
  EXPECT_NE(
      outcome(read(R"({"usage":{"input_tokens":-1,"output_tokens":0}})")).find("invalid value"),
      std::string::npos);
}

}  // namespace replies_test
}  // namespace parlix::llm
