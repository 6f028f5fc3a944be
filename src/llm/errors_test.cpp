/*
 * Checks how failed model calls are read and retried, mostly through tables whose rows pair an
 * input with its expected result. The first half feeds header values, status codes and body texts
 * to pure functions, with the current time passed in so dates give fixed numbers. The second half
 * drives the retry loop with a scripted operation that fails a set number of times and then
 * succeeds. Most loop tests replace the sleep with a function that returns at once; the stop test
 * uses the real one and a second thread.
 */
#include "llm/errors.hpp"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"

namespace parlix::llm {
namespace errors_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Goes through sys_days, so the result is UTC whatever time zone the machine uses. The extra part
// adds a fraction of a second, which an HTTP date cannot express.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss,
                                          milliseconds extra = milliseconds(0)) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) +
         std::chrono::seconds(ss) + extra;
}

TEST(RetryAfter, ReadsSecondsAndHttpDates) {
  // The zero point for the date rows: 12:00:30 is 30 seconds ahead and 12:01:00 is 60. The leap
  // day in 2032 is 2463.5 days ahead, and 2463.5 * 86400 = 212846400.
  const auto now = utc(2025, 6, 1, 12, 0, 0);
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> seconds;
  };
  for (const auto& [value, secs] : {
           // The number rows reach the edge of 64 bits: 18446744073709551615 is accepted, and one
           // more gives no value instead of wrapping to 0.
           Case{"5", 5},
           Case{"+5", 5},
           Case{" 5 ", 5},
           Case{"0", 0},
           Case{"18446744073709551615", 18446744073709551615u},
           Case{"18446744073709551616", std::nullopt},
           Case{"-5", std::nullopt},
           Case{"+", std::nullopt},
           Case{"5s", std::nullopt},
           Case{"", std::nullopt},
           Case{"   ", std::nullopt},
           // In the past: retry at once.
           Case{"Wed, 21 Oct 2015 07:28:00 GMT", 0},
           Case{"Sun, 01 Jun 2025 12:00:30 GMT", 30},
           // Weekday and zone are not checked; the time is UTC.
           Case{"Xyz, 01 Jun 2025 12:01:00 PST", 60},
           Case{"Sun, 29 Feb 2032 00:00:00 GMT", 212846400},
           Case{"Wed, 31 Feb 2035 07:28:00 GMT", std::nullopt},
           Case{"Thu, 29 Feb 2035 07:28:00 GMT", std::nullopt},
           Case{"Wed, 21 oct 2035 07:28:00 GMT", std::nullopt},
           Case{"Wed, 21 Oct 2035 24:00:00 GMT", std::nullopt},
           Case{"Wed, 21 Oct 2035 23:60:00 GMT", std::nullopt},
           Case{"Wed, 21 Oct 2035 07:28 GMT", std::nullopt},
           Case{"Wed, 21 Oct 2035 07:28:00:00 GMT", std::nullopt},
           Case{"Wed, 21 Oct 2035 07:28:00", std::nullopt},
           Case{"Wed, 00 Oct 2035 07:28:00 GMT", std::nullopt},
       }) {
    const auto parsed = parse_retry_after(value, now);
    // Has to be fatal: the next check dereferences the result, which is undefined when it is
    // empty.
    ASSERT_EQ(parsed.has_value(), secs.has_value()) << value;
    if (secs) {
      EXPECT_EQ(parsed->count(), *secs) << value;
    }
  }
}

TEST(RetryAfter, ADateCountsWholeSecondsFromNow) {
  // 29.6 s ahead is 29 whole seconds; a date within the current second is not in the future.
  const auto now = utc(2025, 6, 1, 12, 0, 0, milliseconds(400));
  EXPECT_EQ(parse_retry_after("Sun, 01 Jun 2025 12:00:30 GMT", now)->count(), 29u);
  // Noon lies 400 ms before this clock. The count must hold values up to 2^64 - 1, so a negative
  // difference has to end as 0 rather than wrap to a huge wait.
  EXPECT_EQ(parse_retry_after("Sun, 01 Jun 2025 12:00:00 GMT", now)->count(), 0u);
}

