#pragma once

// Connections of our own to the X display, for every X11 layer of the program.
//
// Xlib's error handlers are one per process. Every connection opened here joins one chain:
// errors on our connections are logged at debug level and otherwise ignored (a request that
// fails tells its caller through its own result), every other error goes to the handler that
// was installed before ours (the toolkit's, or Xlib's own). A lost server never ends the
// process: the connection's `dead` flag is set and its owner gives up.

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace parlix::platform::keyboard {

struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A connection to DISPLAY, or nullptr. `dead` must outlive it; it turns true when the
// connection is lost, after which the display may only be closed.
DisplayPtr open_display(std::atomic<bool>* dead);

// Lets go of a connection that was lost, without closing it: Xlib may still hold the lock of
// a display whose server went away on another thread, and closing it then never returns. The
// display (and its socket) is kept for the rest of the process and never used again.
void abandon_display(DisplayPtr display);

// The DISPLAY name, for messages.
std::string display_name();

// The XInput opcode when the server speaks XInput 2.2 or later (which also declares 2.2 for
// the connection, so raw events reach it while another client holds a grab).
std::optional<int> xinput2_opcode(Display* display);

bool has_xtest(Display* display);

}  // namespace parlix::platform::keyboard
