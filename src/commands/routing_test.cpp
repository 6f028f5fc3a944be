// Routing between the windows and the recovery of a failed dictation, in a headless shell with
// the configured windows and the record bar.

#include "commands/routing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/testing/doubles.hpp"
#include "flow/state.hpp"
#include "flow/testing/recording_seam.hpp"
#include "hotkey_registry/test_support.hpp"
#include "settings_route/pending.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/test_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "window/overlay.hpp"
#include "window/visibility.hpp"

namespace parlix::commands::routing {
namespace routing_test {

namespace fs = std::filesystem;
using settings_route::SettingsRouteTarget;

// Runs the routing calls in a shell whose settings, update and record bar windows exist, and reads
// the results from window states, emitted events and the pending route.
class Routing : public hotkey_registry::testing::HotkeyFixture {
 protected:
  void SetUp() override {
    HotkeyFixture::SetUp();
    // Installed process-wide, so TearDown has to take it out again.
    window::install_settings_activities(
        std::make_shared<commands::testing::IdleSettingsActivities>());
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    ASSERT_TRUE(app_.create_configured_windows());
    // The record bar is created from its own configuration, apart from the configured windows.
    ASSERT_TRUE(app_.create_window(window::main_window_config()));
    ASSERT_TRUE(app_.show_window("main"));
    // Drops what the window creation emitted, so each test counts just its own events.
    app_.events().clear();
  }

  void TearDown() override {
    window::install_settings_activities(nullptr);
    HotkeyFixture::TearDown();
  }

  // Takes the waiting route out and gives it as JSON text: "null" if none waits, and a text
  // starting with "error " if the slot could not be read.
  std::string take() {
    auto route = settings_route::take_pending_route(state_.pending_settings_route);
    if (!route) return "error " + route.error();
    return settings_route::write_pending_route(*route).dump();
  }

  std::uint64_t failed_session() {
    flow::testing::fail_session_numbered(state_, 7);
    return 7;
  }

  // Copies the id while the guard lives, so the caller compares it without holding the lock.
  std::optional<std::uint64_t> active() {
    auto flow = state_.flow_controller.lock();
    return flow::active_id((*flow)->active);
  }

  parlix::testing::TempDir tmp_;
};

// The slot holds one route: request 2 replaces request 1 before anyone took it, and the second
// take finds nothing. The recovery id 3 of the first call matches no session and does no harm.
TEST_F(Routing, TheSecondRouteWaitsAndIsTakenOnce) {
  ASSERT_TRUE(open_settings_with_route(app_, state_, SettingsRouteTarget::SttModel(), 3));
  ASSERT_TRUE(
      open_settings_with_route(app_, state_, SettingsRouteTarget::Provider("gone"), std::nullopt));
  // A provider that is not configured arrives without its id.
  EXPECT_EQ(take(), R"({"requestId":2,"target":{"kind":"provider","providerId":null},)"
                    R"("recoverySessionId":null})");
  EXPECT_EQ(take(), "null");
  // Both events reach the settings window although it is hidden.
  (void)app_.hide_window("settings");
  ASSERT_TRUE(
      open_settings_with_route(app_, state_, SettingsRouteTarget::Permissions(), std::nullopt));
  const auto sent = app_.events().emitted("settings-route");
  // Three calls, three events: the route that was replaced in the slot had been sent too.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(sent[2].payload)["requestId"], 3);
}

// The same call treats two sessions differently by phase: 7 has failed and is kept with its id in
// the route, while 9 is still recording and is ended although its id matches.
TEST_F(Routing, AFailedSessionStaysOpenForRecoveryAndARecordingOneEnds) {
  const auto id = failed_session();
  ASSERT_TRUE(open_settings_with_route(app_, state_, SettingsRouteTarget::AudioInput(), id));
  EXPECT_EQ(active(), id);
  // The session lives on without its bar, which is hidden while the settings are open.
  EXPECT_FALSE(app_.window_state("main")->visible);
  EXPECT_EQ(nlohmann::json::parse(take())["recoverySessionId"], id);

  // A stale discard changes nothing; the active one ends the session.
  EXPECT_TRUE(discard_flow_recovery(app_, state_, id + 1));
  EXPECT_EQ(active(), id);
  EXPECT_TRUE(discard_flow_recovery(app_, state_, id));
  EXPECT_EQ(active(), std::nullopt);

  // Started after session 7 was discarded, so it is the one active session.
  flow::testing::start_session_numbered(state_, 9, flow::FlowPhase::RecordingForScenario);
  ASSERT_TRUE(open_settings_with_route(app_, state_, SettingsRouteTarget::AudioInput(), 9));
  EXPECT_EQ(active(), std::nullopt);
  EXPECT_TRUE(nlohmann::json::parse(take())["recoverySessionId"].is_null());
}

// Follows the order of a resume: no session 4 exists, so the call fails at the check, yet the
// settings window is already hidden.
TEST_F(Routing, AResumeOfAStaleSessionHidesTheSettingsAndAnswersTheCheck) {
  ASSERT_TRUE(app_.show_window("settings"));
  const auto resumed = resume_flow_recovery(app_, state_, 4);
  ASSERT_FALSE(resumed);
  // The command passes its own name to the check, and the error text carries it.
  EXPECT_NE(resumed.error().find("resume_flow_recovery"), std::string::npos) << resumed.error();
  EXPECT_FALSE(app_.window_state("settings")->visible);

  const auto id = failed_session();
  // With the failed session active the check passes, so the call gets as far as looking for the
  // bar, which is now gone.
  ASSERT_TRUE(app_.close_window("main"));
  EXPECT_EQ(resume_flow_recovery(app_, state_, id).error(), "Главное окно Parlix не найдено");
}

TEST_F(Routing, OnboardingIsWrittenBeforeTheFlagIsSet) {
  settings_store::ONBOARDING_DONE = false;
  {
    // Makes just the write of onboarding.json fail; the guard's block ends before the second call,
    // which therefore writes normally.
    settings_store::testing::FileHookGuard hook(
        [](settings_store::FileOp op, const fs::path& path) -> std::optional<std::string> {
          if (op == settings_store::FileOp::Write && path.filename() == "onboarding.json") {
            return "disk full";
          }
          return std::nullopt;
        });
    const auto failed = complete_onboarding(app_);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Store error: onboarding: ")) << failed.error();
    // The failed write must leave the flag down, or the program would take onboarding as done with
    // nothing saved.
    EXPECT_FALSE(settings_store::ONBOARDING_DONE.load());
  }
  ASSERT_TRUE(complete_onboarding(app_));
  EXPECT_TRUE(settings_store::ONBOARDING_DONE.load());
  // Counts both calls, so the failed one sent no event.
  EXPECT_EQ(app_.events().emitted("onboarding-completed").size(), 1u);
  // The flag is process-wide and would otherwise reach later tests.
  settings_store::ONBOARDING_DONE = false;
}

// The update window comes from the configured windows of SetUp; without it the call would log an
// error and return before showing anything.
TEST_F(Routing, TheUpdateWindowIsShownAndFocused) {
  // Captures from before the call, as the line looked for is the first thing it logs.
  parlix::testing::LogCapture log("parlix_lib::commands");
  open_update_window(app_);
  EXPECT_TRUE(log.has("open_update_window: opening update"));
  EXPECT_TRUE(app_.window_state("update")->visible);
  EXPECT_TRUE(app_.window_state("update")->focused);
}

}  // namespace routing_test
}  // namespace parlix::commands::routing
