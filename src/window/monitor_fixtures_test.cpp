/*
 * Checks the conversion to physical pixels, the matching of the primary and the window's monitor,
 * and the whole path through a headless shell. The first two tests call the conversion functions
 * directly with hand-made answers, failures included. The last one lets the shell work out the
 * window's monitor from its position, so it also covers the order in which the answers are fetched
 * and joined.
 */
#include "window/monitor_fixtures.hpp"

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "platform/shell/headless.hpp"

namespace parlix::window {
namespace monitor_fixtures_test {

using record_bar_placement::MonitorFixture;
using record_bar_placement::MonitorFixtures;
using record_bar_placement::PhysicalRect;
using shell::Monitor;
using shell::Rect;

// The two monitors stand side by side: the left one covers x from 0 to 1280, the right one from
// 1280 to 2240. Both have scale 1, so their logical and physical numbers are the same.
const Monitor kLeft{"Left model", {0, 0, 1280, 800}, {0, 0, 1280, 770}, 1, false};
const Monitor kRight{"Right model", {1280, 0, 960, 600}, {1280, 30, 960, 570}, 1, true};

TEST(MonitorFixtures, ComeFromTheShellInPhysicalPixels) {
  // The half pixel tests the rounding: 100.25 times 2 is 200.5, which becomes 201. The empty name
  // must come out as no name, and the monitor's own true flag must not reach the fixture.
  const Monitor hidpi{"", {100.25, -50, 1280, 800}, {100.25, -20, 1280, 770}, 2, true};
  EXPECT_EQ(monitor_fixture(hidpi),
            (MonitorFixture{std::nullopt, PhysicalRect{201, -40, 2560, 1540},
                            PhysicalRect{201, -100, 2560, 1600}, 2000, false}));
  EXPECT_EQ(monitor_fixture(kLeft), (MonitorFixture{"Left model", PhysicalRect{0, 0, 1280, 770},
                                                    PhysicalRect{0, 0, 1280, 800}, 1000, false}));
}

TEST(MonitorFixtures, MarkThePrimaryAndFindTheWindowsMonitor) {
  using Answer = shell::Result<std::optional<Monitor>>;
  using List = shell::Result<std::vector<Monitor>>;
  // Differs from the right monitor only in the height of its work area, 500 against 570, which is
  // enough for the two not to match.
  Monitor moved_right = kRight;
  moved_right.work_area.height = 500;
  // The bounds take no part in recognising a monitor.
  Monitor resized_left = kLeft;
  resized_left.geometry.width = 1;
  // In `primaries` no value means that no fixture list is expected at all; otherwise it holds one
  // flag for each expected fixture, in order.
  struct Case {
    std::string_view what;
    Answer primary;
    List monitors;
    Answer window;
    std::optional<std::vector<bool>> primaries;
    std::optional<std::size_t> current;
  };
  for (const auto& c : {
           Case{"both, the right one primary, the window on the left", kRight,
                List{{kLeft, kRight}}, kLeft, std::vector{false, true}, 0},
           Case{"the window's monitor recognised without its bounds", kRight, List{{kLeft, kRight}},
                resized_left, std::vector{false, true}, 0},
           Case{"a window monitor that changed its work area", kRight, List{{kLeft, kRight}},
                moved_right, std::vector{false, true}, std::nullopt},
           Case{"a primary that changed matches nothing", moved_right, List{{kLeft, kRight}},
                kRight, std::vector{false, false}, 1},
           Case{"no primary answer", std::unexpected("gone"), List{{kLeft, kRight}},
                std::unexpected("gone"), std::vector{false, false}, std::nullopt},
           Case{"no monitors but a primary", kRight, List{std::vector<Monitor>{}}, kRight,
                std::vector{true}, 0},
           Case{"neither", std::nullopt, List{std::vector<Monitor>{}}, kRight, std::nullopt,
                std::nullopt},
           Case{"the list cannot be had", kRight, std::unexpected("no display"), kRight,
                std::nullopt, std::nullopt},
       }) {
    const auto fixtures = monitor_fixtures_from(c.primary, c.monitors, c.window);
    ASSERT_EQ(fixtures.has_value(), c.primaries.has_value()) << c.what;
    // Both sides are empty here, as the assertion above has shown, so there is no list to compare.
    if (!fixtures) continue;
    std::vector<bool> primaries;
    for (const auto& m : fixtures->monitors) primaries.push_back(m.primary);
    EXPECT_EQ(primaries, *c.primaries) << c.what;
    EXPECT_EQ(fixtures->current, c.current) << c.what;
  }
}

TEST(MonitorFixtures, FollowTheWindowAcrossTheShellsMonitors) {
  assets::EmbeddedAssets assets;
  const auto context = app_context::build_app_context(assets).value();
  AppState state;
  shell::HeadlessApp app(context, state);
  app.set_monitors({kLeft, kRight});
  // No window yet: the monitors without a current one.
  EXPECT_EQ(available_monitor_fixtures(app, "main")->current, std::nullopt);

  app_context::WindowConfig config;
  config.label = "main";
  config.width = 375;
  config.height = 90;
  ASSERT_TRUE(app.create_window(config));
  auto fixtures = available_monitor_fixtures(app, "main");
  ASSERT_TRUE(fixtures);
  EXPECT_EQ(fixtures->monitors.size(), 2u);
  EXPECT_EQ(fixtures->current, 0u);
  EXPECT_TRUE(fixtures->monitors[1].primary);

  // 1500 lies between 1280 and 2240, on the right monitor; 5000 lies beyond both, so the list
  // stays but has no current entry.
  ASSERT_TRUE(app.set_window_position("main", shell::Point{1500, 100}));
  EXPECT_EQ(available_monitor_fixtures(app, "main")->current, 1u);
  ASSERT_TRUE(app.set_window_position("main", shell::Point{5000, 100}));
  EXPECT_EQ(available_monitor_fixtures(app, "main")->current, std::nullopt);
}

}  // namespace monitor_fixtures_test
}  // namespace parlix::window
