/*
 * Computes where the record bar and its window go, in physical pixels. A stored placement passes
 * through window_target_for_bar, which picks a monitor, finds the bar's top-left and turns it into
 * the window's. During a drag, step_center_magnet eases x towards the monitor's centre, while
 * evaluate_effective_drag_point decides between a free position and a snap to a semantic mode.
 * Snapping and restoring use the same formulas for the semantic positions. Sums are done in 64
 * bits and narrowed at the end, and the only state, the magnet and the snap preview, belongs to
 * the caller.
 */
#include "record_bar_placement/geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace parlix::record_bar_placement {
namespace {

// Held in 64 bits so that range checks compare the wide value itself.
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

bool fits_i32(std::int64_t v) { return v >= kI32Min && v <= kI32Max; }

// For results where a clamped coordinate would be a different place: the caller gets nothing and
// decides what to do.
std::optional<std::int32_t> to_i32(std::int64_t v) {
  if (!fits_i32(v)) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// For results where the nearest representable coordinate is good enough.
std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp(v, kI32Min, kI32Max));
}

// The range is tested before the cast, because converting a double outside the target range is
// undefined. The cast drops fractions, so the caller rounds first.
std::int32_t clamp_i32(double v) {
  if (v <= static_cast<double>(kI32Min)) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(kI32Max)) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// All four values must agree. A monitor whose resolution or taskbar has changed no longer matches
// here and has to be found by a later rule of resolve_monitor.
bool same_area(const PhysicalRect& area, const WorkAreaHint& hint) {
  return area.x == hint.x && area.y == hint.y && area.width == hint.width &&
         area.height == hint.height;
}

// A monitor without a name matches no name.
bool named(const MonitorFixture& m, const std::string& name) { return m.name && *m.name == name; }

// On several matches the earliest in the list wins. The answer is an index, the form in which the
// fixtures also keep the current monitor.
std::optional<std::size_t> first_where(std::span<const MonitorFixture> monitors, auto pred) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (pred(monitors[i])) return i;
  }
  return std::nullopt;
}

// The bar top of a semantic mode on a monitor; free mode has none.
std::optional<std::int64_t> semantic_top(RecordBarMode mode, const PhysicalRect& bounds,
                                         const PhysicalRect& work_area, std::int64_t bar_height,
                                         std::int64_t margin) {
  // Top and Bottom keep the margin to the work area, while Center uses the full bounds. With
  // bounds 1080 high, a work area from 0 to 1040, a bar of 90 and a margin of 12, the tops are 12,
  // 495 and 938.
  switch (mode) {
    case RecordBarMode::Top:
      return std::int64_t{work_area.y} + margin;
    case RecordBarMode::Center:
      return std::int64_t{bounds.y} + (std::int64_t{bounds.height} - bar_height) / 2;
    case RecordBarMode::Bottom:
      return std::int64_t{work_area.y} + std::int64_t{work_area.height} - bar_height - margin;
    case RecordBarMode::Free:
      break;
  }
  return std::nullopt;
}

// For a monitor at 0 with width 1920 and a bar of 375 this is 1545 / 2 = 772. A bar wider than the
// monitor sticks out on both sides.
std::int64_t centred_left(const PhysicalRect& bounds, std::int64_t bar_width) {
  return std::int64_t{bounds.x} + (std::int64_t{bounds.width} - bar_width) / 2;
}

// Clamps one axis of a bar into a work area, or centres it when it does not fit.
std::int64_t keep_inside(std::int64_t v, std::int64_t size, std::int64_t start,
                         std::int64_t length) {
  // This case must come first: with size above length the upper limit below would lie under the
  // lower one, which std::clamp does not allow.
  if (size > length) return start + (length - size) / 2;
  return std::clamp(v, start, start + length - size);
}

std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

}  // namespace

// The right and bottom edges are excluded, so of two monitors side by side, 0 to 1920 and 1920
// onwards, x = 1920 belongs to the second only. Widening before the addition keeps an edge beyond
// 32 bits from overflowing.
bool PhysicalRect::contains(PhysicalPoint p) const {
  return std::int64_t{x} <= p.x && p.x < std::int64_t{x} + width && std::int64_t{y} <= p.y &&
         p.y < std::int64_t{y} + height;
}

