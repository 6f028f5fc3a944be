/*
 * Decides from a window's WM_CLASS names which copy and paste keys it takes. A constant table
 * pairs known names with a kind, and the lookup walks it from the top until one of the window's
 * two names matches. Windows that match no row are treated as ordinary applications.
 */
#include <array>
#include <utility>

#include "platform/front_app/front_app.hpp"

namespace parlix::platform::front_app {
namespace {

// WM_CLASS names of terminal windows, instance or class, as the programs set them.
constexpr std::array<std::pair<std::string_view, TerminalKind>, 44> kTerminals{{
    {"xterm", TerminalKind::Xterm},
    {"XTerm", TerminalKind::Xterm},
    {"uxterm", TerminalKind::Xterm},
    {"UXTerm", TerminalKind::Xterm},
    {"urxvt", TerminalKind::Xterm},
    {"URxvt", TerminalKind::Xterm},
    {"rxvt", TerminalKind::Xterm},
    {"Rxvt", TerminalKind::Xterm},
    {"Eterm", TerminalKind::Xterm},
    {"gnome-terminal", TerminalKind::ControlShift},
    {"gnome-terminal-server", TerminalKind::ControlShift},
    {"Gnome-terminal", TerminalKind::ControlShift},
    {"kgx", TerminalKind::ControlShift},
    {"org.gnome.Console", TerminalKind::ControlShift},
    {"konsole", TerminalKind::ControlShift},
    {"xfce4-terminal", TerminalKind::ControlShift},
    {"Xfce4-terminal", TerminalKind::ControlShift},
    {"tilix", TerminalKind::ControlShift},
    {"Tilix", TerminalKind::ControlShift},
    {"kitty", TerminalKind::ControlShift},
    {"Alacritty", TerminalKind::ControlShift},
    {"org.wezfurlong.wezterm", TerminalKind::ControlShift},
    {"terminator", TerminalKind::ControlShift},
    {"Terminator", TerminalKind::ControlShift},
    {"st", TerminalKind::ControlShift},
    {"St", TerminalKind::ControlShift},
    {"st-256color", TerminalKind::ControlShift},
    {"lxterminal", TerminalKind::ControlShift},
    {"Lxterminal", TerminalKind::ControlShift},
    {"mate-terminal", TerminalKind::ControlShift},
    {"Mate-terminal", TerminalKind::ControlShift},
    {"qterminal", TerminalKind::ControlShift},
    {"terminology", TerminalKind::ControlShift},
    {"Terminology", TerminalKind::ControlShift},
    {"sakura", TerminalKind::ControlShift},
    {"Sakura", TerminalKind::ControlShift},
    {"guake", TerminalKind::ControlShift},
    {"Guake", TerminalKind::ControlShift},
    {"tilda", TerminalKind::ControlShift},
    {"Tilda", TerminalKind::ControlShift},
    {"roxterm", TerminalKind::ControlShift},
    {"Roxterm", TerminalKind::ControlShift},
    {"foot", TerminalKind::ControlShift},
    {"deepin-terminal", TerminalKind::ControlShift},
}};

}  // namespace

TerminalKind terminal_kind(std::string_view instance, std::string_view wm_class) {
  // The first matching row wins, and the xterm family stands first: instance "kitty" with class
  // "XTerm" gives Xterm.
  for (const auto& [name, kind] : kTerminals) {
    // The comparison is exact and case-sensitive, but one matching name is enough. "Konsole" is
    // not in the table, yet a window with instance "konsole" and class "Konsole" is found by its
    // instance. A terminal whose two names both differ from the rows needs a row of its own.
    if (name == instance || name == wm_class) return kind;
  }
  return TerminalKind::NotTerminal;
}

}  // namespace parlix::platform::front_app
