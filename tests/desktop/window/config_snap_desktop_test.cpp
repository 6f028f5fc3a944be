// Turning snapping off in a configuration save while the bar sits snapped at the bottom of a
// real screen: the save leaves a free placement at the bar's centre in the placement file.

#include <thread>

#include "commands/config.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/test_support.hpp"
#include "window_desktop_fixture.hpp"

namespace parlix::window::desktop {
namespace config_snap_desktop_test {

using record_bar_placement::PlacementVersion;
using record_bar_placement::RecordBarMode;
using record_bar_placement::RecordBarPlacement;

class ConfigSnapOnX : public WindowOnX {
 protected:
  void SetUp() override {
    WindowOnX::SetUp();
    state_.provider_store = std::make_shared<settings_store::testing::FakeProviderStore>();
    // Debug: the save sets the log level from the settings, and the persistence logs at debug.
    json::Value settings = json::Value::object();
    settings["logLevel"] = "debug";
    write_settings(settings);
  }

  // The bar snapped at the bottom of the 1280 x 800 screen: 375 x 90 at (452, 510).
  void snapped_bar() {
    create_bar();
    set_placement(RecordBarPlacement::bottom_default());
    resize_bar_window(*shell_, 375, 90, std::nullopt, std::nullopt);
    ASSERT_TRUE(show_overlay_window(*shell_, "main"));
    ASSERT_TRUE(until([&] { return mapped(bar_) && x_position(bar_) == shell::Point{452, 510}; }));
    (*state_.record_bar_placement.lock())->bar_size = record_bar_placement::BarSize{375, 90};
  }

  // A save of `snap` on a thread of its own, while this thread runs the loop.
  void save_snap(bool snap) {
    settings::Settings sent;
    sent.snap_enabled = snap;
    commands::config::SaveConfigurationPayload payload{
        .settings = sent,
        .scenarios = {},
        .dirty_settings_keys = std::vector<std::string>{"snapEnabled"},
        .scenarios_dirty = false};
    std::atomic<bool> done{false};
    std::expected<json::OrderedValue, std::string> answer = std::unexpected("not run");
    std::thread saving([&] {
      answer = commands::config::save_configuration(*shell_, state_, payload);
      done = true;
    });
    const bool finished = until([&] { return done.load(); });
    saving.join();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(answer) << answer.error();
  }
};

TEST_F(ConfigSnapOnX, SnapOffWithTheBarSnappedAtTheBottomSavesAFreeCentrePlacement) {
  snapped_bar();
  save_snap(false);
  const auto stored = stored_placement();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (RecordBarPlacement{PlacementVersion::PhysicalV2, RecordBarMode::Free, 639,
                                         555, std::nullopt}));
  EXPECT_TRUE(log_.has("[record-bar] snap.toggle staged enabled=false point=(452,510)"));
  EXPECT_TRUE(log_.has("[record-bar] persist.success reason=config-snap-toggle"));
}

TEST_F(ConfigSnapOnX, SnapOnOrAFreeBarStagesNothing) {
  snapped_bar();
  save_snap(false);
  const auto free = stored_placement();
  log_.clear();
  // Snapping on changes no placement; off again finds the bar free.
  save_snap(true);
  save_snap(false);
  EXPECT_EQ(stored_placement(), free);
  EXPECT_FALSE(log_.has("snap.toggle staged"));
  EXPECT_FALSE(log_.has("reason=config-snap-toggle"));
}

}  // namespace config_snap_desktop_test
}  // namespace parlix::window::desktop
