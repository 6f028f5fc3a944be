#pragma once

// The fast exit of the process on SIGTERM, SIGINT and SIGHUP, and on the C library's exit.
// The staged shutdown does not run on these paths; what the user would miss most is given back
// first: the output volume lowered for a recording and a record-bar position just chosen. The
// signal handler only sets a flag and writes one byte into a pipe; a thread of its own waits on
// the other end and does the work, then ends the process with status 0.
//
// SIGHUP (the terminal or the session went away) takes the same path as SIGTERM.

#include <atomic>
#include <expected>
#include <string>

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::lifecycle {

// A signal asked for the exit; set by the handler, swapped back by the notifier thread.
inline std::atomic<bool> EXIT_SIGNAL_PENDING{false};
// The write end of the exit-signal pipe, -1 while there is none.
inline std::atomic<int> EXIT_SIGNAL_WRITE_FD{-1};

// Arms the path: the pipe and the notifier thread "record-bar-exit-flush" once per process,
// the handlers on every call. The first thing the process does.
void init();

// Keeps the application for the clean-up; a later call leaves the first one in place.
void register_app_handle(shell::App& app);
// The application is about to go: from here on the clean-up does nothing. Waits for a clean-up
// that is running.
void release_app_handle();

// The handler of the exit signals (async-signal-safe).
extern "C" void _stt_fast_exit(int signal);
// The C library's exit hook: the clean-up, then `_exit` with the status exit was given.
extern "C" void _stt_fast_atexit(int status, void* unused);
// Registers `_stt_fast_atexit` with the C library's exit sequence; once per process.
void register_exit_hook();

// What both paths do: the volume back, the pending placement written. Nothing before
// register_app_handle.
void terminal_cleanup_on_exit();

// Ends the process now with `status`: the log flushed, then `_exit` (no exit handlers, no
// destructors).
[[noreturn]] void exit_now(int status);

// Writes a pending record-bar placement into its section.
std::expected<void, std::string> flush_store_for_shutdown(shell::App& app);

}  // namespace parlix::lifecycle
