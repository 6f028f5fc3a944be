// The record bar as an overlay on a private X server with openbox: created hidden with its
// owner, shown as a sticky keep-above utility window that takes no focus, its corners cut by
// its shape, its moves told apart.
#include <algorithm>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/text_fixture.hpp"
#include "window_desktop_fixture.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace parlix::window::desktop {
namespace overlay_desktop_test {

using ::testing::HasSubstr;
using ::testing::Not;

// The rectangles of the window's bounding shape, read on a connection of the test's own.
std::vector<XRectangle> bounding_shape(std::uint64_t window) {
  std::vector<XRectangle> out;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return out;
  int count = 0, ordering = 0;
  XRectangle* rects =
      XShapeGetRectangles(display, static_cast<Window>(window), ShapeBounding, &count, &ordering);
  if (rects != nullptr) {
    out.assign(rects, rects + count);
    XFree(rects);
  }
  XCloseDisplay(display);
  return out;
}

class OverlayOnX : public WindowOnX {};

// Unmapped, or mapped for its page's unseen first draw: out of the window manager's hands and
// wholly left of and above the screen.
bool unseen(const std::string& info) {
  if (info.find("Map State: IsUnMapped") != std::string::npos) return true;
  const auto number = [&](std::string_view key) {
    const auto at = info.find(key);
    return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + key.size());
  };
  return info.find("Override Redirect State: yes") != std::string::npos &&
         number("Absolute upper-left X:") + number("Width:") <= 0 &&
         number("Absolute upper-left Y:") + number("Height:") <= 0;
}

TEST_F(OverlayOnX, CreationLeavesTheBarUnmappedWithOwnerOneAndASecondCallMakesNoOther) {
  create_bar();
  EXPECT_EQ(CURRENT_MAIN_WINDOW_OWNER.load(), 1u);
  pump(300ms);
  EXPECT_TRUE(unseen(output_of("xwininfo -id " + hex(bar_))))
      << output_of("xwininfo -id " + hex(bar_));
  EXPECT_TRUE(log_.has("[record-bar] observer installed owner=1 ns_window=" + hex(bar_)));

  ASSERT_TRUE(create_main_overlay_window(*shell_));
  EXPECT_EQ(NEXT_MAIN_WINDOW_OWNER.load(), 2u);
  EXPECT_EQ(*shell_->native_window_id("main"), bar_);
  EXPECT_TRUE(log_.has("[record-bar] observer install skipped owner=1 ns_window=" + hex(bar_)));
  EXPECT_TRUE(unseen(output_of("xwininfo -id " + hex(bar_))))
      << output_of("xwininfo -id " + hex(bar_));
}

TEST_F(OverlayOnX, AShownBarIsAStickyKeepAboveUtilityWindowThatTakesNoInput) {
  create_bar();
  show_bar_at(shell::Point{300, 200});
  ASSERT_TRUE(
      until([&] { return xprop(bar_).find("_NET_WM_STATE_SKIP_PAGER") != std::string::npos; }));
  const std::string props = xprop(bar_);
  for (const char* state :
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_THAT(props, HasSubstr(state));
  }
  // A window manager that knows the sticky state shows it; openbox keeps a window on every
  // desktop through _NET_WM_DESKTOP alone.
  if (output_of("xprop -root _NET_SUPPORTED").find("_NET_WM_STATE_STICKY") != std::string::npos) {
    EXPECT_THAT(props, HasSubstr("_NET_WM_STATE_STICKY"));
  }
  EXPECT_THAT(props, HasSubstr("_NET_WM_DESKTOP(CARDINAL) = 4294967295"));
  EXPECT_THAT(props, HasSubstr("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_UTILITY"));
  EXPECT_THAT(props, HasSubstr("Client accepts input or input focus: False"));
  EXPECT_THAT(props, HasSubstr("_NET_WM_USER_TIME(CARDINAL) = 0"));
  // Motif hints: decorations given (flag 2), and none of them.
  EXPECT_THAT(props, HasSubstr("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"));
  EXPECT_THAT(props, HasSubstr("_NET_WM_NAME(UTF8_STRING) = \"Parlix\""));
  EXPECT_THAT(output_of("xwininfo -id " + hex(bar_)), HasSubstr("Depth: 32"));
  EXPECT_TRUE(log_.has("main overlay: shown level=101 behavior=329 on_active_space=true"));
}

