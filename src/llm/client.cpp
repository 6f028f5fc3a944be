/*
 * Builds LlmClient values and supplies what their requests share: the joined URL, cache and
 * authorization headers, redaction of credentials in texts, and the filling of prompt templates.
 * The two factories set address, model, credentials and transport, and send forwards to that
 * transport. A default-constructed client can therefore build requests, but its send returns an
 * error.
 */
#include "llm/client.hpp"

#include <algorithm>
#include <array>

#include "llm/client_redact.hpp"
#include "redact.hpp"
#include "settings/types.hpp"
#include "sso/sso.hpp"

namespace parlix::llm {

namespace {

// Holds the configured value to a usable range, for example 0 to 1 s and 600 to 120 s.
std::chrono::seconds connect_timeout_of(const settings::NetworkTimeouts& timeouts) {
  return std::chrono::seconds(std::clamp<std::uint32_t>(timeouts.llm_connect_secs, 1, 120));
}

}  // namespace

std::shared_ptr<HttpsClient> runtime_client(std::chrono::nanoseconds request_timeout,
                                            const settings::NetworkTimeouts& timeouts) {
  return std::make_shared<HttpsClient>(request_timeout, connect_timeout_of(timeouts));
}

LlmClient LlmClient::chatgpt(std::shared_ptr<OpenAiSso> sso) {
  LlmClient client;
  // Must be read before sso is moved into the credentials below, which leaves the pointer null.
  // The caller has to pass a non-null service.
  client.base_url = sso->backend_base_url();
  client.model = "gpt-5.5";
  client.auth = LlmAuth{LlmAuth::ChatGpt{std::move(sso)}};
  client.transport = runtime_client(std::chrono::seconds(60), settings::NetworkTimeouts{});
  client.max_retries = 2;
  return client;
}

std::expected<LlmClient, std::string> LlmClient::for_verification(
    std::string base_url, LlmAuth auth, std::string model,
    const settings::NetworkTimeouts& timeouts) {
  LlmClient client;
  client.base_url = std::move(base_url);
  client.model = std::move(model);
  client.auth = std::move(auth);
  // libcurl handles are made per transfer, so building the client itself cannot fail.
  client.transport = std::make_shared<HttpsClient>(
      std::chrono::seconds(std::clamp<std::uint32_t>(timeouts.provider_check_secs, 5, 300)),
      connect_timeout_of(timeouts));
  return client;
}

std::string LlmClient::endpoint(std::string_view path) const {
  std::string_view root = base_url;
  while (root.ends_with('/')) root.remove_suffix(1);
  std::string url(root);
  url += path;
  return url;
}

std::expected<HttpReply, TransferError> LlmClient::send(const HttpRequest& request,
                                                        std::stop_token stop) const {
  // post_chat reports this kind as "llm.request_error" without a retry.
  if (!transport) {
    return std::unexpected(
        TransferError{TransferError::Kind::Other, "the client has no HTTPS transport"});
  }
  return transport->send(request, stop);
}

HttpRequest LlmClient::with_auth(HttpRequest request) const {
  // Headers are appended without looking for existing ones, so passing the same request through
  // twice would duplicate them.
  request.headers.push_back({"Cache-Control", "no-cache"});
  request.headers.push_back({"Pragma", "no-cache"});
  if (const auto* key = std::get_if<LlmAuth::ApiKey>(&auth.value)) {
    request.headers.push_back({"Authorization", "Bearer " + key->key});
  }
  return request;
}

std::string redact(const LlmClient& client, std::string_view text, std::string_view token) {
  std::string_view key;
  // Only an API key is stored in the client itself. A bearer token handed out per request is
  // unknown here, so the caller has to pass it as token.
  if (const auto* api_key = std::get_if<LlmAuth::ApiKey>(&client.auth.value)) key = api_key->key;
  const std::array<std::string_view, 2> secrets = {key, token};
  return error::redact_secrets(text, secrets);
}

std::string LlmClient::build_pipeline_prompt(std::string_view prompt_template,
                                             std::string_view input, std::string_view text,
                                             std::string_view voice) {
  const std::array<std::pair<std::string_view, std::string_view>, 3> placeholders = {{
      {"{{input}}", input},
      {"{{text}}", text},
      {"{{voice}}", voice},
  }};
  std::string out;
  // Enough when each placeholder occurs at most once; a repeated one may make the string grow
  // further.
  out.reserve(prompt_template.size() + input.size() + text.size() + voice.size());
  std::size_t pos = 0;
  while (pos < prompt_template.size()) {
    const std::size_t open = prompt_template.find("{{", pos);
    if (open == std::string_view::npos) break;
    out.append(prompt_template.substr(pos, open - pos));
    const std::string_view rest = prompt_template.substr(open);
    const auto match = std::find_if(placeholders.begin(), placeholders.end(),
                                    [&](const auto& p) { return rest.starts_with(p.first); });
    if (match == placeholders.end()) {
      // Steps over one brace, not two, because a placeholder may start at the second. In
      // "{{{input}}}" the first brace is copied, the match is found at position 1, and input "x"
      // gives "{x}".
      out.push_back('{');
      pos = open + 1;
      continue;
    }
    out.append(match->second);
    // Continues after the placeholder in the template, so the inserted value is never searched.
    pos = open + match->first.size();
  }
  // Copies the tail after the last placeholder, or the whole template if it has no "{{". When the
  // loop ran to the end, pos equals the size and substr gives an empty view.
  out.append(prompt_template.substr(pos));
  return out;
}

}  // namespace parlix::llm
