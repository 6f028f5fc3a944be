/*
 * Drives the window functions on a headless shell and checks the window state, the controller's
 * queue, the log and the saved file. Each test creates the bar window with make_bar, sets a
 * placement where it needs one, calls the function under test and reads the result back. All but
 * the first run at scale 1, where logical and physical numbers agree, so a placement's coordinates
 * can be compared directly with a shell::Point.
 */
#include "window/sizing.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "window/test_support.hpp"

namespace parlix::window {
namespace sizing_test {

using record_bar_placement::PlacementVersion;
using record_bar_placement::RecordBarMode;
using record_bar_placement::RecordBarPlacement;
using ::testing::Contains;
using ::testing::HasSubstr;

RecordBarPlacement free_at(std::int32_t x, std::int32_t y) {
  return RecordBarPlacement{PlacementVersion::PhysicalV1, RecordBarMode::Free, x, y, std::nullopt};
}

// One monitor of 1280 x 800 logical pixels at scale 2 (2560 x 1600 physical), a panel of 50
// logical pixels at the top.
shell::Monitor retina() {
  return shell::Monitor{"retina", {0, 0, 1280, 800}, {0, 50, 1280, 750}, 2, true};
}

class Sizing : public testing::WindowFixture {
 protected:
  // The scale is set first so that the window is created under it. A failed assertion in here ends
  // only this helper, not the test that called it.
  void make_bar(double scale = 1) {
    app_.set_scale_factor(scale);
    ASSERT_TRUE(create_main_overlay_window(app_));
  }
};

// The cases share one window and run in order. The last four are refused, so the bar height of 80
// and centre of 60 they expect are the ones "centre given" stored.
TEST_F(Sizing, ResizeEdgeCasesAtScaleTwo) {
  app_.set_monitors({retina()});
  make_bar(2);
  struct Case {
    std::string name;
    double width;
    double height;
    std::optional<double> bar_height;
    std::optional<double> bar_center;
    // The logical window size afterwards; none: the call changed nothing.
    std::optional<shell::Size> window;
    BarSize bar;
    std::int32_t center;
    std::string warning;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In "zero height" the window is 2 physical pixels high: the default bar of 180 is cut to 2, and
  // centre 0 is shifted to 0.5, which gives 1. In "bar taller than content" 250 exceeds 200, so
  // the bar returns to 90 * 2 = 180, and without a centre the offset is half of 400.
  const auto cases = {
      Case{"no overrides", 375, 90, std::nullopt, std::nullopt, shell::Size{375, 90},
           BarSize{750, 180}, 90, ""},
      Case{"bar height 40", 375, 90, 40, std::nullopt, shell::Size{375, 90}, BarSize{750, 80}, 90,
           ""},
      Case{"zero height", 375, 0, std::nullopt, 0, shell::Size{375, 1}, BarSize{750, 2}, 1, ""},
      Case{"bar taller than content", 375, 200, 250, std::nullopt, shell::Size{375, 200},
           BarSize{750, 180}, 200, ""},
      Case{"negative centre", 375, 200, 40, -3, shell::Size{375, 200}, BarSize{750, 80}, 200, ""},
      Case{"centre below content", 375, 200, 40, 201, shell::Size{375, 200}, BarSize{750, 80}, 200,
           ""},
      Case{"centre given", 375, 200, 40, 30, shell::Size{375, 200}, BarSize{750, 80}, 60, ""},
      Case{"zero width", 0, 300, 40, 30, std::nullopt, BarSize{750, 80}, 60,
           "resize invalid content_width=0"},
      Case{"negative width", -5, 300, 40, 30, std::nullopt, BarSize{750, 80}, 60,
           "resize invalid content_width=-5"},
      Case{"infinite width", std::numeric_limits<double>::infinity(), 300, 40, 30, std::nullopt,
           BarSize{750, 80}, 60, "resize invalid content_width=inf"},
      Case{"height not a number", 375, nan, 40, 30, std::nullopt, BarSize{750, 80}, 60,
           "resize invalid content_height=nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = main_state().size;
    log_.clear();
    resize_bar_window(app_, c.width, c.height, c.bar_height, c.bar_center);
    EXPECT_EQ(main_state().size, c.window.value_or(before));
    const auto size = window_physical_size(app_, "main");
    ASSERT_TRUE(size);
    EXPECT_EQ(bar_window_size(app_, "main", size->width, size->height), c.bar);
    EXPECT_EQ(bar_center_offset(app_, "main", size->height), c.center);
    if (c.warning.empty()) {
      EXPECT_TRUE(log_.warnings().empty()) << ::testing::PrintToString(log_.warnings());
    } else {
      EXPECT_THAT(log_.warnings(), Contains("[record-bar] " + c.warning));
    }
  }
}

TEST_F(Sizing, AFreeBarGrowsDownwardOnItsCentreLineUnlessTheWorkAreaEnds) {
  make_bar();
  set_placement(free_at(300, 200));
  position_main_window(app_);
  ASSERT_EQ(main_state().position, (shell::Point{300, 200}));

  resize_bar_window(app_, 375, 300, 90, 45);
  EXPECT_EQ(main_state().size, (shell::Size{375, 300}));
  // The bar's centre stays at 245: the window's top stays where it was.
  EXPECT_EQ(main_state().position, (shell::Point{300, 200}));
  // With both values gone the centre is half the new height, again 45, so shrinking also gives 245
  // - 45 = 200.
  resize_bar_window(app_, 375, 90, std::nullopt, std::nullopt);
  EXPECT_EQ(main_state().position, (shell::Point{300, 200}));

  // Near the bottom the work area pushes the taller window up.
  ASSERT_TRUE(app_.move_by_user("main", shell::Point{300, 650}));
  // The centre line is 650 + 45 = 695, which asks for a top of 650. The work area ends at 800, so
  // a window of 300 can start no lower than 500.
  resize_bar_window(app_, 375, 300, 90, 45);
  EXPECT_EQ(main_state().position, (shell::Point{300, 500}));
  EXPECT_TRUE(log_.has("[record-bar] move reason=resize-preserve-free target=(300, 500)"));
}

TEST_F(Sizing, ABottomBarStaysSnappedWhenItsWindowGrows) {
  make_bar();
  set_placement(RecordBarPlacement::bottom_default());
  position_main_window(app_);
  // 1280 x 800: x = (1280 - 375) / 2; y = 800 - 90 - 200.
  ASSERT_EQ(main_state().position, (shell::Point{452, 510}));
  // A picker list above the bar: the bar keeps its line (centre 555), the window grows upward.
  resize_bar_window(app_, 400, 300, 90, 255);
  // x is (1280 - 400) / 2 = 440 and y is 555 - 255 = 300.
  EXPECT_EQ(main_state().position, (shell::Point{440, 300}));
  EXPECT_TRUE(log_.has("[record-bar] move reason=resize-reapply-semantic target=(440, 300)"));
}

TEST_F(Sizing, RestoreMovesToTheStoredPlacementAndOntoAMonitorWhenItIsOffEveryOne) {
  make_bar();
  set_placement(free_at(100, 120));
  position_main_window(app_);
  EXPECT_EQ(main_state().position, (shell::Point{100, 120}));
  EXPECT_TRUE(log_.has(
      "[record-bar] restore reason=restore mode=Free monitor_index=Some(0) "
      "monitor_name=Some(\"headless\") target=(100, 120) target_source=persisted window=375x90 "
      "work_area=Some(PhysicalRect { x: 0, y: 0, width: 1280, height: 800 }) bounds=Some("
      "PhysicalRect { x: 0, y: 0, width: 1280, height: 800 }) scale_milli=Some(1000)"));

  set_placement(free_at(9000, -4000));
  position_main_window(app_);
  // The bottom default would give x = 452, so this result shows that the stored point was brought
  // inside the monitor and not replaced.
  EXPECT_EQ(main_state().position, (shell::Point{1280 - 375, 0}));
}

TEST_F(Sizing, AMoveToWhereTheWindowIsSendsNothingAndAFailedOneKeepsNoMarker) {
  make_bar();
  ASSERT_TRUE(app_.set_window_position("main", shell::Point{10, 20}));
  const auto before = app_.calls().size();
  move_main_window_to_target(app_, "main", PhysicalPoint{10, 20}, "cursor-drag");
  // The call count shows that no request reached the shell, the empty queue that no marker was
  // left.
  EXPECT_EQ(app_.calls().size(), before);
  EXPECT_TRUE(controller().programmatic_moves.empty());
  EXPECT_TRUE(log_.has("[record-bar] move skipped reason=cursor-drag target=(10, 20)"));

  app_.refuse_requests("main", shell::WindowRequest::Move, "no move");
  move_main_window_to_target(app_, "main", PhysicalPoint{30, 40}, "cursor-drag");
  EXPECT_TRUE(controller().programmatic_moves.empty());
  // Token 1 is the first one handed out: the skipped move above used none.
  EXPECT_TRUE(log_.has("move failed marker-clear reason=cursor-drag token=1 cleared=true"));
  EXPECT_THAT(log_.warnings(),
              Contains("[record-bar] move failed reason=cursor-drag target=(30, 40): no move"));
}

TEST_F(Sizing, TheFlushWritesThePendingCandidateOnce) {
  make_bar();
  // An expected that holds an error is unequal to false, so a failed flush cannot pass here as
  // nothing to save.
  EXPECT_EQ(flush_record_bar_candidate(app_, state_, "flush"), false);
  EXPECT_FALSE(stored_placement());
  {
    // The inner scope releases the lock before the flush, which takes the same one.
    auto c = state_.record_bar_placement.lock();
    ASSERT_TRUE(c);
    (void)(*c)->queue_candidate(free_at(5, 6));
  }
  EXPECT_EQ(flush_record_bar_candidate(app_, state_, "flush"), true);
  EXPECT_EQ(stored_placement(), free_at(5, 6));
  EXPECT_EQ(flush_record_bar_candidate(app_, state_, "flush"), false);

  // Comes last because the slot cannot be locked afterwards. The error is then the lock's own,
  // passed on as its display text.
  poison(state_.record_bar_placement);
  const auto failed = flush_record_bar_candidate(app_, state_, "flush");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("record bar placement"));
}

}  // namespace sizing_test
}  // namespace parlix::window
