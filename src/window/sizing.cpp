/*
 * Fits the bar window to its content and keeps the bar steady on screen. The `_at` helpers combine
 * a scale with two process-wide values, the bar's height and centre, while the public functions
 * ask the shell for the scale. A resize depends on its order: measure the old centre line, store
 * the new bar values, request the size, then derive a position from the size reported. Resize and
 * restore end in move_main_window_to_target, which queues a marker in the placement controller,
 * requests the move and takes the marker back on failure. It locks the controller, so callers
 * release their lock first.
 */
#include "window/sizing.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "record_bar_placement/controller.hpp"
#include "settings_store/section_buffer.hpp"
#include "settings_store/store.hpp"
#include "window/monitor_fixtures.hpp"
#include "window/window_log.hpp"

namespace parlix::window {
namespace {

namespace rbp = record_bar_placement;

constexpr double kDefaultBarHeightLogical = 90;

// What the front end last said of the bar, each behind its own lock; written only by
// resize_bar_window.
app_state::Slot<std::optional<double>>& bar_height_override() {
  static app_state::Slot<std::optional<double>> slot{"bar height override"};
  return slot;
}

// In logical pixels from the window's top. Like the height it belongs to the process, so a query
// for any window label reads the same value.
app_state::Slot<std::optional<double>>& bar_center_override() {
  static app_state::Slot<std::optional<double>> slot{"bar center override"};
  return slot;
}

// A lock that cannot be taken reads the same as a value not set, so callers use their defaults
// instead of failing.
std::optional<double> read_override(app_state::Slot<std::optional<double>>& slot) {
  auto value = slot.lock();
  if (!value) return std::nullopt;
  return **value;
}

void write_override(app_state::Slot<std::optional<double>>& slot, std::optional<double> value) {
  if (auto held = slot.lock()) **held = value;
}

// NaN needs its own branch: std::clamp would pass it through, and converting it to an integer is
// undefined. Both limits are exact as doubles.
std::int32_t clamp_to_i32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

// Unlike clamp_to_i32 this refuses a value out of range: a screen coordinate cut to the limit
// would name a different place.
std::optional<std::int32_t> fits_i32(std::int64_t v) {
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

// Compared in 64 bits because the window's height is unsigned. At scale 2 the default gives 180,
// but a window 2 pixels high cuts the bar to 2.
BarSize bar_size_at(double scale, std::uint32_t width, std::uint32_t height) {
  const double logical = read_override(bar_height_override()).value_or(kDefaultBarHeightLogical);
  std::int64_t bar = physical_i32(logical, scale);
  if (std::int64_t{height} < bar) bar = height;
  return BarSize{width, static_cast<std::uint32_t>(std::max<std::int64_t>(bar, 0))};
}

// The fallback rounds down: 91 gives 45. A stored centre of 30 at scale 2 gives 60, or 50 in a
// window only 50 pixels high.
std::int32_t center_offset_at(double scale, std::uint32_t height) {
  const auto centre = read_override(bar_center_override());
  if (!centre) return static_cast<std::int32_t>(height / 2);
  const std::int64_t offset = physical_i32(*centre, scale);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(offset, 0, height));
}

std::optional<PhysicalPoint> target_at(double scale, const rbp::RecordBarPlacement& placement,
                                       const rbp::MonitorFixtures& fixtures, PhysicalSize size) {
  const rbp::WindowBarLayout layout{size.width, size.height,
                                    bar_size_at(scale, size.width, size.height),
                                    center_offset_at(scale, size.height)};
  return rbp::window_target_for_bar(placement, fixtures, layout);
}

// Where a free bar goes once the window has its new size: its centre stays on the screen line
// `anchor` gives, and a window taller than the bar stays inside the work area vertically.
std::optional<PhysicalPoint> preserve_free_target(shell::App& app, PhysicalPoint anchor,
                                                  PhysicalSize size, double scale) {
  // anchor.x is already the window's new left edge and is returned unchanged. With no monitor for
  // the anchor, the top is not limited.
  const auto fixtures = available_monitor_fixtures(app, kMainWindow);
  std::optional<std::size_t> chosen;
  if (fixtures) chosen = rbp::monitor_for_point(*fixtures, anchor);
  std::int64_t top = std::int64_t{anchor.y} - center_offset_at(scale, size.height);
  // A window no taller than the bar keeps its computed top, so a bar placed partly outside the
  // work area is not pulled back by a resize.
  if (chosen && bar_size_at(scale, size.width, size.height).height < size.height) {
    const rbp::PhysicalRect& area = fixtures->monitors[*chosen].work_area;
    // The largest top at which the window's bottom still fits. For a work area from 0 to 800 and a
    // window of 300 it is 500, so a computed top of 650 becomes 500.
    const std::int64_t lowest = std::int64_t{area.y} + area.height - size.height;
    // `lowest` lies above the area when the window is taller than it; the top edge wins then and
    // the window runs over at the bottom.
    if (lowest < area.y || top < area.y) {
      top = area.y;
    } else if (top > lowest) {
      top = lowest;
    }
  }
  const auto y = fits_i32(top);
  if (!y) return std::nullopt;
  return PhysicalPoint{anchor.x, *y};
}

std::string debug_rect(const rbp::PhysicalRect& r) {
  return fmt::format("PhysicalRect {{ x: {}, y: {}, width: {}, height: {} }}", r.x, r.y, r.width,
                     r.height);
}

template <class T, class F>
std::string debug_optional(const std::optional<T>& value, F show) {
  return value ? fmt::format("Some({})", show(*value)) : std::string("None");
}

}  // namespace

std::int32_t physical_i32(double logical, double scale) {
  return clamp_to_i32(std::round(shell::to_physical(logical, scale)));
}

double window_scale_factor(shell::App& app, std::string_view label) {
  const auto state = app.window_state(label);
  if (!state || !std::isfinite(state->scale_factor) || !(state->scale_factor > 0)) return 1;
  return state->scale_factor;
}

std::optional<PhysicalSize> window_physical_size(shell::App& app, std::string_view label) {
  const auto state = app.window_state(label);
  if (!state) return std::nullopt;
  const auto width = physical_i32(state->size.width, state->scale_factor);
  const auto height = physical_i32(state->size.height, state->scale_factor);
  return PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0)),
                      static_cast<std::uint32_t>(std::max(height, 0))};
}

