// The relaunch with a marker program at an awkward path: what it is started with, when, and
// in which session; and the paths that refuse to relaunch.
#include "lifecycle/relaunch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "platform/shell/headless.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::lifecycle {
namespace relaunch_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Relaunch : public ::testing::Test {
 protected:
  Relaunch() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
  }

  // A program that appends "<its pid> <its session id>" to the marker file, and the start
  // marker it found in its environment to the environment file.
  fs::path marker_program() {
    const fs::path dir = tmp_ / "dir with spaces";
    fs::create_directories(dir);
    const fs::path program = dir / "it's a \"marker\" $HOME;.sh";
    std::ofstream(program) << "#!/bin/sh\necho \"${PARLIX_RELAUNCHED-unset}\" >> '"
                           << environment_.string() << "'\n"
                           << "echo \"$$ $(ps -o sid= -p $$ | tr -d ' ')\" >> '" << marker_.string()
                           << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }

  std::string wait_marker() {
    for (int i = 0; i < 100 && read_text(marker_).empty(); ++i) std::this_thread::sleep_for(50ms);
    // A second start would come as late as the first.
    std::this_thread::sleep_for(300ms);
    return read_text(marker_);
  }

  parlix::testing::LogCapture log_{"parlix_lib"};
  parlix::testing::TempDir tmp_;
  fs::path marker_ = tmp_ / "marker";
  fs::path environment_ = tmp_ / "environment";
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
};

TEST_F(Relaunch, TheProgramStartsOnceInASessionOfItsOwn) {
  // As if this process had itself been started by a relaunch.
  ::setenv("PARLIX_RELAUNCHED", "old", 1);
  const auto started = std::chrono::steady_clock::now();
  const auto relaunched = relaunch_program(app_, "updater", marker_program());
  ::unsetenv("PARLIX_RELAUNCHED");
  ASSERT_TRUE(relaunched) << relaunched.error().display();
  EXPECT_TRUE(*relaunched);
  EXPECT_EQ(app_.exit_code(), 0);
  const std::string marker = wait_marker();
  // The shell waits its second before the start.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  const auto space = marker.find(' ');
  ASSERT_NE(space, std::string::npos) << marker;
  EXPECT_EQ(marker.substr(0, space) + "\n", marker.substr(space + 1)) << "not a session leader";
  EXPECT_EQ(std::count(marker.begin(), marker.end(), '\n'), 1) << marker;
  EXPECT_EQ(log_.count("updater: relaunch shell spawned, exiting parent"), 1u);
  // Marked once, so the new start waits for this one instead of handing over to it.
  EXPECT_EQ(read_text(environment_), "1\n");
}

// A missing program is a development build: nothing is stopped, and a later quit asks again.
TEST_F(Relaunch, AMissingProgramStaysAliveAndTheNextQuitStillAsks) {
  const auto relaunched = relaunch_program(app_, "factory-reset", tmp_ / "gone");
  ASSERT_TRUE(relaunched);
  EXPECT_FALSE(*relaunched);
  EXPECT_EQ(
      log_.count("factory-reset: dev build outside a bundle, staying alive instead of exiting"),
      1u);
  EXPECT_FALSE(state_.exit_confirmed.load());
  EXPECT_FALSE(app_.exit_code().has_value());
}

TEST_F(Relaunch, ADirectoryIsNoProgram) {
  fs::create_directories(tmp_ / "build");
  const auto relaunched = relaunch_program(app_, "updater", tmp_ / "build");
  ASSERT_TRUE(relaunched);
  EXPECT_FALSE(*relaunched);
}

TEST(ProgramPath, IsTheRunningExecutable) {
  const auto path = program_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "parlix_lib_lifecycle_tests");
}

}  // namespace relaunch_test
}  // namespace parlix::lifecycle
