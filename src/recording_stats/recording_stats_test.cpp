#include "recording_stats/recording_stats.hpp"

#include <gtest/gtest.h>

namespace parlix::recording_stats {
namespace recording_stats_test {

TEST(RecordingStatsSession, ANewSessionReplacesTheCurrentAndAStaleCancelIsIgnored) {
  const SessionToken first = *start_session();
  const SessionToken second = *start_session();
  EXPECT_EQ(second.id, first.id + 1);
  EXPECT_EQ(current_session(), second);

  cancel_session(first);
  EXPECT_EQ(current_session(), second);
  cancel_session(second);
  EXPECT_EQ(current_session(), std::nullopt);
  cancel_session(second);
  EXPECT_EQ(current_session(), std::nullopt);
}

}  // namespace recording_stats_test
}  // namespace parlix::recording_stats
