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

// Shows a folder in the desktop's file manager: `program` (xdg-open by default) gets the
// absolute path as its only argument, no shell in between, and the call waits for it to exit.
// A relative path is refused; a start failure or a non-zero exit is the error text.
Result<void> open_folder_with(std::string_view program, const std::filesystem::path& dir);
Result<void> open_folder(const std::filesystem::path& dir);

}  // namespace parlix::shell
