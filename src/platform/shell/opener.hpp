#pragma once

// Starting outside programs for the user: the URL opener and the like. Never through a shell.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/app.hpp"

namespace parlix::shell {

inline constexpr std::string_view kDefaultOpener = "xdg-open";

// Starts argv[0] (looked up in PATH) with the arguments as given, standard input from
// /dev/null, and reaps it in the background; does not wait for it to finish.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// Checks the address (bridge::check_open_url) and hands it to `program` as its only argument.
Result<void> open_url_with(std::string_view program, std::string_view url);

// A folder opener that was started and is waited for once. One never waited for is reaped in
// the background when it goes, so no exit is left unread.
class StartedOpener {
 public:
  StartedOpener(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  StartedOpener(StartedOpener&& other) noexcept;
  StartedOpener& operator=(StartedOpener&&) = delete;
  StartedOpener(const StartedOpener&) = delete;
  StartedOpener& operator=(const StartedOpener&) = delete;
  ~StartedOpener();

  // Blocks until the program exits: a non-zero exit or a signal is the error text.
  Result<void> wait();

 private:
  pid_t pid_;
  std::string name_;
};

// Starts `program` with the folder's absolute path as its only argument, no shell in between,
// and returns without waiting for it. A relative path is refused.
Result<StartedOpener> start_folder_opener(std::string_view program,
                                          const std::filesystem::path& dir);

// Shows a folder in the desktop's file manager: start_folder_opener, then its wait.
Result<void> open_folder_with(std::string_view program, const std::filesystem::path& dir);
Result<void> open_folder(const std::filesystem::path& dir);

}  // namespace parlix::shell
