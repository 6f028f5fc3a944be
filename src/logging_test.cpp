/*
 * Runs the logging library against real files in temporary directories and compares what lands on
 * the console, in the main file and in the trace file. The outputs and the runtime level are
 * shared by the whole process, so the fixture shuts the outputs down and resets the level after
 * each of its tests, while the filter table test installs fresh outputs per case and shuts down
 * itself. A test usually installs outputs with init, sets a level, logs through the macros,
 * flushes and then reads the files back. Two plain tests call the formatting helpers directly,
 * with no outputs involved.
 */
#include "logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/file_modes.hpp"
#include "support/temp_dir.hpp"

namespace parlix::logging {
namespace logging_test {

namespace fs = std::filesystem;
using parlix::testing::read_file;
using parlix::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Capture groups 1 to 7 hold the date and time fields, 8 the level, 9 the target and 10 the
// message; the tests below read 8, 9 and 10 by number, so a new group must not shift them. The
// pattern expects a line without its newline, as lines_of returns it.
const std::regex kLine(
    R"(^\[(\d{4})-(\d{2})-(\d{2})\]\[(\d{2}):(\d{2}):(\d{2})\.(\d{3})\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\]\[([^\]]*)\] (.*)$)");

// A final newline adds no empty last element, but empty lines in the middle are kept: "a\n\nb\n"
// gives "a", "" and "b". Text after the last newline still counts as a line, so a truncated record
// shows up in the checks.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    // With no newline left, end is npos and end + 1 would wrap to zero, so the rest of the text is
    // dropped explicitly; otherwise the loop would not end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Outputs installed in a fresh directory; the level goes back to info afterwards.
class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Shutting down comes first, while the temporary directory member still exists; members are
    // destroyed after TearDown.
    shutdown();
    set_level(Level::Info);
  }

  // The defaults give file output alone. A failed ASSERT in here returns from this helper and not
  // from the calling test, which then carries on with the failure recorded.
  void start(bool console = false, RecordObserver observer = {}) {
    Config config;
    config.log_dir = logs();
    config.console = console;
    config.observer = std::move(observer);
    const auto made = init(config);
    ASSERT_TRUE(made.has_value()) << made.error();
  }

  fs::path logs() const { return dir_ / "logs"; }
  // Flushes before reading so that the text returned includes the records logged just before the
  // call. trace_file does the same.
  std::string main_file() {
    flush();
    return read_file(logs() / "Parlix.log");
  }
  std::string trace_file() {
    flush();
    return read_file(logs() / "trace.log");
  }

  TempDir dir_;
};

