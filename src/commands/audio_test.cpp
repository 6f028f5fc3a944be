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
#include "platform/audio/scripted.hpp"
#include "platform/shell/headless.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"

namespace parlix::commands {
namespace audio_test {

namespace pa = platform::audio;

// The scripted server, except that asking for its devices throws: the listing task dies.
class ThrowingDeviceList final : public pa::AudioSystem {
 public:
  explicit ThrowingDeviceList(std::shared_ptr<pa::AudioSystem> inner) : inner_(std::move(inner)) {}

  std::expected<std::vector<pa::DeviceInfo>, pa::AudioError> input_devices() override {
    throw std::runtime_error("device list broke");
  }
  std::expected<std::optional<std::string>, pa::AudioError> default_input_name() override {
    return inner_->default_input_name();
  }
  std::expected<std::optional<std::string>, pa::AudioError> default_output_name() override {
    return inner_->default_output_name();
  }
  std::expected<std::unique_ptr<pa::InputStream>, pa::AudioError> build_input_stream(
      const pa::DeviceInfo& device, const pa::StreamConfig& config, pa::DataCallback on_data,
      pa::ErrorCallback on_error) override {
    return inner_->build_input_stream(device, config, std::move(on_data), std::move(on_error));
  }
  std::expected<std::unique_ptr<pa::DeviceWatch>, pa::AudioError> watch_device(
      std::uint32_t index, pa::GoneCallback on_gone) override {
    return inner_->watch_device(index, std::move(on_gone));
  }
  std::expected<std::uint32_t, pa::AudioError> load_module(std::string_view name,
                                                           std::string_view argument) override {
    return inner_->load_module(name, argument);
  }
  std::expected<void, pa::AudioError> unload_module(std::uint32_t index) override {
    return inner_->unload_module(index);
  }
  std::expected<std::vector<pa::ModuleInfo>, pa::AudioError> modules() override {
    return inner_->modules();
  }
  bool microphone_authorized() override { return inner_->microphone_authorized(); }

 private:
  std::shared_ptr<pa::AudioSystem> inner_;
};

class AudioDevicesCommand : public ::testing::Test {
 protected:
  AudioDevicesCommand() : app_(context_, state_) {
    scripted_->set_devices({pa::scripted_device(1, "Desk Microphone", 1, 16000),
                            pa::scripted_device(2, "USB Headset", 2, 48000)});
    scripted_->set_default("scripted_input.2");
    pa::install_system(scripted_);
    state_.runtime = &runtime_;
  }
  ~AudioDevicesCommand() override { pa::install_system(nullptr); }

  static CommandTable microphone_commands() {
    CommandTable table;
    audio::register_commands(table);
    return table;
  }
  std::string run(const std::string& command) {
    auto call = testing::make_call(command, json::Value::object(), "settings", &app_);
    EXPECT_TRUE(dispatcher_.dispatch_command(call->invocation));
    return testing::show(call->responder->wait());
  }

  std::shared_ptr<pa::ScriptedAudioSystem> scripted_ = std::make_shared<pa::ScriptedAudioSystem>();
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{2, 64, std::chrono::seconds(10)}};
  Dispatcher dispatcher_{microphone_commands(), runtime_, &state_};
};

TEST_F(AudioDevicesCommand, AnswersTheMicrophonesInTheServersOrderWithTheDefaultMarked) {
  EXPECT_EQ(run("get_audio_devices_cmd"),
            R"(ok [{"name":"Desk Microphone","isDefault":false,"channels":1},)"
            R"({"name":"USB Headset","isDefault":true,"channels":2}])");
}

TEST_F(AudioDevicesCommand, AFailingListingTaskAnswersNoDevicesAndIsLogged) {
  parlix::testing::LogCapture logs("parlix_lib::audio");
  pa::install_system(std::make_shared<ThrowingDeviceList>(scripted_));
  EXPECT_EQ(run("get_audio_devices_cmd"), "ok []");
  EXPECT_EQ(logs.errors(),
            std::vector<std::string>{"get_audio_devices_cmd join failed: device list broke"});
}

}  // namespace audio_test
}  // namespace parlix::commands
