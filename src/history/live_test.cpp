// A dictation's recognition reaches its history entry only while its flow session is current.
#include "history/live.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "platform/shell/headless.hpp"

namespace parlix::history::live {
namespace live_test {

class HistoryLive : public ::testing::Test {
 protected:
  HistoryLive() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    detail::set_send_observer(
        [this](const EntryId& id, const Recognition& r) { sent_.emplace_back(id, r.id); });
  }
  ~HistoryLive() override { detail::set_send_observer({}); }

  std::uint64_t start(std::optional<EntryId> entry) {
    auto flow = state_.flow_controller.lock();
    const auto id =
        *(*flow)->start_session({}, flow::FlowPhase::TranscribingForScenario, std::nullopt);
    (*flow)->active->data_mut()->history_entry_id = std::move(entry);
    return id;
  }

  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  std::vector<std::pair<EntryId, std::string>> sent_;
  const EntryId entry_ = EntryId::compose(1700000000000, 42);
};

TEST_F(HistoryLive, TheRecognitionGoesToTheEntryOfTheCurrentGeneration) {
  const auto session = start(entry_);
  Recognition r;
  r.id = "r1";
  for_generation(app_, state_, session, 1, r);
  EXPECT_THAT(sent_, ::testing::ElementsAre(std::pair{entry_, std::string("r1")}));
}

TEST_F(HistoryLive, AStaleSessionGenerationOrAnEntrylessSessionSendsNothing) {
  const auto session = start(entry_);
  for_generation(app_, state_, session + 1, 1, Recognition{});
  for_generation(app_, state_, session, 2, Recognition{});
  const auto entryless = start(std::nullopt);
  for_generation(app_, state_, entryless, 1, Recognition{});
  {
    auto flow = state_.flow_controller.lock();
    (*flow)->clear_session();
  }
  for_generation(app_, state_, entryless, 1, Recognition{});
  EXPECT_TRUE(sent_.empty());
}

}  // namespace live_test
}  // namespace parlix::history::live