// Each case gets its own directory and a new init, so a line found in a file can come from that
// case alone.
TEST(LoggingFilter, EachOutputGetsExactlyTheRecordsItsFiltersPass) {
  using enum Level;
  // The three flags say whether the record is expected on the console, in the main file and in the
  // trace file.
  struct Case {
    Level runtime;
    Level record;
    std::string_view target;
    bool console, main, trace;
  };
  // Read together, the rows fix these rules. The trace file takes records only while the runtime
  // level is Trace, and the main file takes none at Trace level. Debug and Trace records pass for
  // parlix_lib, webview and what lies below them, other targets stop at Info, and
  // parlix_lib::capture stops at Debug. Prefixes match whole path segments: parlix_lib::capturex
  // is not under capture, and parlix_li or webvie get no debug output.
  const Case cases[] = {
      {Info, Debug, "parlix_lib::startup", false, false, false},
      {Info, Info, "parlix_lib::startup", true, true, false},
      {Info, Warn, "reqwest::connect", true, true, false},
      {Info, Info, "hyper::client", true, true, false},
      {Trace, Trace, "parlix_lib::startup", true, false, true},
      {Trace, Debug, "parlix_lib::startup", true, true, true},
      {Trace, Debug, "hyper::client", false, false, false},
      {Trace, Info, "hyper::client", true, true, true},
      {Trace, Trace, "parlix_lib::capture", false, false, false},
      {Trace, Trace, "parlix_lib::capture::pipeline", false, false, false},
      {Trace, Debug, "parlix_lib::capture::pipeline", true, true, true},
      {Trace, Trace, "parlix_lib::capturex", true, false, true},
      {Trace, Trace, "parlix_lib", true, false, true},
      {Warn, Info, "parlix_lib::startup", false, false, false},
      {Warn, Warn, "parlix_lib::startup", true, true, false},
      {Warn, Error, "parlix_lib::startup", true, true, false},
      {Debug, Debug, "webview", true, true, false},
      {Trace, Trace, "webview::console", true, false, true},
      {Debug, Debug, "parlix_li", false, false, false},
      {Debug, Debug, "webvie", false, false, false},
      {Debug, Debug, "", false, false, false},
      {Debug, Info, "parlix", true, true, false},
      {Trace, Debug, "voice-worker", false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    SCOPED_TRACE(fmt::format("case {}: runtime {} record {} target \"{}\"", n,
                             static_cast<unsigned>(c.runtime), static_cast<unsigned>(c.record),
                             c.target));
    TempDir dir;
    Config config;
    config.log_dir = dir / "logs";
    ASSERT_TRUE(init(config).has_value());
    // Set after init, so the case's level is the one in force when the record is logged.
    set_level(c.runtime);

    ::testing::internal::CaptureStdout();
    PARLIX_LOG(c.record, c.target, "probe {}", n);
    // The flush has to happen while stdout is still captured, or a buffered console line could
    // appear after the capture has ended.
    flush();
    const std::string console = ::testing::internal::GetCapturedStdout();

    // Including the closing bracket of the target and the newline makes the match exact: "probe
    // 1\n" is not found in "probe 12\n", and the target cannot match as a mere suffix of a longer
    // one.
    const std::string line_end = fmt::format("][{}] probe {}\n", c.target, n);
    EXPECT_EQ(contains(console, line_end), c.console) << console;
    EXPECT_EQ(contains(read_file(dir / "logs" / "Parlix.log"), line_end), c.main);
    EXPECT_EQ(contains(read_file(dir / "logs" / "trace.log"), line_end), c.trace);
  }
  shutdown();
}

// Whole seconds have no fraction, 1500 ms becomes "1.5s", values below a second stay in
// milliseconds, and zero is written as "0s" and not "0ms".
TEST(LoggingFormat, DurationsShowAsSecondsOrMilliseconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(duration_text(std::chrono::seconds(300)), "300s");
  EXPECT_EQ(duration_text(milliseconds(1500)), "1.5s");
  EXPECT_EQ(duration_text(milliseconds(250)), "250ms");
  EXPECT_EQ(duration_text(milliseconds(0)), "0s");
}

// In a POSIX TZ string the offset is what must be added to local time to reach UTC, so the minus
// sign means east. The zone is not restored afterwards and stays in force for later tests in the
// same process.
TEST(LoggingFormat, LineShowsLocalTimeWithTruncatedMilliseconds) {
  // Five and a half hours east of UTC, so both the hour and the date move.
  ::setenv("TZ", "XST-05:30", 1);
  ::tzset();
  using namespace std::chrono;
  struct Case {
    system_clock::time_point time;
    Level level;
    std::string_view expected;
  };
  // In the first case 03:35:01.042999 UTC plus 5:30 is 09:05:01.042, with the 999 microseconds cut
  // off. The second would round up to 05:30:00.000 if milliseconds were not truncated. The third,
  // 18:30 on 31 December, is exactly midnight of the new year, so day, month and year all change.
  const Case cases[] = {
      {sys_days{2025y / March / 7} + 3h + 35min + 1s + 42999us, Level::Info,
       "[2025-03-07][09:05:01.042][INFO][parlix_lib::startup] hello\n"},
      {sys_days{2025y / March / 6} + 23h + 59min + 59s + 999999us, Level::Warn,
       "[2025-03-07][05:29:59.999][WARN][parlix_lib::startup] hello\n"},
      {sys_days{2024y / December / 31} + 18h + 30min, Level::Error,
       "[2025-01-01][00:00:00.000][ERROR][parlix_lib::startup] hello\n"},
      {sys_days{2025y / March / 7}, Level::Debug,
       "[2025-03-07][05:30:00.000][DEBUG][parlix_lib::startup] hello\n"},
      {sys_days{2025y / March / 7} + 1ms, Level::Trace,
       "[2025-03-07][05:30:00.001][TRACE][parlix_lib::startup] hello\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::format_line(c.time, c.level, "parlix_lib::startup", "hello"), c.expected);
  }
}

TEST_F(LoggingTest, EveryOutputWritesTheLineFormatAtTheCurrentTime) {
  std::vector<std::string> observed;
  start(/*console=*/true,
        [&](Level, std::string_view, std::string_view line) { observed.emplace_back(line); });
  set_level(Level::Trace);

  // The first 26 characters are the date block (12) and the time block (14). Their fields are zero
  // padded and run from year to millisecond, so comparing the strings compares the times.
  const auto stamp = [](std::chrono::system_clock::time_point t) {
    return detail::format_line(t, Level::Info, "", "").substr(0, 26);
  };
  ::testing::internal::CaptureStdout();
  // Both bounds go through format_line, so they are truncated to milliseconds like the records. A
  // raw time point could look later than a record logged within the same millisecond.
  const std::string before = stamp(std::chrono::system_clock::now());
  PARLIX_LOG_ERROR("parlix_lib::startup", "e {}", 1);
  PARLIX_LOG_WARN("parlix_lib::startup", "w {}", 2);
  PARLIX_LOG_INFO("parlix_lib::startup", "i {}", 3);
  PARLIX_LOG_DEBUG("parlix_lib::startup", "d {}", 4);
  PARLIX_LOG_TRACE("parlix_lib::startup", "t {}", 5);
  const std::string after = stamp(std::chrono::system_clock::now());
  flush();
  const std::string console = ::testing::internal::GetCapturedStdout();

  // The ASSERT inside returns from the lambda alone, so one malformed output does not keep the
  // others from being checked.
  const auto check = [&](std::string_view output, std::string_view text,
                         std::vector<std::string> expected_levels) {
    SCOPED_TRACE(output);
    const auto lines = lines_of(text);
    std::vector<std::string> levels;
    for (const std::string& line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
      EXPECT_EQ(m[9].str(), "parlix_lib::startup");
      const char initial = static_cast<char>(std::tolower(m[8].str()[0]));
      // Messages were logged as level initial plus running number, so the first line must read "e
      // 1" and the fourth "d 4". This works for the main file as well because the record it lacks,
      // the Trace one, was logged last.
      EXPECT_EQ(m[10].str(), fmt::format("{} {}", initial, levels.size() + 1)) << line;
      const std::string when = line.substr(0, 26);
      EXPECT_LE(before, when);
      EXPECT_LE(when, after);
      levels.push_back(m[8].str());
    }
    EXPECT_EQ(levels, expected_levels);
  };
  const std::vector<std::string> all = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  check("console", console, all);
  check("main", main_file(), {"ERROR", "WARN", "INFO", "DEBUG"});
  check("trace", trace_file(), all);
  // The observer sees the same records in the same order as the console, each line without its
  // newline, since lines_of strips it on this side.
  EXPECT_EQ(observed, lines_of(console));
}

// No flush separates the level change from the records around it, so the filter has to act when a
// record is logged and not when it is written.
TEST_F(LoggingTest, TraceFileStopsAtOnceWhenTheLevelIsLowered) {
  start();
  set_level(Level::Trace);
  PARLIX_LOG_TRACE("parlix_lib::flow", "while trace {}", "t");
  PARLIX_LOG_DEBUG("parlix_lib::flow", "while trace {}", "d");
  set_level(Level::Debug);
  // Still passes the main file's filter, which shows that lowering the level closes the trace file
  // alone.
  PARLIX_LOG_DEBUG("parlix_lib::flow", "after lowering {}", "d");
  PARLIX_LOG_TRACE("parlix_lib::flow", "after lowering {}", "t");

  const std::string trace = trace_file();
  EXPECT_THAT(trace, HasSubstr("[TRACE][parlix_lib::flow] while trace t\n"));
  EXPECT_THAT(trace, HasSubstr("[DEBUG][parlix_lib::flow] while trace d\n"));
  EXPECT_THAT(trace, Not(HasSubstr("after lowering")));

  const std::string main = main_file();
  EXPECT_THAT(main, Not(HasSubstr("while trace t")));
  EXPECT_THAT(main, HasSubstr("[DEBUG][parlix_lib::flow] while trace d\n"));
  EXPECT_THAT(main, HasSubstr("[DEBUG][parlix_lib::flow] after lowering d\n"));
  EXPECT_THAT(main, Not(HasSubstr("after lowering t")));
}

// The fast exit path ends the process with _exit, which flushes no stdio buffer.
TEST_F(LoggingTest, RecordsSurviveAnExitWithoutFlush) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this fixture's directory
  // The block runs in a forked child, so the outputs and the Trace level set there do not exist in
  // this process; the parent just reads the files the child left. Because _exit runs no
  // destructors, the child's copy of the fixture does not clean up the directory first.
  EXPECT_EXIT(
      {
        start();
        set_level(Level::Trace);
        PARLIX_LOG_INFO("parlix_lib::lifecycle", "before exit {}", 1);
        PARLIX_LOG_TRACE("parlix_lib::lifecycle", "before exit {}", 2);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_THAT(read_file(logs() / "Parlix.log"), HasSubstr("] before exit 1\n"));
  EXPECT_THAT(read_file(logs() / "trace.log"), HasSubstr("] before exit 2\n"));
}

TEST_F(LoggingTest, InitAgainMovesRecordsToTheNewOutputs) {
  start();
  PARLIX_LOG_INFO("parlix_lib::startup", "first");

  TempDir other;
  Config config;
  config.log_dir = other / "logs";
  config.console = false;
  // Replaces the outputs without a shutdown in between. From here on records must go to the new
  // directory and no longer to the old one.
  ASSERT_TRUE(init(config).has_value());
  PARLIX_LOG_INFO("parlix_lib::startup", "second");

  // A failed init keeps the outputs that were there.
  config.product_name = "";
  // The config differs from the working one in its product name alone, so that must be what makes
  // init fail; "third" then has to reach the second directory.
  ASSERT_FALSE(init(config).has_value());
  PARLIX_LOG_INFO("parlix_lib::startup", "third");

  flush();
  const std::string old_main = read_file(logs() / "Parlix.log");
  const std::string new_main = read_file(other / "logs" / "Parlix.log");
  EXPECT_THAT(old_main, HasSubstr("] first\n"));
  EXPECT_THAT(old_main, Not(HasSubstr("second")));
  EXPECT_THAT(new_main, Not(HasSubstr("first")));
  EXPECT_THAT(new_main, HasSubstr("] second\n"));
  EXPECT_THAT(new_main, HasSubstr("] third\n"));

  shutdown();
  // Logging with no outputs installed must be harmless, as code that runs late during exit may
  // still do it.
  PARLIX_LOG_INFO("parlix_lib::startup", "after shutdown");
  EXPECT_THAT(read_file(other / "logs" / "Parlix.log"), Not(HasSubstr("after shutdown")));
}

TEST_F(LoggingTest, BadConfigIsAnErrorNotACrash) {
  ::parlix::testing::write_file(dir_ / "plain-file", "x");
  // A directory occupies the path of the main log file, so the log directory itself is usable and
  // the failure comes from opening the file.
  fs::create_directories(dir_ / "taken" / "Parlix.log");
  struct Case {
    std::string_view what;
    fs::path dir;
    std::string product;
    std::size_t max_bytes;
  };
  // Each row breaks one setting and leaves the others usable. The product name "trace" is refused
  // because its main file would be trace.log, the very file that trace records use.
  const Case cases[] = {
      {"log directory is a file", dir_ / "plain-file", "Parlix", 500000},
      {"log directory below a file", dir_ / "plain-file" / "logs", "Parlix", 500000},
      {"main log file is a directory", dir_ / "taken", "Parlix", 500000},
      {"empty product name", dir_ / "a", "", 500000},
      {"product name with a slash", dir_ / "b", "../Parlix", 500000},
      {"product name clashing with the trace file", dir_ / "c", "trace", 500000},
      {"zero file size", dir_ / "d", "Parlix", 0},
  };
  for (const Case& c : cases) {
    Config config;
    config.log_dir = c.dir;
    config.product_name = c.product;
    config.max_file_bytes = c.max_bytes;
    config.console = false;
    const auto made = init(config);
    ASSERT_FALSE(made.has_value()) << c.what;
    // The error has to carry some text, since a caller has nothing else to report.
    EXPECT_FALSE(made.error().empty()) << c.what;
  }
}

TEST_F(LoggingTest, CreatesMissingLogDirectoriesAndFilesPrivate) {
  // Under a umask of 022, default creation modes would come out as 0755 and 0644. The private
  // modes expected below therefore have to be asked for by the logging code.
  const parlix::testing::ScopedUmask umask(022);
  Config config;
  config.log_dir = dir_ / "data" / "com.parlix" / "logs";
  config.console = false;
  ASSERT_TRUE(init(config).has_value());
  // Checks the parents that init had to create too, not just the innermost directory.
  for (const fs::path& p : {dir_ / "data", dir_ / "data" / "com.parlix", config.log_dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // Opened afresh and reopened by rotation alike, and also when a file is already there.
  EXPECT_EQ(parlix::testing::mode_of(config.log_dir / "Parlix.log"), 0600);
  EXPECT_EQ(parlix::testing::mode_of(config.log_dir / "trace.log"), 0600);
}

// Starts with a world-readable main file already in place, which init has to tighten to 0600
// instead of keeping its mode.
TEST_F(LoggingTest, RotatedAndReopenedFilesStayPrivate) {
  const parlix::testing::ScopedUmask umask(022);
  fs::create_directories(logs());
  ::parlix::testing::write_file(logs() / "Parlix.log", "left by an older version\n");
  ::chmod((logs() / "Parlix.log").c_str(), 0644);
  Config config;
  config.log_dir = logs();
  config.console = false;
  // A record below takes 135 bytes: 50 for the header, 4 for the number and its space, 80 of
  // filler and a newline. Two do not fit into 200 bytes, so six records force several rotations.
  config.max_file_bytes = 200;
  ASSERT_TRUE(init(config).has_value());
  EXPECT_EQ(parlix::testing::mode_of(logs() / "Parlix.log"), 0600);
  for (int i = 0; i < 6; ++i)
    PARLIX_LOG_INFO("parlix_lib::rot", "{:03} {}", i, std::string(80, 'x'));
  flush();
  ASSERT_TRUE(fs::exists(logs() / "Parlix.1.log"));
  // Walks the whole directory, so the current files and the rotated ones are held to the same
  // mode.
  for (const auto& entry : fs::directory_iterator(logs())) {
    EXPECT_EQ(parlix::testing::mode_of(entry.path()), 0600) << entry.path();
  }
}

TEST_F(LoggingTest, FilesRotateAtTheSizeLimitKeepingTenOldOnes) {
  start();
  set_level(Level::Trace);  // debug records then go to both files
  // Used for its length alone, 51 characters; the real records carry the current time, which has
  // the same width.
  const std::string_view header = "[2025-03-07][09:05:01.042][DEBUG][parlix_lib::rot] ";
  constexpr std::size_t kLineBytes = 1000;  // 500 lines fill a file exactly
  // The 1 is the newline and the 6 the five-digit number with its space, so the filler is 1000 -
  // 51 - 1 - 6 = 942 characters long. A change to the line format or the target must be matched
  // here, or files no longer fill exactly.
  const std::string filler(kLineBytes - header.size() - 1 - 6, 'x');
  int next = 0;
  // The count is a running total and not an amount to add: next survives between calls, so
  // write_up_to(501) after write_up_to(500) logs a single record.
  const auto write_up_to = [&](int count) {
    for (; next < count; ++next) {
      PARLIX_LOG_DEBUG("parlix_lib::rot", "{:05} {}", next, filler);
    }
    flush();
  };
  const auto names = [&] {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(logs())) {
      found.insert(entry.path().filename().string());
    }
    return found;
  };
  // Both files receive the same debug records and so rotate in step, which is why one count serves
  // for both base names.
  const auto expected_names = [](int rotated) {
    std::set<std::string> expected;
    for (std::string base : {"Parlix", "trace"}) {
      expected.insert(base + ".log");
      for (int i = 1; i <= rotated; ++i) {
        expected.insert(fmt::format("{}.{}.log", base, i));
      }
    }
    return expected;
  };

  // A file holding exactly the limit is not rotated yet ...
  write_up_to(500);
  EXPECT_EQ(names(), expected_names(0));
  EXPECT_EQ(fs::file_size(logs() / "Parlix.log"), 500000u);

  // ... the record that would take it past the limit starts a fresh file.
  write_up_to(501);
  EXPECT_EQ(names(), expected_names(1));
  EXPECT_EQ(fs::file_size(logs() / "Parlix.1.log"), 500000u);
  EXPECT_EQ(fs::file_size(logs() / "Parlix.log"), kLineBytes);

  // Rotations happen at records 501, 1001 and so on up to 5001, which makes ten. The oldest file,
  // number 10, then holds records 0 to 499 and the current file holds one record.
  write_up_to(5001);
  EXPECT_EQ(names(), expected_names(10));
  for (std::string base : {"Parlix", "trace"}) {
    EXPECT_THAT(read_file(logs() / (base + ".10.log")), HasSubstr("] 00000 x"));
  }

  // The eleventh rotation deletes the oldest file.
  write_up_to(5501);
  EXPECT_EQ(names(), expected_names(10));
  for (std::string base : {"Parlix", "trace"}) {
    SCOPED_TRACE(base);
    const std::string oldest = read_file(logs() / (base + ".10.log"));
    // Record 00500 opened the second file. Finding it at the start of number 10 shows that exactly
    // one file was dropped and that the others moved up by one.
    EXPECT_EQ(oldest.substr(header.size(), 6), "00500 ");
    for (int i = 1; i <= 10; ++i) {
      const fs::path rotated = logs() / fmt::format("{}.{}.log", base, i);
      EXPECT_EQ(fs::file_size(rotated), 500000u) << rotated;
      EXPECT_THAT(read_file(rotated), Not(HasSubstr("] 00000 x")));
    }
  }
}

// Changed by counted() alone, so its value is the number of times a macro really evaluated its
// argument.
int evaluations = 0;
int counted() { return ++evaluations; }

// The four filtered calls cover different reasons: runtime level too low, a foreign target at
// Debug, the cap on parlix_lib::capture, and a foreign target at Trace. Callers may rely on a
// dropped record costing no argument work, but must not put needed side effects into the
// arguments.
TEST_F(LoggingTest, FilteredRecordsEvaluateNoArguments) {
  start();
  PARLIX_LOG_DEBUG("parlix_lib::startup", "{}", counted());
  PARLIX_LOG_DEBUG("hyper::client", "{}", counted());
  set_level(Level::Trace);
  PARLIX_LOG_TRACE("parlix_lib::capture::pipeline", "{}", counted());
  PARLIX_LOG_TRACE("tokio", "{}", counted());
  EXPECT_EQ(evaluations, 0);

  PARLIX_LOG_INFO("parlix_lib::startup", "counted {}", counted());
  EXPECT_EQ(evaluations, 1);
  EXPECT_THAT(main_file(), HasSubstr("] counted 1\n"));
}

TEST_F(LoggingTest, RecordsFromManyThreadsStayWholeLinesInOrder) {
  start();
  constexpr int kThreads = 4;
  constexpr int kRecords = 500;
  {
    // The jthreads join when this scope closes, so all records have been logged before main_file
    // flushes and reads.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int n = 0; n < kRecords; ++n) {
          PARLIX_LOG_INFO("parlix_lib::worker", "thread {} record {}", t, n);
        }
      });
    }
  }
  const auto lines = lines_of(main_file());
  // A line is at most 73 bytes, so the 2000 lines take under 146 kB. That is well below the
  // 500000-byte limit, and no record can be missing because of a rotation.
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kRecords});
  // Holds the record number expected next from each thread. Lines of different threads may
  // interleave freely; within one thread the numbers must rise without a gap.
  std::vector<int> next(kThreads, 0);
  const std::regex message(R"(thread (\d+) record (\d+))");
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    const std::string text = m[10].str();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(text, parts, message)) << line;
    const int t = std::stoi(parts[1].str());
    EXPECT_EQ(std::stoi(parts[2].str()), next[t]++) << line;
  }
}

