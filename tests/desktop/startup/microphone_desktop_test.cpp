// The real parlix under the test command's own sanitizer options, as every run outside the
// shell's tests gets them: a recording whose microphone cannot start, and the program going on.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "program_on_desktop.hpp"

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
  settings["audioBackend"] = "raw";
  settings["selectedAudioDevice"] = "No Such Microphone";
  ASSERT_NO_FATAL_FAILURE(start_recording(settings));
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
