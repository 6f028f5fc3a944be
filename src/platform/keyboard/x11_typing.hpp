#pragma once

#include <memory>

#include "platform/keyboard/typing_keys.hpp"

namespace parlix::platform::keyboard {

// Typing on the X display named by DISPLAY.
//
// A source opens its own connection, needs XTest, and borrows up to eight spare key codes,
// the highest first; each press remaps one with XChangeKeyboardMapping unless it carries the
// character already. Every key is posted with XTest and written into the synthetic ledger
// first, so the hotkey tap never routes it. Before the codes are given back the source waits
// a little, so that a client still reading the keymap for the last keys sees their
// characters.
//
// The input watch opens its own connection and selects XInput 2 raw key and button presses
// on the root window; raw events reach it while another client (a key grab) holds a key.
std::shared_ptr<TypingKeys> make_x11_typing_keys();

}  // namespace parlix::platform::keyboard
