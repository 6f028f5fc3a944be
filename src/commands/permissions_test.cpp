// The permission commands over scripted platform layers: what a request schedules on the main
// thread, and what it answers when the main thread cannot take the job.
#include "commands/permissions.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "platform/audio/scripted.hpp"
#include "platform/keyboard/scripted_backend.hpp"
#include "platform/shell/headless.hpp"
#include "support/log_capture.hpp"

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

}  // namespace permissions_test
}  // namespace parlix::commands::permissions