std::uint32_t scale_milli_from_factor(double factor) {
  // Written as a negation so that NaN ends up here too. The result 0 means no usable scale;
  // snapping and semantic placement refuse to work with it.
  if (!(factor > 0)) return 0;
  const double milli = std::round(factor * 1000.0);
  // Also catches infinity, before a cast that would be undefined for it.
  if (milli >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(milli);
}

std::uint64_t scaled_length(std::uint32_t scale_milli, std::uint64_t logical) {
  // Adding 500 rounds to the nearest pixel: 15 logical pixels at 1250 give 19250 / 1000 = 19, for
  // an exact 18.75.
  return (std::uint64_t{scale_milli} * logical + 500) / 1000;
}

// Tries the rules from the most to the least specific and stops at the first that finds a monitor:
// name with work area, name with point, point alone, name alone, current, primary. The order
// matters, as several monitors can share a name. The result is empty when the list is, or when no
// rule applies.
std::optional<std::size_t> resolve_monitor(std::span<const MonitorFixture> monitors,
                                           const std::optional<MonitorHint>& hint,
                                           std::optional<PhysicalPoint> point,
                                           std::optional<std::size_t> current) {
  if (monitors.empty()) return std::nullopt;
  // A hint without a name counts as no hint at all; its work area is not used by itself.
  const std::string* name = hint && hint->name ? &*hint->name : nullptr;
  if (name != nullptr) {
    if (auto i = first_where(monitors, [&](const MonitorFixture& m) {
          return named(m, *name) && same_area(m.work_area, hint->work_area);
        })) {
      return i;
    }
  }
  if (point && name != nullptr) {
    if (auto i = first_where(monitors, [&](const MonitorFixture& m) {
          return named(m, *name) && m.work_area.contains(*point);
        })) {
      return i;
    }
  }
  // The point ranks above the bare name: being on a monitor now says more than a name whose work
  // area no longer fits.
  if (point) {
    if (auto i = first_where(
            monitors, [&](const MonitorFixture& m) { return m.work_area.contains(*point); })) {
      return i;
    }
  }
  if (name != nullptr) {
    if (auto i = first_where(monitors, [&](const MonitorFixture& m) { return named(m, *name); })) {
      return i;
    }
  }
  // An index beyond the list, as after a monitor was unplugged, is passed over in favour of the
  // primary monitor.
  if (current && *current < monitors.size()) return current;
  return first_where(monitors, [](const MonitorFixture& m) { return m.primary; });
}

// Gives the same answer as resolve_monitor does for a point without a hint.
std::optional<std::size_t> monitor_for_point(const MonitorFixtures& fixtures, PhysicalPoint p) {
  if (auto at = first_where(fixtures.monitors,
                            [&](const MonitorFixture& m) { return m.work_area.contains(p); })) {
    return at;
  }
  if (fixtures.current && *fixtures.current < fixtures.monitors.size()) return fixtures.current;
  return first_where(fixtures.monitors, [](const MonitorFixture& m) { return m.primary; });
}

PhysicalPoint keep_free_point_on_screen(PhysicalPoint top_left, const RecordBarPlacement& placement,
                                        const MonitorFixtures& fixtures, std::uint32_t width,
                                        std::uint32_t height) {
  // The centre decides whether the bar counts as visible, so a bar that hangs over an edge by less
  // than half is left where it is.
  const PhysicalPoint centre{clamp_i32(std::int64_t{top_left.x} + width / 2),
                             clamp_i32(std::int64_t{top_left.y} + height / 2)};
  const auto& monitors = fixtures.monitors;
  if (monitors.empty() || std::ranges::any_of(monitors, [&](const MonitorFixture& m) {
        return m.work_area.contains(centre);
      })) {
    return top_left;
  }
  // No point is passed, as the centre is already known to lie in no work area. The hint, the
  // current and the primary monitor are what is left to choose by.
  const auto chosen = resolve_monitor(monitors, placement.monitor, std::nullopt, fixtures.current);
  if (!chosen) return top_left;
  const PhysicalRect& area = monitors[*chosen].work_area;
  // A bar 375 wide stored at x = 5000 comes back to 1920 - 375 = 1545 on a work area from 0 to
  // 1920.
  return PhysicalPoint{clamp_i32(keep_inside(top_left.x, width, area.x, area.width)),
                       clamp_i32(keep_inside(top_left.y, height, area.y, area.height))};
}

std::optional<PhysicalPoint> window_target_for_bar(const RecordBarPlacement& placement,
                                                   const MonitorFixtures& fixtures,
                                                   const WindowBarLayout& layout) {
  const std::int64_t w = layout.bar.width;
  const std::int64_t h = layout.bar.height;
  PhysicalPoint bar;
  if (placement.mode == RecordBarMode::Free) {
    if (!placement.x || !placement.y) return std::nullopt;
    PhysicalPoint top_left{*placement.x, *placement.y};
    // Version 2 stores the centre: 960 with a width of 375 gives 960 - 187 = 773.
    // free_placement_for_top_left adds the same rounded half, so saving and restoring do not make
    // the bar creep.
    if (placement.version == PlacementVersion::PhysicalV2) {
      const auto x = to_i32(std::int64_t{*placement.x} - w / 2);
      const auto y = to_i32(std::int64_t{*placement.y} - h / 2);
      if (!x || !y) return std::nullopt;
      top_left = PhysicalPoint{*x, *y};
    }
    bar = keep_free_point_on_screen(top_left, placement, fixtures, layout.bar.width,
                                    layout.bar.height);
  } else {
    const auto chosen =
        resolve_monitor(fixtures.monitors, placement.monitor, std::nullopt, fixtures.current);
    if (!chosen) return std::nullopt;
    const MonitorFixture& m = fixtures.monitors[*chosen];
    // Without a scale the margin cannot be computed, so no target is given.
    if (m.scale_milli == 0) return std::nullopt;
    const auto margin =
        static_cast<std::int64_t>(scaled_length(m.scale_milli, kSemanticMarginLogical));
    const auto x = to_i32(centred_left(m.bounds, w));
    const auto top = semantic_top(placement.mode, m.bounds, m.work_area, h, margin);
    const auto y = top ? to_i32(*top) : std::nullopt;
    if (!x || !y) return std::nullopt;
    bar = PhysicalPoint{*x, *y};
  }

  // The centre line wraps in 32 bits, as the window code has always computed it.
  const auto centre_y = static_cast<std::int32_t>(static_cast<std::uint32_t>(bar.y) +
                                                  static_cast<std::uint32_t>(h / 2));
  // The bar's centre line lies bar_center_offset below the window's top. With the centre at 983
  // and an offset of 70 the window starts at 913.
  std::int64_t top = std::int64_t{centre_y} - layout.bar_center_offset;
  // The monitor is looked up at the bar's left edge, not at its horizontal centre.
  const auto clamp_to = monitor_for_point(fixtures, PhysicalPoint{bar.x, centre_y});
  // Only a window taller than the bar is kept inside the work area; otherwise the top follows from
  // the bar alone.
  if (clamp_to && layout.window_height > layout.bar.height) {
    const PhysicalRect& area = fixtures.monitors[*clamp_to].work_area;
    const std::int64_t window_h = layout.window_height;
    // A window too tall for the work area is aligned with its top edge, and the overhang goes
    // below.
    if (top < area.y || window_h > std::int64_t{area.height}) {
      top = area.y;
    } else {
      // A window 140 high on a work area from 0 to 1040 may start at 900 at most, so a top of 913
      // becomes 900. The bar inside then sits higher than its placement says.
      top = std::min(top, std::int64_t{area.y} + area.height - window_h);
    }
  }
  const auto window_top = to_i32(top);
  if (!window_top) return std::nullopt;
  return PhysicalPoint{bar.x, *window_top};
}

RecordBarPlacement free_placement_for_top_left(PhysicalPoint top_left,
                                               std::optional<BarSize> bar_size) {
  RecordBarPlacement placement;
  placement.mode = RecordBarMode::Free;
  if (bar_size) {
    const auto x = to_i32(std::int64_t{top_left.x} + bar_size->width / 2);
    const auto y = to_i32(std::int64_t{top_left.y} + bar_size->height / 2);
    // Both coordinates or neither: one version covers both, so a centre x must not be paired with
    // a top-left y.
    if (x && y) {
      placement.version = PlacementVersion::PhysicalV2;
      placement.x = x;
      placement.y = y;
      return placement;
    }
  }
  // Without a size, or with a centre beyond 32 bits, the top-left is stored as it is, which needs
  // no further arithmetic.
  placement.version = PlacementVersion::PhysicalV1;
  placement.x = top_left.x;
  placement.y = top_left.y;
  return placement;
}

std::optional<std::pair<PhysicalPoint, RecordBarMode>> nearest_snap(PhysicalPoint top_left,
                                                                    const DragGeometry& geometry) {
  if (!geometry.snap_enabled || geometry.scale_milli == 0) return std::nullopt;
  // 128 bits because two 32-bit coordinates can lie almost 2^32 apart, and the square of that
  // exceeds 64 signed bits.
  const auto radius =
      static_cast<__int128>(scaled_length(geometry.scale_milli, kSnapRadiusLogical));
  const auto margin =
      static_cast<std::int64_t>(scaled_length(geometry.scale_milli, kSemanticMarginLogical));
  // The three targets share this x, so if it does not fit, none of them can be used.
  const auto sx = to_i32(centred_left(geometry.bounds, geometry.bar_width));
  if (!sx) return std::nullopt;
  std::optional<std::pair<PhysicalPoint, RecordBarMode>> best;
  __int128 best_distance = 0;
  for (const auto mode : {RecordBarMode::Top, RecordBarMode::Center, RecordBarMode::Bottom}) {
    const auto top =
        semantic_top(mode, geometry.bounds, geometry.work_area, geometry.bar_height, margin);
    const auto sy = top ? to_i32(*top) : std::nullopt;
    // Rules out only this mode; the others may still fit.
    if (!sy) continue;
    const __int128 dx = std::int64_t{top_left.x} - *sx;
    const __int128 dy = std::int64_t{top_left.y} - *sy;
    const __int128 distance = dx * dx + dy * dy;
    // Squares are compared, so no root is needed, and the radius itself still snaps. With a radius
    // of 24, an offset of (24, 0) gives 576 and snaps, while (15, 20) gives 625 and does not.
    if (distance > radius * radius) continue;
    // Strictly nearer only: on a tie the earlier mode keeps it.
    if (!best || distance < best_distance) {
      best = std::pair{PhysicalPoint{*sx, *sy}, mode};
      best_distance = distance;
    }
  }
  return best;
}

EffectiveDragPoint evaluate_effective_drag_point(SnapPreview& preview, std::int32_t x,
                                                 std::int32_t y,
                                                 const std::optional<DragGeometry>& geometry,
                                                 bool x_centered, std::optional<BarSize> bar_size) {
  const PhysicalPoint raw{x, y};
  // Starts as the free answer at the raw point; only a snap found below replaces parts of it.
  EffectiveDragPoint result{free_placement_for_top_left(raw, bar_size), raw, std::nullopt,
                            x_centered, std::nullopt};
  if (!geometry || !geometry->snap_enabled || geometry->scale_milli == 0) {
    // A preview from an earlier sample must not outlive the geometry it was computed with.
    preview.reset();
    result.x_centered = false;
    return result;
  }
  // Set anew on each sample, so leaving the radius clears the preview.
  preview = nearest_snap(raw, *geometry);
  if (!preview) return result;
  // A snapped placement carries the mode without coordinates, so restoring it computes the
  // position again for the monitor in use. The snapped point is returned separately for moving the
  // bar now.
  RecordBarPlacement snapped;
  snapped.version = PlacementVersion::PhysicalV2;
  snapped.mode = preview->second;
  result.placement = snapped;
  result.snapped = preview->first;
  result.mode = preview->second;
  return result;
}

// Moves fast at first and slows towards the target within 100 ms. From 100 to 200 after 50 ms, u
// is 0.5, the share covered is 1 - 0.125, and 187.5 rounds to 188.
std::int32_t ease_out_cubic_x(std::int32_t from, std::int32_t to,
                              std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The clamp holds the start for a negative time and the target once 100 ms have passed.
  const double t = std::clamp(seconds / 0.1, 0.0, 1.0);
  const double u = 1.0 - t;
  const double eased =
      static_cast<double>(from) + (static_cast<double>(to) - from) * (1.0 - u * u * u);
  return clamp_i32(std::round(eased));
}

std::string_view magnet_event_name(MagnetEvent event) {
  switch (event) {
    case MagnetEvent::Captured:
      return "captured";
    case MagnetEvent::Released:
      return "released";
    case MagnetEvent::None:
      break;
  }
  return "none";
}

// One step per drag sample. Idle turns into Capturing inside the engage radius, Capturing into
// Held when the glide ends, and either into Releasing beyond the release radius. Separate radii
// for entering and leaving let the magnet hold on while the cursor wavers between them. The step's
// second value tells whether the magnet has hold of x.
MagnetStep step_center_magnet(CenterMagnet& magnet, std::int32_t proposed_x, std::int32_t last_x,
                              const std::optional<DragGeometry>& geometry, Instant now) {
  std::optional<std::int32_t> centre;
  if (geometry && geometry->snap_enabled && geometry->scale_milli != 0) {
    const auto h = to_i32(centred_left(geometry->bounds, geometry->bar_width));
    const auto v = to_i32(std::int64_t{geometry->bounds.y} +
                          (std::int64_t{geometry->bounds.height} - geometry->bar_height) / 2);
    // The centre's y is not used further, but both must fit 32 bits for the magnet to act.
    if (h && v) centre = h;
  }
  if (!centre) {
    // Any glide is dropped at once and no Released event is sent, so the bar jumps to the proposed
    // x.
    magnet.phase = MagnetPhase::Idle;
    return MagnetStep{proposed_x, false, MagnetEvent::None};
  }
  const std::int32_t H = *centre;
  const std::int64_t d = magnitude(std::int64_t{proposed_x} - H);
  const auto engage =
      static_cast<std::int64_t>(scaled_length(geometry->scale_milli, kSnapRadiusLogical));
  const auto release =
      static_cast<std::int64_t>(scaled_length(geometry->scale_milli, kMagnetReleaseRadiusLogical));
  // Measured from the start of the latest glide; it has meaning only in Capturing and Releasing.
  const auto elapsed = now - magnet.started_at;
  const bool easing = elapsed < std::chrono::milliseconds(100);
  const std::int32_t eased = ease_out_cubic_x(magnet.from_x, magnet.to_x, elapsed);
  // Starts a glide and its clock anew. Passing the x shown at this moment as the start is what
  // avoids a jump.
  const auto start = [&](MagnetPhase phase, std::int32_t from, std::int32_t to) {
    magnet = CenterMagnet{phase, from, to, now};
  };

  switch (magnet.phase) {
    case MagnetPhase::Capturing:
      if (d > release) {
        start(MagnetPhase::Releasing, eased, proposed_x);
        return MagnetStep{eased, false, MagnetEvent::Released};
      }
      // The centre has changed under a running glide, for example through new geometry, so the
      // glide turns to the new one from where it is.
      if (magnet.to_x != H) {
        start(MagnetPhase::Capturing, eased, H);
        return MagnetStep{eased, true, MagnetEvent::None};
      }
      if (easing) return MagnetStep{eased, true, MagnetEvent::None};
      magnet.phase = MagnetPhase::Held;
      // In Held, from_x records the centre being held; the check in that phase compares it with
      // the current one.
      magnet.from_x = H;
      return MagnetStep{H, true, MagnetEvent::None};
    case MagnetPhase::Held:
      if (d > release) {
        // No glide runs while holding, so the way out begins at the last x shown.
        start(MagnetPhase::Releasing, last_x, proposed_x);
        return MagnetStep{last_x, false, MagnetEvent::Released};
      }
      if (magnet.from_x != H) {
        start(MagnetPhase::Capturing, last_x, H);
        return MagnetStep{last_x, true, MagnetEvent::None};
      }
      return MagnetStep{H, true, MagnetEvent::None};
    case MagnetPhase::Releasing:
      if (d <= engage) {
        start(MagnetPhase::Capturing, eased, H);
        return MagnetStep{eased, true, MagnetEvent::Captured};
      }
      // While the cursor keeps moving, each sample starts a new glide from the eased x. Gliding
      // from 100 to 200, a proposal of 240 after 50 ms leads to a glide from 188 to 240. This
      // phase reaches Idle only through a sample that repeats the target after 100 ms.
      if (magnet.to_x != proposed_x) {
        start(MagnetPhase::Releasing, eased, proposed_x);
        return MagnetStep{eased, false, MagnetEvent::None};
      }
      if (easing) return MagnetStep{eased, false, MagnetEvent::None};
      magnet.phase = MagnetPhase::Idle;
      return MagnetStep{proposed_x, false, MagnetEvent::None};
    case MagnetPhase::Idle:
      break;
  }
  // Idle, or a phase value no drag code sets.
  if (d <= engage) {
    // The first step returns last_x unchanged; movement towards the centre shows from the next
    // sample on.
    start(MagnetPhase::Capturing, last_x, H);
    return MagnetStep{last_x, true, MagnetEvent::Captured};
  }
  // Outside the engage radius x follows the cursor directly.
  magnet.phase = MagnetPhase::Idle;
  return MagnetStep{proposed_x, false, MagnetEvent::None};
}

}  // namespace parlix::record_bar_placement
