#pragma once

// The relaunch after an update or a factory reset: a detached shell in a session of its own
// waits a second and starts the program again, while this process ends through the staged
// shutdown. The entry point for the commands that relaunch ("relaunch_after_update",
// "reset_all_settings"); `tag` ("updater", "factory-reset") prefixes the log lines.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::lifecycle {

// Set in the environment of the program the relaunch starts.
inline constexpr std::string_view kRelaunchedVariable = "PARLIX_RELAUNCHED";

// Reads /proc/self/exe once; called at the start, before an update can replace the file.
void remember_program_path();
// The path remembered at the start (read now when it was not).
std::optional<std::filesystem::path> program_path();

// True: the relaunch is scheduled and the application is exiting. False: not an installed
// program (a development build whose file is gone), or the user kept the application.
std::expected<bool, AppError> relaunch_app_internal(shell::App& app, std::string_view tag);
// The same for `program` instead of the running one.
std::expected<bool, AppError> relaunch_program(shell::App& app, std::string_view tag,
                                               const std::filesystem::path& program);

// Starts `/bin/sh -c 'sleep 1 && exec "$0"' <program>` in a new session with its standard
// streams on /dev/null and the relaunch marked in its environment, not waited for. The path is the
// script's $0, never part of its text.
std::expected<void, std::error_code> spawn_relaunch_shell(const std::filesystem::path& program);

}  // namespace parlix::lifecycle