// A Span writes its record when it is destroyed, so the inner scopes decide when that happens. The
// first one ends while the level is still Info and must leave nothing behind.
TEST_F(LoggingTest, SpanLogsElapsedTimeOnlyAtTrace) {
  start(/*console=*/true);
  ::testing::internal::CaptureStdout();
  { Span quiet("recording.ensure_capture_started", "flow:6"); }
  set_level(Level::Trace);
  {
    Span span("recording.ensure_capture_started", "flow:7");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    Span first("scenario_runner.step", "flow:8");
    // Both objects die at the end of this scope, but the move hands the duty to log over to the
    // new one. Without that, flow:8 would appear twice.
    Span moved(std::move(first));
  }
  flush();
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, Not(HasSubstr("flow:6")));
  EXPECT_THAT(main_file(), Not(HasSubstr("span=")));

  const std::string trace = trace_file();
  EXPECT_THAT(trace, Not(HasSubstr("flow:6")));
  std::smatch m;
  const std::regex timed(
      R"(\]\[TRACE\]\[parlix_lib::logging\] span=recording\.ensure_capture_started trace_id=flow:7 elapsed_ms=(\d+)\n)");
  ASSERT_TRUE(std::regex_search(trace, m, timed)) << trace;
  // The sleep lasts at least 20 ms, so there is a firm lower bound; an upper one would depend on
  // how busy the machine is.
  EXPECT_GE(std::stoul(m[1].str()), 20u);

  // The timed span and the moved one; the moved-from shell stays silent.
  const auto lines = lines_of(trace);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return contains(l, "] span="); }),
            2)
      << trace;
  EXPECT_THAT(trace, HasSubstr("] span=scenario_runner.step trace_id=flow:8 elapsed_ms="));
}

}  // namespace logging_test
}  // namespace parlix::logging