TEST(RetryAfter, AHeaderWithBytesOutsidePrintableAsciiCountsAsAbsent) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> seconds;
  };
  // A leading tab is dropped as a blank. The control byte 0x01 and the two-byte no-break space are
  // not, and they discard the whole value even though a valid 3 stands before them.
  for (const auto& [value, secs] : {Case{"3", 3}, Case{"\t3", 3}, Case{"3\x01", std::nullopt},
                                    Case{"3\xC2\xA0", std::nullopt}}) {
    HttpReply reply;
    reply.status = 503;
    // The value sits behind another header, so it has to be found by name and not by position.
    reply.headers = {{"content-type", "text/plain"}, {"retry-after", value}};
    const auto parsed = retry_after_of(reply);
    ASSERT_EQ(parsed.has_value(), secs.has_value()) << value;
    if (secs) {
      EXPECT_EQ(parsed->count(), *secs);
    }
  }
  EXPECT_FALSE(retry_after_of(HttpReply{}).has_value());
}

TEST(FailedReplyRetry, FollowsStatusBodyAndRetryAfter) {
  using H = RetryHint;
  // The status and body decide whether a retry makes sense at all, and the wait the server asked
  // for then decides how long. That is why 400 with a wait of 1 is still not retried, and why a
  // 429 that names a missing model is final.
  struct Case {
    std::uint16_t status;
    std::string_view body;
    std::optional<std::uint64_t> retry_after;
    RetryHint hint;
  };
  for (const auto& [status, body, after, hint] : {
           // Ten seconds is the longest wait accepted for a 503: 10 becomes a delay of 10000 ms,
           // while 11 gives up.
           Case{503, "", 10, H::after(milliseconds(10000))},
           Case{503, "", 11, H::no_retry()},
           Case{503, "", std::nullopt, H::backoff()},
           Case{503, "", 0, H::after(milliseconds(0))},
           Case{429, "", 3, H::after(milliseconds(3000))},
           Case{429, "", 30, H::no_retry()},
           Case{429, R"({"error":{"code":"model_not_found"}})", std::nullopt, H::no_retry()},
           Case{408, "", std::nullopt, H::backoff()},
           Case{409, "", std::nullopt, H::backoff()},
           Case{425, "", std::nullopt, H::backoff()},
           Case{500, "", std::nullopt, H::backoff()},
           Case{502, "", std::nullopt, H::backoff()},
           Case{504, "", std::nullopt, H::backoff()},
           Case{501, "", std::nullopt, H::no_retry()},
           Case{400, "", 1, H::no_retry()},
           Case{401, "", std::nullopt, H::no_retry()},
           Case{404, "", std::nullopt, H::no_retry()},
           Case{302, "", std::nullopt, H::no_retry()},
       }) {
    // Keeps an absent header apart from a wait of 0: for a 503 the first means backoff, the second
    // an immediate retry.
    const std::optional<RetryAfter> retry_after =
        after ? std::optional<RetryAfter>(RetryAfter(*after)) : std::nullopt;
    EXPECT_EQ(retry_for_failed_reply(status, body, retry_after), hint) << status << " " << body;
  }
}

TEST(ErrorDetail, IsTheErrorMessageOrTheBodyCutToThreeHundredCharacters) {
  // The letter takes two bytes in UTF-8, so 301 of them are 602 bytes. A limit counted in bytes
  // would cut after 150 letters and fail the second row; exactly 300 letters must come back
  // without the dots.
  std::string cyrillic_301;
  for (int i = 0; i < 301; ++i) cyrillic_301 += "ж";
  std::string cyrillic_300;
  for (int i = 0; i < 300; ++i) cyrillic_300 += "ж";
  struct Case {
    std::string body;
    std::string detail;
  };
  // The message is taken out only when "error" is an object holding it. A plain string, a message
  // at the top level or a repeated "error" key leaves the body as it is.
  for (const auto& [body, detail] : {
           Case{R"({"error":{"message":"bad key","type":"auth"},"id":1})", "bad key"},
           Case{cyrillic_301, cyrillic_300 + "..."},
           Case{cyrillic_300, cyrillic_300},
           Case{"", ""},
           // Not an error body: the text itself.
           Case{R"({"error":"bad key"})", R"({"error":"bad key"})"},
           Case{R"({"message":"bad key"})", R"({"message":"bad key"})"},
           Case{R"({"error":{"message":"a"},"error":{"message":"b"}})",
                R"({"error":{"message":"a"},"error":{"message":"b"}})"},
       }) {
    EXPECT_EQ(extract_detail(body), detail) << body;
  }
}

