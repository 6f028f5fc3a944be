/*
 * Runs one chat completion from prompt to answer. The public entry checks for cancellation before
 * and after the work. The inner method sends subscription clients down the responses route, builds
 * a chat request for the others and turns the first choice of the reply into a RawAnswer. Posting
 * goes through a retry loop for transient failures, followed by at most one further loop with
 * changed reasoning parameters when the server refuses them. The caller gets failures as text;
 * status codes stay inside.
 */
#include "error.hpp"
#include "json/json.hpp"
#include "llm/client.hpp"
#include "logging.hpp"
#include "settings/views.hpp"

namespace parlix::llm {

namespace {

constexpr std::string_view kCompleteLog = "parlix_lib::llm";
constexpr std::string_view kLabel = "complete";

// Optional values in the debug form of the log lines: Some(256), Some("30m"), None.
std::string debug_form(const std::optional<std::string>& value) {
  return value ? "Some(" + json::debug_quoted(*value) + ")" : "None";
}
// An optional string still takes the overload above, because a non-template function wins over a
// template when both match equally; that is what gives strings their quotes.
template <class T>
std::string debug_form(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, bool>) return *value ? "Some(true)" : "Some(false)";
  return fmt::format("Some({})", *value);
}

}  // namespace

std::expected<RawAnswer, std::string> LlmClient::complete(
    const OperationContext& context, std::string_view system, std::string_view user,
    std::string_view model, const settings::LlmRequestOptions& options) const {
  const std::string cancelled(kCancelledText);
  if (context.is_cancelled()) return std::unexpected(cancelled);
  auto result = complete_uncancelled(system, user, model, options, context.token());
  // A stop that came while the answer was finishing still wins: the user asked for no answer.
  if (context.is_cancelled()) return std::unexpected(cancelled);
  return result;
}

std::expected<RawAnswer, std::string> LlmClient::complete_uncancelled(
    std::string_view system, std::string_view user, std::string_view model,
    const settings::LlmRequestOptions& options, std::stop_token stop) const {
  if (std::holds_alternative<LlmAuth::ChatGpt>(auth.value)) {
    return complete_via_responses(system, user, model, options, std::move(stop));
  }

  ChatRequest request;
  request.model = model.empty() ? this->model : std::string(model);
  // An empty system prompt is left out rather than sent as an empty message; a present one goes
  // ahead of the example turns.
  if (!system.empty()) request.messages.push_back(Message{"system", std::string(system)});
  for (auto& turn : example_turns(options.shots, user)) request.messages.push_back(std::move(turn));
  request.apply_options(options);

  const std::string url = endpoint("/chat/completions");
  PARLIX_LOG_DEBUG(
      kCompleteLog,
      "[llm] POST {} model={} max_tokens={} keep_alive={} think={} reasoning_effort={}", url,
      request.model, debug_form(request.max_tokens), debug_form(request.keep_alive),
      debug_form(request.think), debug_form(request.reasoning_effort));

  auto reply = post_chat_with_reasoning_fallback(request, url, kLabel, std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error().message));
  // A reply can parse and still hold no choices, so this check must come before front(), which is
  // undefined on an empty container.
  if (reply->choices.empty()) {
    PARLIX_LOG_ERROR(kCompleteLog, "[llm] empty response from {} model={}", url, request.model);
    return std::unexpected(error::err_structured(
        "llm.empty_response", "LLM вернул пустой ответ. Попробуйте перефразировать запрос."));
  }
  const Choice& first = reply->choices.front();
  MessageAnswer text = first.message.into_answer();
  // Only the exact lower-case "length" marks the answer as cut short; a missing reason or "LENGTH"
  // does not.
  RawAnswer answer{std::move(text.text), reply->usage, text.reasoning_seen,
                   first.finish_reason == "length"};
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  if (answer.usage) {
    prompt_tokens = answer.usage->prompt_tokens;
    completion_tokens = answer.usage->completion_tokens;
  }
  PARLIX_LOG_INFO(kCompleteLog,
                  "[llm] OK model={} len={} chars finish_reason={} prompt_tokens={} "
                  "completion_tokens={}",
                  request.model, json::code_point_count(answer.text),
                  debug_form(first.finish_reason), debug_form(prompt_tokens),
                  debug_form(completion_tokens));
  return answer;
}

std::expected<ChatResponse, LlmCallError> LlmClient::post_chat_with_reasoning_fallback(
    ChatRequest& request, std::string_view url, std::string_view label,
    std::stop_token stop) const {
  const std::string connect_message =
      "Не удалось подключиться к LLM endpoint (" + base_url + "). Проверьте Base URL и сеть.";
  constexpr std::string_view kTimeoutMessage =
      "LLM не ответил за отведённое время. Проверьте подключение или смените endpoint.";
  constexpr std::string_view kRequestErrorPrefix = "Ошибка обращения к LLM: ";
  // The lambda holds the request by reference, so the second loop below sends the fields as
  // changed here.
  const std::function<std::expected<ChatResponse, LlmCallError>()> attempt = [&] {
    return post_chat(request, url, label, connect_message, kTimeoutMessage, kRequestErrorPrefix,
                     stop);
  };
  auto result = retry_transient(attempt, max_retries, on_retry.get(), stop, retry_sleep.get());
  if (result) return result;
  // The status is optional. An empty one is unequal to any number, so a failure without an HTTP
  // status skips the fallback, and *status below is read only when it holds 400 or 422.
  const auto status = result.error().status;
  const bool refused = status == 400 || status == 422;
  if (!refused || (!request.think && !request.reasoning_effort)) return result;

  PARLIX_LOG_WARN(kCompleteLog,
                  "[llm] {}: провайдер отклонил reasoning-параметры (HTTP {}) — повтор без них",
                  label, *status);
  if (on_reasoning_refusal && *on_reasoning_refusal) (*on_reasoning_refusal)();
  std::optional<std::string> nearest;
  if (request.reasoning_effort) {
    nearest = nearest_supported_effort(result.error().message, *request.reasoning_effort);
  }
  // With a nearest effort only that field changes and think is kept. Without one both fields go,
  // so the next request carries no reasoning parameters.
  if (nearest) {
    PARLIX_LOG_WARN(kCompleteLog, "[llm] {}: повтор с reasoning_effort={}", label, *nearest);
    request.reasoning_effort = std::move(nearest);
  } else {
    request.think.reset();
    request.reasoning_effort.reset();
  }
  // This loop has its own retry budget: with max_retries 1 the two loops may send up to four
  // requests. Its result is final, so a second refusal is returned and not adapted again.
  return retry_transient(attempt, max_retries, on_retry.get(), stop, retry_sleep.get());
}

}  // namespace parlix::llm
