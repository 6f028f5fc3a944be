// The real parlix under the test command's own sanitizer options, as every run outside the
// shell's tests gets them: a recording whose microphone cannot start, and the program going on.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "program_on_desktop.hpp"
#include "support/eventually.hpp"

namespace parlix::startup {
namespace microphone_desktop_test {

using namespace std::chrono_literals;
using desktop_testing::ProgramOnDesktop;

// WebKit's JavaScript engine tears a context down a few seconds after the bar showed the
// failure, releasing shared pointers of its own through our instrumented copy of the standard
// library: without the test command's suppression the undefined-behaviour check took those for
// our objects and ended the program.
TEST_F(ProgramOnDesktop, AMicrophoneThatCannotStartLeavesTheProgramRunning) {
  json::Value settings = json::Value::object();
  settings["recordingHotkey"] = "Ctrl+Alt+R";
  settings["audioBackend"] = "raw";
  settings["selectedAudioDevice"] = "No Such Microphone";
  store_settings(settings);
  start();
  ASSERT_TRUE(wait_log("start-up done")) << log();
  // A press before the bar's page has loaded is lost: wait for the three pages (settings,
  // update, bar) to attach their consoles. The first press opens the choice of scenario, the
  // second starts the recording.
  ASSERT_TRUE(
      parlix::testing::eventually([&] { return log_count("[init] attachConsole") >= 3; }, 60s))
      << log();
  ASSERT_EQ(parlix::testing::run_program({"xdotool", "key", "ctrl+alt+r"}), 0);
  ASSERT_TRUE(wait_log("main overlay: shown", 30s)) << log();
  ASSERT_EQ(parlix::testing::run_program({"xdotool", "key", "ctrl+alt+r"}), 0);
  ASSERT_TRUE(wait_log("early capture start failed", 30s)) << log();
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline && !exited()) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(exited()) << "the program ended with status " << wait_exit().value_or(-1) << "\n"
                         << log();
}

}  // namespace microphone_desktop_test
}  // namespace parlix::startup
