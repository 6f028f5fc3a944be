/*
 * Feeds raw worker stderr text through the drain and checks which lines are logged again, at which
 * level and in what form. Most tests go through `drain_text`, which pushes the text through a real
 * pipe until its write end closes. A `LogRecorder` made beforehand then yields the worker's lines
 * under `kWorkerLogTarget` and the drain's own budget warning under `LOG_TARGET`. The line parser
 * is also tested directly, and limits such as the read size and the clock are replaced where a
 * test depends on them.
 */
#include "supervisor/log_drain.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "supervisor/supervisor.hpp"
#include "supervisor/testing/fixture.hpp"

namespace parlix::supervisor {
namespace log_drain_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogRecorder;

// Runs the drain over `text` written into a pipe by another thread (a pipe holds less than a
// window's budget).
void drain_text(const std::string& text, const LogDrainLimits& limits = {}) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The thread borrows `text`, so it has to be joined before this function returns.
  std::thread writer([&, fd = fds[1]] {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      // A failed write still falls through to the close below; without it the drain would wait for
      // more input forever.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  // Runs on the test's own thread and returns once the writer has closed its end, so the records
  // are complete when the helper returns.
  drain_worker_log(fds[0], limits);
  writer.join();
}

// A worker line whose re-logged text ("[voice_engine] xxx…") is exactly `bytes` long.
std::string line_of(std::size_t bytes, std::string_view level = "INFO") {
  // The target with its space is 15 bytes, so `bytes` must be at least 15 or the unsigned
  // subtraction wraps. `line_of(20)` gives five x's; the level and the newline are not counted.
  const std::string target = "[voice_engine] ";
  return "[" + std::string(level) + "]" + target + std::string(bytes - target.size(), 'x') + "\n";
}

TEST(LogDrain, AcceptsOnlyTheWorkersOwnLogForm) {
  struct Case {
    std::string_view line;
    bool accepted;
  };
  for (const auto& [line, accepted] : {
           Case{"[INFO][voice_engine] ready", true},
           Case{"[INFO][voice_engine::engine] ready", true},
           Case{"[ERROR][parlix_voice_worker] x", true},
           Case{"[WARN][voice_protocol:msg] x", true},
           Case{"[TRACE][voice_model_layout::gguf] x", true},
           Case{"[DEBUG][parlix_voice_worker::loop_] x", true},
           Case{"[WARNING][voice_engine] x", false},
           Case{"[info][voice_engine] x", false},
           Case{"[INFO][voice_enginex] x", false},
           Case{"[INFO][voice_engine x", false},
           Case{"[INFO] [voice_engine] x", false},
           Case{"[INFO]voice_engine] x", false},
           Case{" [INFO][voice_engine] x", false},
           Case{"[INFO][crispasr] x", false},
           Case{"ggml_init: plain text", false},
           Case{"", false},
       }) {
    EXPECT_EQ(parse_worker_log_line(line).has_value(), accepted) << line;
  }
  // The level is split off, but the bracketed target stays part of the text.
  const auto parsed = parse_worker_log_line("[WARN][voice_engine::stt] slow");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->level, logging::Level::Warn);
  EXPECT_EQ(parsed->rest, "[voice_engine::stt] slow");
}

TEST(LogDrain, RelogsAtTheWorkersLevelUnderItsOwnTarget) {
  const LogRecorder log;
  drain_text(
      "[INFO][voice_engine::engine] model loaded  \r\n"
      "garbage from the library\n"
      "[ERROR][parlix_voice_worker] socket lost\n"
      "[WARN][voice_protocol] bad \xff byte\n");
  // Four lines go in and three records come out, as the line without a level and target is
  // dropped. The trailing spaces and `\r` are trimmed, and the invalid byte 0xff comes back as
  // U+FFFD, which is ef bf bd in UTF-8.
  const auto records = log.records(kWorkerLogTarget);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, logging::Level::Info);
  EXPECT_EQ(records[1].level, logging::Level::Error);
  EXPECT_EQ(records[2].level, logging::Level::Warn);
  EXPECT_THAT(
      log.messages(kWorkerLogTarget),
      ElementsAre("[voice_engine::engine] model loaded", "[parlix_voice_worker] socket lost",
                  "[voice_protocol] bad \xef\xbf\xbd byte"));
}

