#pragma once

// Recording a new hotkey for the settings window. start pauses every global hotkey, opens a
// keyboard tap of its own on the thread "hotkey-capture-tap" and reports what the user presses
// as "hotkey-capture" events. While it runs every key press and release is kept from the
// focused application (modifier keys are never taken). The capture ends with a usable
// combination, Escape, a stretch without keyboard input, a lost keyboard or stop; its thread
// then resumes the hotkeys.

#include <chrono>
#include <expected>
#include <string>

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::commands {
class CommandTable;
}  // namespace parlix::commands

namespace parlix::hotkey_capture {

struct CaptureOptions {
  // Without a new keyboard event for this long the capture is cancelled.
  std::chrono::milliseconds idle_limit = std::chrono::seconds(10);
  // How long start waits for the tap to report.
  std::chrono::milliseconds start_limit = std::chrono::seconds(5);
};

// Success at once while a capture runs. Errors: "hotkey capture: session lock poisoned"; the
// structured "hotkey.input_monitoring_required" (nothing paused); the display text of a failed
// pause; the structured "hotkey.accessibility_required" or "hotkey.capture_failed" when the tap
// did not start (the hotkeys are resumed). Waits at most `start_limit`.
std::expected<void, std::string> start(shell::App& app, bool allow_modifier_only,
                                       CaptureOptions options = {});

// Ends the running capture without an event; its thread resumes the hotkeys. Nothing when
// none runs.
void stop();

// Whether a capture runs.
bool running();

// stop, then waits for every capture thread to end (program exit and tests).
void shutdown();

// "start_hotkey_capture" {"allowModifierOnly"} and "stop_hotkey_capture"; both answer null.
void register_commands(commands::CommandTable& table);

}  // namespace parlix::hotkey_capture