TEST(StructuredCode, IsTheCodeOfAStructuredErrorOrTheWholeText) {
  EXPECT_EQ(structured_code(error::err_structured("llm.timeout", "x")), "llm.timeout");
  EXPECT_EQ(structured_code("plain text"), "plain text");
  // A code that is a number does not count as a code, so the JSON text comes back whole.
  EXPECT_EQ(structured_code(R"({"code":5})"), R"({"code":5})");
  // The cancellation text passes through unchanged, so the result can be compared with the same
  // constant.
  EXPECT_EQ(structured_code(std::string(kCancelledText)), kCancelledText);
}

TEST(FailedReplyBody, NamesAnUnknownModelOrATooLongContext) {
  struct Case {
    std::string_view body;
    bool model_missing;
    bool context_exceeded;
  };
  // Letter case is ignored, and "not found" is not enough without a mention of a model.
  for (const auto& [body, model_missing, context_exceeded] : {
           Case{"The model `x` does not exist", true, false},
           Case{R"({"error":{"code":"model_not_found"}})", true, false},
           Case{"UNKNOWN MODEL", true, false},
           // U+212A KELVIN SIGN lower-cases to "k".
           Case{"UN\xE2\x84\xAANOWN MODEL", true, false},
           Case{"Model gpt-x: Not Found", true, false},
           Case{"not found", false, false},
           Case{"This model's maximum context length is 8192 tokens", false, true},
           Case{"exceed_context_size_error", false, true},
           Case{"context_length_exceeded", false, true},
           Case{"The prompt exceeds the Context window", false, true},
           Case{"rate limited", false, false},
       }) {
    // Both detectors run on every row, so a text meant for one also shows that the other stays
    // silent.
    EXPECT_EQ(detect_model_not_found(body), model_missing) << body;
    EXPECT_EQ(detect_context_exceeded(body), context_exceeded) << body;
  }
}

TEST(BodyReadFailure, ATimeOutIsRetriedAndABrokenBodyIsNot) {
  const auto timeout = body_read_failure({TransferError::Kind::Timeout, "Operation timed out"});
  // The whole error is compared: text, hint and the empty last field. The transport's own message
  // is left out of the timeout text but is appended to the text for a broken connection below.
  EXPECT_EQ(timeout,
            (LlmCallError{error::err_structured(
                              "llm.timeout", "Ответ LLM не получен целиком за отведённое время."),
                          RetryHint::backoff(), std::nullopt}));
  const auto broken = body_read_failure({TransferError::Kind::Other, "Connection reset"});
  EXPECT_EQ(broken,
            (LlmCallError{error::err_structured(
                              "llm.request_error",
                              "Соединение прервалось во время ответа LLM: Connection reset"),
                          RetryHint::no_retry(), std::nullopt}));
}

