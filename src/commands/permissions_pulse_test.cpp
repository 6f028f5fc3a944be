// The microphone permission against a private PulseAudio daemon: granted exactly when the
// server offers a microphone.
#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "commands/permissions.hpp"
#include "platform/shell/headless.hpp"
#include "support/pulse_session.hpp"

namespace parlix::commands::permissions {
namespace permissions_pulse_test {

using parlix::testing::PulseSession;

TEST(MicrophonePermission, FollowsWhetherTheSoundServerHasAMicrophone) {
  assets::EmbeddedAssets assets;
  const auto context = *app_context::build_app_context(assets);
  AppState state;
  shell::HeadlessApp app(context, state);
  {
    // The inner scope ends the first session before the second is created, so the later checks
    // cannot still reach a server that has a microphone.
    PulseSession pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    EXPECT_TRUE(check_microphone_permission());
    EXPECT_TRUE(request_microphone_permission(app));
  }
  PulseSession::Options options;
  // Without sources the server runs but offers no microphone. The request then takes its other
  // path, through the application's main thread, and has to answer false there instead of waiting
  // forever.
  options.sources.clear();
  PulseSession pulse(options);
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  EXPECT_FALSE(check_microphone_permission());
  EXPECT_FALSE(request_microphone_permission(app));
}

}  // namespace permissions_pulse_test
}  // namespace parlix::commands::permissions
