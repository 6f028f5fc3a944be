/*
 * Starts outside programs without waiting for them and collects their exit status on detached
 * threads. The public functions check their input first, then spawn, then hand the process id to
 * the reaper, so a refused address or path starts nothing. Folder openers also pass a name to the
 * reaper, which makes a failed end show up in the log.
 */
#include "platform/shell/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "logging.hpp"
#include "platform/shell/bridge.hpp"
#include "runtime/thread_name.hpp"

extern char** environ;

namespace parlix::shell {

namespace {

constexpr std::string_view kOpenerLog = "parlix_lib::shell::opener";

// Standard input from /dev/null, looked up in PATH; the process id or the start failure.
Result<pid_t> spawn_program(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return std::unexpected("no program to start");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawnp takes non-const pointers but leaves the strings alone; they point into argv,
  // which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Applies to the child alone; its output and error streams stay those of this process.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    return std::unexpected(fmt::format("cannot start {}: {}", argv.front(), std::strerror(rc)));
  }
  return pid;
}

std::string exit_text(int status) {
  // waitpid is called without options, so a child that did not exit was ended by a signal.
  if (WIFEXITED(status)) return fmt::format("exited with status {}", WEXITSTATUS(status));
  return fmt::format("ended by signal {}", WTERMSIG(status));
}

// `who` set: a failed end is logged under that name.
void reap_in_background(pid_t pid, std::optional<std::string> who = std::nullopt) {
  try {
    runtime::spawn_thread("parlix-reaper", [pid, who = std::move(who)] {
      int status = 0;
      pid_t done = -1;
      // A signal handler can interrupt the wait; giving up then would leave the child unreaped.
      while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (!who || done != pid) return;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
      PARLIX_LOG_WARN(kOpenerLog, "{} {}", *who, exit_text(status));
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until we exit; the program did start.
  }
}

}  // namespace

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  auto pid = spawn_program(argv);
  if (!pid) return std::unexpected(std::move(pid.error()));
  reap_in_background(*pid);
  return {};
}

Result<void> open_url_with(std::string_view program, std::string_view url) {
  if (auto checked = bridge::check_open_url(url); !checked) return checked;
  return spawn_detached({std::string(program), std::string(url)});
}

Result<void> open_folder_with(std::string_view program, const std::filesystem::path& dir,
                              std::string_view what) {
  if (!dir.is_absolute()) {
    return std::unexpected(fmt::format("not an absolute path: {}", dir.string()));
  }
  std::string name(program);
  auto pid = spawn_program({name, dir.string()});
  if (!pid) return std::unexpected(std::move(pid.error()));
  // With `what` "logs" and exit status 3 the warning reads "logs: xdg-open exited with status 3".
  reap_in_background(*pid, fmt::format("{}: {}", what, name));
  return {};
}

Result<void> open_folder(const std::filesystem::path& dir, std::string_view what) {
  return open_folder_with(kDefaultOpener, dir, what);
}

}  // namespace parlix::shell
