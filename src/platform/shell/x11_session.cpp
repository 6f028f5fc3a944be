/*
 * Builds the texts that tell the user how the desktop session limits the program, from values the
 * caller passes in. An empty value counts as unset throughout.
 */
#include "platform/shell/x11_session.hpp"

#include <fmt/format.h>

namespace parlix::shell {
namespace {

bool set(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

std::string no_x_display_message(const char* display, const char* wayland) {
  std::string why;
  // DISPLAY is looked at first: with ":7" and "wayland-0" both given, the message says that ":7"
  // cannot be opened and leaves Wayland out.
  if (set(display)) {
    why = fmt::format("the X display \"{}\" cannot be opened", display);
  } else if (set(wayland)) {
    why = "this Wayland session has no X display (DISPLAY is not set)";
  } else {
    why = "no X display is set (DISPLAY is empty)";
  }
  return fmt::format(
      "Parlix needs an X11 session: {}. Log out, choose an \"X11\" or \"Xorg\" session on the "
      "login screen, log in and start Parlix again.",
      why);
}

std::optional<std::string> xwayland_note(const char* wayland) {
  if (!set(wayland)) return std::nullopt;
  return fmt::format(
      "Wayland session (WAYLAND_DISPLAY={}): Parlix runs on XWayland, so its hotkeys, typing and "
      "the selection reach only X11 applications; log in to an \"X11\" or \"Xorg\" session for "
      "all of them",
      wayland);
}

}  // namespace parlix::shell
