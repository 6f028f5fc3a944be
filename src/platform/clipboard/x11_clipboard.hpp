#pragma once

#include <memory>

#include "platform/clipboard/clipboard.hpp"

namespace parlix::platform::clipboard {

// The selections of the X display named by DISPLAY, through a connection and a thread
// ("x11-clipboard") of our own, so no toolkit main loop is needed and none is ever blocked.
//
// Changes of owner are counted from XFixes selection events. What this process writes it
// serves itself from that thread (TARGETS, TIMESTAMP and each flavor; data above 256 KiB
// incrementally, INCR) until another client takes the selection; reads of a selection this
// process owns are answered from memory, and while a read waits for another owner the thread
// goes on serving, so no read can deadlock on our own selection. A lost connection fails the
// calls under way; the next call opens a new one, its counters going on above the old.
std::shared_ptr<SystemClipboard> make_x11_clipboard();

}  // namespace parlix::platform::clipboard