TEST(Backoff, StaysWithinAQuarterOfTheDoublingBase) {
  struct Case {
    std::uint8_t attempt;
    std::int64_t low;
    std::int64_t high;
  };
  for (const auto [attempt, low, high] : {
           // The base is 1000 ms at attempt 1 and doubles from there: attempt 3 has 4000 ms, so
           // 3000 to 5000. Attempt 0 is treated like 1. Growth ends at attempt 21 with 1000 * 2^20
           // = 1048576000 ms, and attempt 25 keeps the same range.
           Case{0, 750, 1250},
           Case{1, 750, 1250},
           Case{2, 1500, 2500},
           Case{3, 3000, 5000},
           Case{21, 786432000, 1310720000},
           Case{25, 786432000, 1310720000},
       }) {
    // The extremes start at the opposite ends, so the first sample already replaces them.
    std::int64_t seen_low = high;
    std::int64_t seen_high = low;
    // With this many samples, a jitter spread over the range lands on both sides of the middle for
    // all practical purposes.
    for (int i = 0; i < 2000; ++i) {
      const auto ms = exponential_backoff_with_jitter(attempt).count();
      ASSERT_GE(ms, low) << int(attempt);
      ASSERT_LE(ms, high) << int(attempt);
      seen_low = std::min(seen_low, ms);
      seen_high = std::max(seen_high, ms);
    }
    // The jitter spreads over the range rather than sitting on one value.
    EXPECT_LT(seen_low, (low + high) / 2) << int(attempt);
    EXPECT_GT(seen_high, (low + high) / 2) << int(attempt);
  }
}

TEST(NearestSupportedEffort, PicksTheClosestListedRankWithTiesToTheLowerOne) {
  // The refused value is quoted too, ahead of the list. Taking it for a candidate would answer a
  // request for xhigh with xhigh again.
  const std::string listed =
      "Unsupported value: 'xhigh' is not supported with this model. Supported values are: "
      "'low', 'medium', and 'high'.";
  struct Case {
    std::string text;
    std::string_view requested;
    std::optional<std::string> nearest;
  };
  // For medium, low and high are equally near and low wins. Names without a known rank lose to a
  // known one, so none beats a and b; with no known name in the list, the first one is taken. An
  // unquoted list yields nothing.
  for (const auto& [text, requested, nearest] : {
           Case{listed, "xhigh", "high"},
           Case{listed, "minimal", "low"},
           Case{listed, "turbo", "low"},
           Case{listed, "max", "high"},
           Case{"Supported values are: 'low' and 'high'.", "medium", "low"},
           Case{"Supported values are: 'a' and 'b'.", "high", "a"},
           Case{"Supported values are: 'a', 'none' and 'b'.", "high", "none"},
           Case{"Supported values are: none.", "high", std::nullopt},
           Case{"Unsupported value: 'xhigh'.", "high", std::nullopt},
           // Inside a structured error, as the fallback receives it.
           Case{error::err_structured_params("llm.bad_request",
                                             {{"detail", listed}, {"status", "400 Bad Request"}},
                                             "LLM вернул 400 Bad Request."),
                "xhigh", "high"},
       }) {
    EXPECT_EQ(nearest_supported_effort(text, requested), nearest) << text << " / " << requested;
  }
}

// A scripted operation: call n returns failures[n] while there is one, then 7. Tests read the call
// count afterwards.
struct Attempts {
  std::vector<LlmCallError> failures;
  int calls = 0;

  std::function<std::expected<int, LlmCallError>()> op() {
    // The closure holds a pointer to this object, which therefore has to stay in place for as long
    // as the operation is used.
    return [this]() -> std::expected<int, LlmCallError> {
      const int n = calls++;
      if (n < static_cast<int>(failures.size())) return std::unexpected(failures[n]);
      return 7;
    };
  }
};

LlmCallError failure(std::string code, RetryHint hint) {
  return {error::err_structured(code, "x"), hint, std::nullopt};
}

