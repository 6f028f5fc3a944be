/*
 * Checks how chat requests and the parts of LlmClient are put together without sending anything:
 * the JSON body made from options, the order of example turns, prompt filling, headers and URL
 * joining. Bodies and headers are compared exactly, so a changed order fails here even where a
 * server would accept it. The sign-in service built by chat_test_sso serves only to fill the
 * ChatGpt kind of credentials.
 */
#include "llm/chat.hpp"

#include <gtest/gtest.h>

#include "llm/client.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "settings/views.hpp"
#include "sso/sso.hpp"

namespace parlix::llm {
namespace chat_test {

// A sign-in service on the given endpoints, its tokens in memory.
std::shared_ptr<OpenAiSso> chat_test_sso(std::string issuer, std::string backend) {
  // Starts from the built-in endpoints and replaces two of them, so the remaining fields keep
  // their built-in values.
  sso::SsoEndpoints endpoints = sso::SsoEndpoints::built_in();
  endpoints.issuer = std::move(issuer);
  endpoints.backend_base_url = std::move(backend);
  return std::make_shared<OpenAiSso>(std::move(endpoints),
                                     std::make_shared<keyring::MemoryKeyring>());
}

std::string body_of(const ChatRequest& request) {
  // value() throws if the request can't be serialized, which fails the test rather than comparing
  // an empty body.
  return json::dump_compact(write_chat_request(request)).value();
}

TEST(ChatRequestOptions, FillOnlyWhatTheStepAsksFor) {
  struct Case {
    std::uint32_t max_tokens;
    std::string keep_alive;
    std::string effort;
    bool disable_thinking;
    float temperature;
    std::string_view body;
  };
  // The part of the body that is the same for each row. The rows give the rest, from "temperature"
  // to the closing brace.
  constexpr std::string_view kHead = R"({"model":"m","messages":[{"role":"user","content":"hi"}],)";
  for (
      const auto& [max_tokens, keep_alive, effort, disable_thinking, temperature, body] : {
          // The first row shows that a zero cap and a blank keep-alive leave their keys out. In
          // the third, disabling replaces "high" with "none", and temperature 0 is still written,
          // as 0.0. The last uses the largest 32-bit value as the cap, which has to come out
          // unsigned.
          Case{0, "  ", "", false, 0.3f, R"("temperature":0.3})"},
          Case{
              256, " 30m\t", "high", false, 0.7f,
              R"("temperature":0.7,"max_tokens":256,"keep_alive":"30m","reasoning_effort":"high"})"},
          Case{0, "", "high", true, 0.0f,
               R"("temperature":0.0,"think":false,"reasoning_effort":"none"})"},
          Case{
              4294967295u, "-1", "", true, 1.25f,
              R"("temperature":1.25,"max_tokens":4294967295,"keep_alive":"-1","think":false,"reasoning_effort":"none"})"},
      }) {
    settings::LlmRequestOptions options;
    options.max_tokens = max_tokens;
    options.keep_alive = keep_alive;
    options.reasoning_effort = effort;
    options.disable_thinking = disable_thinking;
    options.temperature = temperature;
    // A new request for each row: apply_options leaves fields alone when an option is not set, so
    // a reused request would carry over values from the row before.
    ChatRequest request;
    request.model = "m";
    request.messages = {{"user", "hi"}};
    request.apply_options(options);
    EXPECT_EQ(body_of(request), std::string(kHead) + std::string(body));
  }
}

TEST(ExampleTurns, PutTheShotsBeforeTheUserMessage) {
  // An empty list of shots must still give the user message.
  EXPECT_EQ(example_turns({}, "q"), (std::vector<Message>{{"user", "q"}}));
  const std::vector<Message> shots = {
      {"user", "in 1"}, {"assistant", "out 1"}, {"user", "in 2"}, {"assistant", "out 2"}};
  EXPECT_EQ(example_turns(shots, "q"), (std::vector<Message>{{"user", "in 1"},
                                                             {"assistant", "out 1"},
                                                             {"user", "in 2"},
                                                             {"assistant", "out 2"},
                                                             {"user", "q"}}));
}

TEST(PipelinePrompt, FillsEachPlaceholderOnceAndLeavesInsertedTextAsItIs) {
  struct Case {
    std::string_view prompt;
    std::string_view input;
    std::string_view text;
    std::string_view voice;
    std::string_view filled;
  };
  for (const auto& [prompt, input, text, voice, filled] : {
           // Names match exactly, so "{{Input}}", "{{ input }}" and the unclosed "{{in" stay as
           // they are. In "{{te{{input}}xt}}" the empty input closes the gap and produces
           // "{{text}}", which is not filled in turn because output is never scanned again.
           Case{"{{input}}|{{text}}|{{voice}}", "a", "b", "c", "a|b|c"},
           // Inserted values are never searched for placeholders.
           Case{"{{input}}|{{text}}|{{voice}}", "a {{voice}}", "b {{input}}", "c {{text}}",
                "a {{voice}}|b {{input}}|c {{text}}"},
           Case{"Fix: {{input}} {{input}}", "x", "", "", "Fix: x x"},
           Case{"{{Input}} {{ input }} {{in", "x", "", "", "{{Input}} {{ input }} {{in"},
           Case{"{{{input}}}", "x", "", "", "{x}"},
           Case{"{{te{{input}}xt}}", "", "T", "", "{{text}}"},
           Case{"", "x", "y", "z", ""},
           Case{"Привет, {{voice}}!", "", "", "мир", "Привет, мир!"},
       }) {
    EXPECT_EQ(LlmClient::build_pipeline_prompt(prompt, input, text, voice), filled) << prompt;
  }
}

TEST(RequestHeaders, CarryNoCacheAndTheApiKeyOnly) {
  LlmClient client;
  client.auth = LlmAuth{LlmAuth::ApiKey{"sk-1"}};
  EXPECT_EQ(client.with_auth({}).headers,
            (std::vector<HttpHeader>{{"Cache-Control", "no-cache"},
                                     {"Pragma", "no-cache"},
                                     {"Authorization", "Bearer sk-1"}}));
  // The subscription client gets the same two headers as one without credentials: with_auth adds
  // "Authorization" for an API key only.
  for (const LlmAuth& auth :
       {LlmAuth{LlmAuth::None{}}, LlmAuth{LlmAuth::ChatGpt{chat_test_sso("a", "b")}}}) {
    client.auth = auth;
    EXPECT_EQ(client.with_auth({}).headers,
              (std::vector<HttpHeader>{{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}}));
  }
}

TEST(Endpoint, DropsEveryTrailingSlashOfTheBaseUrl) {
  // None to three trailing slashes, so that removing just one would fail. The slash in the result
  // comes from the path.
  for (const std::string_view base :
       {"http://h/api", "http://h/api/", "http://h/api//", "http://h/api///"}) {
    LlmClient client;
    client.base_url = base;
    EXPECT_EQ(client.endpoint("/chat/completions"), "http://h/api/chat/completions") << base;
  }
}

}  // namespace chat_test
}  // namespace parlix::llm
