#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "llm/answer.hpp"
#include "llm/chat.hpp"
#include "llm/errors.hpp"
#include "llm/http.hpp"
#include "llm/replies.hpp"
#include "llm/responses.hpp"
#include "operation.hpp"

namespace parlix::settings {
struct NetworkTimeouts;
struct LlmRequestOptions;
}  // namespace parlix::settings

namespace parlix::sso {
class OpenAiSso;
}  // namespace parlix::sso

// The language-model client as configured for one provider: where it posts, which model it
// asks for by default, its credentials and the HTTPS client under it, and the completion a
// scenario step runs through it. Log lines go to `parlix_lib::llm` with the tag "[llm]".
namespace parlix::llm {

// The subscription sign-in service (sso/sso.hpp) that hands out the bearer tokens.
using sso::OpenAiSso;

// The HTTPS client requests go through, on libcurl. Clones of a client share one. Its settings
// never change once built, so any thread may send; idle connections are kept for reuse in a
// pool behind its own lock, for as long as the client lives.
class HttpsClient {
 public:
  struct Options {
    // Sending, waiting and reading the whole body; zero: no deadline for the whole exchange.
    std::chrono::nanoseconds request_timeout{0};
    std::chrono::seconds connect_timeout{10};
    // Once connected, the exchange fails (`Timeout`) when no byte arrives for this long;
    // none: no such limit.
    std::optional<std::chrono::seconds> read_timeout;
    // Never negotiates HTTP/2.
    bool http1_only = false;
    // Certificates trusted instead of the system's (tests trust a certificate made for their
    // loopback server this way); verification itself is never turned off.
    std::optional<std::filesystem::path> ca_file;
    // Follows up to `max_redirects` redirects, each to https only. Only for clients that send no
    // credentials (model downloads); the others never follow one.
    bool follow_https_redirects = false;
    // How many redirects such a client follows at most.
    long max_redirects = 10;
  };

  explicit HttpsClient(Options options);
  HttpsClient(std::chrono::nanoseconds request_timeout, std::chrono::seconds connect_timeout,
              std::optional<std::filesystem::path> ca_file = std::nullopt);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  std::chrono::nanoseconds request_timeout() const { return options_.request_timeout; }
  std::chrono::seconds connect_timeout() const { return options_.connect_timeout; }
  const std::optional<std::chrono::seconds>& read_timeout() const { return options_.read_timeout; }
  bool http1_only() const { return options_.http1_only; }
  // Unless built to follow https redirects, a 3xx answer is returned as it came: credentials
  // never follow a redirect elsewhere.
  bool follows_redirects() const { return options_.follow_https_redirects; }
  const std::optional<std::filesystem::path>& ca_file() const { return options_.ca_file; }

  // One exchange over http or https, blocking the calling thread. The request's URL must name
  // its scheme: an address without one fails (`Request`) before any connection, never sent
  // under a guessed scheme. Fails when no status line and headers arrived; a body that fails after
  // them is the reply's `body_error`. A body is held to `kMaxBodyBytes`. `stop` ends the transfer
  // at once (`Cancelled`).
  std::expected<HttpReply, TransferError> send(const HttpRequest& request,
                                               std::stop_token stop = {}) const;

  // `send` with the body handed to `sink` piece by piece and never held, so it has no size
  // limit; the reply carries the status and headers only. A sink that ends the exchange gets
  // a `body_error` (kind Other) it can tell from a failure by what it recorded itself.
  std::expected<HttpReply, TransferError> stream(const HttpRequest& request, const BodySink& sink,
                                                 std::stop_token stop = {}) const;

 private:
  struct Pool;

  std::expected<HttpReply, TransferError> perform(const HttpRequest& request, const BodySink* sink,
                                                  std::stop_token stop) const;

  Options options_;
  std::unique_ptr<Pool> pool_;
};

// The client of a scenario step: connect time-out `llmConnectSecs` held to 1..120 s (0 gives
// 1 s), the given whole-request time-out, redirects never followed.
std::shared_ptr<HttpsClient> runtime_client(std::chrono::nanoseconds request_timeout,
                                            const settings::NetworkTimeouts& timeouts);

// Credentials of a client.
struct LlmAuth {
  // No "Authorization" header.
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  // Sent as "Authorization: Bearer <key>". Never logged.
  struct ApiKey {
    std::string key;
    friend bool operator==(const ApiKey&, const ApiKey&) = default;
  };
  // The subscription: the sign-in service hands out the bearer token per request. Such a
  // client never sends a chat-completions request.
  struct ChatGpt {
    std::shared_ptr<OpenAiSso> sso;
    friend bool operator==(const ChatGpt&, const ChatGpt&) = default;
  };

  std::variant<None, ApiKey, ChatGpt> value;

  friend bool operator==(const LlmAuth&, const LlmAuth&) = default;
};

using ReasoningRefusalCallback = std::function<void()>;

// One configured client. Copies share the HTTPS client and the callbacks, which must be safe
// to call from any thread. Nothing in it changes while a request runs.
struct LlmClient {
  // API root; every trailing "/" is removed before a path is appended.
  std::string base_url;
  // The model asked for when a step names none.
  std::string model;
  LlmAuth auth;
  std::shared_ptr<HttpsClient> transport;
  // Told before every retry sleep, on the calling thread.
  std::shared_ptr<const RetryCallback> on_retry;
  // Called when the server refused the reasoning parameters and the request is sent again
  // without them or with another effort.
  std::shared_ptr<const ReasoningRefusalCallback> on_reasoning_refusal;
  // Retries a completion may make after its first attempt.
  std::uint8_t max_retries = 0;
  // How the retry loop waits between attempts; null waits on the clock. Tests set one that
  // notes the delay and returns at once, so back-off and Retry-After do not slow them.
  std::shared_ptr<const SleepFn> retry_sleep;

