// The log directory's operations over real files and a stub folder opener on PATH.

#include "commands/logs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "commands/testing/stub_opener.hpp"
#include "platform/shell/headless.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::commands::logs {
namespace logs_test {

namespace fs = std::filesystem;
using parlix::testing::read_file;
using parlix::testing::write_file;

// Fixture whose log directory lies in a temporary data home. Member order matters: tmp_ comes
// first because opener_ and logs_ are built from its path, and app_ comes last because it takes
// context_ and state_.
class LogFiles : public ::testing::Test {
 protected:
  // Runs after the members are built, so the context already exists when the variable changes.
  // That is enough because both operations resolve the directory on each call.
  void SetUp() override { ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1); }

  void stub_opener(int status) { opener_.exit_with(status); }
  std::string opened() { return opener_.opened(); }

  parlix::testing::TempDir tmp_;
  testing::StubOpener opener_{tmp_.path()};
  const fs::path logs_ = tmp_.path() / "data/com.parlix/logs";
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_ = *app_context::build_app_context(assets_);
  app_state::AppState state_;
  shell::HeadlessApp app_{context_, state_};
};

TEST_F(LogFiles, ClearTruncatesOnlyLogFiles) {
  fs::create_directories(logs_ / "sub");
  // Two of the five names match. "X.LOG" differs in case, "notes.txt" in extension, and
  // "sub/inner.log" is not directly in the directory.
  for (const auto* name : {"parlix.log", "parlix.1.log", "X.LOG", "notes.txt", "sub/inner.log"}) {
    write_file(logs_ / name, "text");
  }
  ASSERT_TRUE(clear_log_files(app_));
  EXPECT_EQ(fs::file_size(logs_ / "parlix.log"), 0u);
  EXPECT_EQ(fs::file_size(logs_ / "parlix.1.log"), 0u);
  for (const auto* name : {"X.LOG", "notes.txt", "sub/inner.log"}) {
    EXPECT_EQ(read_file(logs_ / name), "text") << name;
  }
}

TEST_F(LogFiles, AMissingDirectoryIsNothingToClearAndADirectoryNamedLogFails) {
  ASSERT_TRUE(clear_log_files(app_));
  // Clearing must not create the directory as a side effect.
  EXPECT_FALSE(fs::exists(logs_));

  // The name matches "*.log" but a directory cannot be truncated, so the call has to report the
  // failure instead of skipping the entry.
  fs::create_directories(logs_ / "x.log");
  const auto failed = clear_log_files(app_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("IO: ")) << failed.error().display();
}

TEST_F(LogFiles, OpenCreatesThePrivateDirectoryAndHandsItsAbsolutePath) {
  stub_opener(0);
  const auto done = open_logs_folder(app_);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(opener_.opened_as(logs_.string() + "\n"), logs_.string() + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(logs_.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: 0700 gives access to the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The command runs on the event loop: the opener's end is only logged, and an opener that
// stays running (a file manager keeping xdg-open until its window closes) holds nobody.
TEST_F(LogFiles, TheOpenerIsNeverWaitedForAndABadEndIsLogged) {
  parlix::testing::LogCapture log("parlix_lib");
  stub_opener(4);
  ASSERT_TRUE(open_logs_folder(app_));
  // The exit status is logged after the call has returned, so the test polls for it before
  // checking the warnings.
  parlix::testing::eventually(
      [&] { return log.has("open_logs_folder: xdg-open exited with status 4"); });
  EXPECT_THAT(log.warnings(),
              ::testing::Contains("open_logs_folder: xdg-open exited with status 4"));

  opener_.hang();
  // Called on another thread so that a call which waited for the opener would show up as a timeout
  // below.
  auto call = std::async(std::launch::async, [this] { return open_logs_folder(app_); });
  const auto hanging = opener_.wait_for_hanging();
  ASSERT_TRUE(hanging);
  // Without the opener's end: the stub sleeps until the fixture ends it.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(call.get());
  // Signal 0 delivers nothing and only tests that the process exists: the opener is still running
  // although the call has returned.
  EXPECT_EQ(::kill(*hanging, 0), 0);
}

}  // namespace logs_test
}  // namespace parlix::commands::logs
