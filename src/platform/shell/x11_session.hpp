#pragma once

// What the program tells the user about the kind of desktop session it was started in. Every
// part of it that reaches other applications (hotkeys, typing, the selection, the front
// window) speaks X11, so a Wayland session without an X display cannot run it, and one with
// XWayland runs it for X11 applications only.

#include <optional>
#include <string>

namespace parlix::shell {

// Why the program cannot start when no X display could be opened: `display` and `wayland` are
// the values of DISPLAY and WAYLAND_DISPLAY (null when unset). Names the X11 session to log in to.
std::string no_x_display_message(const char* display, const char* wayland);

// The note for a Wayland session whose X display is XWayland's (WAYLAND_DISPLAY set and not
// empty); nullopt otherwise.
std::optional<std::string> xwayland_note(const char* wayland);

}  // namespace parlix::shell
