/*
 * Checks the terminal lookup against pairs of instance and class names, covering both terminal
 * kinds, ordinary programs and empty names.
 */
#include <gtest/gtest.h>

#include "platform/front_app/front_app.hpp"

namespace parlix::platform::front_app {
namespace terminals_test {

TEST(TerminalTable, TellsTerminalsByEitherClassNameAndTheXtermFamilyApart) {
  struct Case {
    std::string_view instance;
    std::string_view wm_class;
    TerminalKind kind;
  };
  // The rows form an initializer list of Case, so a new case needs only one more line. In most
  // terminal rows both names are in the table, so such a row still passes if only one of them is
  // removed.
  for (const auto& [instance, wm_class, kind] : {
           Case{"xterm", "XTerm", TerminalKind::Xterm},
           Case{"uxterm", "UXTerm", TerminalKind::Xterm},
           Case{"urxvt", "URxvt", TerminalKind::Xterm},
           Case{"gnome-terminal-server", "Gnome-terminal", TerminalKind::ControlShift},
           Case{"konsole", "konsole", TerminalKind::ControlShift},
           Case{"kitty", "kitty", TerminalKind::ControlShift},
           Case{"Alacritty", "Alacritty", TerminalKind::ControlShift},
           Case{"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", TerminalKind::ControlShift},
           Case{"st-256color", "st-256color", TerminalKind::ControlShift},
           Case{"parlix-text-fixture", "Parlix-text-fixture", TerminalKind::NotTerminal},
           Case{"gedit", "Gedit", TerminalKind::NotTerminal},
           // Names are compared whole: a program merely named like a terminal is not one.
           Case{"xterminal-notes", "Notes", TerminalKind::NotTerminal},
           Case{"", "", TerminalKind::NotTerminal},
       }) {
    // The names are printed on a mismatch to tell which row failed, and the loop goes on to the
    // rest.
    EXPECT_EQ(terminal_kind(instance, wm_class), kind) << instance << " / " << wm_class;
  }
}

}  // namespace terminals_test
}  // namespace parlix::platform::front_app
