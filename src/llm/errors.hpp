#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "llm/http.hpp"

// What a failed language-model exchange produces, whether and when it is tried again, and the
// tests that classify a failed reply. Log lines go to `parlix_lib::llm` with the tag "[llm]".
namespace parlix::llm {

// Retry-After in whole seconds; unsigned, as the header allows any 64-bit count.
using RetryAfter = std::chrono::duration<std::uint64_t>;

struct RetryHint {
  struct NoRetry {
    friend bool operator==(const NoRetry&, const NoRetry&) = default;
  };
  // After the back-off delay of the attempt.
  struct Backoff {
    friend bool operator==(const Backoff&, const Backoff&) = default;
  };
  // After exactly this long (the server's Retry-After).
  struct After {
    std::chrono::milliseconds delay;
    friend bool operator==(const After&, const After&) = default;
  };

  std::variant<NoRetry, Backoff, After> value;

  static RetryHint no_retry() { return {NoRetry{}}; }
  static RetryHint backoff() { return {Backoff{}}; }
  static RetryHint after(std::chrono::milliseconds delay) { return {After{delay}}; }

  friend bool operator==(const RetryHint&, const RetryHint&) = default;
};

// The failure of one exchange.
struct LlmCallError {
  // A structured error text, or `kCancelledText`.
  std::string message;
  RetryHint retry;
  // Only when a reply arrived.
  std::optional<std::uint16_t> status;

  friend bool operator==(const LlmCallError&, const LlmCallError&) = default;
};

// What the client's `on_retry` callback is told before a retry sleep.
struct LlmRetryNotice {
  std::string code;
  std::uint64_t delay_ms = 0;
  // 1 for the first retry.
  std::uint8_t attempt = 0;
  std::uint8_t max_retries = 0;

  friend bool operator==(const LlmRetryNotice&, const LlmRetryNotice&) = default;
};

using RetryCallback = std::function<void(const LlmRetryNotice&)>;

// Waits `delay` unless `stop` fires first; true when the whole time passed.
using SleepFn = std::function<bool(std::chrono::milliseconds delay, std::stop_token stop)>;

// The one plain (not structured) failure text of a completion.
inline constexpr std::string_view kCancelledText = "operation.cancelled: LLM request cancelled";

LlmCallError cancelled_call();

// "error" → "message" of an OpenAI error body; otherwise the body, cut to 300 characters
// followed by "..." when it is longer.
std::string extract_detail(std::string_view body);

// The string "code" of a JSON error text; otherwise the whole text.
std::string structured_code(std::string_view error_text);

// A body that could not be read whole: "llm.timeout" with back-off when the read timed out,
// "llm.request_error" without retry otherwise.
LlmCallError body_read_failure(const TransferError& error);

bool detect_model_not_found(std::string_view body);
bool detect_context_exceeded(std::string_view body);

// Whole seconds, or an HTTP date measured from `now` (0 when it is not in the future).
std::optional<RetryAfter> parse_retry_after(
    std::string_view value,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The reply's first "Retry-After", read with `parse_retry_after`; a value holding a byte
// outside printable ASCII (the tab aside) counts as absent.
std::optional<RetryAfter> retry_after_of(const HttpReply& reply);

// The retry decision for a reply with a failure status: none when the body names an unknown
// model; for 408, 409, 425, 429, 500, 502, 503 and 504 back-off, or the Retry-After when it is
// at most 10 s (none when longer); none for every other status.
RetryHint retry_for_failed_reply(std::uint16_t status, std::string_view body,
                                 std::optional<RetryAfter> retry_after);

// 75% to 125% of 1 s × 2^(attempt − 1), the exponent held to 0..20; from the calling
// thread's random generator.
std::chrono::milliseconds exponential_backoff_with_jitter(std::uint8_t attempt);

// The value nearest in rank to `requested` among those quoted after "Supported values are:"
// in the error text (ties to the lower rank); the first listed when either side has no rank.
std::optional<std::string> nearest_supported_effort(std::string_view error_text,
                                                    std::string_view requested);

namespace detail {

void log_retry(std::uint8_t attempt, std::uint8_t limit, std::chrono::milliseconds delay,
               std::string_view code);
bool sleep_between_attempts(const SleepFn* sleep, std::chrono::milliseconds delay,
                            std::stop_token stop);

}  // namespace detail

// Runs `attempt` until it succeeds, fails without retry, or has run `limit` + 1 times. Before
// each retry it logs, tells `on_retry` (when given) and sleeps the delay with `sleep` (the
// clock when null). A stop request before an attempt or during a sleep ends the loop with
// `cancelled_call()`.
template <class T>
std::expected<T, LlmCallError> retry_transient(
    const std::function<std::expected<T, LlmCallError>()>& attempt, std::uint8_t limit,
    const RetryCallback* on_retry, std::stop_token stop = {}, const SleepFn* sleep = nullptr) {
  std::uint8_t retries = 0;
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(cancelled_call());
    auto result = attempt();
    if (result) return result;
    const LlmCallError& failure = result.error();
    if (std::holds_alternative<RetryHint::NoRetry>(failure.retry.value) || retries >= limit) {
      return result;
    }
    ++retries;
    const auto* after = std::get_if<RetryHint::After>(&failure.retry.value);
    const std::chrono::milliseconds delay =
        after ? after->delay : exponential_backoff_with_jitter(retries);
    std::string code = structured_code(failure.message);
    detail::log_retry(retries, limit, delay, code);
    if (on_retry != nullptr && *on_retry) {
      (*on_retry)(LlmRetryNotice{std::move(code), static_cast<std::uint64_t>(delay.count()),
                                 retries, limit});
    }
    if (!detail::sleep_between_attempts(sleep, delay, stop)) {
      return std::unexpected(cancelled_call());
    }
  }
}

}  // namespace parlix::llm
