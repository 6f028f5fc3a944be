#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "record_bar_placement/record_bar_placement.hpp"

// The arithmetic between a placement and the screen: which monitor a placement belongs to,
// where the record-bar window stands for it, how a free point is kept on screen, and, during a
// drag, whether the bar snaps to a semantic place and how the centre magnet eases x.
//
// Everything here is pure. Positions and sizes are physical pixels of the shell's desktop
// coordinate space; sums and differences are formed in 64 bits from the 32-bit inputs, so
// nothing overflows before the final range check.
namespace parlix::record_bar_placement {

struct PhysicalPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPoint&, const PhysicalPoint&) = default;
};

struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Left and top edges inside, right and bottom edges outside.
  bool contains(PhysicalPoint p) const;

  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

// One monitor as the placement code sees it.
struct MonitorFixture {
  std::optional<std::string> name;
  PhysicalRect work_area;
  // The whole monitor.
  PhysicalRect bounds;
  // The scale factor times 1000 (`scale_milli_from_factor`).
  std::uint32_t scale_milli = 0;
  bool primary = false;

  friend bool operator==(const MonitorFixture&, const MonitorFixture&) = default;
};

// The monitors in the shell's order and the one that shows the record-bar window now.
struct MonitorFixtures {
  std::vector<MonitorFixture> monitors;
  std::optional<std::size_t> current;

  friend bool operator==(const MonitorFixtures&, const MonitorFixtures&) = default;
};

// The bar's physical size.
struct BarSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const BarSize&, const BarSize&) = default;
};

// The snapping inputs of the monitor under the bar, taken when a drag samples it. With snapping
// off the rectangles are zero, `scale_milli` is 1000 and `snap_enabled` false.
struct DragGeometry {
  PhysicalRect work_area;
  PhysicalRect bounds;
  // The window's physical outer size, which stands for the bar during a drag.
  std::int32_t bar_width = 0;
  std::int32_t bar_height = 0;
  std::uint32_t scale_milli = 0;
  bool snap_enabled = false;

  friend bool operator==(const DragGeometry&, const DragGeometry&) = default;
};

// The bar top-left and semantic mode a drag would snap to if released now.
using SnapPreview = std::optional<std::pair<PhysicalPoint, RecordBarMode>>;

struct EffectiveDragPoint {
  RecordBarPlacement placement;
  // The evaluated bar top-left, unchanged.
  PhysicalPoint raw;
  // The bar top-left of the snap target.
  std::optional<PhysicalPoint> snapped;
  bool x_centered = false;
  std::optional<RecordBarMode> mode;

  friend bool operator==(const EffectiveDragPoint&, const EffectiveDragPoint&) = default;
};

// ---- Lengths -----------------------------------------------------------------------------

// Logical lengths of the placement code, scaled per monitor.
inline constexpr std::uint64_t kSemanticMarginLogical = 200;
inline constexpr std::uint64_t kSnapRadiusLogical = 48;
inline constexpr std::uint64_t kMagnetReleaseRadiusLogical = 72;

// A scale factor times 1000, rounded half away from zero; negative values and NaN give 0,
// values beyond 32 bits the maximum.
std::uint32_t scale_milli_from_factor(double factor);

// n logical pixels on a monitor of `scale_milli`, rounded to the nearest physical pixel,
// halves up.
std::uint64_t scaled_length(std::uint32_t scale_milli, std::uint64_t logical);

// ---- Monitor choice and positions --------------------------------------------------------

// The fixture a placement belongs to, first rule that yields one: the hint's name with an
// equal work area; the hint's name with a work area holding the point; any work area holding
// the point; the hint's name alone; the current monitor; the first primary. Names compare byte
// for byte; an empty list gives nothing.
std::optional<std::size_t> resolve_monitor(std::span<const MonitorFixture> monitors,
                                           const std::optional<MonitorHint>& hint,
                                           std::optional<PhysicalPoint> point,
                                           std::optional<std::size_t> current);

