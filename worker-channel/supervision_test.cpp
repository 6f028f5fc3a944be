/*
 * Checks the breaker and the backoff without real waiting. Most breaker tests inject a FakeClock
 * and move it by hand between calls, so cool-down edges are hit exactly. The backoff tests need no
 * clock, because next_delay only returns durations and leaves the waiting to its caller.
 */
#include "worker-channel/supervision.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace parlix::worker_channel::supervision {
namespace supervision_test {

using namespace std::chrono_literals;

// A clock that moves only when the test says so.
struct FakeClock {
  Clock::time_point now = Clock::time_point(1000s);
  Now source() {
    // The lambda keeps a pointer to this object, so the clock must outlive the breaker and stay in
    // place; later changes to now are seen at the next read.
    return [this] { return now; };
  }
};

TEST(ChannelBreaker, OpensAtThresholdAndEveryLaterFailureRestartsTheCooldown) {
  FakeClock clock;
  Breaker breaker(3, 60s, clock.source());
  const std::string key = "/models/a|metal";
  EXPECT_FALSE(breaker.record_failure(key));
  EXPECT_FALSE(breaker.is_open(key));
  EXPECT_FALSE(breaker.record_failure(key));
  EXPECT_FALSE(breaker.is_open(key));
  EXPECT_TRUE(breaker.record_failure(key));
  EXPECT_TRUE(breaker.is_open(key));

  clock.now += 59s;
  EXPECT_TRUE(breaker.is_open(key));
  // A failure during the cool-down opens it again from this moment.
  EXPECT_TRUE(breaker.record_failure(key));
  // Now 118 s after the first opening but 59 s after the latest failure, so the key is open only
  // because that failure moved the instant.
  clock.now += 59s;
  EXPECT_TRUE(breaker.is_open(key));
  clock.now += 1s;
  EXPECT_FALSE(breaker.is_open(key)) << "open until exactly 60 s after the last failure";

  // Expired: one attempt goes through; its failure opens the key again at once.
  clock.now += 10min;
  EXPECT_FALSE(breaker.is_open(key));
  // The fifth failure without a success: expiry left the count at 4, so one more is enough.
  EXPECT_TRUE(breaker.record_failure(key));
  EXPECT_TRUE(breaker.is_open(key));
}

TEST(ChannelBreaker, SuccessForgetsTheKeyAndOnlyThatKey) {
  FakeClock clock;
  Breaker breaker(3, 60s, clock.source());
  breaker.record_failure("a");
  breaker.record_failure("a");
  breaker.record_success("a");
  EXPECT_FALSE(breaker.record_failure("a")) << "counted as the first failure again";
  EXPECT_FALSE(breaker.record_failure("a"));
  EXPECT_TRUE(breaker.record_failure("a"));

  // Two failures stay below the threshold of 3, while "a" remains open from its third.
  for (int i = 0; i < 2; ++i) breaker.record_failure("no-config");
  EXPECT_FALSE(breaker.is_open("no-config"));
  EXPECT_TRUE(breaker.is_open("a"));

  breaker.record_success("no-config");
  EXPECT_TRUE(breaker.is_open("a"));
  breaker.record_success("a");
  EXPECT_FALSE(breaker.is_open("a"));
  // Had the old count survived, this would be a fourth failure and return true.
  EXPECT_FALSE(breaker.record_failure("a"));
}

TEST(ChannelBreaker, KeysCompareAsExactTexts) {
  FakeClock clock;
  Breaker breaker(1, 60s, clock.source());
  EXPECT_TRUE(breaker.record_failure("/m|cpu"));
  EXPECT_FALSE(breaker.is_open("/m|CPU"));
  EXPECT_FALSE(breaker.is_open("/m|cpu "));
  // The explicit length keeps the trailing NUL, giving 7 bytes against the open key's 6.
  EXPECT_FALSE(breaker.is_open(std::string("/m|cpu\0", 7)));
  EXPECT_TRUE(breaker.is_open("/m|cpu"));
}

TEST(ChannelBreaker, NeverOpenedBreakerDoesNotReadTheClock) {
  int reads = 0;
  Breaker breaker(3, 60s, [&] {
    ++reads;
    return Clock::time_point(1s);
  });
  EXPECT_FALSE(breaker.is_open("a"));
  // A first failure of three stores no instant, so is_open still returns before reading the clock.
  breaker.record_failure("a");
  EXPECT_FALSE(breaker.is_open("a"));
  EXPECT_EQ(reads, 0);
}

TEST(ChannelBreaker, ThresholdZeroOrOneOpensOnTheFirstFailure) {
  for (const std::uint32_t threshold : {0u, 1u}) {
    FakeClock clock;
    Breaker breaker(threshold, 60s, clock.source());
    // Only this check tells the two thresholds apart: a stored 0 would open on the first failure
    // too.
    EXPECT_EQ(breaker.threshold(), 1u);
    EXPECT_TRUE(breaker.record_failure("k")) << threshold;
    EXPECT_TRUE(breaker.is_open("k")) << threshold;
  }
}

TEST(ChannelBreaker, CooldownPastTheEndOfTimeStaysOpen) {
  FakeClock clock;
  // Leaves 1 s of room, so the huge cool-down is cut to the largest instant, which is still in the
  // future.
  clock.now = Clock::time_point::max() - 1s;
  Breaker breaker(1, std::chrono::nanoseconds::max(), clock.source());
  EXPECT_TRUE(breaker.record_failure("k"));
  EXPECT_TRUE(breaker.is_open("k"));
}

TEST(ChannelBackoff, DoublesUpToTheCapAndResets) {
  Backoff backoff;
  std::vector<std::chrono::nanoseconds> delays;
  // The seventh call returns 16 s and sets the next delay to 30 s, not 32 s.
  for (int i = 0; i < 8; ++i) delays.push_back(backoff.next_delay());
  const std::vector<std::chrono::nanoseconds> expected{250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 30s};
  EXPECT_EQ(delays, expected);
  EXPECT_EQ(backoff.attempts, 8u);
  EXPECT_EQ(backoff.next_delay(), 30s);

  backoff.reset();
  EXPECT_EQ(backoff.attempts, 0u);
  EXPECT_EQ(backoff.cap, 30s);
  EXPECT_EQ(backoff.next_delay(), 250ms);
  EXPECT_EQ(backoff.attempts, 1u);
}

TEST(ChannelBackoff, HugeDelaysStopAtTheCapWithoutOverflow) {
  // The start lies just above half the cap, where doubling would overflow, and the attempt count
  // is already at its maximum.
  Backoff backoff{.current = std::chrono::nanoseconds::max() / 2 + 1s,
                  .cap = std::chrono::nanoseconds::max(),
                  .attempts = 0xFFFFFFFF};
  backoff.next_delay();
  EXPECT_EQ(backoff.current, std::chrono::nanoseconds::max());
  EXPECT_EQ(backoff.attempts, 0xFFFFFFFFu) << "the count saturates";
}

}  // namespace supervision_test
}  // namespace parlix::worker_channel::supervision
