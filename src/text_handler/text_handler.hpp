#pragma once

// The front application and the copy and paste shortcuts, on the X session.
//
// The module keeps the system's name; on X11 the front application is the window manager's
// active window (`_NET_ACTIVE_WINDOW`), trust is the keyboard backend's (an X display with XTest
// and XInput 2), and shortcuts are XTest key events, each first written into the keyboard's
// synthetic-event ledger so the hotkey tap does not route them. Terminal windows (known by
// `WM_CLASS`) get their own copy and paste keys, since there Ctrl+C interrupts and Ctrl+V is a
// literal ^V. Every call blocks briefly; none may run on the GTK main thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "adapters/adapters.hpp"

namespace parlix::text_handler::macos {

// The front application's name; empty without one.
std::string get_frontmost_app();
// The front application: its name (the WM_CLASS class, else the process's command name), its
// id (`_GTK_APPLICATION_ID`, else the WM_CLASS class) and pid (`_NET_WM_PID`); all empty
// without a front window.
adapters::AppTarget get_frontmost_target();
// Whether keys can be posted; never prompts.
bool check_accessibility();
// The copy shortcut: Ctrl+C, Ctrl+Shift+C in a terminal; in the xterm family, which has no
// copy key, the front window's PRIMARY selection is put on the clipboard instead. Logs only.
void cg_copy();
// The paste shortcut: Ctrl+V, Ctrl+Shift+V in a terminal, Shift+Insert in the xterm family
// (with the clipboard's text put into PRIMARY first, which is what Shift+Insert pastes there).
// The PRIMARY a paste replaced is returned, to be put back once the terminal has read it; a
// paste that fails after the write puts it back at once.
std::expected<std::optional<adapters::PrimaryRestore>, std::string> cg_paste();
// The held standard modifiers as keyboard flags (XQueryKeymap); 0 without a display.
std::uint64_t modifier_flags();
// PRIMARY's text when its owner belongs to the front application (same process, or a window
// of the front window's client); nullopt when it does not or there is no owner.
std::expected<std::optional<std::string>, std::string> front_selection_text();

}  // namespace parlix::text_handler::macos
