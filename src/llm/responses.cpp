/*
 * Sends a system and user text to the ChatGPT subscription backend and turns the streamed reply
 * into a RawAnswer. complete_via_responses drives it: it gets a token, builds the request with
 * chat_to_responses, and runs post_responses under retry_transient, with one more run possible for
 * a refused effort and one for a refused token. post_responses serialises and sends, sorts out
 * transport errors, failing statuses and broken bodies, then hands the buffered body to
 * collect_sse_response, which reads the final event through parse_responses. Inside, failures
 * travel as LlmCallError, whose status and retry hint steer the next step; the outer caller
 * receives just the message.
 */
#include "llm/responses.hpp"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <array>
#include <random>

#include "error.hpp"
#include "llm/client.hpp"
#include "llm/client_redact.hpp"
#include "logging.hpp"
#include "settings/views.hpp"
#include "sso/sso.hpp"

namespace parlix::llm {

namespace {

constexpr std::string_view kResponsesLog = "parlix_lib::llm";
// Matched as a prefix, so the bare "response.reasoning" counts as well as
// "response.reasoning_summary_text.delta".
constexpr std::string_view kReasoningPrefix = "response.reasoning";

std::string_view trimmed(std::string_view text) { return json::trim_white_space(text); }

// Lets callers probe parsed JSON of unknown shape: a non-object, a missing key and a non-string
// value give nullopt alike, so {"type":7} reads as having no type.
std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The lines of one event, one "\r" dropped from the end of each.
std::optional<std::string_view> first_data_line(std::string_view event) {
  std::size_t start = 0;
  // The bound admits start == size, so an empty event or an empty last line is still examined
  // once; find then returns npos and the loop ends.
  while (start <= event.size()) {
    const std::size_t lf = event.find('\n', start);
    std::string_view line =
        event.substr(start, lf == std::string_view::npos ? event.npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first data line wins and later ones are not joined to it. The space after the colon
    // stays in the result, and the caller trims it.
    if (line.starts_with("data:")) return line.substr(5);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::nullopt;
}

// The bytes of one status failure, classified as the subscription backend's replies are.
LlmCallError failed_responses_reply(const LlmClient& client, const HttpReply& reply,
                                    std::string_view url, std::string_view access_token) {
  const auto retry_after = retry_after_of(reply);
  // A body whose transfer failed is taken as empty, so the retry hint then rests on the status and
  // retry_after, and the usage limit text below cannot match.
  const std::string body = reply.body_error ? std::string() : reply_text(reply);
  const RetryHint retry = retry_for_failed_reply(reply.status, body, retry_after);
  // Redacted before it reaches the log or the message; the checks below go on using the raw body.
  std::string detail = redact(client, extract_detail(body), access_token);
  const std::string status = status_text(reply.status);
  PARLIX_LOG_ERROR(kResponsesLog, "[llm] chatgpt {} from {}: {}", status, url, detail);
  std::string message;
  // The order decides overlaps: a 429 whose body reports a missing model becomes
  // "llm.model_unavailable", not a rate limit. The usage limit text counts as a rate limit under
  // other statuses too.
  if (detect_model_not_found(body)) {
    message = error::err_structured_params("llm.model_unavailable", {{"detail", std::move(detail)}},
                                           "Модель недоступна (" + status + ").");
  } else if (reply.status == 429 || body.find("usage_limit_reached") != std::string::npos) {
    message = error::err_structured("sso.rate_limited",
                                    "Лимит подписки исчерпан. Подождите или используйте API-ключ.");
  } else {
    // Unlisted statuses such as 401 or 403 keep this code. The choice affects the message alone,
    // since the retry hint was settled above.
    std::string_view code = "llm.http_error";
    switch (reply.status) {
      case 400:
      case 422:
        code = "llm.bad_request";
        break;
      case 408:
      case 409:
      case 425:
      case 500:
      case 502:
      case 503:
      case 504:
        code = "llm.server_error";
        break;
      default:
        break;
    }
    message = error::err_structured_params(
        code, {{"status", status}, {"detail", std::move(detail)}}, "LLM вернул " + status + ".");
  }
  // The status goes along because complete_via_responses compares it with 400, 401 and 403 to pick
  // its second attempts.
  return LlmCallError{std::move(message), retry, reply.status};
}

}  // namespace

// Keys come out in the order they are assigned here, so moving an assignment changes the body
// text.
json::OrderedValue write_responses_request(const ResponsesRequest& request) {
  json::OrderedValue out = json::OrderedValue::object();
  out["model"] = request.model;
  if (!request.instructions.empty()) out["instructions"] = request.instructions;
  json::OrderedValue input = json::OrderedValue::array();
  for (const auto& item : request.input) input.push_back(write_message(item));
  out["input"] = std::move(input);
  // Asks for events, the one form collect_sse_response reads: a body without "data:" lines would
  // come out as an empty answer.
  out["stream"] = true;
  out["store"] = false;
  if (request.reasoning) {
    json::OrderedValue reasoning = json::OrderedValue::object();
    reasoning["effort"] = request.reasoning->effort;
    out["reasoning"] = std::move(reasoning);
  }
  return out;
}

ResponsesRequest chat_to_responses(std::string_view system, std::string_view user,
                                   std::string_view model,
                                   const settings::LlmRequestOptions& options) {
  ResponsesRequest request;
  request.model = std::string(model);
  request.instructions = std::string(system);
  request.input = example_turns(options.shots, user);
  // Disabling wins over a configured effort: with "high" set as well, "none" is sent. With
  // neither, reasoning stays empty and the effort fallback in complete_via_responses cannot apply.
  if (options.disable_thinking) {
    request.reasoning = ReasoningOptions{"none"};
  } else if (!options.reasoning_effort.empty()) {
    request.reasoning = ReasoningOptions{options.reasoning_effort};
  }
  return request;
}

// Joins texts without a separator, so contents "Fi" and "nal" give "Final", and a content without
// text adds nothing. The truncated flag is left for the caller, which knows the event type.
RawAnswer parse_responses(const ResponsesResponseBody& body) {
  RawAnswer answer;
  for (const auto& item : body.output) {
    // A reasoning item sets the flag and its contents are passed over, so its text cannot leak
    // into the answer.
    if (item.type == "reasoning") {
      answer.reasoning_seen = true;
      continue;
    }
    for (const auto& content : item.content) {
      if (content.text) answer.text += *content.text;
    }
  }
  if (body.usage) answer.usage = Usage{body.usage->input_tokens, body.usage->output_tokens};
  return answer;
}

// Walks the buffered stream event by event, gathering deltas as a fallback, and returns at the
// first error or readable final event without looking further. A stream that ends with neither
// still succeeds, with the deltas, no usage and truncated false.
std::expected<RawAnswer, std::string> collect_sse_response(std::string_view body) {
  // The event and payload views below point into this copy, so it must outlive the loop. Invalid
  // bytes become U+FFFD here, before the JSON parser sees them.
  const std::string text = json::utf8_lossy(body);
  PARLIX_LOG_DEBUG(kResponsesLog, "[llm] chatgpt SSE received {} bytes", body.size());
  std::string deltas;
  bool reasoning_seen = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Two adjacent "\n" end an event. In "\r\n\r\n" they are not adjacent, so such text stays one
    // event.
    const std::size_t end = text.find("\n\n", start);
    const std::string_view event = std::string_view(text).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    // Going one past the size ends the loop after an unterminated last event. A body that ends in
    // "\n\n" yields one more, empty event, which has no data line and is skipped.
    start = end == std::string::npos ? text.size() + 1 : end + 2;

    const auto data = first_data_line(event);
    if (!data) continue;
    const std::string_view payload = trimmed(*data);
    // "[DONE]" does not end the loop; it is skipped like an empty payload.
    if (payload.empty() || payload == "[DONE]") continue;
    auto value = json::parse(payload);
    // Unreadable or untyped events are passed over, so one of them does not cost the rest of the
    // reply.
    if (!value) continue;
    const auto type = string_member(*value, "type");
    if (!type) continue;

    if (*type == "response.output_text.delta") {
      if (auto delta = string_member(*value, "delta")) deltas += *delta;
    } else if (*type == "error" || *type == "response.failed") {
      // Looks in response.error.message first, then in the top-level message, then uses a fixed
      // text. A non-string inner message, such as 5, falls through to the outer one.
      std::optional<std::string> message;
      // Calling find is valid here because string_member found a type, which proves the value is
      // an object.
      if (const auto response = value->find("response"); response != value->end()) {
        if (response->is_object()) {
          if (const auto error = response->find("error"); error != response->end()) {
            message = string_member(*error, "message");
          }
        }
      }
      if (!message) message = string_member(*value, "message");
      // Deltas gathered so far are dropped: an error replaces a partial answer.
      return std::unexpected(error::err_structured(
          "llm.request_error", message ? *message : "LLM вернул ошибку в потоке"));
    } else if (*type == "response.completed" || *type == "response.incomplete") {
      const auto response = value->find("response");
      // A final event without a usable response does not end the reading, so later events and the
      // deltas can still form the answer.
      if (response == value->end()) continue;
      auto final_body = read_responses_response_body(*response);
      if (!final_body) continue;
      RawAnswer answer = parse_responses(*final_body);
      // Reasoning may show up in an earlier event or in the final output; either one sets the
      // flag.
      answer.reasoning_seen = answer.reasoning_seen || reasoning_seen;
      answer.truncated = *type == "response.incomplete";
      // The final text wins unless it is blank while the deltas are not. Then the deltas are
      // returned without usage counts, and both flags carry over.
      if (!trimmed(deltas).empty() && trimmed(answer.text).empty()) {
        return RawAnswer{std::move(deltas), std::nullopt, answer.reasoning_seen, answer.truncated};
      }
      return answer;
    } else if (type->starts_with(kReasoningPrefix)) {
      reasoning_seen = true;
    }
  }
  return RawAnswer{std::move(deltas), std::nullopt, reasoning_seen, false};
}

std::string generate_session_id() {
  std::array<std::uint8_t, 16> bytes{};
  // RAND_bytes returns 1 on success. On another result the bytes are drawn one by one, keeping the
  // low eight bits of each draw.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Not a secret, only unpredictable: the system's entropy source is the fallback.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // 32 digits and 4 hyphens.
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A hyphen precedes bytes 4, 6, 8 and 10, that is, it follows digits 8, 12, 16 and 20. No
    // version bits are set; the digits are purely the random bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 15];
  }
  return id;
}

// Makes a single attempt and leaves repeating to the caller, guided by the hint in the error. The
// session id is drawn here, so a repeated attempt carries a new one.
std::expected<RawAnswer, LlmCallError> LlmClient::post_responses(const ResponsesRequest& request,
                                                                 std::string_view url,
                                                                 std::string_view access_token,
                                                                 std::string_view account_id,
                                                                 std::stop_token stop) const {
  constexpr std::string_view kRequestErrorPrefix = "Ошибка обращения к LLM: ";
  auto body = json::dump_compact(write_responses_request(request));
  // Not retried, because the same request would fail to serialise again.
  if (!body) {
    PARLIX_LOG_ERROR(kResponsesLog, "[llm] chatgpt request error: {}", body.error().message);
    return std::unexpected(
        LlmCallError{error::err_structured("llm.request_error",
                                           std::string(kRequestErrorPrefix) + body.error().message),
                     RetryHint::no_retry(), std::nullopt});
  }
  HttpRequest http;
  http.method = "POST";
  http.url = std::string(url);
  http.headers.push_back({"Authorization", "Bearer " + std::string(access_token)});
  http.headers.push_back({"ChatGPT-Account-Id", std::string(account_id)});
  http.headers.push_back({"Content-Type", "application/json"});
  http.headers.push_back({"originator", "parlix"});
  http.headers.push_back({"session_id", generate_session_id()});
  http.headers.push_back({"Cache-Control", "no-cache"});
  http.headers.push_back({"Pragma", "no-cache"});
  http.body = std::move(*body);

  auto sent = send(http, stop);
  if (!sent) {
    const TransferError& error = sent.error();
    // Of the cases answered here, a timeout alone asks for backoff; a failed connection and the
    // generic kinds end the call.
    switch (error.kind) {
      case TransferError::Kind::Cancelled:
        return std::unexpected(cancelled_call());
      case TransferError::Kind::Connect:
        PARLIX_LOG_ERROR(kResponsesLog, "[llm] chatgpt connection failed: {}",
                         redact(*this, error.message, access_token));
        return std::unexpected(LlmCallError{
            error::err_structured("llm.connection_failed",
                                  "Не удалось подключиться к ChatGPT backend. Проверьте сеть."),
            RetryHint::no_retry(), std::nullopt});
      case TransferError::Kind::Timeout:
        PARLIX_LOG_ERROR(kResponsesLog, "[llm] chatgpt timeout: POST {}", url);
        return std::unexpected(LlmCallError{
            error::err_structured("llm.timeout",
                                  "LLM не ответил за отведённое время. Проверьте подключение."),
            RetryHint::backoff(), std::nullopt});
      // Named one by one instead of under a default, so a compiler's switch check can point out a
      // newly added kind.
      case TransferError::Kind::TooLarge:
      case TransferError::Kind::Request:
      case TransferError::Kind::Redirect:
      case TransferError::Kind::Other:
        break;
    }
    const std::string message = redact(*this, error.message, access_token);
    PARLIX_LOG_ERROR(kResponsesLog, "[llm] chatgpt request error: {}", message);
    return std::unexpected(LlmCallError{
        error::err_structured("llm.request_error", std::string(kRequestErrorPrefix) + message),
        RetryHint::no_retry(), std::nullopt});
  }

  const HttpReply& reply = *sent;
  // Comes before the status check, so a read cancelled during a 500 reply counts as cancelled and
  // not as a server failure.
  if (reply.body_error && reply.body_error->kind == TransferError::Kind::Cancelled) {
    return std::unexpected(cancelled_call());
  }
  // Comes before the broken body check, so a failing status is still reported when its body could
  // not be read.
  if (reply.status < 200 || reply.status > 299) {
    return std::unexpected(failed_responses_reply(*this, reply, url, access_token));
  }
  if (reply.body_error) {
    // Copied because the reply is const, and the message must be redacted before it is logged and
    // passed on.
    TransferError broken = *reply.body_error;
    broken.message = redact(*this, broken.message, access_token);
    PARLIX_LOG_ERROR(kResponsesLog, "[llm] chatgpt failed to read SSE stream: {}", broken.message);
    return std::unexpected(body_read_failure(broken));
  }
  auto answer = collect_sse_response(reply.body);
  if (!answer) {
    // An error event arrives under a successful status, so the status is left empty. That keeps
    // the effort and token steps of complete_via_responses from acting on it.
    return std::unexpected(LlmCallError{redact(*this, answer.error(), access_token),
                                        RetryHint::no_retry(), std::nullopt});
  }
  return std::move(*answer);
}

std::expected<RawAnswer, std::string> LlmClient::complete_via_responses(
    std::string_view system, std::string_view user, std::string_view model,
    const settings::LlmRequestOptions& options, std::stop_token stop) const {
  const auto* chatgpt = std::get_if<LlmAuth::ChatGpt>(&auth.value);
  if (chatgpt == nullptr || !chatgpt->sso) {
    PARLIX_LOG_ERROR(kResponsesLog,
                     "[llm] chatgpt request error: the client has no sign-in service");
    return std::unexpected(error::err_structured(
        "llm.request_error", "Ошибка обращения к LLM: the client has no sign-in service"));
  }
  // Checked before the token service is asked, so an already cancelled call does no work there.
  if (stop.stop_requested()) return std::unexpected(std::string(kCancelledText));
  sso::OpenAiSso& service = *chatgpt->sso;

  auto token = service.ensure_valid_token_impl(false, stop);
  if (!token) return std::unexpected(std::move(token.error()));

  // An empty argument falls back to the client's own model; this-> is needed because the parameter
  // hides the member.
  ResponsesRequest request = chat_to_responses(
      system, user, model.empty() ? std::string_view(this->model) : model, options);
  const std::string url = endpoint("/responses");
  PARLIX_LOG_DEBUG(kResponsesLog, "[llm] chatgpt POST {} model={} reasoning_effort={}", url,
                   request.model, request.reasoning ? request.reasoning->effort : "None");

  // Captures by reference on purpose: the steps below change request and token in place, and the
  // next run must see the new values. A copy would resend the refused effort or token.
  const std::function<std::expected<RawAnswer, LlmCallError>()> attempt = [&] {
    return post_responses(request, url, token->access_token, token->account_id, stop);
  };
  // Every run starts retry_transient afresh with the full max_retries. Up to three runs are
  // possible: the first, one with another effort, one with a new token.
  const auto run = [&] {
    return retry_transient(attempt, max_retries, on_retry.get(), stop, retry_sleep.get());
  };
  auto result = run();

  // Needs an effort that was actually sent and a supported one found through the error message;
  // otherwise the 400 stands.
  if (!result && result.error().status == 400 && request.reasoning) {
    if (auto nearest =
            nearest_supported_effort(result.error().message, request.reasoning->effort)) {
      PARLIX_LOG_WARN(kResponsesLog,
                      "[llm] chatgpt: модель отклонила reasoning.effort={} — повтор с {}",
                      request.reasoning->effort, *nearest);
      // Both the holder and the function inside it may be empty, hence the two tests.
      if (on_reasoning_refusal && *on_reasoning_refusal) (*on_reasoning_refusal)();
      request.reasoning->effort = std::move(*nearest);
      result = run();
    }
  }
  // Looks at the latest result, so a token refused during the effort run is covered too. It
  // happens once: a second 401 is returned as the error.
  if (!result && (result.error().status == 401 || result.error().status == 403)) {
    auto fresh = service.ensure_valid_token_impl(true, stop);
    // The sign-in failure replaces the 401, as it is the one that now blocks the call.
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    token = std::move(fresh);
    result = run();
  }
  if (!result) return std::unexpected(std::move(result.error().message));

  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  if (result->usage) {
    prompt_tokens = result->usage->prompt_tokens;
    completion_tokens = result->usage->completion_tokens;
  }
  PARLIX_LOG_INFO(kResponsesLog,
                  "[llm] chatgpt OK model={} len={} chars truncated={} prompt_tokens={} "
                  "completion_tokens={}",
                  request.model, json::code_point_count(result->text), result->truncated,
                  prompt_tokens ? std::to_string(*prompt_tokens) : "None",
                  completion_tokens ? std::to_string(*completion_tokens) : "None");
  return std::move(*result);
}

}  // namespace parlix::llm
