// The completion against scripted OpenAI-compatible servers on 127.0.0.1: request bodies and
// headers, the mapping of replies, retries, the reasoning fallback, time-outs, TLS and
// cancellation.
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "llm/client.hpp"
#include "parlix_test_paths.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "redact.hpp"
#include "settings/views.hpp"
#include "sso/sso.hpp"
#include "support/llm_peer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::llm {
namespace complete_test {

// A sign-in service on the given endpoints, its tokens in memory.
std::shared_ptr<OpenAiSso> complete_test_sso(std::string issuer, std::string backend) {
  sso::SsoEndpoints endpoints = sso::SsoEndpoints::built_in();
  endpoints.issuer = std::move(issuer);
  endpoints.backend_base_url = std::move(backend);
  return std::make_shared<OpenAiSso>(std::move(endpoints),
                                     std::make_shared<keyring::MemoryKeyring>());
}

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LlmPeer;
using testing::PeerReply;

// The usual good reply. Its total_tokens has no counterpart in the expected Usage{12, 3}, so the
// body also shows that an extra usage field does no harm.
constexpr std::string_view kOk =
    R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"Готово"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})";

// The tail of the connection message. Tests put the base URL in front of it, "/v1" included,
// because the client names the whole base URL and not just the host.
const std::string kConnectSuffix = "). Проверьте Base URL и сеть.";
const std::string kTimeoutText =
    "LLM не ответил за отведённое время. Проверьте подключение или смените endpoint.";

