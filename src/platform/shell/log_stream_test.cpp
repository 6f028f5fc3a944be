/*
 * Checks the log queue through its public calls, each test on its own stream and not on the
 * process's shared one. The tests cover one wake per batch, the loss of the oldest records at
 * capacity, a consumer that attaches after records arrived, and the level names.
 */
#include "platform/shell/log_stream.hpp"

#include <gtest/gtest.h>

namespace parlix::shell {
namespace log_stream_test {

TEST(LogStreamQueue, HandsOverRecordsInOrderAndWakesOncePerBatch) {
  LogStream stream;
  int wakes = 0;
  stream.set_wake([&] { ++wakes; });
  stream.push(logging::Level::Info, "one");
  stream.push(logging::Level::Error, "two");
  EXPECT_EQ(wakes, 1);
  auto records = stream.drain();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].line, "one");
  EXPECT_EQ(records[1].level, logging::Level::Error);
  EXPECT_TRUE(stream.drain().empty());
  // The two drains left the queue empty, so this push starts a new batch and wakes a second time.
  stream.push(logging::Level::Debug, "three");
  EXPECT_EQ(wakes, 2);
}

TEST(LogStreamQueue, KeepsTheNewestRecordsWhenTheConsumerFallsBehind) {
  LogStream stream;
  // 1005 pushes into 1000 places drop records 0 to 4, which leaves 5 as the oldest and 1004 as the
  // newest.
  for (std::size_t i = 0; i < LogStream::kCapacity + 5; ++i) {
    stream.push(logging::Level::Info, std::to_string(i));
  }
  auto records = stream.drain();
  ASSERT_EQ(records.size(), LogStream::kCapacity);
  EXPECT_EQ(records.front().line, "5");
  EXPECT_EQ(records.back().line, std::to_string(LogStream::kCapacity + 4));
  EXPECT_EQ(stream.dropped(), 5u);
}

TEST(LogStreamQueue, AConsumerArrivingLateIsWokenForWaitingRecords) {
  LogStream stream;
  stream.push(logging::Level::Warn, "early");
  int wakes = 0;
  stream.set_wake([&] { ++wakes; });
  EXPECT_EQ(wakes, 1);
  stream.set_wake({});
  stream.push(logging::Level::Warn, "unwatched");
  EXPECT_EQ(wakes, 1);
}

TEST(LogStreamQueue, NamesLevelsAsThePagesConsoleReadsThem) {
  EXPECT_EQ(level_name(logging::Level::Error), "error");
  EXPECT_EQ(level_name(logging::Level::Warn), "warn");
  EXPECT_EQ(level_name(logging::Level::Info), "info");
  EXPECT_EQ(level_name(logging::Level::Debug), "debug");
  EXPECT_EQ(level_name(logging::Level::Trace), "trace");
}

}  // namespace log_stream_test
}  // namespace parlix::shell