// The monitor whose work area holds the point, else the current one, else the first primary:
// where the window code keeps a window and takes a drag's geometry from.
std::optional<std::size_t> monitor_for_point(const MonitorFixtures& fixtures, PhysicalPoint p);

// A free bar whose centre lies in no work area is moved onto the placement's monitor: clamped
// into its work area, or centred on it when the bar is larger. A centre on any monitor is left
// alone, even with most of the bar off screen.
PhysicalPoint keep_free_point_on_screen(PhysicalPoint top_left, const RecordBarPlacement& placement,
                                        const MonitorFixtures& fixtures, std::uint32_t width,
                                        std::uint32_t height);

// The record-bar window's physical size and what the window code knows of the bar inside it:
// the bar is as wide as the window, at most as tall, and its centre lies `bar_center_offset`
// below the window's top.
struct WindowBarLayout {
  std::uint32_t window_width = 0;
  std::uint32_t window_height = 0;
  BarSize bar;
  std::int32_t bar_center_offset = 0;
};

// The window top-left that puts the bar where `placement` says, kept inside the work area
// vertically when the window is taller than the bar; none when no position can be computed.
std::optional<PhysicalPoint> window_target_for_bar(const RecordBarPlacement& placement,
                                                   const MonitorFixtures& fixtures,
                                                   const WindowBarLayout& layout);

// The free placement a bar top-left stands for: version 2 at the bar's centre when the size
// is known and the centre fits 32 bits, else version 1 at the top-left. No monitor hint.
RecordBarPlacement free_placement_for_top_left(PhysicalPoint top_left,
                                               std::optional<BarSize> bar_size);

// ---- Drag ---------------------------------------------------------------------------------

// The nearest semantic snap target within the snap radius, top before center before bottom on
// equal distances; none when snapping is off, the scale is 0 or nothing is near.
std::optional<std::pair<PhysicalPoint, RecordBarMode>> nearest_snap(PhysicalPoint top_left,
                                                                    const DragGeometry& geometry);

// Evaluates one drag position and stores its snap target, or none, in `preview`.
EffectiveDragPoint evaluate_effective_drag_point(SnapPreview& preview, std::int32_t x,
                                                 std::int32_t y,
                                                 const std::optional<DragGeometry>& geometry,
                                                 bool x_centered, std::optional<BarSize> bar_size);

using Instant = std::chrono::steady_clock::time_point;

// The 100 ms ease-out cubic from `from` to `to`.
std::int32_t ease_out_cubic_x(std::int32_t from, std::int32_t to,
                              std::chrono::steady_clock::duration elapsed);

// The centre magnet of a drag: it pulls the bar's x onto its monitor's horizontal centre when
// the cursor comes within the snap radius, holds it there, and lets go past the release radius.
enum class MagnetPhase : std::uint32_t { Idle = 0, Capturing = 1, Held = 2, Releasing = 3 };

struct CenterMagnet {
  MagnetPhase phase = MagnetPhase::Idle;
  // The current easing; in the held phase `from_x` is the centre the hold began at.
  std::int32_t from_x = 0;
  std::int32_t to_x = 0;
  Instant started_at{};

  friend bool operator==(const CenterMagnet&, const CenterMagnet&) = default;
};

enum class MagnetEvent : std::uint8_t { None, Captured, Released };

// "captured", "released"; "none" for no event.
std::string_view magnet_event_name(MagnetEvent event);

struct MagnetStep {
  // The x to use for this sample.
  std::int32_t x = 0;
  bool x_centered = false;
  MagnetEvent event = MagnetEvent::None;
  friend bool operator==(const MagnetStep&, const MagnetStep&) = default;
};

// One sample's step of the magnet: `proposed_x` follows the cursor, `last_x` is where the
// previous sample put the bar. The magnet acts only with a snapping geometry whose centre fits
// 32 bits; otherwise it goes idle and x follows the cursor.
MagnetStep step_center_magnet(CenterMagnet& magnet, std::int32_t proposed_x, std::int32_t last_x,
                              const std::optional<DragGeometry>& geometry, Instant now);

}  // namespace parlix::record_bar_placement
