#pragma once

// Typing text as key events, whatever the keyboard layout, and watching for the user's own
// keys and clicks while it runs.
//
// A character is never typed through the keys of the layout (which may be Cyrillic, or Neo,
// where the same key gives other letters): a typing source borrows spare key codes (codes
// the keymap leaves without keysyms), gives one of them the character's keysym in every
// column and group just before it is pressed, and gives every borrowed code back when it
// goes away. Shift, Caps Lock and the active group then change nothing. The codes are used in
// turn, least recently used first, so that a client that reads the keymap late still finds
// the character it was sent. Events on a borrowed code are the program's own: the input
// watch and `is_typing_keycode` tell them from the user's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace parlix::platform::keyboard {

// One character's key event, built (its key code carries the character) but not posted.
struct UnicodeKeyEvent {
  std::uint32_t x_keycode = 0;
  char32_t character = 0;
  bool press = false;

  friend bool operator==(const UnicodeKeyEvent&, const UnicodeKeyEvent&) = default;
};

// The keysym that stands for a character on the borrowed codes: Latin-1 as itself, every
// other character as 0x01000000 + its code point.
std::uint32_t keysym_for_character(char32_t character);

// Spare key codes borrowed for one typed text. Bound to the thread that created it.
// Destruction releases every key it left down, then gives the codes their old keysyms back,
// on every way out.
class TypingSource {
 public:
  virtual ~TypingSource() = default;

  // Builds the press or release of one character. Building a press may remap a code; the
  // release uses the code its press was built on.
  virtual std::expected<UnicodeKeyEvent, std::string> key_event(char32_t character, bool press) = 0;
  virtual std::expected<void, std::string> post(const UnicodeKeyEvent& event) = 0;
};

// What the input watch reports: a key press (never a release) or a button press of any
// device, with the X key code or button number.
struct UserInputEvent {
  enum class Kind { Key, Button };
  Kind kind = Kind::Key;
  std::uint32_t detail = 0;
  // The server's auto-repeat of a key already held.
  bool repeat = false;

  friend bool operator==(const UserInputEvent&, const UserInputEvent&) = default;
};

// Watches every key and button press of the session, whoever has the focus. Bound to the
// thread that created it.
class InputWatch {
 public:
  using Handler = std::function<void(const UserInputEvent&)>;
  virtual ~InputWatch() = default;
  // Waits for events for at most `slice` and hands each to `handler`. An error means the
  // watch is gone for good (display lost).
  virtual std::expected<void, std::string> run_for(std::chrono::milliseconds slice,
                                                   const Handler& handler) = 0;
};

class TypingKeys {
 public:
  virtual ~TypingKeys() = default;
  // Fails when the display cannot be used for typing or no spare key code is free.
  virtual std::expected<std::unique_ptr<TypingSource>, std::string> create_source() = 0;
  virtual std::expected<std::unique_ptr<InputWatch>, std::string> create_input_watch() = 0;
};

// The process-wide typing keys: the X11 ones unless a test installed others.
std::shared_ptr<TypingKeys> typing_keys();
// Replaces them; nullptr brings back the X11 ones.
void install_typing_keys(std::shared_ptr<TypingKeys> replacement);

// Whether a typing source holds this X key code now.
bool is_typing_keycode(std::uint32_t x_keycode);

namespace detail {
// Kept by the typing sources (of any kind) for is_typing_keycode; true when the code was free.
bool claim_typing_keycode(std::uint32_t x_keycode);
void release_typing_keycode(std::uint32_t x_keycode);
}  // namespace detail

}  // namespace parlix::platform::keyboard