// Builds a scripted reply from its parts. The content type keeps the default of PeerReply, so a
// test that needs another one sets it on the returned value.
PeerReply failing(int status, std::string body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  PeerReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

PeerReply ok(std::string_view body = kOk) { return failing(200, std::string(body)); }

// The reply underneath is a good one, so a test that uses it can fail only through the waiting and
// not through the content.
PeerReply stalled() {
  PeerReply reply = ok();
  reply.stall = true;
  return reply;
}

// What the client told and waited, from whichever thread ran the call.
struct Recorder {
  // Guards the three fields below while callbacks write them from the thread that runs the call.
  // Tests that read sleeps or refusals directly do so only after the call has returned.
  std::mutex mutex;
  std::vector<LlmRetryNotice> notices;
  std::vector<milliseconds> sleeps;
  int refusals = 0;

  // Returns a copy made under the lock, so the caller can walk through it without holding the
  // mutex.
  std::vector<LlmRetryNotice> seen_notices() {
    std::lock_guard lock(mutex);
    return notices;
  }
};

// A client of the peer's "/v1" root. Waits between attempts are noted, not slept, unless
// `real_sleep`.
LlmClient client_for(const std::string& origin, Recorder& recorder, std::uint8_t max_retries = 0,
                     std::chrono::nanoseconds request_timeout = seconds(20),
                     std::optional<std::filesystem::path> ca_file = std::nullopt,
                     bool real_sleep = false) {
  // The callbacks set below capture the recorder by reference, so it has to outlive the client and
  // every copy of it, as well as any call still running on another thread.
  LlmClient client;
  client.base_url = origin + "/v1";
  client.model = "default-model";
  client.auth = LlmAuth{LlmAuth::ApiKey{"sk-test"}};
  // The connect limit is fixed at five seconds and only the request time-out varies, so a test
  // with a short time-out measures the wait for the reply and not the connecting.
  client.transport = std::make_shared<HttpsClient>(request_timeout, seconds(5), ca_file);
  client.max_retries = max_retries;
  client.on_retry = std::make_shared<const RetryCallback>([&recorder](const LlmRetryNotice& n) {
    std::lock_guard lock(recorder.mutex);
    recorder.notices.push_back(n);
  });
  client.on_reasoning_refusal = std::make_shared<const ReasoningRefusalCallback>([&recorder] {
    std::lock_guard lock(recorder.mutex);
    ++recorder.refusals;
  });
  if (!real_sleep) {
    // Notes the delay and returns true at once, which lets the retry loop go on to its next
    // attempt. The stop token is ignored here, so a test of cancelling during a wait has to ask
    // for `real_sleep`.
    client.retry_sleep =
        std::make_shared<const SleepFn>([&recorder](milliseconds delay, std::stop_token) {
          std::lock_guard lock(recorder.mutex);
          recorder.sleeps.push_back(delay);
          return true;
        });
  }
  return client;
}

LlmClient client_for(const LlmPeer& peer, Recorder& recorder, std::uint8_t max_retries = 0) {
  return client_for(peer.origin(), recorder, max_retries);
}

std::expected<RawAnswer, std::string> complete(const LlmClient& client,
                                               const settings::LlmRequestOptions& options = {},
                                               std::string_view user = "Привет") {
  // Each call gets a fresh context that nobody cancels. The empty system prompt and model mean
  // that the request has no system message and names the client's "default-model".
  const OperationContext context(OperationId::flow(1));
  return client.complete(context, "", user, "", options);
}

// Calls post_chat directly, past the retry loop and the reasoning fallback. That is the way to see
// the status and the retry hint of a failure, since complete() hands out only the message text.
std::expected<ChatResponse, LlmCallError> post_once(const LlmClient& client) {
  ChatRequest request;
  request.model = "m";
  request.messages = {{"user", "hi"}};
  return client.post_chat(request, client.endpoint("/chat/completions"), "complete",
                          "connect failed", kTimeoutText, "Ошибка обращения к LLM: ");
}

// value() throws when the body is not valid JSON, so a malformed request fails the test at this
// point.
json::Value body_json(const testing::PeerRequest& request) {
  return json::parse(request.body).value();
}

std::string golden(const std::string& name) {
  std::string text = parlix::testing::read_file(std::filesystem::path(PARLIX_LLM_TESTDATA) / name);
  // Drops a single final newline, so a recorded file may end with one although the text sent does
  // not.
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

std::string header_lines(const testing::PeerRequest& request, int port) {
  std::string out;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (const auto& [name, value] : request.headers) {
    // The peer's port can differ between runs, so the host value is replaced by the literal text
    // "{port}" that the recorded files hold. Names, order and other values stay as the peer noted
    // them, and a change in any of these breaks the comparison.
    out += name + ": " + (value == host ? "127.0.0.1:{port}" : value) + "\n";
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// ---- Requests ---------------------------------------------------------------------------

TEST(ChatCompletionRequest, BodyAndHeadersMatchTheRecordedForms) {
  struct Case {
    std::string name;
    LlmAuth auth;
    std::string base_suffix;
    std::string system;
    std::string user;
    std::string model;
    settings::LlmRequestOptions options;
  };
  // Sets many options at once, with blanks around keep_alive, so the recorded body also pins how
  // those blanks are written.
  settings::LlmRequestOptions full;
  full.max_tokens = 256;
  full.keep_alive = " 30m ";
  full.reasoning_effort = "high";
  full.temperature = 0.7f;
  full.shots = {{"user", "пример"}, {"assistant", "Пример."}};
  // Asks for a high effort and for no thinking at the same time; the recorded body settles what is
  // sent when the two meet.
  settings::LlmRequestOptions no_thinking;
  no_thinking.reasoning_effort = "high";
  no_thinking.disable_thinking = true;
  // The base addresses end in three slashes, none and one, yet each must lead to the same path
  // "/v1/chat/completions". The cases also differ in credentials, and only the first overrides the
  // model.
  for (const auto& c : {
           Case{"api_key_full", LlmAuth{LlmAuth::ApiKey{"sk-test"}}, "/v1///", "Будь краток.",
                "Привет", "m-override", full},
           Case{"no_auth_minimal", LlmAuth{LlmAuth::None{}}, "/v1", "", "hi", "", {}},
           Case{"thinking_off", LlmAuth{LlmAuth::ApiKey{"sk-test"}}, "/v1/", "", "hi", "",
                no_thinking},
       }) {
    LlmPeer peer({ok()});
    Recorder recorder;
    LlmClient client = client_for(peer, recorder);
    client.base_url = peer.origin() + c.base_suffix;
    client.auth = c.auth;
    const OperationContext context(OperationId::flow(1));
    ASSERT_TRUE(client.complete(context, c.system, c.user, c.model, c.options).has_value())
        << c.name;
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].method, "POST") << c.name;
    EXPECT_EQ(requests[0].path, "/v1/chat/completions") << c.name;
    // Compares the body as text, not as parsed JSON, so the order of the fields and the spelling
    // of numbers count as well.
    EXPECT_EQ(requests[0].body, golden(c.name + ".json")) << c.name;
    EXPECT_EQ(header_lines(requests[0], peer.port()), golden(c.name + ".headers")) << c.name;
  }
}

// ---- Replies ----------------------------------------------------------------------------

TEST(ChatCompletionReply, BecomesTheRawAnswerOfTheFirstChoice) {
  struct Case {
    std::string body;
    RawAnswer answer;
  };
  // In the second case the choice "b" is ignored, the reasoning text sets only the flag, "length"
  // marks the answer as cut short and the absent usage stays empty. In the third, "LENGTH" does
  // not count as cut short and a null usage reads like an absent one.
  for (
      const auto& [body, answer] : {
          Case{std::string(kOk), RawAnswer{"Готово", Usage{12, 3}, false, false}},
          Case{
              R"({"choices":[{"message":{"content":"a","reasoning_content":"r"},"finish_reason":"length"},)"
              R"({"message":{"content":"b"}}]})",
              RawAnswer{"a", std::nullopt, true, true}},
          Case{R"({"choices":[{"message":{"content":"a"},"finish_reason":"LENGTH"}],"usage":null})",
               RawAnswer{"a", std::nullopt, false, false}},
      }) {
    LlmPeer peer({ok(body)});
    Recorder recorder;
    const auto result = complete(client_for(peer, recorder));
    ASSERT_TRUE(result.has_value()) << body << " -> " << result.error();
    EXPECT_EQ(*result, answer) << body;
  }
}

TEST(ChatCompletionReply, UnreadableOrEmptySuccessesAreErrors) {
  const std::string html = "<!doctype html><html><body>Welcome to nginx!</body></html>";
  struct Case {
    PeerReply reply;
    std::string code;
    std::string fallback_part;
  };
  // A web page sent with status 200, as from a base URL that points at an ordinary web server. The
  // status alone would call it a success.
  PeerReply html_ok = ok(html);
  html_ok.content_type = "text/html";
  // The third case has no choices and also an incomplete usage. It must come out as a parse error,
  // because the whole body is read before the choices are counted; only the last case, which
  // parses, reaches the check for an empty answer.
  for (const auto& [reply, code, fallback_part] : {
           Case{html_ok, "llm.parse_error", "Не удалось разобрать ответ LLM: "},
           Case{ok(R"({"choices":[{"message":{"content":5}}]})"), "llm.parse_error",
                "data did not match any variant of untagged enum ContentField"},
           Case{ok(R"({"choices":[],"usage":{"prompt_tokens":1}})"), "llm.parse_error",
                "missing field `completion_tokens`"},
           Case{ok(R"({"choices":[]})"), "llm.empty_response",
                "LLM вернул пустой ответ. Попробуйте перефразировать запрос."},
       }) {
    LlmPeer peer({reply});
    Recorder recorder;
    // Two retries are allowed so that the single request counted below is the client's decision
    // and not the effect of an empty budget.
    const auto result = complete(client_for(peer, recorder, 2));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(structured_code(result.error()), code) << reply.body;
    EXPECT_NE(result.error().find(fallback_part), std::string::npos) << result.error();
    // None of them is worth another request.
    EXPECT_EQ(peer.request_count(), 1u);
    EXPECT_TRUE(recorder.seen_notices().empty());
  }
}

TEST(ChatCompletionReply, FailureStatusesMapToCodesHintsAndRetryDecisions) {
  using H = RetryHint;
  const std::string windows_1251_body = "\xCE\xF8\xE8\xE1\xEA\xE0";  // "Ошибка"
  struct Case {
    PeerReply reply;
    std::string code;
    std::string status;
    std::string detail;
    std::string hint;
    RetryHint retry;
  };
  // These bytes are not valid UTF-8. The charset in the content type has to be honoured for the
  // expected detail to come out as readable text.
  PeerReply cp1251 = failing(400, windows_1251_body);
  cp1251.content_type = "text/plain; charset=windows-1251";
  PeerReply html = failing(502, "<html><body>Bad gateway</body></html>");
  html.content_type = "text/html";
  // The body can outweigh the status: a 404 that names a missing model becomes
  // llm.model_unavailable while a plain 404 does not, and the same finding on a 429 rules out a
  // retry. Retry-After is read in seconds, so "3" gives 3000 ms; "30" is too long and ends the
  // attempts, and "soon" cannot be read and falls back to the usual backoff. Of the 5xx codes
  // here, 501 alone is not worth repeating.
  for (const auto& c : {
           Case{failing(400, R"({"error":{"message":"Invalid 'temperature'","type":"x"}})"),
                "llm.bad_request", "400 Bad Request", "Invalid 'temperature'", "", H::no_retry()},
           Case{failing(401, R"({"error":{"message":"Incorrect API key"}})"), "llm.http_error",
                "401 Unauthorized", "Incorrect API key", " Проверьте API key в настройках.",
                H::no_retry()},
           Case{failing(403, "denied"), "llm.http_error", "403 Forbidden", "denied",
                " Проверьте API key в настройках.", H::no_retry()},
           Case{failing(404, R"({"error":{"message":"The model `x` does not exist"}})"),
                "llm.model_unavailable", "404 Not Found", "The model `x` does not exist",
                " Проверьте Base URL и имя модели в настройках.", H::no_retry()},
           Case{failing(404, "nothing here"), "llm.http_error", "404 Not Found", "nothing here",
                " Проверьте Base URL и имя модели в настройках.", H::no_retry()},
           Case{failing(408), "llm.server_error", "408 Request Timeout", "", "", H::backoff()},
           Case{failing(422, "unprocessable"), "llm.bad_request", "422 Unprocessable Entity",
                "unprocessable", "", H::no_retry()},
           Case{failing(429, "slow down", {{"Retry-After", "3"}}), "llm.rate_limited",
                "429 Too Many Requests", "slow down",
                " Слишком много запросов — подождите и попробуйте снова.",
                H::after(milliseconds(3000))},
           Case{failing(429, "slow down", {{"Retry-After", "30"}}), "llm.rate_limited",
                "429 Too Many Requests", "slow down",
                " Слишком много запросов — подождите и попробуйте снова.", H::no_retry()},
           Case{failing(429, R"({"error":{"message":"model_not_found"}})"), "llm.model_unavailable",
                "429 Too Many Requests", "model_not_found",
                " Слишком много запросов — подождите и попробуйте снова.", H::no_retry()},
           Case{failing(500, "boom"), "llm.server_error", "500 Internal Server Error", "boom", "",
                H::backoff()},
           Case{failing(501, "no"), "llm.http_error", "501 Not Implemented", "no", "",
                H::no_retry()},
           Case{failing(503, "busy", {{"Retry-After", "2"}}), "llm.server_error",
                "503 Service Unavailable", "busy", "", H::after(milliseconds(2000))},
           Case{failing(503, "busy", {{"Retry-After", "soon"}}), "llm.server_error",
                "503 Service Unavailable", "busy", "", H::backoff()},
           Case{failing(400, "This model's maximum context length is 4096 tokens"),
                "llm.context_exceeded", "400 Bad Request",
                "This model's maximum context length is 4096 tokens", "", H::no_retry()},
           Case{failing(302, "", {{"Location", "/elsewhere"}}), "llm.http_error", "302 Found", "",
                "", H::no_retry()},
           Case{html, "llm.server_error", "502 Bad Gateway",
                "<html><body>Bad gateway</body></html>", "", H::backoff()},
           Case{cp1251, "llm.bad_request", "400 Bad Request", "Ошибка", "", H::no_retry()},
       }) {
    LlmPeer peer({c.reply});
    Recorder recorder;
    const auto result = post_once(client_for(peer, recorder));
    ASSERT_FALSE(result.has_value()) << c.status;
    // The hint brings its own leading blank, so an empty one leaves the sentence ending at the
    // full stop, as in "LLM вернул 501 Not Implemented."
    const std::string fallback = "LLM вернул " + c.status + "." + c.hint;
    EXPECT_EQ(result.error().message,
              error::err_structured_params(c.code, {{"status", c.status}, {"detail", c.detail}},
                                           fallback))
        << c.status;
    EXPECT_EQ(result.error().retry, c.retry) << c.status;
    // The numeric status must survive next to the text, because the reasoning fallback decides by
    // it and not by the message.
    EXPECT_EQ(result.error().status, c.reply.status);
    // A redirect is returned as it came, never followed.
    EXPECT_EQ(peer.request_count(), 1u) << c.status;
  }
}

// A server that echoes the request it got puts the key into its error body: neither the
// failure text (what the record bar shows and the history keeps) nor the log line may carry it.
TEST(ChatCompletionReply, AnEchoedKeyOrBearerTokenReachesNeitherTheErrorNorTheLog) {
  // The bodies differ in how the secret can be recognised. The third holds a token that is not the
  // client's key, so only the word before it, here in capitals, gives it away. The last holds the
  // bare key with no such word, so it has to be found by its value.
  for (const auto& body : {
           std::string(
               R"({"error":{"message":"rejected: Authorization: Bearer sk-test, key=sk-test"}})"),
           std::string("POST /v1/chat/completions\r\nauthorization: bearer sk-test\r\n"),
           std::string("token BEARER eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln is not valid"),
           std::string("your key sk-test has no quota"),
       }) {
    SCOPED_TRACE(body);
    // The capture has to exist before the call, otherwise the lines logged during it would be
    // missed and the counts below would prove nothing.
    parlix::testing::LogCapture logs("parlix_lib::llm");
    LlmPeer peer({failing(400, body)});
    Recorder recorder;
    const auto result = complete(client_for(peer, recorder));
    ASSERT_FALSE(result.has_value());
    // Makes sure that the key really went out with the request, so its absence from the error is
    // not due to a client without credentials.
    EXPECT_EQ(peer.requests().at(0).header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(result.error().find("sk-test"), std::string::npos) << result.error();
    EXPECT_EQ(result.error().find("eyJ"), std::string::npos) << result.error();
    // The marker must be present: an error that simply dropped the server's detail would pass the
    // two checks above, but not this one.
    EXPECT_NE(result.error().find(error::kRedacted), std::string::npos) << result.error();
    EXPECT_EQ(logs.count("sk-test"), 0u);
    EXPECT_EQ(logs.count("eyJ"), 0u);
    // Asks the same of the log: a line with the marker must have been written, so silence does not
    // pass for redaction.
    EXPECT_GE(logs.count(error::kRedacted), 1u);
  }
}

TEST(ChatCompletionReply, ABodyIsHeldToThirtyTwoMebibytes) {
  // White space after the value keeps the reading cheap; the size is what counts.
  const auto padded = [](std::size_t total) {
    const std::string value = R"({"choices":[]})";
    // The total must be at least the 14 bytes of the value, since the unsigned subtraction would
    // wrap below that. Trailing blanks are valid after a JSON value, so the padded body still
    // parses.
    return value + std::string(total - value.size(), ' ');
  };
  struct Case {
    std::size_t size;
    std::string code;
    std::string fallback_part;
  };
  // The limit is inclusive. A body of exactly kMaxBodyBytes is read and parsed, and fails only for
  // its lack of choices; one byte more is reported like a connection that broke off.
  for (const auto& [size, code, fallback_part] : {
           // Read whole: the reply simply has no choices.
           Case{kMaxBodyBytes, "llm.empty_response", "LLM вернул пустой ответ."},
           Case{kMaxBodyBytes + 1, "llm.request_error",
                "Соединение прервалось во время ответа LLM: "},
       }) {
    LlmPeer peer({ok(padded(size))});
    Recorder recorder;
    const auto result = complete(client_for(peer, recorder, 2));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(structured_code(result.error()), code) << size;
    EXPECT_NE(result.error().find(fallback_part), std::string::npos) << result.error();
    // Two retries were allowed, yet neither outcome uses one: a body that is too large is not
    // asked for again.
    EXPECT_EQ(peer.request_count(), 1u);
  }
}

// ---- Transport ----------------------------------------------------------------------------

TEST(ChatCompletionTransport, TrustsATestCertificateOnlyThroughTheCaFile) {
  // Both halves of the test talk to the same peer, so the request count at the end covers the
  // trusted and the untrusted client together.
  LlmPeer peer({ok()}, LlmPeer::Transport::Https);
  Recorder recorder;
  const auto trusted =
      complete(client_for(peer.origin(), recorder, 0, seconds(20), peer.ca_file()));
  ASSERT_TRUE(trusted.has_value()) << trusted.error();
  EXPECT_EQ(trusted->text, "Готово");

  // Without the CA file the peer's certificate cannot be verified, so connecting fails. The user
  // sees the same message as for an unreachable server.
  const auto untrusted = complete(client_for(peer.origin(), recorder, 2));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error(), error::err_structured("llm.connection_failed",
                                                     "Не удалось подключиться к LLM endpoint (" +
                                                         peer.origin() + "/v1" + kConnectSuffix));
  // The one request is that of the trusted client. The second client gave up before it sent
  // anything, and it did not retry although two retries were allowed.
  EXPECT_EQ(peer.request_count(), 1u);
  EXPECT_TRUE(recorder.seen_notices().empty());
}

TEST(ChatCompletionTransport, ARefusedConnectionFailsWithoutRetry) {
  const testing::RefusingPort port;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port.port());
  Recorder recorder;
  // Three retries are allowed, so the empty list of notices shows that a refused connection is not
  // treated as transient.
  const auto result = complete(client_for(origin, recorder, 3));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), error::err_structured("llm.connection_failed",
                                                  "Не удалось подключиться к LLM endpoint (" +
                                                      origin + "/v1" + kConnectSuffix));
  EXPECT_TRUE(recorder.seen_notices().empty());
}

