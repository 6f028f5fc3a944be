/*
 * Asks the configured endpoint two things: whether the model answers a minimal chat, and which
 * models it offers. The chat check hands back the raw reply for its caller to judge. The model
 * list goes through four stages, transfer, status, body and parse, and the first that fails
 * decides the error text returned. Texts from the transport and the parser pass through `redact`
 * before they are logged or returned.
 */
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "llm/chat.hpp"
#include "llm/client.hpp"
#include "llm/client_redact.hpp"
#include "llm/errors.hpp"
#include "llm/replies.hpp"
#include "logging.hpp"

namespace parlix::llm {

namespace {

constexpr std::string_view kLlmModelsLog = "parlix_lib::llm";

// Each hint begins with a space because it is appended straight after the full stop of the status
// message; 404 gives "... (404 Not Found). Проверьте Base URL в настройках.". Other statuses add
// nothing.
std::string_view list_models_hint(std::uint16_t status) {
  switch (status) {
    case 401:
    case 403:
      return " Проверьте API key в настройках.";
    case 404:
      return " Проверьте Base URL в настройках.";
    default:
      return "";
  }
}

}  // namespace

// Success here means only that a reply arrived: a 401 or a reply with `body_error` is returned as
// a value too, so the caller must check both.
std::expected<HttpReply, TransferError> LlmClient::verify_model(std::stop_token stop) const {
  ChatRequest chat;
  chat.model = model;
  chat.messages.push_back(Message{"user", "OK"});
  chat.temperature = 1.0f;
  auto http = chat_post(chat, endpoint("/chat/completions"));
  // A request that could not be built is reported as a `Request` transfer error, so callers handle
  // one error type.
  if (!http)
    return std::unexpected(TransferError{TransferError::Kind::Request, http.error().message});
  return send(*http, stop);
}

std::expected<std::vector<std::string>, std::string> LlmClient::list_models(
    std::stop_token stop) const {
  HttpRequest http;
  http.method = "GET";
  http.url = endpoint("/models");
  http = with_auth(std::move(http));
  PARLIX_LOG_INFO(kLlmModelsLog, "[llm] GET {}", http.url);
  auto sent = send(http, stop);
  if (!sent) {
    const TransferError& error = sent.error();
    // Every branch returns, so the code after this block can dereference `sent`.
    switch (error.kind) {
      case TransferError::Kind::Connect:
        PARLIX_LOG_ERROR(kLlmModelsLog, "[llm] list_models connection failed: {}",
                         redact(*this, error.message));
        return std::unexpected(error::err_structured(
            "llm.connection_failed",
            fmt::format("Не удалось подключиться к {} — проверьте Base URL и сеть.", base_url)));
      case TransferError::Kind::Timeout:
        PARLIX_LOG_ERROR(kLlmModelsLog, "[llm] list_models timeout: GET {}", http.url);
        return std::unexpected(
            error::err_structured("llm.timeout", "Список моделей не получен за отведённое время."));
      // Takes the remaining kinds, a fired stop token (`Cancelled`) among them.
      default: {
        const std::string message = redact(*this, error.message);
        PARLIX_LOG_ERROR(kLlmModelsLog, "[llm] list_models request error: {}", message);
        return std::unexpected(error::err_structured("llm.request_error",
                                                     "Ошибка запроса списка моделей: " + message));
      }
    }
  }
  const HttpReply& reply = *sent;
  // The status is tested before `body_error`, so a 500 whose body broke off is reported as an HTTP
  // error. Redirect statuses such as 302 fail here as well.
  if (reply.status < 200 || reply.status > 299) {
    const std::string status = status_text(reply.status);
    PARLIX_LOG_ERROR(kLlmModelsLog, "[llm] list_models {} from {}", status, http.url);
    return std::unexpected(error::err_structured_params(
        "llm.http_error", {{"status", status}},
        fmt::format("Список моделей недоступен ({}).{}", status, list_models_hint(reply.status))));
  }
  if (reply.body_error) {
    // A copy, since `reply` is const; its message is replaced first so that both the log and
    // `body_read_failure` get the redacted text.
    TransferError broken = *reply.body_error;
    broken.message = redact(*this, broken.message);
    PARLIX_LOG_ERROR(kLlmModelsLog, "[llm] list_models failed to read response: {}",
                     broken.message);
    return std::unexpected(body_read_failure(broken).message);
  }
  auto models = parse_models_response(reply.body);
  if (!models) {
    const std::string message = redact(*this, models.error().message);
    PARLIX_LOG_ERROR(kLlmModelsLog, "[llm] list_models failed to parse response: {}", message);
    return std::unexpected(error::err_structured(
        "llm.parse_error", "Не удалось разобрать список моделей: " + message));
  }
  // Sorted and without duplicates, so the logged count can be lower than the number of entries
  // received.
  auto ids = models->sorted_ids();
  PARLIX_LOG_INFO(kLlmModelsLog, "[llm] list_models OK count={}", ids.size());
  return ids;
}

}  // namespace parlix::llm
