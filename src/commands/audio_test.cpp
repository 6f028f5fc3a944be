// The input-device command through the dispatcher, over the scripted sound server: the list as
// the front end receives it, and a listing task that fails.

#include "commands/audio.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "commands/dispatch.hpp"
#include "commands/testing/recording_call.hpp"
#include "platform/audio/forwarding.hpp"
#include "platform/audio/scripted.hpp"
#include "platform/shell/headless.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"

namespace parlix::commands {
namespace audio_test {

namespace pa = platform::audio;

// The scripted server, except that asking for its devices throws: the listing task dies.
class ThrowingDeviceList final : public pa::ForwardingAudioSystem {
 public:
  using ForwardingAudioSystem::ForwardingAudioSystem;

  // The exception leaves the task's function, and its text becomes the join error that the command
  // logs.
  std::expected<std::vector<pa::DeviceInfo>, pa::AudioError> input_devices() override {
    throw std::runtime_error("device list broke");
  }
};

// Puts a scripted sound server in place of the real one for the whole process, then runs the
// command through a real dispatcher and runtime.
class AudioDevicesCommand : public ::testing::Test {
 protected:
  AudioDevicesCommand() : app_(context_, state_) {
    scripted_->set_devices({pa::scripted_device(1, "Desk Microphone", 1, 16000),
                            pa::scripted_device(2, "USB Headset", 2, 48000)});
    // The id ends in the number given to the USB headset above, so the second device is the
    // default, not the first.
    scripted_->set_default("scripted_input.2");
    pa::install_system(scripted_);
    state_.runtime = &runtime_;
  }
  // The installed system is global: without this, the scripted server would outlive the test and
  // serve the next one.
  ~AudioDevicesCommand() override { pa::install_system(nullptr); }

  static CommandTable microphone_commands() {
    CommandTable table;
    audio::register_commands(table);
    return table;
  }
  std::string run(const std::string& command) {
    // The call stays alive in this frame until wait() has returned its answer.
    auto call = testing::make_call(command, json::Value::object(), "settings", &app_);
    EXPECT_TRUE(dispatcher_.dispatch_command(call->invocation));
    return testing::show(call->responder->wait());
  }

  // Shared, because the installed system and the throwing wrapper both hold it.
  std::shared_ptr<pa::ScriptedAudioSystem> scripted_ = std::make_shared<pa::ScriptedAudioSystem>();
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{2, 64, std::chrono::seconds(10)}};
  // Declared last, so it is destroyed before the runtime and the state it was given.
  Dispatcher dispatcher_{microphone_commands(), runtime_, &state_};
};

// The default stands second in the answer, which shows that it is marked and not moved to the
// front.
TEST_F(AudioDevicesCommand, AnswersTheMicrophonesInTheServersOrderWithTheDefaultMarked) {
  EXPECT_EQ(run("get_audio_devices_cmd"),
            R"(ok [{"name":"Desk Microphone","isDefault":false,"channels":1},)"
            R"({"name":"USB Headset","isDefault":true,"channels":2}])");
}

TEST_F(AudioDevicesCommand, AFailingListingTaskAnswersNoDevicesAndIsLogged) {
  // Starts before the command runs, and listens on the device module's log name, which the command
  // uses for this failure.
  parlix::testing::LogCapture logs("parlix_lib::audio");
  // Replaces the system the fixture installed; other requests still go to the scripted server.
  pa::install_system(std::make_shared<ThrowingDeviceList>(scripted_));
  EXPECT_EQ(run("get_audio_devices_cmd"), "ok []");
  // Comparing the whole list also proves that the failure is logged only once.
  EXPECT_EQ(logs.errors(),
            std::vector<std::string>{"get_audio_devices_cmd join failed: device list broke"});
}

}  // namespace audio_test
}  // namespace parlix::commands
