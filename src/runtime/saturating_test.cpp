/*
 * Checks the saturating counters at compile time, then on one thread, then with eight threads
 * sharing an atomic. The threaded tests pool and sort the values handed out, so the result can be
 * compared exactly, whichever thread got which value.
 */
#include "runtime/saturating.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace parlix::runtime {
namespace saturating_test {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

static_assert(saturating_add(kMax, 1) == kMax);
// The room left is 255 - 250 = 5; 10 exceeds it, so the result is the maximum.
static_assert(saturating_add<std::uint8_t>(250, 10) == 255);

TEST(SaturatingAdd, StopsAtTheMaximum) {
  struct Case {
    std::uint64_t a, b, sum;
  };
  // The last case lands exactly on the maximum without saturating: b equals max - a, so the plain
  // sum is returned.
  for (auto [a, b, sum] :
       {Case{0, 0, 0}, Case{1, 2, 3}, Case{kMax - 1, 1, kMax}, Case{kMax, 1, kMax},
        Case{5, kMax, kMax}, Case{kMax, kMax, kMax}, Case{kMax / 2 + 1, kMax / 2, kMax}}) {
    EXPECT_EQ(saturating_add(a, b), sum) << a << " + " << b;
  }
}

TEST(SaturatingIncrement, ReturnsTheNewValueAndStaysAtTheMaximum) {
  std::uint64_t id = kMax - 1;
  EXPECT_EQ(saturating_increment(id), kMax);
  EXPECT_EQ(saturating_increment(id), kMax);
  EXPECT_EQ(id, kMax);

  std::uint32_t small = 7;
  EXPECT_EQ(saturating_increment(small), 8U);
}

// Each thread keeps the values it was handed; together they must be every value once.
std::vector<std::uint64_t> increment_from_threads(std::atomic<std::uint64_t>& counter, int threads,
                                                  int per_thread) {
  // Sized before any thread starts, so each thread appends to its own element without a lock.
  std::vector<std::vector<std::uint64_t>> seen(threads);
  {
    // Leaving this scope joins the threads, so `seen` is complete when it is read below.
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          seen[t].push_back(fetch_saturating_increment(counter));
        }
      });
    }
  }
  std::vector<std::uint64_t> all;
  for (const auto& values : seen) {
    all.insert(all.end(), values.begin(), values.end());
  }
  std::sort(all.begin(), all.end());
  return all;
}

TEST(FetchSaturatingIncrement, HandsEveryThreadADistinctValue) {
  std::atomic<std::uint64_t> counter{0};
  const auto values = increment_from_threads(counter, 8, 5000);
  EXPECT_EQ(counter.load(), 40000U);
  ASSERT_EQ(values.size(), 40000U);
  // Sorted values running from 1 to 40000 leave no room for a gap or a duplicate.
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(values[i], i + 1);
  }
}

TEST(FetchSaturatingIncrement, NeverWrapsUnderContention) {
  // Only 1000 steps remain for 8 * 500 = 4000 calls: 999 get values below the maximum and 3001 get
  // the maximum itself.
  const std::uint64_t start = kMax - 1000;
  std::atomic<std::uint64_t> counter{start};
  const auto values = increment_from_threads(counter, 8, 500);
  EXPECT_EQ(counter.load(), kMax);
  EXPECT_GT(values.front(), start);  // nothing wrapped past zero
  // start+1 … max-1 once each; every other call saw the maximum.
  for (std::uint64_t i = 0; i < 999; ++i) {
    ASSERT_EQ(values[i], start + 1 + i);
  }
  EXPECT_TRUE(std::all_of(values.begin() + 999, values.end(), [](auto v) { return v == kMax; }));
}

}  // namespace saturating_test
}  // namespace parlix::runtime