  // The ChatGPT backend of the sign-in service: model "gpt-5.5", two retries, a 60 s request
  // time-out over the default connect time-out.
  static LlmClient chatgpt(std::shared_ptr<OpenAiSso> sso);

  // A provider connection test: request time-out `providerCheckSecs` held to 5..300 s, no
  // retries, no callbacks. The error ("could not create verification client") is kept for
  // callers; with libcurl building never fails.
  static std::expected<LlmClient, std::string> for_verification(
      std::string base_url, LlmAuth auth, std::string model,
      const settings::NetworkTimeouts& timeouts);

  // `transport->send`, or an Other failure when the client has no transport.
  std::expected<HttpReply, TransferError> send(const HttpRequest& request,
                                               std::stop_token stop = {}) const;

  // The connection test of a model: one POST of a chat request with the client's model,
  // the user message "OK" and temperature 1, headers of `with_auth` and "Content-Type". The
  // reply comes back as it arrived, whatever its status; judging it is the caller's.
  std::expected<HttpReply, TransferError> verify_model(std::stop_token stop = {}) const;

  // GET "/models" with the headers of `with_auth`: the listed ids, sorted, each once. Fails
  // with the structured "llm.connection_failed", "llm.timeout", "llm.request_error",
  // "llm.http_error" (parameter `status`, with a hint for 401, 403 and 404) or
  // "llm.parse_error". Blocks the calling thread.
  std::expected<std::vector<std::string>, std::string> list_models(std::stop_token stop = {}) const;

  // `base_url` without its trailing "/"s, followed by `path` ("/chat/completions").
  std::string endpoint(std::string_view path) const;

  // The request with "Cache-Control: no-cache", "Pragma: no-cache" and, for an API key,
  // "Authorization: Bearer <key>" added in that order.
  HttpRequest with_auth(HttpRequest request) const;

  // The step's prompt with "{{input}}", "{{text}}" and "{{voice}}" filled in one pass over
  // the template: text inserted for one placeholder is never searched for another.
  static std::string build_pipeline_prompt(std::string_view prompt_template, std::string_view input,
                                           std::string_view text, std::string_view voice);

  // The POST of a chat request to `url` with the headers of `with_auth` and "Content-Type";
  // fails only on text that is not UTF-8, which must not reach the server altered.
  std::expected<HttpRequest, json::Error> chat_post(const ChatRequest& request,
                                                    std::string_view url) const;

  // One POST of a chat request: the reply, or the failure with its retry decision. The three
  // texts are the fallbacks of a connection failure, a time-out and (as a prefix) any other
  // transport failure; `label` names the operation in log lines. `stop` aborts the transfer
  // and gives `cancelled_call()`. Blocks the calling thread.
  std::expected<ChatResponse, LlmCallError> post_chat(const ChatRequest& request,
                                                      std::string_view url, std::string_view label,
                                                      std::string_view connect_message,
                                                      std::string_view timeout_message,
                                                      std::string_view request_error_prefix,
                                                      std::stop_token stop = {}) const;

  // The one completion call of a language-model step. `model` empty means the client's model.
  // Cancelling `context` ends the call at once (the transfer or the retry sleep with it) with
  // `kCancelledText`; every other failure is a structured error text. Blocks the calling
  // thread: run it on the blocking pool.
  std::expected<RawAnswer, std::string> complete(const OperationContext& context,
                                                 std::string_view system, std::string_view user,
                                                 std::string_view model,
                                                 const settings::LlmRequestOptions& options) const;

  // `complete` without the race against a context; `stop` still ends it.
  std::expected<RawAnswer, std::string> complete_uncancelled(
      std::string_view system, std::string_view user, std::string_view model,
      const settings::LlmRequestOptions& options, std::stop_token stop = {}) const;

  // The retry loop around `post_chat`, then at most one more loop when the server refused
  // the reasoning parameters (400 or 422): with the nearest supported effort, or without
  // "think" and "reasoning_effort". Changes `request` in place for that second loop.
  std::expected<ChatResponse, LlmCallError> post_chat_with_reasoning_fallback(
      ChatRequest& request, std::string_view url, std::string_view label,
      std::stop_token stop = {}) const;

  // A completion over the subscription's responses API (`LlmAuth::ChatGpt` clients): a token
  // from the sign-in service, the retry loop around `post_responses`, then at most once each
  // a retry with the nearest supported reasoning effort (a 400 that names the supported
  // ones) and one with a freshly refreshed token (401 or 403). Errors are structured texts,
  // the sign-in service's own passed on; `stop` gives `kCancelledText`. Blocks the calling
  // thread.
  std::expected<RawAnswer, std::string> complete_via_responses(
      std::string_view system, std::string_view user, std::string_view model,
      const settings::LlmRequestOptions& options, std::stop_token stop = {}) const;

  // One POST of a responses request, its reply read whole and then as server-sent events.
  // Headers in order: "Authorization", "ChatGPT-Account-Id", "Content-Type", "originator",
  // "session_id" (fresh for every call), "Cache-Control", "Pragma".
  std::expected<RawAnswer, LlmCallError> post_responses(const ResponsesRequest& request,
                                                        std::string_view url,
                                                        std::string_view access_token,
                                                        std::string_view account_id,
                                                        std::stop_token stop = {}) const;
};

}  // namespace parlix::llm
