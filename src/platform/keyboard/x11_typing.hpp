#pragma once

#include <memory>

#include "platform/keyboard/typing_keys.hpp"

namespace parlix::platform::keyboard {

// Typing on the X display named by DISPLAY.
//
// A source opens its own connection, needs XTest, and borrows up to eight spare key codes,
// the highest first; each press remaps one with XChangeKeyboardMapping unless it carries the
// character already. Every key is posted with XTest and written into the synthetic ledger
// first, so the hotkey tap never routes it. A code keeps its character until the front client
// has read every event sent on it: a client that answers _NET_WM_PING shows it by answering a
// ping sent after them; for any other the code keeps it for 300 ms after its last event. That
// holds before a code is remapped and before the codes are given back.
//
// The input watch opens its own connection and selects XInput 2 raw key and button presses
// on the root window; raw events reach it while another client (a key grab) holds a key.
std::shared_ptr<TypingKeys> make_x11_typing_keys();

}  // namespace parlix::platform::keyboard