TEST(ChatCompletionTransport, ARequestThatCannotBeSentFailsWithoutRetry) {
  // One peer serves all the cases, including the client without a transport, so the final count of
  // zero proves for each of them that nothing was sent.
  LlmPeer peer({ok()});
  struct Case {
    std::string base_url;
    std::string user;
  };
  // In the first case the byte C3 opens a two-byte UTF-8 sequence that the text never completes.
  for (const auto& [base_url, user] : {
           // Text that is not UTF-8 is refused rather than sent altered.
           Case{peer.origin() + "/v1", "caf\xC3"},
           // Only http and https are spoken.
           Case{"file:///etc", "hi"},
       }) {
    Recorder recorder;
    auto client = client_for(peer, recorder, 2);
    client.base_url = base_url;
    const auto result = complete(client, {}, user);
    ASSERT_FALSE(result.has_value()) << base_url;
    EXPECT_EQ(structured_code(result.error()), "llm.request_error") << base_url;
    EXPECT_NE(result.error().find("Ошибка обращения к LLM: "), std::string::npos);
    EXPECT_TRUE(recorder.seen_notices().empty());
  }
  Recorder recorder;
  auto bare = client_for(peer, recorder, 2);
  // A client without a transport has to report an ordinary request error instead of dereferencing
  // the null pointer.
  bare.transport.reset();
  const auto result = complete(bare);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(structured_code(result.error()), "llm.request_error");
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST(ChatCompletionTransport, StalledServerTimesOutAndIsRetriedWithBackoff) {
  LlmPeer peer({stalled()});
  Recorder recorder;
  // Each attempt may take 300 ms. Two retries after the first attempt make the three requests
  // expected below.
  const auto client = client_for(peer.origin(), recorder, 2, milliseconds(300));
  const auto result = complete(client);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), error::err_structured("llm.timeout", kTimeoutText));
  // The client gives up before any answer, so the peer may note the last request a little later.
  EXPECT_TRUE(peer.wait_for_requests(3, seconds(30)));
  EXPECT_EQ(peer.request_count(), 3u);
  const auto notices = recorder.seen_notices();
  ASSERT_EQ(notices.size(), 2u);
  // Attempts are counted from 1 in the notices, and the delay announced must be the very delay
  // that is then waited.
  for (std::uint8_t i = 0; i < 2; ++i) {
    EXPECT_EQ(notices[i].code, "llm.timeout");
    EXPECT_EQ(notices[i].attempt, i + 1);
    EXPECT_EQ(notices[i].max_retries, 2);
    EXPECT_EQ(milliseconds(notices[i].delay_ms), recorder.sleeps[i]);
  }
  // The delays carry a random share, so only ranges can be checked: 1000 ms give or take a quarter
  // is 750 to 1250, and the doubled 2000 ms gives 1500 to 2500.
  EXPECT_GE(notices[0].delay_ms, 750u);
  EXPECT_LE(notices[0].delay_ms, 1250u);
  EXPECT_GE(notices[1].delay_ms, 1500u);
  EXPECT_LE(notices[1].delay_ms, 2500u);
}

