#pragma once

// The record-bar window's size and place. The front end says how big the window must be, how
// tall the bar inside it is and where the bar's vertical centre lies (the window may be taller
// than the bar, for a picker list or a notice); this module keeps those two values, resizes the
// window without letting the bar jump, puts the window at its stored placement, moves it as a
// programmatic move the window-moved handler can recognise, and saves the pending placement.
//
// Positions and sizes are physical pixels (the shell's logical pixels times the window's scale
// factor, `shell::to_physical`). Nothing here holds the placement controller's lock across a
// request to the shell. Log lines: target "parlix_lib::window", tag "[record-bar]".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/app.hpp"
#include "record_bar_placement/geometry.hpp"

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::window {

using record_bar_placement::BarSize;
using record_bar_placement::PhysicalPoint;

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// ---- The window as physical pixels -----------------------------------------------------

// The window's scale factor; 1 when the shell cannot tell.
double window_scale_factor(shell::App& app, std::string_view label);
// The window's outer size; none when the shell cannot tell.
std::optional<PhysicalSize> window_physical_size(shell::App& app, std::string_view label);
// The frame's top-left; the shell's error when it cannot tell.
shell::Result<PhysicalPoint> window_physical_position(shell::App& app, std::string_view label);
// Asks the shell to put the frame's top-left at `point`.
shell::Result<void> request_window_position(shell::App& app, std::string_view label,
                                            PhysicalPoint point);
// A logical length, or a coordinate, as a physical one: rounded half away from zero, limited
// to 32 bits.
std::int32_t physical_i32(double logical, double scale);

// ---- The bar inside the window ---------------------------------------------------------

// The bar is as wide as the window and as tall as the front end last said (90 logical pixels
// until then), at most the window's height.
BarSize bar_window_size(shell::App& app, std::string_view label, std::uint32_t width,
                        std::uint32_t height);
// From the window's top to the bar's centre: where the front end last said, limited to the
// window, else half the window's height.
std::int32_t bar_center_offset(shell::App& app, std::string_view label, std::uint32_t height);
// The window's top-left that puts the bar where `placement` says, for a window of this size.
std::optional<PhysicalPoint> window_target_for_placement(
    shell::App& app, std::string_view label,
    const record_bar_placement::RecordBarPlacement& placement,
    const record_bar_placement::MonitorFixtures& fixtures, std::uint32_t width,
    std::uint32_t height);

// ---- Operations --------------------------------------------------------------------------

// "resize_bar_window": resizes "main" to the content (logical) and keeps the bar in place: a
// free bar keeps its centre line, a semantic one moves to its target for the new size. Invalid
// sizes and every failure are only logged.
void resize_bar_window(shell::App& app, double content_width, double content_height,
                       std::optional<double> bar_window_height, std::optional<double> bar_center);

// Moves "main" to the target of the placement in force (its stored place on the resolved
// monitor, else the bottom default), before it is shown.
void position_main_window(shell::App& app);

// A move of the program's own: queued in the placement controller before it is requested, so
// the Moved event it causes is classified as programmatic. A move to where the window already
// is sends nothing. `reason` goes into the log lines.
void move_main_window_to_target(shell::App& app, std::string_view label, PhysicalPoint target,
                                std::string_view reason);

// Saves the controller's pending candidate to the "record_bar_placement" section: true when
// one was saved, false when none was pending; the error's display text otherwise.
std::expected<bool, std::string> flush_record_bar_candidate(shell::App& app,
                                                            app_state::AppState& state,
                                                            std::string_view reason);

}  // namespace parlix::window
