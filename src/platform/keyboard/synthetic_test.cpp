/*
 * Checks the ledger of expected key events with times passed in by the caller, so expiry is tested
 * without waiting.
 */
#include "platform/keyboard/synthetic.hpp"

#include <gtest/gtest.h>

namespace parlix::platform::keyboard {
namespace synthetic_test {

using Clock = SyntheticLedger::Clock;

TEST(SyntheticLedger, AnEventIsOursOnlyOnceAndOnlyForItsKeyAndDirection) {
  SyntheticLedger ledger;
  const auto now = Clock::now();
  ledger.expect(38, true, now);
  ledger.expect(38, false, now);
  EXPECT_FALSE(ledger.claim(39, true, now));
  // The release is claimed before the press although it was recorded second: claims need not
  // follow the order of recording.
  EXPECT_TRUE(ledger.claim(38, false, now));
  EXPECT_FALSE(ledger.claim(38, false, now));
  EXPECT_TRUE(ledger.claim(38, true, now));
  EXPECT_FALSE(ledger.claim(38, true, now));
  EXPECT_EQ(ledger.size(), 0u);
}

TEST(SyntheticLedger, ARecordNoEventClaimedIsForgotten) {
  SyntheticLedger ledger;
  const auto then = Clock::now();
  ledger.expect(38, true, then);
  // One second past the lifetime keeps the check clear of the exact boundary.
  EXPECT_FALSE(ledger.claim(38, true, then + SyntheticLedger::kLifetime + std::chrono::seconds(1)));
}

TEST(SyntheticLedger, KeepsAtMostItsCapacity) {
  SyntheticLedger ledger;
  const auto now = Clock::now();
  for (std::size_t i = 0; i < SyntheticLedger::kCapacity + 10; ++i) {
    // Codes run from 8 to 207; i = 200 would give 8 again.
    ledger.expect(static_cast<std::uint32_t>(i % 200 + 8), true, now);
  }
  EXPECT_EQ(ledger.size(), SyntheticLedger::kCapacity);
}

}  // namespace synthetic_test
}  // namespace parlix::platform::keyboard
