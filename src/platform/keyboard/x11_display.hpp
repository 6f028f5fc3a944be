#pragma once

// The X connections of the keyboard layer and of every other layer that opens its own Xlib
// connection. Xlib's error handlers are one per process: ours ignore the errors of the
// displays opened here and hand every other one to the handler that was there before (the
// toolkit's, or Xlib's own), so a lost X server ends the connection's user, not the program.
//
// X11 headers stay in the implementation files that include this one.

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace parlix::platform::keyboard::x11 {

struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display named by DISPLAY and joins it to our error handlers. `dead` is set when
// the connection is lost and must outlive the display. Null when no display answers.
DisplayPtr open_display(std::atomic<bool>* dead);

// DISPLAY, or the empty text.
std::string display_name();

// The XInput opcode when the server speaks XInput 2.2 or later (which also declares 2.2 for
// this connection, so raw events reach it while another client holds a grab).
std::optional<int> xinput2_opcode(Display* display);

bool has_xtest(Display* display);

}  // namespace parlix::platform::keyboard::x11
