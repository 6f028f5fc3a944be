#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/shell/app.hpp"
#include "record_bar_placement/geometry.hpp"

// The shell's monitors as the placement code sees them. The shell speaks logical pixels (GDK's
// application pixels); a fixture is in physical pixels, each length times the monitor's scale
// factor, the space window positions are converted to as well.
namespace parlix::window {

// The fixture of one shell monitor: its model as the name (none when GDK has no model), its
// work area and whole rectangle, its scale factor times 1000; `primary` is left false.
record_bar_placement::MonitorFixture monitor_fixture(const shell::Monitor& monitor);

// The fixture list from the shell's answers: every monitor in the shell's order, the one equal
// to the primary monitor (name, work area and scale) marked primary, the primary alone when the
// list is empty, and the index of the first fixture equal to the window's monitor. None when
// the list cannot be had, or is empty without a primary.
std::optional<record_bar_placement::MonitorFixtures> monitor_fixtures_from(
    const shell::Result<std::optional<shell::Monitor>>& primary,
    const shell::Result<std::vector<shell::Monitor>>& monitors,
    const shell::Result<std::optional<shell::Monitor>>& window_monitor);

// Asks the shell for the primary monitor, every monitor and the monitor of the window
// `window_label`, in this order.
std::optional<record_bar_placement::MonitorFixtures> available_monitor_fixtures(
    shell::App& app, std::string_view window_label);

}  // namespace parlix::window
