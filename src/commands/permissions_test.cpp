// The permission commands over scripted platform layers: what a request schedules on the main
// thread, and what it answers when the main thread cannot take the job.
#include "commands/permissions.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "platform/audio/scripted.hpp"
#include "platform/keyboard/scripted_backend.hpp"
#include "platform/shell/headless.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::commands::permissions {
namespace permissions_test {

class Permissions : public ::testing::Test {
 protected:
  Permissions() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    platform::audio::install_system(audio_);
    platform::keyboard::install_backend(keyboard_);
  }
  ~Permissions() override {
    platform::audio::install_system(nullptr);
    platform::keyboard::install_backend(nullptr);
  }

  // The main thread refuses every job from now on.
  void refuse_main_thread() {
    app_.refuse_requests("", shell::WindowRequest::MainTask, "the event loop has ended");
  }

  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  std::shared_ptr<platform::audio::ScriptedAudioSystem> audio_ =
      std::make_shared<platform::audio::ScriptedAudioSystem>();
  std::shared_ptr<platform::keyboard::ScriptedBackend> keyboard_ =
      std::make_shared<platform::keyboard::ScriptedBackend>();
};

// Granted: the answer comes at once and nothing goes to the main thread, which would refuse.
TEST_F(Permissions, GrantedRequestsScheduleNothing) {
  refuse_main_thread();
  parlix::testing::LogCapture log("parlix_lib");
  EXPECT_TRUE(check_microphone_permission());
  EXPECT_TRUE(request_microphone_permission(app_));
  EXPECT_TRUE(check_input_monitoring_permission());
  EXPECT_TRUE(request_input_monitoring_permission(app_));
  EXPECT_TRUE(check_accessibility_permission());
  EXPECT_EQ(log.count("failed to schedule request on main thread"), 0u);
}

TEST_F(Permissions, RefusedRequestsAskOnTheMainThreadAndAnswerItsFlag) {
  audio_->set_authorized(false);
  keyboard_->set_monitoring(false);
  keyboard_->set_trusted(false);
  EXPECT_FALSE(check_microphone_permission());
  EXPECT_FALSE(request_microphone_permission(app_));
  EXPECT_FALSE(check_input_monitoring_permission());
  EXPECT_FALSE(request_input_monitoring_permission(app_));
  EXPECT_FALSE(check_accessibility_permission());
}

TEST_F(Permissions, AJobTheMainThreadRefusesIsLoggedAndAnswersFalse) {
  audio_->set_authorized(false);
  keyboard_->set_monitoring(false);
  refuse_main_thread();
  parlix::testing::LogCapture log("parlix_lib");
  EXPECT_FALSE(request_input_monitoring_permission(app_));
  EXPECT_FALSE(request_microphone_permission(app_));
  EXPECT_EQ(log.count("request_input_monitoring_permission: failed to schedule request on main "
                      "thread"),
            1u);
  EXPECT_EQ(log.count("audio::request_microphone_permission: failed to schedule request on main "
                      "thread"),
            1u);
}

// The real X11 layer without a display: nothing can be watched or posted.
TEST_F(Permissions, WithoutADisplayNothingIsGranted) {
  platform::keyboard::install_backend(nullptr);
  const char* display = std::getenv("DISPLAY");
  const std::optional<std::string> saved =
      display ? std::optional<std::string>(display) : std::nullopt;
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(check_input_monitoring_permission());
  EXPECT_FALSE(check_accessibility_permission());
  EXPECT_FALSE(request_input_monitoring_permission(app_));
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
}