shell::Result<PhysicalPoint> window_physical_position(shell::App& app, std::string_view label) {
  const auto state = app.window_state(label);
  if (!state) return std::unexpected(state.error());
  return PhysicalPoint{physical_i32(state->position.x, state->scale_factor),
                       physical_i32(state->position.y, state->scale_factor)};
}

// The shell takes logical points, so the physical target is converted with the window's current
// scale. Physical 301 at scale 2 goes out as 150.5, which physical_i32 turns back into 301.
shell::Result<void> request_window_position(shell::App& app, std::string_view label,
                                            PhysicalPoint point) {
  const double scale = window_scale_factor(app, label);
  return app.set_window_position(
      label, shell::Point{shell::to_logical(point.x, scale), shell::to_logical(point.y, scale)});
}

BarSize bar_window_size(shell::App& app, std::string_view label, std::uint32_t width,
                        std::uint32_t height) {
  return bar_size_at(window_scale_factor(app, label), width, height);
}

std::int32_t bar_center_offset(shell::App& app, std::string_view label, std::uint32_t height) {
  return center_offset_at(window_scale_factor(app, label), height);
}

std::optional<PhysicalPoint> window_target_for_placement(shell::App& app, std::string_view label,
                                                         const rbp::RecordBarPlacement& placement,
                                                         const rbp::MonitorFixtures& fixtures,
                                                         std::uint32_t width,
                                                         std::uint32_t height) {
  return target_at(window_scale_factor(app, label), placement, fixtures,
                   PhysicalSize{width, height});
}

