#pragma once

// The staged shutdown of a quit: the first exit request is always held back, a task asks the
// user when something still runs, waits for text still being typed, cancels the work, stops
// the child processes and flushes the history and the record-bar placement; only when every
// stage succeeded does it ask for the exit again, and that second request ends the process.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace parlix::shell {
class App;
struct RunEvent;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::lifecycle {

struct ShutdownLimits {
  // How long the quit question waits for an answer.
  std::chrono::milliseconds confirmation = std::chrono::seconds(60);
  // How long a confirmed quit waits for text still being typed.
  std::chrono::milliseconds delivery = std::chrono::seconds(3);
  // How long the history owner has to confirm its flush.
  std::chrono::milliseconds history_flush = std::chrono::seconds(1);
};

// Shortens the quit question's limit of a running program: whole seconds from 1 to 60. Read
// once at start; it lets the desktop tests see an unanswered question without waiting a
// minute.
inline constexpr std::string_view kQuitConfirmationVariable = "PARLIX_QUIT_CONFIRMATION_SECONDS";

// The limits for the variable's value (none: unset): the defaults, with the question's limit
// taken from a valid value; anything else is logged and left at the default.
ShutdownLimits shutdown_limits_from(const char* confirmation_seconds);

// Whether anything runs that a quit would cut off: a flow session, a capture, a microphone
// check or a model download. The lock error's display text otherwise.
std::expected<bool, std::string> shutdown_preflight(app_state::AppState& state);

// Stops the recording, seals and clears the flow session, cancels the downloads.
std::expected<void, std::string> cancel_work_for_shutdown(app_state::AppState& state);

// Asks the history owner to flush; a missing confirmation within the limit is only logged.
void flush_history(app_state::AppState& state,
                   std::chrono::milliseconds limit = std::chrono::seconds(1));

// The stages, blocking the calling thread (never the event loop). True: everything is flushed
// and the exit may proceed (the exit-confirmed flag is set); false: the user kept the
// application or did not answer.
std::expected<bool, std::string> prepare_shutdown(shell::App& app,
                                                  const ShutdownLimits& limits = {});

// The run events: an exit request starts the staged shutdown once and ends the process when
// it has finished; a reopen opens the settings window.
void handle_run_event(shell::App& app, shell::RunEvent& event, const ShutdownLimits& limits = {});

}  // namespace parlix::lifecycle
