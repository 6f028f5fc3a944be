/*
 * Turns the shell's monitor answers, given in logical pixels, into the list of fixtures in
 * physical pixels that the placement code works on. available_monitor_fixtures puts the questions
 * to the shell and hands the raw answers to monitor_fixtures_from, which converts each monitor and
 * then finds the primary and the window's monitor by comparing converted fixtures. No state is
 * kept between calls, so a changed monitor layout shows up on the next call.
 */
#include "window/monitor_fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace parlix::window {
namespace {

using record_bar_placement::MonitorFixture;
using record_bar_placement::MonitorFixtures;
using record_bar_placement::PhysicalRect;

// Rounds halves away from zero and saturates at the limits of T: 100.25 at scale 2 is 200.5 and
// gives 201, while a negative width gives 0.
template <class T>
T physical(double logical, double scale) {
  const double v = std::round(shell::to_physical(logical, scale));
  // The negated comparison also catches NaN, which would fail a plain `v <= min`; casting NaN or
  // an out-of-range double to an integer is undefined.
  if (!(v > static_cast<double>(std::numeric_limits<T>::min()))) {
    return std::numeric_limits<T>::min();
  }
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(v);
}

PhysicalRect physical_rect(const shell::Rect& r, double scale) {
  return PhysicalRect{physical<std::int32_t>(r.x, scale), physical<std::int32_t>(r.y, scale),
                      physical<std::uint32_t>(r.width, scale),
                      physical<std::uint32_t>(r.height, scale)};
}

// Bounds take no part: a monitor is recognised by its name, work area and scale.
bool same_monitor(const MonitorFixture& a, const MonitorFixture& b) {
  return a.name == b.name && a.work_area == b.work_area && a.scale_milli == b.scale_milli;
}

}  // namespace

MonitorFixture monitor_fixture(const shell::Monitor& monitor) {
  MonitorFixture fixture;
  if (!monitor.name.empty()) fixture.name = monitor.name;
  fixture.work_area = physical_rect(monitor.work_area, monitor.scale_factor);
  fixture.bounds = physical_rect(monitor.geometry, monitor.scale_factor);
  fixture.scale_milli = record_bar_placement::scale_milli_from_factor(monitor.scale_factor);
  return fixture;
}

std::optional<MonitorFixtures> monitor_fixtures_from(
    const shell::Result<std::optional<shell::Monitor>>& primary,
    const shell::Result<std::vector<shell::Monitor>>& monitors,
    const shell::Result<std::optional<shell::Monitor>>& window_monitor) {
  std::optional<MonitorFixture> primary_key;
  // A failed answer and an answer without a primary are treated alike: no fixture gets marked.
  if (primary && *primary) primary_key = monitor_fixture(**primary);
  if (!monitors) return std::nullopt;

  MonitorFixtures fixtures;
  for (const auto& m : *monitors) {
    MonitorFixture fixture = monitor_fixture(m);
    // Monitors equal in name, work area and scale would all be marked.
    fixture.primary = primary_key && same_monitor(fixture, *primary_key);
    fixtures.monitors.push_back(std::move(fixture));
  }
  if (fixtures.monitors.empty()) {
    if (!primary_key) return std::nullopt;
    primary_key->primary = true;
    fixtures.monitors.push_back(*primary_key);
  }
  if (window_monitor && *window_monitor) {
    const MonitorFixture current = monitor_fixture(**window_monitor);
    const auto it = std::ranges::find_if(
        fixtures.monitors, [&](const MonitorFixture& f) { return same_monitor(f, current); });
    if (it != fixtures.monitors.end()) {
      fixtures.current = static_cast<std::size_t>(it - fixtures.monitors.begin());
    }
  }
  return fixtures;
}

std::optional<MonitorFixtures> available_monitor_fixtures(shell::App& app,
                                                          std::string_view window_label) {
  const auto primary = app.primary_monitor();
  const auto monitors = app.monitors();
  // Stops before the window's monitor is asked for, since without a list its index would mean
  // nothing.
  if (!monitors) return std::nullopt;
  return monitor_fixtures_from(primary, monitors, app.window_monitor(window_label));
}

}  // namespace parlix::window