void resize_bar_window(shell::App& app, double content_width, double content_height,
                       std::optional<double> bar_window_height, std::optional<double> bar_center) {
  if (!app.has_window(kMainWindow)) return;
  // Written as a negation so that NaN, which fails every ordered comparison, is refused too. Both
  // size checks return before anything is stored, so a refused call leaves the earlier bar height
  // and centre in force.
  if (!(content_height >= 0)) {
    PARLIX_LOG_WARN(kWindowLog, "[record-bar] resize invalid content_height={}", content_height);
    return;
  }
  if (!std::isfinite(content_width) || !(content_width > 0)) {
    PARLIX_LOG_WARN(kWindowLog, "[record-bar] resize invalid content_width={}", content_width);
    return;
  }
  const double scale = window_scale_factor(app, kMainWindow);
  const double new_width = shell::to_physical(content_width, scale);

  // The bar centre's screen line before the resize, under the centre the front end said before.
  std::optional<PhysicalPoint> anchor;
  // Must come before the overrides are written, because center_offset_at reads the stored centre
  // and has to see the old one here.
  if (const auto state = app.window_state(kMainWindow)) {
    const PhysicalPoint top_left{physical_i32(state->position.x, scale),
                                 physical_i32(state->position.y, scale)};
    const auto old_width = physical_i32(state->size.width, scale);
    const auto old_height = physical_i32(state->size.height, scale);
    // x is the left edge that keeps the window's horizontal middle, not the middle itself: a
    // window at 300 growing from 375 to 401 wide gives 300 + (375 - 401) / 2 = 287.
    const std::int64_t x = std::int64_t{top_left.x} +
                           (std::int64_t{old_width} - clamp_to_i32(std::round(new_width))) / 2;
    const std::int64_t y =
        std::int64_t{top_left.y} +
        center_offset_at(scale, static_cast<std::uint32_t>(std::max(old_height, 0)));
    const auto ax = fits_i32(x);
    const auto ay = fits_i32(y);
    // One coordinate out of range drops the whole anchor; a free bar then targets the position
    // read after the resize.
    if (ax && ay) anchor = PhysicalPoint{*ax, *ay};
  }

  // A bar taller than the content is refused, not cut down: 250 in a content of 200 goes back to
  // the default of 90.
  const bool height_ok = bar_window_height && std::isfinite(*bar_window_height) &&
                         *bar_window_height > 0 && *bar_window_height <= content_height;
  write_override(bar_height_override(), height_ok ? bar_window_height : std::nullopt);
  const double window_height = std::max(content_height, 1.0);
  const bool centre_ok =
      bar_center && std::isfinite(*bar_center) && *bar_center >= 0 && *bar_center <= content_height;
  // Content of zero height still gets a window of one logical pixel, and half of the added height
  // goes above the centre: 0 becomes 0.5, which is 1 physical pixel at scale 2. Content of 1 or
  // more gets no shift.
  write_override(bar_center_override(),
                 centre_ok
                     ? std::optional<double>(*bar_center + (window_height - content_height) / 2)
                     : std::nullopt);

  if (auto sized = app.set_window_size(kMainWindow, shell::Size{content_width, window_height});
      !sized) {
    PARLIX_LOG_WARN(kWindowLog, "[record-bar] resize set_size failed: {}", sized.error());
    return;
  }

  std::optional<PhysicalPoint> current;
  if (auto position = window_physical_position(app, kMainWindow)) current = *position;
  rbp::RecordBarPlacement placement;
  {
    // This scope ends before the moves below, because move_main_window_to_target takes the same
    // lock. If the shell gave no position, the last observed one stands in for it.
    auto controller = app.state().record_bar_placement.lock();
    if (!controller) {
      PARLIX_LOG_ERROR(kWindowLog, "[record-bar] resize reflow skipped: {}",
                       controller.error().display());
      return;
    }
    if (!current) current = (*controller)->last_observed_position;
    if (current) (*controller)->last_observed_position = current;
    placement = (*controller)->placement_in_force();
  }

  const auto size = window_physical_size(app, kMainWindow);
  if (placement.mode == rbp::RecordBarMode::Free) {
    std::optional<PhysicalPoint> target;
    if (anchor && size) target = preserve_free_target(app, *anchor, *size, scale);
    if (!target) target = current;
    if (target) move_main_window_to_target(app, kMainWindow, *target, "resize-preserve-free");
    return;
  }
  if (!size) {
    PARLIX_LOG_WARN(kWindowLog, "[record-bar] resize semantic reflow skipped: size unavailable");
    return;
  }
  const auto fixtures = available_monitor_fixtures(app, kMainWindow);
  if (!fixtures) {
    PARLIX_LOG_WARN(kWindowLog,
                    "[record-bar] resize semantic reflow skipped: monitors unavailable");
    return;
  }
  // A placement without a target leaves the window where it is; unlike the restore, this path does
  // not try the bottom default.
  if (const auto target = target_at(scale, placement, *fixtures, *size)) {
    move_main_window_to_target(app, kMainWindow, *target, "resize-reapply-semantic");
  }
}