TEST(RetryTransient, RunsAtMostLimitPlusOneTimesAndTellsEveryRetry) {
  Attempts attempts;
  // Three failures match a limit of 2: one first call plus two retries use them all up, so the
  // success value is not reached.
  for (int i = 0; i < 3; ++i)
    attempts.failures.push_back(failure("llm.timeout", RetryHint::backoff()));
  std::vector<LlmRetryNotice> notices;
  const RetryCallback on_retry = [&](const LlmRetryNotice& n) { notices.push_back(n); };
  std::vector<milliseconds> slept;
  // Returning true reports a full sleep that no stop cut short, so the loop goes on.
  const SleepFn sleep = [&](milliseconds d, std::stop_token) {
    slept.push_back(d);
    return true;
  };

  const auto result = retry_transient(attempts.op(), 2, &on_retry, {}, &sleep);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), attempts.failures[2]);
  EXPECT_EQ(attempts.calls, 3);
  // The third failure is returned to the caller and not announced, as no retry follows it.
  ASSERT_EQ(notices.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(notices[i].code, "llm.timeout");
    EXPECT_EQ(notices[i].attempt, i + 1);
    EXPECT_EQ(notices[i].max_retries, 2);
    // The announced delay and the slept one must be the same number, so the random jitter may be
    // drawn just once per retry.
    EXPECT_EQ(milliseconds(notices[i].delay_ms), slept[i]);
  }
  EXPECT_GE(slept[0], milliseconds(750));
  EXPECT_LE(slept[0], milliseconds(1250));
  EXPECT_GE(slept[1], milliseconds(1500));
  EXPECT_LE(slept[1], milliseconds(2500));
}

TEST(RetryTransient, StopsAtAFailureWithoutRetryAndWaitsTheGivenDelay) {
  const SleepFn sleep = [](milliseconds, std::stop_token) { return true; };
  struct Case {
    std::vector<LlmCallError> failures;
    std::uint8_t limit;
    int calls;
    bool ok;
  };
  // A final failure ends the loop with retries left, a limit of 0 allows a single call, and one
  // failure under a limit of 1 recovers on the second call.
  for (const auto& [failures, limit, calls, ok] : {
           Case{{failure("llm.bad_request", RetryHint::no_retry())}, 3, 1, false},
           Case{{failure("llm.timeout", RetryHint::backoff())}, 0, 1, false},
           Case{{failure("llm.timeout", RetryHint::backoff())}, 1, 2, true},
           Case{{failure("llm.rate_limited", RetryHint::after(milliseconds(3000))),
                 failure("llm.parse_error", RetryHint::no_retry())},
                5,
                2,
                false},
       }) {
    Attempts attempts{failures};
    std::vector<std::uint64_t> delays;
    const RetryCallback on_retry = [&](const LlmRetryNotice& n) { delays.push_back(n.delay_ms); };
    const auto result = retry_transient(attempts.op(), limit, &on_retry, {}, &sleep);
    EXPECT_EQ(result.has_value(), ok);
    EXPECT_EQ(attempts.calls, calls);
    EXPECT_EQ(delays.size(), static_cast<std::size_t>(calls - 1));
    // Picks out the row with a fixed delay, which has to arrive as exactly 3000 ms, without
    // jitter.
    if (!failures.empty() && failures[0].retry == RetryHint::after(milliseconds(3000))) {
      EXPECT_EQ(delays, std::vector<std::uint64_t>{3000});
    }
  }
}

TEST(RetryTransient, AStopDuringTheSleepEndsTheLoopAtOnce) {
  Attempts attempts;
  // The wait of 60 s is longer than the 30 s allowed below, so finishing in time proves that the
  // stop cut it short.
  attempts.failures = {failure("llm.server_error", RetryHint::after(milliseconds(60000)))};
  std::stop_source stop;
  std::promise<void> told;
  const RetryCallback on_retry = [&](const LlmRetryNotice&) { told.set_value(); };
  // The async policy forces a thread of its own. A deferred call would not start before get(), and
  // the wait for the notice below would block forever.
  auto call = std::async(std::launch::async, [&] {
    // The clock's own sleep: a minute unless the stop wakes it.
    return retry_transient(attempts.op(), 3, &on_retry, stop.get_token());
  });
  // Waiting for the notice ensures that the first attempt has already failed when the stop is
  // requested.
  told.get_future().wait();
  stop.request_stop();
  ASSERT_EQ(call.wait_for(seconds(30)), std::future_status::ready);
  const auto result = call.get();
  ASSERT_FALSE(result.has_value());
  // The cancellation replaces the server error that caused the wait.
  EXPECT_EQ(result.error(), cancelled_call());
  EXPECT_EQ(attempts.calls, 1);
}

}  // namespace errors_test
}  // namespace parlix::llm
