/*
 * Sorts failed language-model exchanges into those worth repeating and those not, and supplies the
 * delay, log line and wait that `retry_transient` uses between attempts. For a failed reply,
 * `retry_after_of` turns the header into seconds, and `retry_for_failed_reply` weighs them against
 * the status and the body text. The resulting hint travels in an `LlmCallError` to the loop, which
 * stops, waits the given time or asks `exponential_backoff_with_jitter`. Text parsers report
 * malformed input as an empty optional rather than by throwing. The random generator is the one
 * piece of mutable state kept between calls, and each thread has its own.
 */
#include "llm/errors.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "json/json.hpp"
#include "llm/replies.hpp"
#include "logging.hpp"
#include "runtime/wait.hpp"

namespace parlix::llm {

namespace {

constexpr std::string_view kErrorsLog = "parlix_lib::llm";

// Seeded once per thread, on first use; since no other thread touches the generator, drawing from
// it needs no lock.
std::mt19937_64& thread_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

// The needles below are ASCII. Outside ASCII only the Kelvin sign (U+212A) lower-cases to a
// lone ASCII letter (U+0130 gives "i" and a combining dot, a pair no needle holds), so
// folding ASCII and that one sign finds exactly what full Unicode lower-casing would.
std::string lower_for_search(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      // The sign takes three bytes: two are skipped here and the third by the loop's own
      // increment. The output can therefore be shorter than the input, so offsets in it don't map
      // back to the original text.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Digits with an optional leading "+", as the integer parsers of the wire formats accept them.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // Only one plus is dropped. `from_chars` accepts neither a plus nor, for unsigned types, a
  // minus, so "++5" and "-5" both fail below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters such as the "s" in "12s"; the error code catches
  // values too large for `T`, such as "256" for a `uint8_t`.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int32_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_unsigned<std::uint32_t>(text);
  // `parse_unsigned` would take a plus of its own, so without the second test "-+5" would pass as
  // -5.
  if (!magnitude || text.starts_with('+')) return std::nullopt;
  // Negating in 64 bits lets "-2147483648" through: its magnitude doesn't fit an `int32_t`, though
  // the negative value does.
  const std::int64_t value = negative ? -static_cast<std::int64_t>(*magnitude) : *magnitude;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// Empty pieces are kept, so n separators always give n + 1 pieces; callers rely on this for counts
// and positions. The pieces are views into `text` and must not outlive its storage.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps the month offsets below the same in every year.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted by 399 to round down; this keeps
  // `yoe` within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1994-11-06, era 4, `yoe` 394 and `doy` 250 give `doe` 144155, and the result is 9075.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// `month` must be 1 to 12, as it indexes the table unchecked.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Seconds since the epoch of an RFC 7231 date "Sun, 06 Nov 1994 08:49:37 GMT"; the weekday and
// the zone are not checked and the time is taken as UTC.
std::optional<std::int64_t> parse_http_date(std::string_view value) {
  const auto pieces = json::split_white_space(value);
  if (pieces.size() != 6) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = parse_unsigned<std::uint8_t>(pieces[1]);
  // Stays 0 when no name matches; the comparison is case-sensitive, so "nov" is refused.
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (pieces[2] == kMonths[i]) month = i + 1;
  }
  const auto year = parse_signed(pieces[3]);
  const auto clock = split(pieces[4], ':');
  if (!day || month == 0 || !year || clock.size() != 3) return std::nullopt;
  const auto hour = parse_unsigned<std::uint8_t>(clock[0]);
  const auto minute = parse_unsigned<std::uint8_t>(clock[1]);
  const auto second = parse_unsigned<std::uint8_t>(clock[2]);
  // A leap second written as 60 is refused too.
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  // Must follow the month check above, since `days_in_month` can't take month 0.
  if (*day < 1 || *day > days_in_month(*year, month)) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, month, *day);
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// The ranks serve as positions on a scale: `nearest_supported_effort` subtracts them, so a new
// level needs a rank that fits its place in the order.
constexpr std::array<std::pair<std::string_view, int>, 7> kEffortRanks = {{
    {"none", 0},
    {"minimal", 1},
    {"low", 2},
    {"medium", 3},
    {"high", 4},
    {"xhigh", 5},
    {"max", 6},
}};

std::optional<int> effort_rank(std::string_view effort) {
  for (const auto& [name, rank] : kEffortRanks) {
    if (name == effort) return rank;
  }
  return std::nullopt;
}

}  // namespace

LlmCallError cancelled_call() {
  return LlmCallError{std::string(kCancelledText), RetryHint::no_retry(), std::nullopt};
}

std::string extract_detail(std::string_view body) {
  if (auto parsed = json::parse_strict(body)) {
    if (auto error_body = read_openai_error_body(*parsed)) return error_body->error.message;
  }
  constexpr std::size_t kMaxChars = 300;
  std::size_t pos = 0;
  std::size_t chars = 0;
  // Counts code points rather than bytes, so the cut doesn't fall inside a multi-byte character. A
  // body of exactly 300 characters reaches its end here and is returned without the dots.
  while (pos < body.size() && chars < kMaxChars) {
    json::next_code_point(body, pos);
    ++chars;
  }
  if (pos >= body.size()) return std::string(body);
  return std::string(body.substr(0, pos)) + "...";
}

std::string structured_code(std::string_view error_text) {
  // Plain text such as `kCancelledText` isn't JSON and comes back whole; the object check keeps
  // arrays and scalars away from the key lookup.
  if (auto parsed = json::parse(error_text)) {
    if (parsed->is_object()) {
      const auto it = parsed->find("code");
      if (it != parsed->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return std::string(error_text);
}

LlmCallError body_read_failure(const TransferError& error) {
  if (error.kind == TransferError::Kind::Cancelled) return cancelled_call();
  if (error.kind == TransferError::Kind::Timeout) {
    return LlmCallError{
        error::err_structured("llm.timeout", "Ответ LLM не получен целиком за отведённое время."),
        RetryHint::backoff(), std::nullopt};
  }
  return LlmCallError{
      error::err_structured("llm.request_error",
                            "Соединение прервалось во время ответа LLM: " + error.message),
      RetryHint::no_retry(), std::nullopt};
}

bool detect_model_not_found(std::string_view body) {
  const std::string lower = lower_for_search(body);
  // The last pair matches the two words anywhere and in either order, as in "Model 'x' was not
  // found". "does not exist" is enough alone, even if no model is mentioned.
  return contains(lower, "model_not_found") || contains(lower, "does not exist") ||
         contains(lower, "unknown model") ||
         (contains(lower, "model") && contains(lower, "not found"));
}

bool detect_context_exceeded(std::string_view body) {
  const std::string lower = lower_for_search(body);
  return contains(lower, "exceed_context_size_error") ||
         contains(lower, "context_length_exceeded") ||
         (contains(lower, "context") && contains(lower, "exceed")) ||
         contains(lower, "maximum context length");
}

std::optional<RetryAfter> parse_retry_after(std::string_view value,
                                            std::chrono::system_clock::time_point now) {
  value = json::trim_white_space(value);
  if (value.empty()) return std::nullopt;
  // Tried before the date. A count beyond 64 bits fails here, then fails as a date as well, and so
  // yields nothing.
  if (const auto seconds = parse_unsigned<std::uint64_t>(value)) return RetryAfter(*seconds);
  const auto at = parse_http_date(value);
  if (!at) return std::nullopt;
  // Whole seconds from now, in seconds throughout: a date far ahead does not fit the clock.
  const auto since_epoch = now.time_since_epoch();
  const std::int64_t now_secs = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  const bool fraction = since_epoch > std::chrono::seconds(now_secs);
  // A started second is taken off so that the remaining time rounds down: with now at 100.4 s and
  // a date at 103 s, the result is 2, not 3.
  const std::int64_t ahead = *at - now_secs - (fraction ? 1 : 0);
  // Also guards the cast below, where a negative difference would become a huge unsigned count.
  if (ahead <= 0) return RetryAfter(0);
  return RetryAfter(static_cast<std::uint64_t>(ahead));
}

std::optional<RetryAfter> retry_after_of(const HttpReply& reply) {
  const auto value = reply.header("Retry-After");
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return parse_retry_after(*value);
}

RetryHint retry_for_failed_reply(std::uint16_t status, std::string_view body,
                                 std::optional<RetryAfter> retry_after) {
  // Comes before the status, so even a 503 isn't repeated when its body names an unknown model.
  if (detect_model_not_found(body)) return RetryHint::no_retry();
  switch (status) {
    case 408:
    case 409:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      break;
    default:
      return RetryHint::no_retry();
  }
  if (!retry_after) return RetryHint::backoff();
  // Ten seconds still passes and eleven doesn't. The bound also keeps the conversions below from
  // overflowing, as the count may be any 64-bit value.
  if (*retry_after > RetryAfter(10)) return RetryHint::no_retry();
  return RetryHint::after(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(static_cast<std::int64_t>(retry_after->count()))));
}

std::chrono::milliseconds exponential_backoff_with_jitter(std::uint8_t attempt) {
  // Attempt 0 is treated like attempt 1; the upper bound keeps the shift well inside 64 bits.
  const int exponent = std::clamp(static_cast<int>(attempt) - 1, 0, 20);
  const std::int64_t base = std::int64_t{1000} << exponent;
  std::uniform_int_distribution<std::int64_t> jitter(0, base / 2);
  // For attempt 3 the base is 4000 ms: 3000 plus a jitter of 0 to 2000 gives 3000 to 5000 ms.
  return std::chrono::milliseconds(base - base / 4 + jitter(thread_random()));
}

std::optional<std::string> nearest_supported_effort(std::string_view error_text,
                                                    std::string_view requested) {
  const std::size_t start = error_text.find("Supported values are:");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view list = error_text.substr(start);
  if (const std::size_t end = list.find("'."); end != std::string_view::npos) {
    // Keeps the closing quote of the last value but drops what follows, so words quoted later in
    // the message aren't taken for values.
    list = list.substr(0, end + 1);
  }
  const auto pieces = split(list, '\'');
  std::vector<std::string_view> values;
  // Splitting at quotes leaves the quoted text at odd positions: "'low', 'high'." gives low at 1
  // and high at 3.
  for (std::size_t i = 1; i < pieces.size(); i += 2) values.push_back(pieces[i]);
  if (values.empty()) return std::nullopt;

  const auto wanted = effort_rank(requested);
  std::optional<std::string_view> best;
  int best_distance = 0;
  int best_rank = 0;
  if (wanted) {
    for (const auto value : values) {
      const auto rank = effort_rank(value);
      if (!rank) continue;
      const int distance = std::abs(*rank - *wanted);
      // With "medium" requested and "high" and "low" listed, both are at distance 1 and "low"
      // wins, whatever the order of the list.
      if (!best || distance < best_distance || (distance == best_distance && *rank < best_rank)) {
        best = value;
        best_distance = distance;
        best_rank = *rank;
      }
    }
  }
  return std::string(best.value_or(values.front()));
}

namespace detail {

void log_retry(std::uint8_t attempt, std::uint8_t limit, std::chrono::milliseconds delay,
               std::string_view code) {
  PARLIX_LOG_WARN(kErrorsLog, "[llm] retry {}/{} after {}ms: {}", attempt, limit, delay.count(),
                  code);
}

bool sleep_between_attempts(const SleepFn* sleep, std::chrono::milliseconds delay,
                            std::stop_token stop) {
  // An empty function counts as none given. The stop is checked again after the custom sleep, so
  // one that reports a full wait despite a stop request still ends the retry loop.
  if (sleep != nullptr && *sleep) return (*sleep)(delay, stop) && !stop.stop_requested();
  return runtime::sleep_for(delay, std::move(stop));
}

}  // namespace detail

}  // namespace parlix::llm