TEST_F(OverlayOnX, AnotherApplicationKeepsTheFocusWhileTheBarShowsAndIsClicked) {
  parlix::testing::TextFixture fixture;
  ASSERT_TRUE(fixture.start({}));
  std::uint64_t front = 0;
  ASSERT_TRUE(until([&] { return (front = active_window()) != 0; }));

  // The bar over the fixture's top-left corner, its click on the part above the fixture.
  const auto fixture_at = x_position(front);
  ASSERT_TRUE(fixture_at);
  const shell::Point bar_at{std::max(0.0, fixture_at->x - 100), std::max(0.0, fixture_at->y - 40)};

  create_bar();
  EXPECT_EQ(active_window(), front);
  show_bar_at(bar_at);
  pump(500ms);
  EXPECT_EQ(active_window(), front);

  xdotool({"mousemove", "--sync", std::to_string(static_cast<int>(fixture_at->x) + 20),
           std::to_string(static_cast<int>(fixture_at->y) + 20)});
  xdotool({"click", "1"});
  pump(500ms);
  EXPECT_EQ(active_window(), front);
  screenshot("bar-over-fixture", 0, 0, 1000, 600);
}

TEST_F(OverlayOnX, RoundedCornersAreTheWindowsShapeAndZeroIsThePlainRectangle) {
  create_bar();
  show_bar_at(shell::Point{100, 100});
  ASSERT_TRUE(round_window_corners(*shell_, "main", 12));
  ASSERT_TRUE(until([&] { return bounding_shape(bar_).size() > 1; }));
  const auto rounded = bounding_shape(bar_);
  // Rows of the corners are shorter than the window; the middle is whole.
  EXPECT_LT(rounded.front().width, 375);
  const std::string shaped = output_of("xwininfo -shape -id " + hex(bar_));
  EXPECT_THAT(shaped, HasSubstr("Window shape extents:"));
  EXPECT_THAT(shaped, Not(HasSubstr("No window shape defined")));
  screenshot("bar-rounded", 80, 80, 420, 130);

  ASSERT_TRUE(round_window_corners(*shell_, "main", 0));
  ASSERT_TRUE(until([&] { return bounding_shape(bar_).size() == 1; }));
  const auto plain = bounding_shape(bar_);
  EXPECT_EQ(plain.front().width, 375);
  EXPECT_EQ(plain.front().height, 90);
  EXPECT_THAT(output_of("xwininfo -shape -id " + hex(bar_)), HasSubstr("No window shape defined"));
}

TEST_F(OverlayOnX, TheProgramsMovesAndTheWindowManagersAreToldApart) {
  create_bar();
  show_bar_at(shell::Point{100, 100});
  // The test's own placement is not the program's move: it comes back as observed, and were it
  // to come after the program's request, it would be taken for the user's.
  ASSERT_TRUE(
      until([&] { return log_.has("[record-bar] move origin=observed point=(100, 100)"); }));
  set_placement(record_bar_placement::RecordBarPlacement{
      record_bar_placement::PlacementVersion::PhysicalV1, record_bar_placement::RecordBarMode::Free,
      400, 300, std::nullopt});
  position_main_window(*shell_);
  ASSERT_TRUE(
      until([&] { return log_.has("[record-bar] move origin=programmatic point=(400, 300)"); }));

  xdotool({"windowmove", "--sync", hex(bar_), "520", "340"});
  ASSERT_TRUE(
      until([&] { return log_.has("[record-bar] move origin=observed point=(520, 340)"); }));

  // Where it already is: no request, so no move is reported either.
  const auto reported = log_.count("move origin=");
  move_main_window_to_target(*shell_, "main", PhysicalPoint{520, 340}, "cursor-drag");
  pump(300ms);
  EXPECT_EQ(log_.count("move origin="), reported);
  EXPECT_TRUE(log_.has("[record-bar] move skipped reason=cursor-drag target=(520, 340)"));
}

}  // namespace overlay_desktop_test
}  // namespace parlix::window::desktop
