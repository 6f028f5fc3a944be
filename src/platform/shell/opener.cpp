#include "platform/shell/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/shell/bridge.hpp"
#include "runtime/thread_name.hpp"

extern char** environ;

namespace parlix::shell {

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return std::unexpected("no program to start");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return std::unexpected(fmt::format("cannot start {}: {}", argv.front(), std::strerror(rc)));
  }
  try {
    runtime::spawn_thread("parlix-reaper", [pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until we exit; the program did start.
  }
  return {};
}

Result<void> open_url_with(std::string_view program, std::string_view url) {
  if (auto checked = bridge::check_open_url(url); !checked) return checked;
  return spawn_detached({std::string(program), std::string(url)});
}

}  // namespace parlix::shell
