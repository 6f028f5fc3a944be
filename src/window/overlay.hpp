#pragma once

// The record-bar window "main": created once at start-up, hidden until the flow shows it, an
// overlay that floats above every window on every desktop and never takes the focus from the
// application the user works in (the recognised text is later typed or pasted there).
//
// Each creation takes a new window owner; the drag workers, the window-event handler and the
// drag-end observer of window/drag.hpp hold the owner they were started for, and everything
// started for an older window stops by itself once its owner is no longer current.
//
// Every window request goes through the shell's event loop; the functions named
// `..._on_main_thread` run there. Log lines: target "parlix_lib::window", tag "[record-bar]".
//
// Linux: AppKit's level 101 is keep-above, and the collection behaviour 329 is sticky (all
// spaces and full-screen auxiliary, 1 + 256) with skip-taskbar (ignores cycle, 64) and skip-pager
// (transient, 8); the log line of a show reads them back from the X server. There is no
// activation policy on X11; the Dock icon is the settings window's taskbar entry.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app_context/app_context.hpp"
#include "platform/shell/app.hpp"

namespace parlix::window {

// The next owner (starting at 1) and the owner of the window that exists now (0: none).
extern std::atomic<std::uint64_t> NEXT_MAIN_WINDOW_OWNER;
extern std::atomic<std::uint64_t> CURRENT_MAIN_WINDOW_OWNER;

// How "main" is built: the front end's "/" in a hidden, unfocused, undecorated, transparent
// window of 375 x 90 that the user cannot resize, kept above, sticky and out of the taskbar.
// The title is the product's.
app_context::WindowConfig main_window_config();

// Creates and configures "main" with a new owner, its two drag workers and its window-event
// handler; when it exists, only configures it again. "Не удалось создать overlay-окно Parlix: "
// with the shell's text when the shell refuses the window (the new owner stays current).
std::expected<void, std::string> configure_overlay_window(shell::App& app, std::string_view label);
std::expected<void, std::string> create_main_overlay_window(shell::App& app);
// The native set-up: the overlay hints and the drag-end observer of the current owner.
void configure_native_overlay_window_on_main_thread(shell::App& app, std::string_view label);

// "round_window_corners": schedules the rounding of the window's corners (its shape, radius in
// logical pixels; 0 gives the rectangle back).
std::expected<void, std::string> round_window_corners(shell::App& app, std::string_view label,
                                                      double radius);
void round_window_corners_on_main_thread(shell::App& app, std::string_view label, double radius);

// Nothing to do on X11: the program never becomes an "active application" by showing a window.
std::expected<void, std::string> apply_overlay_activation_policy(shell::App& app);
// The settings window's taskbar entry (skip-taskbar is `!visible`); nothing without it.
std::expected<void, std::string> apply_dock_visibility(shell::App& app, bool visible);

// Retires `owner`: its quiet state, and the current owner when it is still this one (a newer
// window's owner is never cleared).
void release_main_window_owner(std::uint64_t owner);

}  // namespace parlix::window
