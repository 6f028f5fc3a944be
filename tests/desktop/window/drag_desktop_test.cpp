// The record bar's drag on a private X server with openbox: xdotool presses on the bar, the
// front end's "begin_record_bar_drag" starts the drag, and the program moves the window with the
// pointer, pulls it onto the centre line, snaps it and saves where it was released.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "window_desktop_fixture.hpp"

namespace parlix::window::desktop {
namespace drag_desktop_test {

using record_bar_placement::PlacementVersion;
using record_bar_placement::RecordBarMode;
using record_bar_placement::RecordBarPlacement;

// The screen is 1280 x 800 and the bar 375 x 90: its centre line is x = 452, its top place
// (200 below the work area's top) y = 200.
constexpr int kCentreX = 452;
constexpr int kTopY = 200;

class DragOnX : public WindowOnX {
 protected:
  // The bar at (100, 450), the button pressed on it 20 right and 30 below its corner, the drag
  // begun as the front end begins it.
  void press_and_begin() {
    create_bar();
    show_bar_at(shell::Point{100, 450});
    xdotool({"mousemove", "--sync", "120", "480"});
    xdotool({"mousedown", "1"});
    ASSERT_TRUE(begin_record_bar_drag(*shell_));
  }

  // The pointer to (x, y), in small steps as a hand moves it, each one seen by the worker.
  void drag_to(int x, int y) {
    const auto from = x_position(bar_);
    ASSERT_TRUE(from);
    int cx = static_cast<int>(from->x) + 20, cy = static_cast<int>(from->y) + 30;
    while (cx != x || cy != y) {
      cx += std::clamp(x - cx, -12, 12);
      cy += std::clamp(y - cy, -12, 12);
      xdotool({"mousemove", "--sync", std::to_string(cx), std::to_string(cy)});
      pump(40ms);
    }
  }

  // Releases the button and waits until the drag is over.
  void release() {
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(until([&] {
      auto controller = state_.record_bar_placement.lock();
      return controller && !(*controller)->drag;
    }));
  }
};

TEST_F(DragOnX, TheBarFollowsThePointerAndTheCentreLinePullsAndLetsGo) {
  press_and_begin();
  drag_to(300, 480);
  ASSERT_TRUE(until([&] { return x_position(bar_) == shell::Point{280, 450}; }));

  // Within 48 pixels of the centre line the bar is captured and eases onto it.
  drag_to(kCentreX + 20 - 30, 480);
  ASSERT_TRUE(until([&] { return log_.has("[record-bar] center-magnet captured generation=1"); }));
  ASSERT_TRUE(until([&] { return x_position(bar_) && x_position(bar_)->x == kCentreX; }));
  screenshot("drag-centred", 0, 300, 1280, 300);
  // Up to 72 away it stays held; beyond, it lets go and follows the pointer again.
  drag_to(kCentreX + 20 + 60, 480);
  pump(200ms);
  EXPECT_EQ(x_position(bar_)->x, kCentreX);
  EXPECT_FALSE(log_.has("center-magnet released"));
  drag_to(kCentreX + 20 + 100, 480);
  ASSERT_TRUE(until([&] { return log_.has("[record-bar] center-magnet released generation=1"); }));
  ASSERT_TRUE(until([&] { return x_position(bar_) == shell::Point{kCentreX + 100, 450}; }));
  release();
}

TEST_F(DragOnX, ReleasedNearTheTopTheBarSnapsThereAndThePlaceIsSaved) {
  press_and_begin();
  drag_to(kCentreX + 20 + 10, kTopY + 30 + 25);
  ASSERT_TRUE(until([&] {
    auto controller = state_.record_bar_placement.lock();
    return controller && (*controller)->drag && (*controller)->drag->snap_preview &&
           (*controller)->drag->snap_preview->second == RecordBarMode::Top;
  }));
  screenshot("drag-before-snap", 0, 0, 1280, 500);
  release();
  EXPECT_TRUE(until([&] { return log_.has("mode=top"); }));
  ASSERT_TRUE(until([&] { return x_position(bar_) == shell::Point{kCentreX, kTopY}; }));
  EXPECT_TRUE(log_.has(
      fmt::format("[record-bar] move reason=finalize-semantic target=({}, {})", kCentreX, kTopY)));
  ASSERT_TRUE(until([&] { return stored_placement().has_value(); }));
  EXPECT_EQ(stored_placement(),
            (RecordBarPlacement{PlacementVersion::PhysicalV2, RecordBarMode::Top, std::nullopt,
                                std::nullopt, std::nullopt}));
  screenshot("drag-snapped-top", 0, 0, 1280, 500);
}

TEST_F(DragOnX, APressAndReleaseWithoutMovementSavesNothing) {
  press_and_begin();
  pump(200ms);
  release();
  EXPECT_TRUE(log_.has("[record-bar] finalize no-op source="));
  EXPECT_EQ(x_position(bar_), (shell::Point{100, 450}));
  EXPECT_FALSE(stored_placement());
}

TEST_F(DragOnX, WithSnappingOffThereIsNoMagnetAndTheReleaseSavesAFreePlace) {
  write_settings(json::Value{{"snapEnabled", false}});
  press_and_begin();
  drag_to(kCentreX + 20, kTopY + 30);
  ASSERT_TRUE(until([&] { return x_position(bar_) == shell::Point{kCentreX, kTopY}; }));
  release();
  EXPECT_FALSE(log_.has("center-magnet"));
  ASSERT_TRUE(until([&] { return stored_placement().has_value(); }));
  EXPECT_EQ(stored_placement(),
            (RecordBarPlacement{PlacementVersion::PhysicalV2, RecordBarMode::Free, kCentreX + 187,
                                kTopY + 45, std::nullopt}));
}

}  // namespace drag_desktop_test
}  // namespace parlix::window::desktop
