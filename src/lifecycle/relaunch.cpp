/*
 * Starts a program file anew in place of the running process. relaunch_app_internal passes the
 * path stored by remember_program_path to relaunch_program, which checks the file, runs
 * prepare_shutdown, checks again, spawns the waiting shell and exits. The first check comes before
 * the shutdown so that a refusal stops nothing. Once prepare_shutdown has set exit_confirmed, a
 * path that does not exit has to clear it.
 */
#include "lifecycle/relaunch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "lifecycle/shutdown.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"

extern char** environ;

namespace parlix::lifecycle {

namespace {

constexpr std::string_view kRelaunchLog = "parlix_lib::updater_relaunch";

std::mutex relaunch_path_mutex;
std::optional<std::filesystem::path> relaunch_remembered_path;
bool relaunch_path_read = false;

// A regular file we may execute: an installed program (a development build's file may have
// been rebuilt away or replaced by a directory).
bool relaunch_is_program(const std::filesystem::path& path) {
  std::error_code ec;
  // X_OK alone would also accept a searchable directory. The ec overload turns a missing file into
  // false instead of an exception.
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

void remember_program_path() {
  const std::lock_guard lock(relaunch_path_mutex);
  if (relaunch_path_read) return;
  // Set before the read, so a failed read is final too: later calls return early and program_path
  // gives nullopt.
  relaunch_path_read = true;
  std::error_code ec;
  // Once the file is replaced or removed, Linux adds " (deleted)" to this link's target, and a
  // first read that late would give an unusable path.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) relaunch_remembered_path = std::move(path);
}

std::optional<std::filesystem::path> program_path() {
  // Has to come before the lock below, since it takes the same non-recursive mutex.
  remember_program_path();
  const std::lock_guard lock(relaunch_path_mutex);
  return relaunch_remembered_path;
}

std::expected<void, std::error_code> spawn_relaunch_shell(const std::filesystem::path& program) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // A session of its own: the shell outlives this process and its terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // exec keeps the shell's pid, so the program itself leads the new session. The quotes keep a
  // path with spaces in one piece.
  const std::string script = "sleep 1 && exec \"$0\"";
  const std::string path = program.string();
  char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                        const_cast<char*>(script.c_str()), const_cast<char*>(path.c_str()),
                        nullptr};
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Drops an inherited marker so the child gets exactly one. With the "=", PARLIX_RELAUNCHED=old
    // goes but PARLIX_RELAUNCHED_X=1 stays.
    if (!std::string_view(*entry).starts_with(std::string(kRelaunchedVariable) + "=")) {
      variables.emplace_back(*entry);
    }
  }
  variables.push_back(std::string(kRelaunchedVariable) + "=1");
  std::vector<char*> envp;
  // Pointers are taken after the last push_back, because a reallocation would leave them dangling.
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return std::unexpected(std::error_code(failed, std::generic_category()));
  return {};
}

std::expected<bool, AppError> relaunch_program(shell::App& app, std::string_view tag,
                                               const std::filesystem::path& program) {
  if (!relaunch_is_program(program)) {
    PARLIX_LOG_WARN(kRelaunchLog,
                    "{}: dev build outside a bundle, staying alive instead of exiting", tag);
    return false;
  }
  auto ready = prepare_shutdown(app);
  if (!ready) return std::unexpected(AppError::Internal(std::move(ready.error())));
  if (!*ready) return false;
  // Past here the staged shutdown has confirmed the exit; a relaunch that cannot start must not
  // let the next quit skip its confirmation and flushes.
  auto& confirmed = app.state().exit_confirmed;
  // prepare_shutdown may have waited for the user and for text delivery, so the first check can be
  // out of date.
  if (!relaunch_is_program(program)) {
    confirmed.store(false, std::memory_order_release);
    return false;
  }
  PARLIX_LOG_INFO(kRelaunchLog, "{}: scheduling relaunch via exec for {}", tag, program.string());
  if (auto spawned = spawn_relaunch_shell(program); !spawned) {
    confirmed.store(false, std::memory_order_release);
    return std::unexpected(AppError::from_io(spawned.error()));
  }
  PARLIX_LOG_INFO(kRelaunchLog, "{}: relaunch shell spawned, exiting parent", tag);
  logging::flush();
  // Stays inside the shell's one second sleep: about 800 ms remain for this process to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  app.exit(0);
  return true;
}

std::expected<bool, AppError> relaunch_app_internal(shell::App& app, std::string_view tag) {
  const auto program = program_path();
  if (!program) {
    return std::unexpected(
        AppError::from_io(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return relaunch_program(app, tag, *program);
}

}  // namespace parlix::lifecycle
