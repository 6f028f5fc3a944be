#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

namespace parlix::settings {
struct NetworkTimeouts;
}  // namespace parlix::settings

// The language-model client as configured for one provider: where it posts, which model it
// asks for by default, its credentials and the HTTPS client under it. Requests themselves
// (chat completions, the subscription's responses API) build on this record.
namespace parlix::llm {

// The process-wide ChatGPT subscription sign-in service. Only its identity and endpoints live
// here so far; the sign-in flow and the tokens are added on top of it.
class OpenAiSso {
 public:
  // `issuer`: the account service's origin; `backend_base_url`: the ChatGPT backend's
  // origin followed by "/backend-api/codex".
  OpenAiSso(std::string issuer, std::string backend_base_url);
  OpenAiSso(const OpenAiSso&) = delete;
  OpenAiSso& operator=(const OpenAiSso&) = delete;

  // The one instance of the process, on the built-in endpoints; created by the first call
  // from whichever thread makes it.
  static std::shared_ptr<OpenAiSso> prod();

  const std::string& issuer() const { return issuer_; }
  const std::string& backend_base_url() const { return backend_base_url_; }

 private:
  std::string issuer_;
  std::string backend_base_url_;
};

inline constexpr std::string_view kOpenAiIssuer = "https://auth.openai.com";
inline constexpr std::string_view kChatGptBackendBaseUrl = "https://chatgpt.com/backend-api/codex";

// The HTTPS client requests go through. Clones of a client share one; it is immutable once
// built, so any thread may use it.
class HttpsClient {
 public:
  HttpsClient(std::chrono::nanoseconds request_timeout, std::chrono::seconds connect_timeout)
      : request_timeout_(request_timeout), connect_timeout_(connect_timeout) {}

  // Sending, waiting and reading the whole body.
  std::chrono::nanoseconds request_timeout() const { return request_timeout_; }
  std::chrono::seconds connect_timeout() const { return connect_timeout_; }
  // A 3xx answer is returned as it came: credentials never follow a redirect elsewhere.
  bool follows_redirects() const { return false; }

 private:
  std::chrono::nanoseconds request_timeout_;
  std::chrono::seconds connect_timeout_;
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
  // The subscription: the sign-in service hands out the bearer token per request.
  struct ChatGpt {
    std::shared_ptr<OpenAiSso> sso;
    friend bool operator==(const ChatGpt&, const ChatGpt&) = default;
  };

  std::variant<None, ApiKey, ChatGpt> value;

  friend bool operator==(const LlmAuth&, const LlmAuth&) = default;
};

// Told before every retry sleep (defined with the retry loop).
struct LlmRetryNotice;
using RetryCallback = std::function<void(const LlmRetryNotice&)>;
using ReasoningRefusalCallback = std::function<void()>;

// One configured client. Copies share the HTTPS client and the callbacks, which must be safe
// to call from any thread.
struct LlmClient {
  // API root; every trailing "/" is removed before a path is appended.
  std::string base_url;
  // The model asked for when a step names none.
  std::string model;
  LlmAuth auth;
  std::shared_ptr<HttpsClient> transport;
  std::shared_ptr<const RetryCallback> on_retry;
  std::shared_ptr<const ReasoningRefusalCallback> on_reasoning_refusal;
  // Retries a completion may make after its first attempt.
  std::uint8_t max_retries = 0;

  // The ChatGPT backend of the sign-in service: model "gpt-5.5", two retries, a 60 s request
  // time-out over the default connect time-out.
  static LlmClient chatgpt(std::shared_ptr<OpenAiSso> sso);
};

// One chat message; JSON {"role", "content"}.
struct Message {
  std::string role;
  std::string content;

  friend bool operator==(const Message&, const Message&) = default;
};

json::OrderedValue write_message(const Message& message);

}  // namespace parlix::llm
