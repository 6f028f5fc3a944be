// The front end's routing between the real windows on a private X server with openbox: the
// events a hidden settings window hears, the update window brought to the front, and a failed
// dictation resumed from the settings: the bar comes back without taking the focus and the
// session runs again.
#include <gtest/gtest.h>

#include "commands/routing.hpp"
#include "flow/state.hpp"
#include "flow/testing/recording_seam.hpp"
#include "settings_route/pending.hpp"
#include "settings_store/settings_store.hpp"
#include "support/text_fixture.hpp"
#include "window_desktop_fixture.hpp"

namespace parlix::window::desktop {
namespace routing_desktop_test {

using settings_route::SettingsRouteTarget;

class RoutingOnX : public WindowOnX {
 protected:
  std::uint64_t native(std::string_view label) { return *shell_->native_window_id(label); }
};

// The settings window exists hidden from the start, and its page hears both events.
TEST_F(RoutingOnX, BothEventsReachAHiddenSettingsWindow) {
  ASSERT_TRUE(until([&] { return reported("settings", "ready"); }));
  ASSERT_FALSE(mapped(native("settings")));
  settings_store::ONBOARDING_DONE = false;
  ASSERT_TRUE(commands::routing::complete_onboarding(*shell_));
  ASSERT_TRUE(until([&] { return !reports_of("settings", "onboarding-completed").empty(); }));
  EXPECT_FALSE(mapped(native("settings"))) << "the event shows nothing";

  ASSERT_TRUE(commands::routing::open_settings_with_route(
      *shell_, state_, SettingsRouteTarget::Permissions(), std::nullopt));
  ASSERT_TRUE(until([&] { return !reports_of("settings", "settings-route").empty(); }));
  const auto route = reports_of("settings", "settings-route").front();
  EXPECT_EQ(route.at("target").at("kind"), "permissions");
  EXPECT_TRUE(route.at("recoverySessionId").is_null());
  // The same route waits for the page to take it.
  auto pending = settings_route::take_pending_route(state_.pending_settings_route);
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ(json::Value(settings_route::write_settings_route(**pending)), route);
}

TEST_F(RoutingOnX, TheUpdateWindowComesUpActive) {
  ASSERT_TRUE(until([&] { return reported("update", "ready"); }));
  parlix::testing::TextFixture fixture;
  ASSERT_TRUE(fixture.start({}));
  ASSERT_TRUE(until([&] { return active_window() != 0; }));
  commands::routing::open_update_window(*shell_);
  EXPECT_TRUE(log_.has("open_update_window: opening update"));
  ASSERT_TRUE(
      until([&] { return mapped(native("update")) && active_window() == native("update"); }));
}

// The user fixed the cause in the settings and resumes: the settings go, the bar comes back at
// its place without the focus (the application in front keeps it) and the session restarts.
TEST_F(RoutingOnX, AGoodResumeShowsTheBarWithoutFocusAndRetries) {
  create_bar();
  parlix::testing::TextFixture fixture;
  ASSERT_TRUE(fixture.start({}));
  ASSERT_TRUE(until([&] { return active_window() != 0; }));
  const std::uint64_t front = active_window();

  const std::uint64_t id = 7;
  flow::testing::fail_session_numbered(state_, id);
  ASSERT_TRUE(commands::routing::open_settings_with_route(*shell_, state_,
                                                          SettingsRouteTarget::SttModel(), id));
  ASSERT_TRUE(until([&] { return mapped(native("settings")); }));
  xdotool({"windowactivate", "--sync", hex(front)});

  // No runtime: the restarted session is not driven on here, only restarted.
  runtime::Runtime* runtime = std::exchange(state_.runtime, nullptr);
  const auto resumed = commands::routing::resume_flow_recovery(*shell_, state_, id);
  state_.runtime = runtime;
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_TRUE(until([&] { return mapped(bar_) && !mapped(native("settings")); }));
  pump(500ms);
  EXPECT_EQ(active_window(), front);
  EXPECT_TRUE(
      log_.has(fmt::format("retry_flow_scenario: session {} restarts as generation 2 "
                           "(forced)",
                           id)));
  auto flow = state_.flow_controller.lock();
  ASSERT_TRUE((*flow)->active);
  EXPECT_EQ((*flow)->active->session_id, id);
  EXPECT_NE((*flow)->active->phase(), flow::FlowPhase::Error);
}

}  // namespace routing_desktop_test
}  // namespace parlix::window::desktop
