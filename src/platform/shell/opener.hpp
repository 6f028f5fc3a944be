#pragma once

// Starting outside programs for the user: the URL opener and the like. Never through a shell.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app.hpp"

namespace parlix::shell {

inline constexpr std::string_view kDefaultOpener = "xdg-open";

// Starts argv[0] (looked up in PATH) with the arguments as given, standard input from
// /dev/null, and reaps it in the background; does not wait for it to finish.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// Checks the address (bridge::check_open_url) and hands it to `program` as its only argument.
Result<void> open_url_with(std::string_view program, std::string_view url);

// Shows a folder in the desktop's file manager: starts `program` with the folder's absolute
// path as its only argument, no shell in between, and returns once it has started. A file
// manager may keep xdg-open running until its window closes, so nobody waits for it: it is
// reaped in the background, and a non-zero exit or a signal is logged as a warning
// "<what>: <program> exited with status <n>". A relative path or a program that cannot be
// started is the error.
Result<void> open_folder_with(std::string_view program, const std::filesystem::path& dir,
                              std::string_view what);
Result<void> open_folder(const std::filesystem::path& dir, std::string_view what);

}  // namespace parlix::shell
