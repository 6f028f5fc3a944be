#pragma once

#include <memory>

#include "platform/keyboard/keyboard.hpp"

namespace parlix::platform::keyboard {

// The keyboard on the X display named by DISPLAY.
//
// A tap watches XInput2 raw key events on the root window, which arrive for every key
// whoever has the focus. It swallows keys through synchronous passive grabs (XIGrabKeycode):
// a grabbed key freezes the keyboard until the tap answers, either letting the event go on to
// the focused window (XIReplayDevice) or keeping it (XISyncDevice, so that the grab goes on
// and the keys pressed while it lasts are answered the same way). Modifier keys are never
// grabbed: their state lives in the server, and a grab held while Super or Alt is down would
// take every other key, the window manager's shortcuts included. Keys are posted with XTest
// and written into the synthetic ledger first.
//
// "Input Monitoring" is granted when the display answers and has XInput 2.2; "Accessibility"
// (an active tap) when it also has XTest.
std::shared_ptr<Backend> make_x11_backend();

}  // namespace parlix::platform::keyboard
