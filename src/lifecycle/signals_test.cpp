// The fast exit path in forked children: each child arms the path as the program does and
// ends the way the case names; the parent reads its exit status and what it left on disk.
#include "lifecycle/signals.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "platform/shell/headless.hpp"
#include "record_bar_placement/record_bar_placement.hpp"
#include "support/temp_dir.hpp"

namespace parlix::lifecycle {
namespace signals_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The exit status of a child running `body`, or -1 when it did not exit normally in time.
int status_of_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    // Still alive after the body: the path did not end the process.
    ::_exit(77);
  }
  int status = 0;
  for (int i = 0; i < 600; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// A free placement queued but not saved yet, as a drag leaves it.
void queue_free_placement(AppState& state) {
  record_bar_placement::RecordBarPlacement placement;
  placement.mode = record_bar_placement::RecordBarMode::Free;
  placement.x = 123;
  placement.y = 456;
  auto controller = state.record_bar_placement.lock();
  ASSERT_TRUE(controller);
  (*controller)->queue_candidate(placement);
}

// In the child: an application with a pending placement, registered for the exit path.
void armed_application_then(const fs::path& data_home, const std::function<void()>& end) {
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  assets::EmbeddedAssets assets;
  const auto context = app_context::build_app_context(assets);
  if (!context) ::_exit(90);
  auto* state = new AppState;
  auto* app = new shell::HeadlessApp(*context, *state);
  queue_free_placement(*state);
  init();
  register_app_handle(*app);
  register_exit_hook();
  end();
  std::this_thread::sleep_for(5s);
}

bool placement_saved(const fs::path& data_home) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(data_home, ec)) {
    if (entry.path().filename() != "record_bar_placement.json") continue;
    std::string text;
    FILE* f = std::fopen(entry.path().c_str(), "r");
    if (f == nullptr) return false;
    char buffer[4096];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    text.assign(buffer, n);
    return text.find("123") != std::string::npos && text.find("456") != std::string::npos;
  }
  return false;
}

TEST(ExitPath, SignalBeforeTheHandleIsRegisteredExitsZero) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EQ(status_of_child([signal] {
                init();
                ::kill(::getpid(), signal);
                std::this_thread::sleep_for(5s);
              }),
              0)
        << signal;
  }
}

TEST(ExitPath, AStrayPipeByteChangesNothing) {
  EXPECT_EQ(status_of_child([] {
              init();
              const char byte = 1;
              if (::write(EXIT_SIGNAL_WRITE_FD.load(), &byte, 1) != 1) ::_exit(91);
              std::this_thread::sleep_for(300ms);
              ::_exit(7);
            }),
            7);
}

TEST(ExitPath, ASignalAfterStartUpWritesThePendingPlacementAndExitsZero) {
  parlix::testing::TempDir dir;
  EXPECT_EQ(status_of_child(
                [&] { armed_application_then(dir.path(), [] { ::kill(::getpid(), SIGTERM); }); }),
            0);
  EXPECT_TRUE(placement_saved(dir.path()));
}

// The exit hook keeps the status it was given: a failed start is not reported as success.
TEST(ExitPath, ExitWithAStatusRunsTheCleanUpAndKeepsTheStatus) {
  parlix::testing::TempDir dir;
  EXPECT_EQ(status_of_child([&] { armed_application_then(dir.path(), [] { std::exit(3); }); }), 3);
  EXPECT_TRUE(placement_saved(dir.path()));
}

TEST(ExitPath, NothingIsCleanedUpOnceTheApplicationIsReleased) {
  parlix::testing::TempDir dir;
  EXPECT_EQ(status_of_child([&] {
              armed_application_then(dir.path(), [] {
                release_app_handle();
                std::exit(4);
              });
            }),
            4);
  EXPECT_FALSE(placement_saved(dir.path()));
}

}  // namespace signals_test
}  // namespace parlix::lifecycle