TEST(ChatCompletionTransport, ABodyThatBreaksOffAfterTheHeadersIsABodyReadFailure) {
  struct Case {
    PeerReply::BodyBreak body_break;
    std::string code;
    std::string fallback_part;
    std::size_t requests;
  };
  // Both replies break off after the headers but are judged differently. The stalled body counts
  // as a time-out and is retried, which with one retry makes two requests; the closed connection
  // is final after one.
  for (const auto& [body_break, code, fallback_part, requests] : {
           Case{PeerReply::BodyBreak::Stall, "llm.timeout",
                "Ответ LLM не получен целиком за отведённое время.", 2},
           Case{PeerReply::BodyBreak::Close, "llm.request_error",
                "Соединение прервалось во время ответа LLM: ", 1},
       }) {
    PeerReply reply = ok();
    reply.body_break = body_break;
    LlmPeer peer({reply});
    Recorder recorder;
    // Long enough for the headers and half the body to arrive on a loaded machine: only then is
    // the time-out one of reading the body.
    const auto result = complete(client_for(peer.origin(), recorder, 1, seconds(2)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(structured_code(result.error()), code);
    EXPECT_NE(result.error().find(fallback_part), std::string::npos) << result.error();
    EXPECT_EQ(peer.request_count(), requests) << code;
  }
}

// ---- Retries ------------------------------------------------------------------------------

TEST(ChatCompletionRetry, WaitsTheServersShortRetryAfterAndGivesUpOnALongOne) {
  struct Case {
    std::string retry_after;
    std::size_t requests;
    std::vector<std::uint64_t> delays;
    bool ok;
  };
  // With "3" the client waits 3000 ms and the second request succeeds. With "30" it gives up at
  // once, although three retries are allowed and the next scripted reply would have been a good
  // one.
  for (const auto& [retry_after, requests, delays, success] : {
           Case{"3", 2, {3000}, true},
           Case{"30", 1, {}, false},
       }) {
    LlmPeer peer({failing(429, "slow down", {{"Retry-After", retry_after}}), ok()});
    Recorder recorder;
    const auto result = complete(client_for(peer, recorder, 3));
    EXPECT_EQ(result.has_value(), success) << retry_after;
    EXPECT_EQ(peer.request_count(), requests) << retry_after;
    // The delays are collected in order and compared as a list, so an additional notice fails the
    // test just as a wrong delay does.
    std::vector<std::uint64_t> seen;
    for (const auto& notice : recorder.seen_notices()) {
      EXPECT_EQ(notice.code, "llm.rate_limited");
      seen.push_back(notice.delay_ms);
    }
    EXPECT_EQ(seen, delays) << retry_after;
    if (!success) {
      EXPECT_EQ(structured_code(result.error()), "llm.rate_limited");
    }
  }
}

TEST(ChatCompletionRetry, NoRetriesMeansExactlyOneRequest) {
  // A good reply stands ready as the second one, so an unwanted retry would turn the expected
  // failure into a success.
  LlmPeer peer({failing(503, "busy"), ok()});
  Recorder recorder;
  const auto result = complete(client_for(peer, recorder, 0));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(structured_code(result.error()), "llm.server_error");
  EXPECT_EQ(peer.request_count(), 1u);
  EXPECT_TRUE(recorder.seen_notices().empty());
}

TEST(ChatCompletionRetry, RefusedReasoningParametersAreSentOnceMoreChanged) {
  const std::string listed =
      R"({"error":{"message":"Unsupported value: 'xhigh'. Supported values are: 'low', 'medium', and 'high'."}})";
  struct Case {
    std::string name;
    std::string effort;
    bool disable_thinking;
    PeerReply first;
    PeerReply second;
    std::size_t requests;
    int refusals;
    // The second request's reasoning fields, as written.
    std::string second_think;
    std::string second_effort;
    bool ok;
  };
  // "xhigh" is not in the server's list and becomes "high", the nearest listed value. The first
  // case refuses that too and stops at two requests, so the change is made once only. Without a
  // readable list the reasoning fields are dropped. The last two cases show what the fallback
  // needs: a reasoning parameter in the request, and a status of 400 or 422.
  for (const auto& c : {
           Case{"nearest effort", "xhigh", false, failing(400, listed), failing(400, listed), 2, 1,
                "null", R"("high")", false},
           Case{"nearest effort on 422", "xhigh", false, failing(422, listed), ok(), 2, 1, "null",
                R"("high")", true},
           Case{"no list: effort dropped", "high", false, failing(400, "unknown parameter"), ok(),
                2, 1, "null", "null", true},
           Case{"think flag dropped", "", true, failing(400, "unknown parameter"), ok(), 2, 1,
                "null", "null", true},
           Case{"no reasoning parameters", "", false, failing(400, listed), ok(), 1, 0, "", "",
                false},
           Case{"other status", "xhigh", false, failing(401, listed), ok(), 1, 0, "", "", false},
       }) {
    LlmPeer peer({c.first, c.second});
    Recorder recorder;
    settings::LlmRequestOptions options;
    options.reasoning_effort = c.effort;
    options.disable_thinking = c.disable_thinking;
    // No retries are allowed, so a second request can come only from the reasoning fallback, which
    // does not draw on that budget.
    const auto result = complete(client_for(peer, recorder, 0), options);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), c.requests) << c.name;
    EXPECT_EQ(recorder.refusals, c.refusals) << c.name;
    if (c.requests == 2) {
      const json::Value second = body_json(requests[1]);
      // A missing field is read as null here, so the expected "null" stands both for a field left
      // out and for one written as null.
      EXPECT_EQ(second.value("think", json::Value()).dump(), c.second_think) << c.name;
      EXPECT_EQ(second.value("reasoning_effort", json::Value()).dump(), c.second_effort) << c.name;
    }
  }
}

