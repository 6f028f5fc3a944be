/*
 * Checks the placement arithmetic against hand-computed numbers: rounding of scales and lengths,
 * monitor choice, window positions, and the snapping, easing and centre magnet of a drag. Small
 * builders make monitors, hints and placements, and tables of cases feed them to the functions
 * under test, each case naming itself in a failure. Most numbers come from one worked example, an
 * 800 x 600 screen with a 375 x 90 bar, so a change to a margin, radius or rounding rule shows up
 * in several tables at once. The magnet test is the exception to independent cases: its steps
 * share one magnet and must run in order.
 */
#include "record_bar_placement/geometry.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace parlix::record_bar_placement {
namespace geometry_test {

using namespace std::chrono_literals;

// The ends of the 32-bit range, used to place inputs where a sum, a centre or a snap target no
// longer fits and the 64-bit intermediate values matter.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Without explicit bounds the whole monitor equals its work area, so only tests that need a panel,
// where the two rectangles differ, have to pass both.
MonitorFixture monitor(std::optional<std::string> name, PhysicalRect work_area,
                       bool primary = false, std::uint32_t scale_milli = 1000,
                       std::optional<PhysicalRect> bounds = std::nullopt) {
  return MonitorFixture{std::move(name), work_area, bounds.value_or(work_area), scale_milli,
                        primary};
}

// The monitor of the worked example: a 800 x 600 screen with a 50-pixel panel on top.
MonitorFixture example_monitor(std::uint32_t scale_milli = 1000) {
  // Work area and bounds differ on purpose: the top place is measured from the work area (50 + 200
  // = 250), while the center place comes from the whole screen ((600 - 90) / 2 = 255). Mixing up
  // the two rectangles changes a result.
  return monitor("DP-1", {0, 50, 800, 550}, true, scale_milli, PhysicalRect{0, 0, 800, 600});
}

// Builds a hint from the same rectangle type as the fixtures, so a case can repeat a monitor's
// work area exactly or alter one side of it. The scale is a constant 1000, as no case here varies
// it.
MonitorHint hint(std::optional<std::string> name, PhysicalRect area) {
  return MonitorHint{std::move(name), WorkAreaHint{area.x, area.y, area.width, area.height}, 1000};
}

// Sets the mode alone and leaves the other members at their defaults. The drag test compares whole
// placements with this, so a snapped placement must not carry leftover coordinates or a monitor
// hint.
RecordBarPlacement semantic(RecordBarMode mode) {
  RecordBarPlacement p;
  p.mode = mode;
  return p;
}

// Coordinates are optional so that a case can describe an incomplete free placement, such as one
// without y, which has to yield no window position. No monitor hint is set; a test that wants one
// adds it afterwards.
RecordBarPlacement free_at(PlacementVersion version, std::optional<std::int32_t> x,
                           std::optional<std::int32_t> y) {
  RecordBarPlacement p;
  p.version = version;
  p.mode = RecordBarMode::Free;
  p.x = x;
  p.y = y;
  return p;
}

// Results are compared as text so that a failure prints a readable index or "none". Different
// values give different strings, so the comparison is as strict as one on the optionals.
std::string text(std::optional<std::size_t> index) {
  return index ? std::to_string(*index) : "none";
}

// A plain point converts to the optional parameter, which lets functions returning a point and
// functions returning an optional point share this helper.
std::string text(std::optional<PhysicalPoint> p) {
  return p ? "(" + std::to_string(p->x) + ", " + std::to_string(p->y) + ")" : "none";
}

TEST(PlacementLengths, ScaleFactorsAndScaledLengthsRoundAsStored) {
  struct Case {
    double factor;
    std::uint32_t milli;
  };
  // The upper limit is met from just above: 4294967.2955 times 1000 is about 4294967295.5, which
  // would round past 32 bits and is held at the maximum. NaN and infinity are listed because
  // converting them straight to an integer is undefined in C++.
  for (const auto& [factor, milli] : {
           Case{1.0, 1000},
           Case{2.0, 2000},
           Case{1.0625, 1063},  // 1062.5 exactly: halves away from zero
           Case{0.0004, 0},
           Case{-1.0, 0},
           Case{-0.0, 0},
           Case{std::nan(""), 0},
           Case{4294967.2955, std::numeric_limits<std::uint32_t>::max()},
           Case{1e300, std::numeric_limits<std::uint32_t>::max()},
           Case{std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint32_t>::max()},
       }) {
    EXPECT_EQ(scale_milli_from_factor(factor), milli) << factor;
  }

  struct Length {
    std::uint32_t scale_milli;
    std::uint64_t logical;
    std::uint64_t physical;
  };
  // The last row needs 64-bit arithmetic: 4294967295 * 200 = 858993459000, and dividing by 1000
  // gives 858993459 exactly. The pair 1250 and 1249 brackets the half: 2.500 gives 3 and 2.498
  // gives 2.
  for (const auto& [scale, logical, physical] : {
           Length{1000, 200, 200},
           Length{1500, 48, 72},
           Length{1250, 2, 3},  // 2.5 rounds up
           Length{1249, 2, 2},
           Length{0, 48, 0},
           Length{std::numeric_limits<std::uint32_t>::max(), 200, 858993459},
       }) {
    EXPECT_EQ(scaled_length(scale, logical), physical) << scale << " x " << logical;
  }
}

TEST(PlacementGeometry, RectanglesHoldTheirLeftAndTopEdgesOnly) {
  // The negative origin puts the right edge at -10 + 100 = 90 and the bottom edge at 20 + 50 = 70,
  // so (89, 69) is the last point inside.
  const PhysicalRect r{-10, 20, 100, 50};
  EXPECT_TRUE(r.contains({-10, 20}));
  EXPECT_TRUE(r.contains({89, 69}));
  EXPECT_FALSE(r.contains({90, 30}));
  EXPECT_FALSE(r.contains({0, 70}));
  EXPECT_FALSE(r.contains({-11, 30}));
  // An empty rectangle holds nothing, not even its own corner, because its left edge is also its
  // excluded right edge.
  EXPECT_FALSE((PhysicalRect{kMax, kMax, 0, 0}).contains({kMax, kMax}));
  // The right edge is 2147483646 + 4294967295 = 6442450941, far outside 32 bits. Formed in 32 bits
  // it would wrap and the point would be reported as outside.
  EXPECT_TRUE((PhysicalRect{kMax - 1, 0, 4294967295u, 1}).contains({kMax, 0}));
}

TEST(PlacementGeometry, MonitorChoiceFollowsItsRulesInOrder) {
  // Two monitors share a name, one has none, and the primary is neither first nor last, so the
  // index a case returns tells which rule chose it.
  const std::vector<MonitorFixture> monitors = {
      monitor("DP-1", {0, 0, 1000, 1000}),
      monitor("DP-1", {1000, 0, 1000, 1000}),
      monitor("HDMI-1", {2000, 0, 1000, 1000}, true),
      monitor(std::nullopt, {3000, 0, 1000, 1000}),
  };
  const auto second_area = hint("DP-1", {1000, 0, 1000, 1000});
  // Only the height differs from the second monitor (900 instead of 1000). That is enough to
  // defeat the equal-area rule while the name still matches.
  const auto changed_area = hint("DP-1", {1000, 0, 1000, 900});
  struct Case {
    std::string_view what;
    std::optional<MonitorHint> hint;
    std::optional<PhysicalPoint> point;
    std::optional<std::size_t> current;
    std::optional<std::size_t> chosen;
  };
  // The cases walk down the rules, and each sets up inputs for which a later rule would answer
  // differently. In the first, the point (10, 10) and the current index both favour monitor 0, yet
  // the hint gives 1.
  for (const auto& c : {
           Case{"name and equal work area beat the point", second_area, PhysicalPoint{10, 10}, 0,
                1},
           Case{"changed work area: the named monitor holding the point", changed_area,
                PhysicalPoint{1500, 10}, 0, 1},
           Case{"changed work area: any monitor holding the point", changed_area,
                PhysicalPoint{2500, 10}, 0, 2},
           Case{"changed work area, no point: the first of that name", changed_area, std::nullopt,
                3, 0},
           Case{"unknown name: the current monitor", hint("Gone", {0, 0, 1, 1}), std::nullopt, 3,
                3},
           Case{"current outside the list: the primary", hint("Gone", {0, 0, 1, 1}), std::nullopt,
                9, 2},
           Case{"a hint without a name skips the name rules",
                hint(std::nullopt, {1000, 0, 1000, 1000}), std::nullopt, std::nullopt, 2},
           Case{"no hint: the point decides", std::nullopt, PhysicalPoint{3500, 999}, 0, 3},
           Case{"a right edge belongs to the next monitor", std::nullopt, PhysicalPoint{1000, 10},
                0, 1},
           Case{"a point off every monitor: the primary", std::nullopt, PhysicalPoint{9999, 0},
                std::nullopt, 2},
           Case{"a bottom edge is outside", std::nullopt, PhysicalPoint{10, 1000}, std::nullopt, 2},
       }) {
    EXPECT_EQ(text(resolve_monitor(monitors, c.hint, c.point, c.current)), text(c.chosen))
        << c.what;
  }

  // An empty list gives nothing even though the current index is set, so that index must be
  // checked against the list before use.
  EXPECT_EQ(resolve_monitor({}, second_area, PhysicalPoint{0, 0}, 0), std::nullopt);
  const std::vector<MonitorFixture> no_primary = {monitor("A", {0, 0, 10, 10})};
  // Each rule fails in turn here: unknown name, point outside the only work area, no current
  // monitor, no primary. The first monitor is not taken as a last resort.
  EXPECT_EQ(
      resolve_monitor(no_primary, hint("B", {0, 0, 10, 10}), PhysicalPoint{50, 50}, std::nullopt),
      std::nullopt);

  // Twins in name, work area and scale: the first in the shell's order wins every name rule.
  const std::vector<MonitorFixture> twins = {monitor("Twin", {0, 0, 500, 500}),
                                             monitor("Twin", {0, 0, 500, 500}, true)};
  // The second twin is both current and primary, so falling through to those rules would give 1.
  // The three calls reach the name rules one by one: equal area, then area holding the point, then
  // name alone.
  EXPECT_EQ(resolve_monitor(twins, hint("Twin", {0, 0, 500, 500}), std::nullopt, 1), 0u);
  EXPECT_EQ(resolve_monitor(twins, hint("Twin", {5, 5, 1, 1}), PhysicalPoint{10, 10}, 1), 0u);
  EXPECT_EQ(resolve_monitor(twins, hint("Twin", {5, 5, 1, 1}), std::nullopt, 1), 0u);
}

TEST(PlacementGeometry, FreeBarsAreKeptOnScreenOnlyWhenTheirCentreIsOff) {
  const MonitorFixtures one{{monitor("A", {0, 0, 1000, 800}, true)}, std::nullopt};
  const MonitorFixtures two{
      {monitor("A", {0, 0, 1000, 800}, true), monitor("B", {1000, 0, 1000, 800})}, std::nullopt};
  // The placement's own coordinates stay 0 because the position under test is passed separately;
  // what matters here is the hint, which selects the monitor a stray bar is brought back to.
  RecordBarPlacement on_b = free_at(PlacementVersion::PhysicalV1, 0, 0);
  on_b.monitor = hint("B", {1000, 0, 1000, 800});
  const auto plain = free_at(PlacementVersion::PhysicalV1, 0, 0);
  struct Case {
    std::string_view what;
    PhysicalPoint top_left;
    const MonitorFixtures* fixtures;
    const RecordBarPlacement* placement;
    BarSize bar;
    PhysicalPoint kept;
  };
  // The test is on the centre, with half sizes rounded down: 375 / 2 = 187. At x -180 the centre
  // is 7, on screen, so the bar stays put; at x 813 it is 1000, the excluded right edge, so x
  // becomes 1000 - 375 = 625. A bar wider than the area is centred: (1000 - 1200) / 2 = -100. The
  // axes are handled separately, so an axis that already fits keeps its value.
  for (const auto& c : {
           Case{"centre on screen, most of the bar off",
                {-180, 10},
                &one,
                &plain,
                {375, 90},
                {-180, 10}},
           Case{"off to the right: clamped to the edge",
                {2000, 100},
                &one,
                &plain,
                {375, 90},
                {625, 100}},
           Case{"below: clamped to the bottom", {100, 900}, &one, &plain, {375, 90}, {100, 710}},
           Case{"above and left: clamped to the corner",
                {-5000, -5000},
                &one,
                &plain,
                {375, 90},
                {0, 0}},
           Case{"centre exactly on the right edge is off",
                {813, 100},
                &one,
                &plain,
                {375, 90},
                {625, 100}},
           Case{"wider than the work area: centred",
                {5000, 100},
                &one,
                &plain,
                {1200, 90},
                {-100, 100}},
           Case{"taller than the work area: centred",
                {100, 5000},
                &one,
                &plain,
                {375, 1000},
                {100, -100}},
           Case{"the hint chooses the monitor", {-5000, 100}, &two, &on_b, {375, 90}, {1000, 100}},
           Case{"an unknown hint falls to the primary",
                {9000, 100},
                &one,
                &on_b,
                {375, 90},
                {625, 100}},
           Case{"a centre beyond 32 bits is limited first",
                {kMax - 10, kMax - 10},
                &one,
                &plain,
                {375, 90},
                {625, 710}},
       }) {
    EXPECT_EQ(text(keep_free_point_on_screen(c.top_left, *c.placement, *c.fixtures, c.bar.width,
                                             c.bar.height)),
              text(c.kept))
        << c.what;
  }
  // With no monitor to move to, the point comes back unchanged. The second call reaches the same
  // outcome with a monitor in the list that is neither hinted, current nor primary.
  EXPECT_EQ(keep_free_point_on_screen({5000, 5000}, plain, MonitorFixtures{}, 375, 90),
            (PhysicalPoint{5000, 5000}));
  const MonitorFixtures no_primary{{monitor("A", {0, 0, 1000, 800})}, std::nullopt};
  EXPECT_EQ(keep_free_point_on_screen({5000, 5000}, plain, no_primary, 375, 90),
            (PhysicalPoint{5000, 5000}));
}

TEST(PlacementGeometry, WindowTargetsOfTheWorkedExampleAndItsEdges) {
  const MonitorFixtures example{{example_monitor()}, std::nullopt};
  // Window and bar have the same height and the bar's centre is at 90 / 2 = 45, so window and bar
  // top-left coincide and the expected values are also the bar's position.
  const WindowBarLayout bar_window{375, 90, {375, 90}, 45};
  // Windows taller than the bar: the bar centred in it, near its top, near its bottom.
  const WindowBarLayout tall{375, 300, {375, 90}, 150};
  // The bar's centre sits 20 below the window's top, less than half the bar's height. The bottom
  // place then asks for a window top of 310 + 45 - 20 = 335, which is limited to 600 - 300 = 300.
  const WindowBarLayout bar_high{375, 300, {375, 90}, 20};
  // The opposite extreme: for the top place the window top would be 250 + 45 - 250 = 45, above the
  // work area, and is raised to 50.
  const WindowBarLayout bar_low{375, 300, {375, 90}, 250};
  const MonitorFixtures unscaled{{monitor("Z", {0, 0, 800, 600}, true, 0)}, std::nullopt};
  const MonitorFixtures hidpi{{example_monitor(2000)}, std::nullopt};
  struct Case {
    std::string_view what;
    RecordBarPlacement placement;
    const MonitorFixtures* fixtures;
    const WindowBarLayout* layout;
    std::optional<PhysicalPoint> target;
  };
  // On the example, x is (800 - 375) / 2 = 212 rounded down, and the bottom place is 600 - 200 -
  // 90 = 310. A version 2 point is turned back into a top-left: 500 - 187 = 313 and 300 - 45 =
  // 255. Near the smallest 32-bit value that subtraction leaves the range and gives no target,
  // whereas version 1 needs no subtraction and is simply clamped.
  for (const auto& c : {
           Case{"top", semantic(RecordBarMode::Top), &example, &bar_window,
                PhysicalPoint{212, 250}},
           Case{"center", semantic(RecordBarMode::Center), &example, &bar_window,
                PhysicalPoint{212, 255}},
           Case{"bottom", semantic(RecordBarMode::Bottom), &example, &bar_window,
                PhysicalPoint{212, 310}},
           Case{"version 1 stays at its top-left", free_at(PlacementVersion::PhysicalV1, 100, 200),
                &example, &bar_window, PhysicalPoint{100, 200}},
           Case{"version 1 is clamped on screen", free_at(PlacementVersion::PhysicalV1, 100, 9000),
                &example, &bar_window, PhysicalPoint{100, 510}},
           Case{"version 2 is the centre", free_at(PlacementVersion::PhysicalV2, 500, 300),
                &example, &bar_window, PhysicalPoint{313, 255}},
           Case{"free without y", free_at(PlacementVersion::PhysicalV2, 500, std::nullopt),
                &example, &bar_window, std::nullopt},
           Case{"version 2 near the smallest 32-bit value",
                free_at(PlacementVersion::PhysicalV2, kMin + 10, 300), &example, &bar_window,
                std::nullopt},
           Case{"version 1 near the smallest value is clamped",
                free_at(PlacementVersion::PhysicalV1, kMin + 10, 300), &example, &bar_window,
                PhysicalPoint{0, 300}},
           Case{"semantic on a monitor of scale 0", semantic(RecordBarMode::Top), &unscaled,
                &bar_window, std::nullopt},
           Case{"semantic without monitors", semantic(RecordBarMode::Bottom), nullptr, &bar_window,
                std::nullopt},
           Case{"tall window, bar centred: top", semantic(RecordBarMode::Top), &example, &tall,
                PhysicalPoint{212, 145}},
           Case{"tall window, bar centred: bottom", semantic(RecordBarMode::Bottom), &example,
                &tall, PhysicalPoint{212, 205}},
           Case{"tall window kept above the work area's bottom", semantic(RecordBarMode::Bottom),
                &example, &bar_high, PhysicalPoint{212, 300}},
           Case{"tall window kept below the work area's top", semantic(RecordBarMode::Top),
                &example, &bar_low, PhysicalPoint{212, 50}},
           Case{"the margin scales with the monitor", semantic(RecordBarMode::Top), &hidpi,
                &bar_window, PhysicalPoint{212, 450}},
       }) {
    // A null fixtures pointer in the table stands for an empty monitor list.
    const MonitorFixtures none;
    EXPECT_EQ(text(window_target_for_bar(c.placement, c.fixtures ? *c.fixtures : none, *c.layout)),
              text(c.target))
        << c.what;
  }

  // A window taller than its work area starts at the work area's top.
  const WindowBarLayout giant{375, 900, {375, 90}, 45};
  // The window is 900 high in a work area of 550, so the lowest allowed top, 600 - 900 = -300,
  // lies above the highest, 50. The top edge wins, which keeps the limits from being applied in
  // reversed order.
  EXPECT_EQ(window_target_for_bar(semantic(RecordBarMode::Bottom), example, giant),
            (PhysicalPoint{212, 50}));
}

TEST(PlacementGeometry, FreePlacementsOfATopLeftPreferTheCentre) {
  // Odd sizes round down: 375 / 2 = 187 and 91 / 2 = 45, giving (287, 245).
  EXPECT_EQ(free_placement_for_top_left({100, 200}, BarSize{375, 91}),
            free_at(PlacementVersion::PhysicalV2, 287, 245));
  EXPECT_EQ(free_placement_for_top_left({100, 200}, std::nullopt),
            free_at(PlacementVersion::PhysicalV1, 100, 200));
  // The centre would be 182 past the largest 32-bit value, so the placement falls back to version
  // 1 and keeps the exact top-left.
  EXPECT_EQ(free_placement_for_top_left({kMax - 5, 200}, BarSize{375, 90}),
            free_at(PlacementVersion::PhysicalV1, kMax - 5, 200));
}

TEST(PlacementDrag, SnapsWithinTheRadiusToTheNearestPlace) {
  const DragGeometry example{{0, 50, 800, 550}, {0, 0, 800, 600}, 375, 90, 1000, true};
  // A bar of 96 puts the center place 2 below the top place (250 and 252).
  DragGeometry close_places = example;
  // The center place becomes (600 - 96) / 2 = 252 while top stays 250. A bar at 251 is then 1 away
  // from both, and the tie must go to top.
  close_places.bar_height = 96;
  DragGeometry off = example;
  off.snap_enabled = false;
  DragGeometry unscaled = example;
  unscaled.scale_milli = 0;
  struct Case {
    std::string_view what;
    PhysicalPoint top_left;
    DragGeometry geometry;
    std::optional<RecordBarMode> mode;
    PhysicalPoint snapped;
  };
  // The radius is inclusive: x 260 is 48 from 212 and snaps, x 261 is 49 away and does not. At
  // (212, 254) the center place is 1 away and top 4, so distance decides before order does.
  for (const auto& c : {
           Case{"exactly the radius from top", {260, 250}, example, RecordBarMode::Top, {212, 250}},
           Case{"one past the radius", {261, 250}, example, std::nullopt, {}},
           Case{
               "nearer to center than top", {212, 254}, example, RecordBarMode::Center, {212, 255}},
           Case{"bottom", {200, 330}, example, RecordBarMode::Bottom, {212, 310}},
           Case{"a tie goes to top", {212, 251}, close_places, RecordBarMode::Top, {212, 250}},
           Case{"snapping off", {212, 250}, off, std::nullopt, {}},
           Case{"scale 0", {212, 250}, unscaled, std::nullopt, {}},
       }) {
    // Starts with a target that no case expects, so a call that finds nothing must actively clear
    // the preview. A stale value would keep showing a snap the drag has already left.
    SnapPreview preview = std::pair{PhysicalPoint{1, 1}, RecordBarMode::Bottom};
    const auto point = evaluate_effective_drag_point(preview, c.top_left.x, c.top_left.y,
                                                     c.geometry, true, BarSize{375, 90});
    // The raw point is checked for snapped cases too: snapping is reported beside the evaluated
    // position and does not replace it.
    EXPECT_EQ(point.raw, c.top_left) << c.what;
    EXPECT_EQ(point.mode, c.mode) << c.what;
    if (c.mode) {
      EXPECT_EQ(preview, (SnapPreview{std::pair{c.snapped, *c.mode}})) << c.what;
      EXPECT_EQ(point.snapped, c.snapped) << c.what;
      EXPECT_EQ(point.placement, semantic(*c.mode)) << c.what;
      EXPECT_TRUE(point.x_centered) << c.what;
    } else {
      EXPECT_EQ(preview, std::nullopt) << c.what;
      EXPECT_EQ(point.snapped, std::nullopt) << c.what;
      // The size passed to the call is 375 x 90 in every case, also where the geometry's bar is 96
      // high, so the free centre is at +187, +45.
      EXPECT_EQ(point.placement,
                free_at(PlacementVersion::PhysicalV2, c.top_left.x + 187, c.top_left.y + 45))
          << c.what;
      // The flag passes through unless snapping cannot happen at all.
      EXPECT_EQ(point.x_centered, c.geometry.snap_enabled && c.geometry.scale_milli != 0) << c.what;
    }
  }

  SnapPreview preview;
  auto point = evaluate_effective_drag_point(preview, 5, 6, std::nullopt, true, std::nullopt);
  EXPECT_EQ(point.placement, free_at(PlacementVersion::PhysicalV1, 5, 6));
  EXPECT_FALSE(point.x_centered);
  // A snap x beyond 32 bits: no candidate at all.
  DragGeometry far = example;
  // The centred x would be kMax - 100 + (4000 - 375) / 2, about 1700 past the range. The bar's own
  // centre, 187 further right, does not fit either, so the free placement is version 1.
  far.bounds = {kMax - 100, 0, 4000, 600};
  point = evaluate_effective_drag_point(preview, kMax - 100, 250, far, false, BarSize{375, 90});
  EXPECT_EQ(point.mode, std::nullopt);
  EXPECT_EQ(point.placement, free_at(PlacementVersion::PhysicalV1, kMax - 100, 250));
}

TEST(PlacementDrag, EasingRunsOneHundredMilliseconds) {
  struct Case {
    std::int32_t from;
    std::int32_t to;
    std::chrono::steady_clock::duration elapsed;
    std::int32_t x;
  };
  // Halfway through, the curve has covered 1 - 0.5 cubed = 0.875 of the way, so 0 to 101 gives
  // 88.375, rounded to 88. Elapsed times outside 0 to 100 ms hold the nearer end. The last row
  // spans the full 32-bit range, where the difference alone would overflow 32 bits.
  for (const auto& [from, to, elapsed, x] : {
           Case{100, 200, 0ms, 100},
           Case{100, 200, 50ms, 188},  // 187.5 away from zero
           Case{0, -4, 50ms, -4},      // -3.5 away from zero
           Case{0, 101, 50ms, 88},
           Case{100, 200, 100ms, 200},
           Case{100, 200, 5s, 200},
           Case{100, 200, -5ms, 100},
           Case{kMin, kMax, 50ms, 1610612735},
       }) {
    EXPECT_EQ(ease_out_cubic_x(from, to, elapsed), x)
        << from << " -> " << to << " after " << elapsed.count();
  }
}

TEST(PlacementDrag, CentreMagnetCapturesHoldsAndReleasesOnAFakeClock) {
  // The example monitor: the centre line is x 212; engage 48, release 72 pixels.
  const DragGeometry g{{0, 50, 800, 550}, {0, 0, 800, 600}, 375, 90, 1000, true};
  DragGeometry moved = g;
  moved.bounds.x = 100;  // the centre line moves to 312
  // An arbitrary fixed start; the steps add their offsets to it, so the easing depends on the
  // table and not on how fast the test runs.
  const Instant t0{std::chrono::seconds(1000)};
  struct Step {
    std::chrono::milliseconds at;
    std::int32_t proposed;
    std::int32_t last;
    const DragGeometry* geometry;
    MagnetStep step;
    MagnetPhase phase;
  };
  using enum MagnetEvent;
  using enum MagnetPhase;
  CenterMagnet magnet;
  // The distance between the cursor and the centre line drives the phases. 272 is 60 away and
  // stays free; 250 is 38 away and captures. Once held, 280 is 68 away, too far to capture but
  // within the release radius, so it holds; 290 is 78 away and releases. A capture or release step
  // returns an x already reached, since its new easing has run for 0 ms, so the bar does not jump.
  const std::vector<Step> steps = {
      {0ms, 272, 272, &g, {272, false, None}, Idle},
      {0ms, 250, 272, &g, {272, true, Captured}, Capturing},
      // 272 + (212 - 272) * 0.875 = 219.5
      {50ms, 250, 272, &g, {220, true, None}, Capturing},
      {100ms, 250, 220, &g, {212, true, None}, Held},
      {150ms, 280, 212, &g, {212, true, None}, Held},
      {200ms, 290, 212, &g, {212, false, Released}, Releasing},
      // 212 + 78 * 0.875 = 280.25
      {250ms, 290, 212, &g, {280, false, None}, Releasing},
      // The cursor moves on: a new easing from where the bar is (285.008) toward it.
      {260ms, 300, 280, &g, {285, false, None}, Releasing},
      {400ms, 300, 285, &g, {300, false, None}, Idle},
      {400ms, 230, 300, &g, {300, true, Captured}, Capturing},
      // Pulled away while capturing.
      // 300 - 88 * 0.488 = 257.056
      {420ms, 290, 300, &g, {257, false, Released}, Releasing},
      // Back within reach while releasing.
      // 257 + 33 * 0.271 = 265.943
      {430ms, 220, 257, &g, {266, true, Captured}, Capturing},
      // The monitor under the bar changed: ease on toward its centre line.
      // 266 - 54 * 0.271 = 251.366
      {440ms, 300, 266, &moved, {251, true, None}, Capturing},
      {600ms, 300, 251, &moved, {312, true, None}, Held},
      // Held on a centre line that moved again: capture anew from where the bar is.
      {610ms, 250, 312, &g, {312, true, None}, Capturing},
      // No snapping geometry: idle, x follows the cursor.
      {620ms, 250, 312, nullptr, {250, false, None}, Idle},
  };
  // Each step continues from the phase, easing and start time the previous one left in the magnet,
  // so inserting or reordering rows changes the later expectations. The index in the message names
  // the first row that went astray.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const auto geometry = s.geometry ? std::optional(*s.geometry) : std::nullopt;
    EXPECT_EQ(step_center_magnet(magnet, s.proposed, s.last, geometry, t0 + s.at), s.step)
        << "step " << i;
    EXPECT_EQ(magnet.phase, s.phase) << "step " << i;
  }

  // Snapping off, scale 0, or a vertical centre beyond 32 bits: the magnet stays idle.
  DragGeometry off = g;
  off.snap_enabled = false;
  DragGeometry unscaled = g;
  unscaled.scale_milli = 0;
  DragGeometry low = g;
  // The vertical centre would be kMax - 10 + (600 - 90) / 2, outside 32 bits. Although the magnet
  // moves only x, this also disables it.
  low.bounds.y = kMax - 10;
  for (const auto& geometry : {off, unscaled, low}) {
    // Starts held on the centre line, with the cursor exactly there, so only the unusable geometry
    // can end the hold. It ends without a Released event, and a fresh magnet per geometry keeps
    // the three cases independent.
    CenterMagnet held{Held, 212, 212, t0};
    EXPECT_EQ(step_center_magnet(held, 212, 212, geometry, t0),
              (MagnetStep{212, false, MagnetEvent::None}));
    EXPECT_EQ(held.phase, Idle);
  }
}

}  // namespace geometry_test
}  // namespace parlix::record_bar_placement
