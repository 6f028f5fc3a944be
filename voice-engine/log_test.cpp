/*
 * Exercises the log facade through its macros and the stderr formatter, comparing what a
 * LogCapture collected with the exact records expected. Maximum level and sink are process-wide,
 * so a test that reads records back creates its capture before the calls it checks.
 */
#include "voice-engine/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "voice-engine/testing/log_capture.hpp"

namespace parlix::voice_engine::log {
namespace log_test {

using ::testing::ElementsAre;
using voice_engine::testing::LogCapture;
using voice_engine::testing::LogRecord;

TEST(WorkerLog, StderrLineHasLevelAndTargetInBrackets) {
  EXPECT_EQ(stderr_line(Level::Warn, "voice_engine::stt", "message"),
            "[WARN][voice_engine::stt] message");
  EXPECT_EQ(stderr_line(Level::Error, "t", ""), "[ERROR][t] ");
  EXPECT_EQ(stderr_line(Level::Trace, "a::b", "x y"), "[TRACE][a::b] x y");
}

TEST(WorkerLog, RecordsAboveTheMaximumAreNeitherFormattedNorWritten) {
  LogCapture logs(Level::Info);
  int formatted = 0;
  const auto count = [&] { return ++formatted; };
  // count() sits in the argument list, so it reveals evaluation: the Debug and Trace calls leave
  // it at 0, Info then prints 1 and Warn prints 2.
  VE_LOG_DEBUG("t", "debug {}", count());
  VE_LOG_TRACE("t", "trace {}", count());
  VE_LOG_INFO("t", "info {}", count());
  VE_LOG_WARN("t", "warn {}", count());
  EXPECT_EQ(formatted, 2);
  EXPECT_THAT(logs.records(), ElementsAre(LogRecord{Level::Info, "t", "info 1"},
                                          LogRecord{Level::Warn, "t", "warn 2"}));
  EXPECT_FALSE(enabled(Level::Debug));
  set_max_level(Level::Debug);
  EXPECT_TRUE(enabled(Level::Debug));
  EXPECT_FALSE(enabled(Level::Trace));
}

TEST(WorkerLog, FloatsComeOutInTheirShortestForm) {
  LogCapture logs;
  VE_LOG_INFO("t", "{} {} {} {}", 4.0f, 0.7f, 2.5, 1.0f / 3.0f);
  EXPECT_THAT(logs.messages("t"), ElementsAre("4 0.7 2.5 0.33333334"));
}

TEST(WorkerLog, WithoutASinkRecordsAreDropped) {
  set_sink(nullptr);
  // Passes the level check but finds no sink, so the call must simply return.
  VE_LOG_ERROR("t", "nobody listens");
  LogCapture logs;
  VE_LOG_ERROR("t", "heard");
  EXPECT_THAT(logs.messages("t"), ElementsAre("heard"));
}

}  // namespace log_test
}  // namespace parlix::voice_engine::log
