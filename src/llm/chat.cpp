/*
 * Writes chat requests as ordered JSON and carries out one POST of them, turning the outcome into
 * a parsed ChatResponse or an LlmCallError with a structured text and a retry decision. post_chat
 * has chat_post serialize the request and add headers, calls send once, then judges transfer
 * error, status, body and JSON in that order. Texts taken from the transport, the server's error
 * body or the parser pass through redact before they are logged or returned. Repeating a call is
 * left to the caller, who reads the RetryHint.
 */
#include "llm/chat.hpp"

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "llm/client.hpp"
#include "llm/client_redact.hpp"
#include "logging.hpp"
#include "settings/views.hpp"

namespace parlix::llm {

namespace {

constexpr std::string_view kChatLog = "parlix_lib::llm";

// The hint of a chat failure, chosen by the status alone; each starts with a space.
std::string_view status_hint(std::uint16_t status) {
  switch (status) {
    case 401:
    case 403:
      return " Проверьте API key в настройках.";
    case 404:
      return " Проверьте Base URL и имя модели в настройках.";
    case 429:
      return " Слишком много запросов — подождите и попробуйте снова.";
    default:
      return "";
  }
}

// The body is tried before the status, so a 400 or 404 whose body reports a missing model becomes
// "llm.model_unavailable" and not the code of its status. A body that matches both checks counts
// as a missing model.
std::string_view failure_code(std::uint16_t status, std::string_view body) {
  if (detect_model_not_found(body)) return "llm.model_unavailable";
  if (detect_context_exceeded(body)) return "llm.context_exceeded";
  switch (status) {
    case 400:
    case 422:
      return "llm.bad_request";
    case 408:
    case 409:
    case 425:
    case 500:
    case 502:
    case 503:
    case 504:
      return "llm.server_error";
    case 429:
      return "llm.rate_limited";
    // 401, 403 and 404 end here as well; the user tells them apart by the text of status_hint.
    default:
      return "llm.http_error";
  }
}

// Builds the error for a status outside 200..299. The error code and the retry decision are worked
// out from the body as received, while the detail that is logged and returned is the redacted
// extract.
LlmCallError failed_reply(const LlmClient& client, const HttpReply& reply, std::string_view url,
                          std::string_view label) {
  const auto retry_after = retry_after_of(reply);
  // An error body that cannot be read whole counts as empty.
  const std::string body = reply.body_error ? std::string() : reply_text(reply);
  const RetryHint retry = retry_for_failed_reply(reply.status, body, retry_after);
  std::string detail = redact(client, extract_detail(body));
  const std::string status = status_text(reply.status);
  // Has to come before the return below, which moves detail into the error's parameters.
  PARLIX_LOG_ERROR(kChatLog, "[llm] {} {} from {}: {}", label, status, url, detail);
  // The period is added here and a hint brings its own leading space, so a status without a hint
  // ends cleanly at the period.
  std::string fallback = "LLM вернул " + status + "." + std::string(status_hint(reply.status));
  return LlmCallError{
      error::err_structured_params(failure_code(reply.status, body),
                                   {{"status", status}, {"detail", std::move(detail)}}, fallback),
      retry, reply.status};
}

}  // namespace

json::OrderedValue write_message(const Message& message) {
  json::OrderedValue out = json::OrderedValue::object();
  out["role"] = message.role;
  out["content"] = message.content;
  return out;
}

void ChatRequest::apply_options(const settings::LlmRequestOptions& options) {
  // Zero means that no cap was asked for. The field then keeps its earlier value; it is not
  // cleared.
  if (options.max_tokens != 0) max_tokens = options.max_tokens;
  if (const std::string_view kept = json::trim_white_space(options.keep_alive); !kept.empty()) {
    keep_alive = std::string(kept);
  }
  // Disabling wins over a chosen effort: with "high" set, the request still gets effort "none". In
  // the other branch think is left as it was, so nothing here ever sets it to true.
  if (options.disable_thinking) {
    think = false;
    reasoning_effort = "none";
  } else if (!options.reasoning_effort.empty()) {
    reasoning_effort = options.reasoning_effort;
  }
  // Copied unconditionally, since 0.0 is a valid temperature and no value stands for "not set".
  temperature = options.temperature;
}

json::OrderedValue write_chat_request(const ChatRequest& request) {
  json::OrderedValue out = json::OrderedValue::object();
  out["model"] = request.model;
  json::OrderedValue messages = json::OrderedValue::array();
  for (const auto& message : request.messages) messages.push_back(write_message(message));
  out["messages"] = std::move(messages);
  // Written by way of f32_value so that 0.7f appears as 0.7; plainly widened to double it would
  // read 0.699999988079071.
  out["temperature"] = json::f32_value(request.temperature);
  if (request.max_tokens) out["max_tokens"] = *request.max_tokens;
  if (request.keep_alive) out["keep_alive"] = *request.keep_alive;
  // Tests whether the optional is set, not its value: a think of false must still be written.
  // Optionals that are not set leave no key at all, not even a null.
  if (request.think) out["think"] = *request.think;
  if (request.reasoning_effort) out["reasoning_effort"] = *request.reasoning_effort;
  return out;
}

std::vector<Message> example_turns(std::span<const Message> shots, std::string_view user_text) {
  // The shots are copied, so the span need not outlive the call. With no shots the result is the
  // user message alone.
  std::vector<Message> turns(shots.begin(), shots.end());
  turns.push_back(Message{"user", std::string(user_text)});
  return turns;
}

std::expected<HttpRequest, json::Error> LlmClient::chat_post(const ChatRequest& request,
                                                             std::string_view url) const {
  auto body = json::dump_compact(write_chat_request(request));
  if (!body) return std::unexpected(std::move(body.error()));
  HttpRequest http;
  http.method = "POST";
  http.url = std::string(url);
  // with_auth appends to the request's headers and hands the request back, so "Content-Type" ends
  // up after the cache and authorization headers.
  http = with_auth(std::move(http));
  http.headers.push_back({"Content-Type", "application/json"});
  http.body = std::move(*body);
  return http;
}

std::expected<ChatResponse, LlmCallError> LlmClient::post_chat(
    const ChatRequest& request, std::string_view url, std::string_view label,
    std::string_view connect_message, std::string_view timeout_message,
    std::string_view request_error_prefix, std::stop_token stop) const {
  auto http = chat_post(request, url);
  // The request could not be serialized. Nothing has been sent, and repeating it would fail the
  // same way, hence no retry.
  if (!http) {
    const std::string message = redact(*this, http.error().message);
    PARLIX_LOG_ERROR(kChatLog, "[llm] {} request error: {}", label, message);
    return std::unexpected(LlmCallError{
        error::err_structured("llm.request_error", std::string(request_error_prefix) + message),
        RetryHint::no_retry(), std::nullopt});
  }

  auto sent = send(*http, stop);
  if (!sent) {
    const TransferError& error = sent.error();
    // An error here means that no usable reply exists. Kinds that need their own code return
    // inside the switch; the others break out to the general request error after it.
    switch (error.kind) {
      case TransferError::Kind::Cancelled:
        // A cancelled call returns without an error line in the log.
        return std::unexpected(cancelled_call());
      case TransferError::Kind::Connect:
        PARLIX_LOG_ERROR(kChatLog, "[llm] {} connection failed: {}", label,
                         redact(*this, error.message));
        // The caller's message goes into the error, while the transport's own text reaches only
        // the log.
        return std::unexpected(
            LlmCallError{error::err_structured("llm.connection_failed", connect_message),
                         RetryHint::no_retry(), std::nullopt});
      case TransferError::Kind::Timeout:
        PARLIX_LOG_ERROR(kChatLog, "[llm] {} timeout: POST {}", label, url);
        // The one transfer failure in this switch that asks for a retry with back-off; connection
        // failures and the general case below ask for none.
        return std::unexpected(LlmCallError{error::err_structured("llm.timeout", timeout_message),
                                            RetryHint::backoff(), std::nullopt});
      case TransferError::Kind::TooLarge:
      case TransferError::Kind::Request:
      case TransferError::Kind::Redirect:
      case TransferError::Kind::Other:
        break;
    }
    const std::string message = redact(*this, error.message);
    PARLIX_LOG_ERROR(kChatLog, "[llm] {} request error: {}", label, message);
    return std::unexpected(LlmCallError{
        error::err_structured("llm.request_error", std::string(request_error_prefix) + message),
        RetryHint::no_retry(), std::nullopt});
  }

  const HttpReply& reply = *sent;
  // Checked before the status: when the call is stopped while the body of, say, a 503 is being
  // read, the result must be a cancellation and not a server error with its own retry decision.
  if (reply.body_error && reply.body_error->kind == TransferError::Kind::Cancelled) {
    return std::unexpected(cancelled_call());
  }
  // A redirect such as 302 fails here too. This comes before the check for a broken body because
  // failed_reply treats an unreadable body as empty and still reports the status, which would
  // otherwise be lost.
  if (reply.status < 200 || reply.status > 299) {
    return std::unexpected(failed_reply(*this, reply, url, label));
  }
  // Reached only with a 2xx status. The error is copied since the reply is const, and its message
  // is redacted first so that both the log line and the returned failure use the redacted text.
  if (reply.body_error) {
    TransferError broken = *reply.body_error;
    broken.message = redact(*this, broken.message);
    PARLIX_LOG_ERROR(kChatLog, "[llm] {} failed to read response: {}", label, broken.message);
    return std::unexpected(body_read_failure(broken));
  }
  auto parsed = parse_chat_response(reply.body);
  if (!parsed) {
    const std::string message = redact(*this, parsed.error().message);
    PARLIX_LOG_ERROR(kChatLog, "[llm] {} failed to parse response: {}", label, message);
    return std::unexpected(LlmCallError{
        error::err_structured("llm.parse_error", "Не удалось разобрать ответ LLM: " + message),
        RetryHint::no_retry(), std::nullopt});
  }
  // The parse result has another error type than this function, so the response is moved out of it
  // into a new expected.
  return std::move(*parsed);
}

}  // namespace parlix::llm