// The keyboard map as the X layer reads it: a part is missing only when no key of the map
// carries it; an unreadable map reports nothing missing.
TEST_F(Permissions, HotkeyKeysMissingFromTheKeyboardMap) {
  using Answer = std::vector<std::vector<std::string>>;
  const std::vector<std::string> specs{"RightCmd",       "RightOption", "Cmd+Shift+K",
                                       "Ctrl+Alt+Space", "Keycode50",   ""};
  EXPECT_EQ(unmapped_hotkey_keys(specs), (Answer{{}, {}, {}, {}, {}, {}}));

  const auto without = [](std::vector<std::uint16_t> gone) {
    std::vector<std::uint16_t> codes;
    for (std::uint16_t code = 0; code < 128; ++code) {
      if (std::find(gone.begin(), gone.end(), code) == gone.end()) codes.push_back(code);
    }
    return codes;
  };
  // A laptop without a right Super key: the left one still serves "Cmd".
  keyboard_->set_mapped_keycodes(without({54}));
  EXPECT_EQ(unmapped_hotkey_keys(specs), (Answer{{"RightCmd"}, {}, {}, {}, {}, {}}));
  // No Super key at all, no key 50.
  keyboard_->set_mapped_keycodes(without({54, 55, 50, 61}));
  EXPECT_EQ(unmapped_hotkey_keys(specs),
            (Answer{{"RightCmd"}, {"RightOption"}, {"Cmd"}, {}, {"Keycode50"}, {}}));

  keyboard_->set_mapped_keycodes(std::nullopt);
  EXPECT_EQ(unmapped_hotkey_keys(specs), (Answer{{}, {}, {}, {}, {}, {}}));
}

// The microphone opens the desktop's sound settings, GNOME's first; the keyboard permissions
// open nothing. Only the programs of a private PATH are found.
TEST_F(Permissions, PermissionSettingsOpenTheSoundSettingsWhereInstalled) {
  parlix::testing::TempDir tmp;
  const auto bin = tmp.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto record = tmp.path() / "started";
  const auto install = [&](const char* name) {
    parlix::testing::write_file(bin / name, std::string("#!/bin/sh\necho ") + name +
                                                " \"$@\" >> '" + record.string() + "'\n");
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  };
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", bin.c_str(), 1);
  const auto started = [&] {
    return std::filesystem::exists(record) ? parlix::testing::read_file(record) : std::string();
  };
  using health::PermissionKind;

  // Nothing installed: nothing to open, and no error either.
  EXPECT_TRUE(open_permission_settings(PermissionKind::Microphone));
  install("xdg-open");
  install("pavucontrol");
  EXPECT_TRUE(open_permission_settings(PermissionKind::Microphone));
  parlix::testing::eventually([&] { return started() == "pavucontrol\n"; });
  EXPECT_EQ(started(), "pavucontrol\n");
  install("gnome-control-center");
  EXPECT_TRUE(open_permission_settings(PermissionKind::Microphone));
  parlix::testing::eventually(
      [&] { return started() == "pavucontrol\ngnome-control-center sound\n"; });
  EXPECT_EQ(started(), "pavucontrol\ngnome-control-center sound\n");

  for (const auto kind : {PermissionKind::InputMonitoring, PermissionKind::Accessibility}) {
    EXPECT_TRUE(open_permission_settings(kind));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(started(), "pavucontrol\ngnome-control-center sound\n");

  // An empty PATH entry stands for the current folder, which the search skips: what runs is
  // the program it found, not one planted where the program happens to stand.
  const auto planted = tmp.path() / "here";
  std::filesystem::create_directories(planted);
  parlix::testing::write_file(planted / "gnome-control-center",
                              "#!/bin/sh\necho planted >> '" + record.string() + "'\n");
  std::filesystem::permissions(planted / "gnome-control-center", std::filesystem::perms::owner_all);
  const auto saved_dir = std::filesystem::current_path();
  std::filesystem::current_path(planted);
  ::setenv("PATH", (":" + bin.string()).c_str(), 1);
  EXPECT_TRUE(open_permission_settings(PermissionKind::Microphone));
  const std::string expected =
      "pavucontrol\ngnome-control-center sound\ngnome-control-center sound\n";
  parlix::testing::eventually([&] { return started() == expected; });
  std::filesystem::current_path(saved_dir);
  EXPECT_EQ(started(), expected);
  ::setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace permissions_test
}  // namespace parlix::commands::permissions