void position_main_window(shell::App& app) {
  if (!app.has_window(kMainWindow)) return;
  const auto size = window_physical_size(app, kMainWindow);
  if (!size) {
    PARLIX_LOG_WARN(kWindowLog, "[record-bar] restore skipped: window size unavailable");
    return;
  }
  const auto fixtures = available_monitor_fixtures(app, kMainWindow);
  if (!fixtures) {
    PARLIX_LOG_WARN(kWindowLog, "[record-bar] restore skipped: monitor fixtures unavailable");
    return;
  }
  rbp::RecordBarPlacement placement;
  {
    auto controller = app.state().record_bar_placement.lock();
    if (!controller) {
      PARLIX_LOG_ERROR(kWindowLog, "[record-bar] restore lock failure: {}",
                       controller.error().display());
      return;
    }
    placement = (*controller)->placement_in_force();
  }
  std::optional<PhysicalPoint> point;
  if (placement.x && placement.y) point = PhysicalPoint{*placement.x, *placement.y};
  // Serves only the log line below: target_at is not given this result and works from the
  // placement and the fixtures. A point needs both stored coordinates.
  const auto resolved =
      rbp::resolve_monitor(fixtures->monitors, placement.monitor, point, fixtures->current);
  std::optional<rbp::MonitorFixture> monitor;
  if (resolved) monitor = fixtures->monitors[*resolved];

  const double scale = window_scale_factor(app, kMainWindow);
  std::string_view source = "persisted";
  auto target = target_at(scale, placement, *fixtures, *size);
  if (!target) {
    source = "bottom-default";
    target = target_at(scale, rbp::RecordBarPlacement::bottom_default(), *fixtures, *size);
  }
  if (!target) {
    PARLIX_LOG_WARN(kWindowLog, "[record-bar] restore skipped: no target resolved");
    return;
  }
  const auto name = monitor ? monitor->name : std::nullopt;
  const auto work_area = monitor ? std::optional(monitor->work_area) : std::nullopt;
  const auto bounds = monitor ? std::optional(monitor->bounds) : std::nullopt;
  const auto scale_milli = monitor ? std::optional(monitor->scale_milli) : std::nullopt;
  PARLIX_LOG_DEBUG(
      kWindowLog,
      "[record-bar] restore reason=restore mode={} monitor_index={} monitor_name={} "
      "target=({}, {}) target_source={} window={}x{} work_area={} bounds={} scale_milli={}",
      rbp::debug_name(placement.mode),
      debug_optional(resolved, [](std::size_t i) { return fmt::format("{}", i); }),
      debug_optional(name, [](const std::string& n) { return json::debug_quoted(n); }), target->x,
      target->y, source, size->width, size->height, debug_optional(work_area, debug_rect),
      debug_optional(bounds, debug_rect),
      debug_optional(scale_milli, [](std::uint32_t s) { return fmt::format("{}", s); }));
  move_main_window_to_target(app, kMainWindow, *target, "restore");
}

void move_main_window_to_target(shell::App& app, std::string_view label, PhysicalPoint target,
                                std::string_view reason) {
  // position_main_window has already logged the restore's target, so the debug lines for skipped
  // and finished moves are left out; warnings and errors still appear.
  const bool quiet = reason == "restore";
  // If the position cannot be read, the move goes ahead. Returning before the queue is touched
  // leaves no marker waiting for a move that was not requested.
  if (const auto position = window_physical_position(app, label); position && *position == target) {
    if (!quiet) {
      PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] move skipped reason={} target=({}, {})", reason,
                       target.x, target.y);
    }
    return;
  }
  // Names this one queue entry, so that a failure below removes it and not the marker of another
  // move. With the controller unavailable it stays empty and the window is moved without a marker.
  std::optional<std::uint64_t> token;
  {
    auto controller = app.state().record_bar_placement.lock();
    if (controller) {
      token = (*controller)->push_programmatic_move(target, std::chrono::steady_clock::now());
    } else {
      PARLIX_LOG_ERROR(kWindowLog,
                       "[record-bar] pending target skipped reason={}: controller unavailable",
                       reason);
    }
  }
  if (auto moved = request_window_position(app, label, target); !moved) {
    if (token) {
      if (auto controller = app.state().record_bar_placement.lock()) {
        // The lock was free during the request, so the entry may be gone already; comparing the
        // sizes tells the log whether this call removed it.
        const auto before = (*controller)->programmatic_moves.size();
        (*controller)->clear_pending_programmatic_target_if(*token);
        const bool cleared = (*controller)->programmatic_moves.size() != before;
        PARLIX_LOG_DEBUG(kWindowLog,
                         "[record-bar] move failed marker-clear reason={} token={} cleared={}",
                         reason, *token, cleared);
      }
    }
    PARLIX_LOG_WARN(kWindowLog, "[record-bar] move failed reason={} target=({}, {}): {}", reason,
                    target.x, target.y, moved.error());
    return;
  }
  if (!quiet) {
    PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] move reason={} target=({}, {})", reason, target.x,
                     target.y);
  }
}

std::expected<bool, std::string> flush_record_bar_candidate(shell::App& app,
                                                            app_state::AppState& state,
                                                            std::string_view reason) {
  const auto dir = store::ensure_models_dir(app);
  if (!dir) return std::unexpected(dir.error());
  settings_store::SectionBufferStore store(*dir);
  auto controller = state.record_bar_placement.lock();
  if (!controller) return std::unexpected(controller.error().display());
  // The controller stays locked while the store writes, so nobody can replace the pending
  // candidate through the slot meanwhile. The outer result is success or failure; the inner
  // optional is empty when there was nothing to save.
  auto saved = rbp::persist_pending_candidate_with_failure_policy(store, **controller, reason);
  if (!saved) return std::unexpected(saved.error().display());
  return saved->has_value();
}

}  // namespace parlix::window
