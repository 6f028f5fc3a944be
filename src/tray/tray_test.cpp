// The tray's rebuilds over a sound server that stalls: the menu is built from the devices it
// already shows, and the listing's answer replaces them once it comes.
#include "tray/tray.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "platform/audio/forwarding.hpp"
#include "platform/audio/scripted.hpp"
#include "platform/shell/headless.hpp"
#include "runtime/runtime.hpp"
#include "settings_store/store.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "tray/menu.hpp"
#include "tray/strings.hpp"

namespace parlix::tray {
namespace tray_test {

using parlix::testing::eventually;
using platform::audio::AudioError;
using platform::audio::DeviceInfo;

// A sound server whose device list, once held, answers only when let go.
class StallingAudio final : public platform::audio::ForwardingAudioSystem {
 public:
  explicit StallingAudio(std::shared_ptr<platform::audio::AudioSystem> inner)
      : ForwardingAudioSystem(std::move(inner)) {}

  std::expected<std::vector<DeviceInfo>, AudioError> input_devices() override {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    lock.unlock();
    return ForwardingAudioSystem::input_devices();
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  int asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int asked_ = 0;
};

DeviceInfo microphone(std::uint32_t index, std::string description) {
  DeviceInfo device;
  device.index = index;
  device.name = "alsa_input." + std::to_string(index);
  device.description = std::move(description);
  device.config = {1, 48000, platform::audio::SampleFormat::F32};
  return device;
}

class TrayDevices : public ::testing::Test {
 protected:
  TrayDevices() {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
    state_.runtime = &runtime_;
    scripted_->set_devices({microphone(1, "Built-in")});
    platform::audio::install_system(audio_);
  }
  ~TrayDevices() override {
    audio_->release();
    runtime_.shutdown();
    platform::audio::install_system(nullptr);
  }

  // The labels of the input-device submenu as the icon shows it now.
  std::vector<std::string> inputs() {
    const auto icon = app_.tray_icon(kTrayId);
    if (!icon) return {};
    for (const auto& item : icon->menu) {
      if (item.label != tray_string("audio_input", snapshot())) continue;
      std::vector<std::string> labels;
      for (const auto& child : item.items) labels.push_back(child.label);
      return labels;
    }
    return {};
  }
  runtime_config::RuntimeConfigSnapshot snapshot() {
    return store::load_runtime_config_snapshot(app_);
  }

  parlix::testing::TempDir tmp_;
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_ = *app_context::build_app_context(assets_);
  app_state::AppState state_;
  shell::HeadlessApp app_{context_, state_};
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  std::shared_ptr<platform::audio::ScriptedAudioSystem> scripted_ =
      std::make_shared<platform::audio::ScriptedAudioSystem>();
  std::shared_ptr<StallingAudio> audio_ = std::make_shared<StallingAudio>(scripted_);
};

TEST_F(TrayDevices, AStalledSoundServerHoldsNeitherTheBuildNorARebuild) {
  audio_->hold();
  // Run apart, so that a rebuild that waited for the server fails here instead of hanging.
  auto built = std::async(std::launch::async, [&] { return build_tray(app_); });
  ASSERT_EQ(built.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(built.get());
  ASSERT_TRUE(eventually([&] { return audio_->asked() == 1; }));
  const std::vector<std::string> system_only{"System input"};
  EXPECT_EQ(inputs(), system_only);

  // Another rebuild while the listing still waits: the menu follows the new snapshot with the
  // devices it had, and no second listing is started meanwhile.
  auto changed = snapshot();
  changed.settings.audio_backend = "voice";
  const auto menus = app_.tray_menu_count(kTrayId);
  auto rebuilt = std::async(std::launch::async, [&] { rebuild_tray_menu(app_, changed); });
  ASSERT_EQ(rebuilt.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(app_.tray_menu_count(kTrayId), menus + 1);
  EXPECT_TRUE(
      shell::find_menu_item(app_.tray_icon(kTrayId)->menu, "tray-voice-engine:voice")->checked);
  EXPECT_EQ(inputs(), system_only);
  EXPECT_EQ(audio_->asked(), 1);

  // The answer comes: the devices join the latest menu, which keeps its choice; the rebuild
  // that came meanwhile gets its own listing.
  scripted_->set_devices({microphone(1, "Built-in"), microphone(2, "USB mic")});
  audio_->release();
  ASSERT_TRUE(eventually([&] { return inputs().size() == 3; }));
  EXPECT_EQ(inputs(), (std::vector<std::string>{"System input", "Built-in", "USB mic"}));
  EXPECT_TRUE(
      shell::find_menu_item(app_.tray_icon(kTrayId)->menu, "tray-voice-engine:voice")->checked);
  EXPECT_TRUE(eventually([&] { return audio_->asked() == 2; }));
}

}  // namespace tray_test
}  // namespace parlix::tray
