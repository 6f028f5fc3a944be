#include "llm/client.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "settings/types.hpp"

namespace parlix::llm {

OpenAiSso::OpenAiSso(std::string issuer, std::string backend_base_url)
    : issuer_(std::move(issuer)), backend_base_url_(std::move(backend_base_url)) {}

std::shared_ptr<OpenAiSso> OpenAiSso::prod() {
  // A function-local static is built exactly once even when threads race to the first call.
  static const std::shared_ptr<OpenAiSso> instance =
      std::make_shared<OpenAiSso>(std::string(kOpenAiIssuer), std::string(kChatGptBackendBaseUrl));
  return instance;
}

std::shared_ptr<HttpsClient> runtime_client(std::chrono::nanoseconds request_timeout,
                                            const settings::NetworkTimeouts& timeouts) {
  const auto connect_secs = std::clamp<std::uint32_t>(timeouts.llm_connect_secs, 1, 120);
  return std::make_shared<HttpsClient>(request_timeout, std::chrono::seconds(connect_secs));
}

LlmClient LlmClient::chatgpt(std::shared_ptr<OpenAiSso> sso) {
  LlmClient client;
  client.base_url = sso->backend_base_url();
  client.model = "gpt-5.5";
  client.auth = LlmAuth{LlmAuth::ChatGpt{std::move(sso)}};
  client.transport = runtime_client(std::chrono::seconds(60), settings::NetworkTimeouts{});
  client.max_retries = 2;
  return client;
}

json::OrderedValue write_message(const Message& message) {
  json::OrderedValue out = json::OrderedValue::object();
  out["role"] = message.role;
  out["content"] = message.content;
  return out;
}

}  // namespace parlix::llm