TEST(LogDrain, JoinsLinesAcrossReadsAndDropsAnUnfinishedLastLine) {
  const LogRecorder log;
  LogDrainLimits limits;
  // Five bytes per read split each line over several reads, and no read can hold even one
  // "[INFO]".
  limits.read_chunk = 5;
  drain_text("[INFO][voice_engine] first\n[INFO][voice_engine] second\n[INFO][voice_engine] cut",
             limits);
  EXPECT_THAT(log.messages(kWorkerLogTarget),
              ElementsAre("[voice_engine] first", "[voice_engine] second"));
}

TEST(LogDrain, CutsALongLineToItsFirstBytesWithoutTheLevel) {
  const LogRecorder log;
  const std::string line = "[INFO][voice_engine] " + std::string(6000, 'y');
  drain_text(line + "\n");
  const auto messages = log.messages(kWorkerLogTarget);
  ASSERT_EQ(messages.size(), 1u);
  // The cut at 4096 bytes counts the six bytes of "[INFO]", so 4090 bytes of text remain.
  EXPECT_EQ(messages[0], line.substr(6, 4096 - 6));
}

TEST(LogDrain, KeepsToTheBudgetOfAWindowWithOneWarningThenOpensTheNext) {
  const LogRecorder log;
  // The clock is read once at the start and once per complete line; the 67th line comes a
  // minute later.
  std::atomic<int> reads{0};
  const auto t0 = std::chrono::steady_clock::now();
  LogDrainLimits limits;
  limits.now = [&] { return t0 + (++reads > 67 ? 61s : 0s); };
  std::string text;
  for (int i = 0; i < 64; ++i) text += line_of(1024);
  // The 65th line takes the window past 65536 bytes; the 66th is dropped silently.
  text += line_of(1024) + line_of(20);
  text += "[INFO][voice_engine] next window\n";
  drain_text(text, limits);

  const auto messages = log.messages(kWorkerLogTarget);
  // 64 lines of 1024 bytes fill the 65536 bytes exactly and are all kept; the line of the next
  // window makes 65.
  ASSERT_EQ(messages.size(), 65u);
  EXPECT_EQ(messages.back(), "[voice_engine] next window");
  EXPECT_EQ(log.count(LOG_TARGET,
                      "voice-worker stderr exceeded 65536 bytes per 60s; dropping rest of window"),
            1u);
}

TEST(LogDrain, CountsLinesBelowTheLogLevelAgainstTheBudget) {
  const LogRecorder log(logging::Level::Info);
  std::string text;
  for (int i = 0; i < 64; ++i) text += line_of(1024, "DEBUG");
  // The 64 DEBUG lines leave no record but have used up the whole budget, so even these 20 bytes
  // go over it.
  text += line_of(20, "INFO");
  drain_text(text);
  EXPECT_THAT(log.messages(kWorkerLogTarget), IsEmpty());
  EXPECT_EQ(log.count(LOG_TARGET, "voice-worker stderr exceeded"), 1u);
}

TEST(LogDrain, LinesThatAreNotTheWorkersCostNoBudget) {
  const LogRecorder log;
  std::string text;
  // Over 100,000 bytes in total, well past one window's budget, yet the worker's line after them
  // must still come through.
  for (int i = 0; i < 100; ++i) text += "[INFO][crispasr] " + std::string(1000, 'z') + "\n";
  text += "[INFO][voice_engine] still here\n";
  drain_text(text);
  EXPECT_THAT(log.messages(kWorkerLogTarget), ElementsAre("[voice_engine] still here"));
  EXPECT_EQ(log.count(LOG_TARGET, "exceeded"), 0u);
}

}  // namespace log_drain_test
}  // namespace parlix::supervisor