TEST(ChatCompletionRetry, TheFallbackLoopRetriesTransientFailuresOnItsOwn) {
  const std::string refused = R"({"error":{"message":"Supported values are: 'low' and 'high'."}})";
  // The 400 changes "max" to the listed "high", the 503 then uses up the one retry of the second
  // loop, and the third request succeeds.
  LlmPeer peer({failing(400, refused), failing(503, "busy"), ok()});
  Recorder recorder;
  settings::LlmRequestOptions options;
  options.reasoning_effort = "max";
  const auto result = complete(client_for(peer, recorder, 1), options);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(peer.request_count(), 3u);
  const auto notices = recorder.seen_notices();
  ASSERT_EQ(notices.size(), 1u);
  // The count starts at 1 in the second loop. The refusal before it was no transient failure, so
  // it neither raised a notice nor spent a retry.
  EXPECT_EQ(notices[0].attempt, 1);
  // The repeat after the 503 must keep the adapted effort and not return to the one first asked
  // for.
  EXPECT_EQ(body_json(peer.requests()[2])["reasoning_effort"], "high");
}

// ---- Cancellation -------------------------------------------------------------------------

TEST(ChatCompletionCancellation, EndsARequestInFlightAtOnce) {
  LlmPeer peer({stalled()});
  Recorder recorder;
  // The request would otherwise wait out a two-minute time-out.
  const auto client = client_for(peer.origin(), recorder, 3, seconds(120));
  const OperationContext context(OperationId::flow(7));
  // The call runs on its own thread so that this one can cancel it. The future is declared after
  // everything the lambda refers to, and its destructor waits for the call, so those objects are
  // still alive if an assertion leaves the test early.
  auto call = std::async(std::launch::async, [&] {
    return client.complete(context, "", "Привет", "", settings::LlmRequestOptions{});
  });
  // Waits until the request has reached the peer; a cancel before that could be caught by the
  // check at the start of complete() and would not test a request in flight.
  ASSERT_TRUE(peer.wait_for_requests(1, seconds(30)));
  context.cancel();
  ASSERT_EQ(call.wait_for(seconds(30)), std::future_status::ready);
  const auto result = call.get();
  ASSERT_FALSE(result.has_value());
  // A cancelled call returns this bare text, not a structured error, so callers can tell it from a
  // failure by comparing strings.
  EXPECT_EQ(result.error(), kCancelledText);
  EXPECT_EQ(peer.request_count(), 1u);
  EXPECT_TRUE(recorder.seen_notices().empty());
}

