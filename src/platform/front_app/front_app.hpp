#pragma once

// The front application of the X session and the keys posted to it.
//
// The front window is the window manager's active window (`_NET_ACTIVE_WINDOW` on the root).
// Queries and XTest keys share one connection of our own, guarded by one lock; a lost
// connection is opened again on the next call. Calls may come from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::platform::front_app {

struct FrontWindow {
  std::uint64_t window = 0;
  // `_NET_WM_PID`; absent when the client did not set it.
  std::optional<std::int32_t> pid;
  // WM_CLASS: instance and class names.
  std::string instance;
  std::string wm_class;
  // `_GTK_APPLICATION_ID`; absent when not set.
  std::optional<std::string> application_id;
  // `/proc/<pid>/comm`; empty without a pid.
  std::string command;
};

// The active window, nullopt when none is active; an error without a display.
std::expected<std::optional<FrontWindow>, std::string> front_window();

// Whether `window` (say, a selection's owner) belongs to the application of `front`: the same
// window or one inside it, a window of the same X client, or one whose `_NET_WM_PID` is the
// front's pid.
bool belongs_to(std::uint64_t window, const FrontWindow& front);

// The X key codes held down now (XQueryKeymap); an error without a display.
std::expected<std::vector<std::uint32_t>, std::string> keys_down();

// The standard modifiers held now as keyboard flags (Shift, Control, Alt as Option, Super as
// Command); 0 without a display.
std::uint64_t modifier_flags();

// How a terminal window takes copy and paste.
enum class TerminalKind {
  // Not a terminal: Ctrl+C and Ctrl+V.
  NotTerminal,
  // Ctrl+Shift+C and Ctrl+Shift+V.
  ControlShift,
  // The xterm family: Ctrl+Shift+V does nothing there by default, Shift+Insert pastes PRIMARY,
  // and copying is selecting (PRIMARY).
  Xterm,
};

// The terminal table, by either WM_CLASS name.
TerminalKind terminal_kind(std::string_view instance, std::string_view wm_class);

// The keys held down now, as `keys_down` reports them.
using KeysDownQuery = std::function<std::expected<std::vector<std::uint32_t>, std::string>()>;

// Waits, up to 1.5 s, until `held` reports no key down, before keys are posted to the front
// application: a key the user still holds joins every posted one, and while the key of the
// shortcut that started the work is down, that shortcut's grab takes every key event. A key
// held longer is the user's choice: the wait then logs how many are still down and returns.
// A query that fails ends the wait.
void wait_until_keys_released(const KeysDownQuery& held = keys_down);

// Presses the keys named by X keysyms in order, waits `hold`, and releases them in the
// opposite order. First waits until the keyboard is let go (`wait_until_keys_released`).
// Every key is written into the keyboard's synthetic-event ledger before it is posted.
// Whatever fails, every key that was pressed is released before the call returns.
std::expected<void, std::string> post_chord(std::span<const std::uint32_t> keysyms,
                                            std::chrono::milliseconds hold);

namespace detail {
// Test hook: called before each key event of `post_chord` with its number (0-based, in posting
// order) and whether it is a press; returning false makes that event fail as unsent. Empty
// removes the hook.
void set_post_hook(std::function<bool(std::size_t index, bool press)> hook);
}  // namespace detail

}  // namespace parlix::platform::front_app
