#include "startup/idle_unloader.hpp"

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "platform/shell/headless.hpp"
#include "support/log_capture.hpp"

namespace parlix::startup {
namespace idle_unloader_test {

using namespace std::chrono_literals;

TEST(IdleUnloader, PollsAtMostEveryFiveSeconds) {
  const std::vector<std::pair<std::uint64_t, std::chrono::seconds>> cases{
      {0, 5s}, {1, 1s}, {3, 3s}, {4, 4s}, {5, 5s}, {600, 5s}};
  for (const auto& [idle, interval] : cases) EXPECT_EQ(stt_idle_poll_interval(idle), interval);
}

class IdlePoll : public ::testing::Test {
 protected:
  IdlePoll() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {}

  parlix::testing::LogCapture log_{"parlix_lib", logging::Level::Debug};
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
};

TEST_F(IdlePoll, WithoutAWorkerPollsPassSilently) {
  EXPECT_EQ(stt_idle_poll(app_, 0), IdlePollOutcome::Busy);
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(IdlePoll, ARecordingOrARunningSessionKeepsTheWorker) {
  {
    auto recording = state_.recording_state->lock();
    (*recording)->active = true;
  }
  EXPECT_EQ(stt_idle_poll(app_, 0), IdlePollOutcome::Busy);
  {
    auto recording = state_.recording_state->lock();
    (*recording)->active = false;
    auto flow = state_.flow_controller.lock();
    ASSERT_TRUE((*flow)->start_session({}, flow::FlowPhase::TranscribingForScenario,
                                       scenarios::ScenarioKind::Voice));
  }
  EXPECT_EQ(stt_idle_poll(app_, 0), IdlePollOutcome::Busy);
  EXPECT_TRUE(log_.messages().empty());
}

// A worker never used is unloaded only when the quiet period is 0.
TEST_F(IdlePoll, AWorkerNeverUsedIsKeptWithAQuietPeriod) {
  EXPECT_EQ(stt_idle_poll(app_, 3), IdlePollOutcome::Busy);
}

}  // namespace idle_unloader_test
}  // namespace parlix::startup