TEST(ChatCompletionCancellation, EndsABackoffSleepAtOnce) {
  // Ten seconds is still a wait that the client accepts from the server, so it goes into a real
  // sleep that the test can interrupt.
  LlmPeer peer({failing(503, "busy", {{"Retry-After", "10"}})});
  Recorder recorder;
  std::promise<void> told;
  // The last argument leaves retry_sleep unset, so the client waits in real time and has to heed
  // the stop token itself.
  auto client = client_for(peer.origin(), recorder, 3, seconds(20), std::nullopt, true);
  std::atomic<bool> first{true};
  client.on_retry = std::make_shared<const RetryCallback>([&](const LlmRetryNotice&) {
    // Setting a promise twice throws, so only the first notice may do it, even if the client
    // should go on to further attempts.
    if (first.exchange(false)) told.set_value();
  });
  const OperationContext context(OperationId::flow(7));
  auto call = std::async(std::launch::async, [&] {
    return client.complete(context, "", "Привет", "", settings::LlmRequestOptions{});
  });
  // The first notice shows that the 503 has been handled and a retry decided, so the cancel that
  // follows falls into the wait between attempts and not into the request.
  ASSERT_EQ(told.get_future().wait_for(seconds(30)), std::future_status::ready);
  context.cancel();
  // The sleep alone would last ten seconds, three times over.
  ASSERT_EQ(call.wait_for(seconds(8)), std::future_status::ready);
  const auto result = call.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kCancelledText);
  // The cancelled wait must not be followed by another attempt, although three retries were
  // allowed.
  EXPECT_EQ(peer.request_count(), 1u);
}

TEST(ChatCompletionCancellation, ACancelledContextSendsNothing) {
  LlmPeer peer({ok()});
  Recorder recorder;
  const OperationContext context(OperationId::flow(7));
  // Cancelled before the call, so the first check in complete() returns and no request is built.
  context.cancel();
  const auto result =
      client_for(peer, recorder).complete(context, "", "Привет", "", settings::LlmRequestOptions{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kCancelledText);
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST(ChatCompletionRouting, ASubscriptionClientNeverPostsAChatCompletion) {
  LlmPeer peer({ok()});
  // Issuer and backend both point at the peer, so whatever the client sends to either of them is
  // recorded there.
  auto client = LlmClient::chatgpt(complete_test_sso(peer.origin(), peer.origin()));
  const auto result = complete(client);
  ASSERT_FALSE(result.has_value());
  // The backend address has no path of its own, so a chat completion would arrive as
  // "/chat/completions". The loop puts no condition on the number of requests, only on where they
  // go.
  for (const auto& request : peer.requests()) EXPECT_NE(request.path, "/chat/completions");
}

}  // namespace complete_test
}  // namespace parlix::llm
