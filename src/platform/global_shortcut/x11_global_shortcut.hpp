#pragma once

#include <memory>

#include "platform/global_shortcut/global_shortcut.hpp"

namespace parlix::platform::global_shortcut {

// Accelerators as passive key grabs on the root window of the display named by DISPLAY, on a
// connection and an event thread ("global-shortcut") of their own, opened at the first
// registration (and again after the server was lost).
//
// An accelerator is grabbed for every X key that gives its key and, beside its modifiers, with
// each state of Caps Lock and Num Lock, so that neither lock keeps it from firing. The server
// refuses a grab that another client holds (BadAccess): the registration then fails as
// "already registered" and nothing of it stays grabbed. The grabs follow keyboard-mapping
// changes. The connection is XCB's, so no process-wide Xlib error handler is involved.
std::shared_ptr<GlobalShortcut> make_x11_global_shortcut();

}  // namespace parlix::platform::global_shortcut
