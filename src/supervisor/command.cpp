/*
 * Finds the worker program, builds its command and environment, starts it and looks after the
 * running child. worker_command calls worker_environment, which prepares the pipeline cache on
 * disk; spawn turns the finished command into a process and hands back a ChildProcess that owns
 * it. A cache problem is logged and merely turns the cache off, while a failed start is returned
 * as an error code. ChildProcess keeps the exit status once it has reaped the child, and its
 * signalling and waiting depend on that record.
 */
#include "supervisor/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <fmt/std.h>

#include "error.hpp"
#include "logging.hpp"
#include "paths.hpp"
#include "supervisor/supervisor.hpp"

namespace parlix::supervisor {

namespace {

// Through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
// Like kill, returns -1 and sets errno on failure, so signal can treat both the same way.
int send_through_pidfd(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0u));
}

std::string io_text(int err) { return error::io_error_text(errno_code(err)); }

// The pin file's bytes, or nothing when it cannot be read as a regular file of its own
// (a link, a directory, anything unreadable only triggers the wipe).
std::optional<std::string> read_pin(const std::filesystem::path& file) {
  // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a named pipe without a writer from
  // blocking the start.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  // The type is checked on the open descriptor, so it belongs to the very file that is read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes;
    char buffer[256];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      // The text is handed out only at end of file. After a read error or an oversized file it
      // stays empty, so a partial pin is never compared.
      if (n == 0) {
        text = std::move(bytes);
        break;
      }
      // A pin is a dozen bytes; a big file is no pin.
      if (bytes.size() > 4096) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

// Removes the cache directory with everything in it. A missing directory is fine; a plain
// file in its place is not a directory and fails, as it would for the library's own removal.
std::expected<void, std::string> remove_cache_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // Looks at a link itself and not at its target. A missing path may show up as an error code or
  // as the type not_found, so both are handled.
  const auto status = std::filesystem::symlink_status(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(fmt::format("remove {}: {}", dir, error::io_error_text(ec)));
  }
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (status.type() != std::filesystem::file_type::directory &&
      status.type() != std::filesystem::file_type::symlink) {
    return std::unexpected(fmt::format("remove {}: {}", dir, io_text(ENOTDIR)));
  }
  // A link is removed itself, never followed.
  std::filesystem::remove_all(dir, ec);
  // A directory that vanished in the meantime is as good as removed.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("remove {}: {}", dir, error::io_error_text(ec)));
  }
  return {};
}

// Writes the pin without a newline, since prepare_pipeline_cache compares the file's bytes
// exactly.
std::expected<void, std::string> write_pin(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("write {}: {}", file, io_text(errno)));
  const int err = detail::write_all_and_close(
      fd,
      {reinterpret_cast<const std::uint8_t*>(kPipelineCachePin.data()), kPipelineCachePin.size()});
  if (err != 0) return std::unexpected(fmt::format("write {}: {}", file, io_text(err)));
  return {};
}

bool is_fault_injection_variable(std::string_view name) {
  return std::ranges::find(kFaultInjectionVariables, name) != kFaultInjectionVariables.end();
}

// waitpid is called without asking for stopped children, so one of the two fields gets set: exit
// code 3 gives code 3, and a child ended by SIGKILL gives signal 9.
ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

// Descriptors in [3, below) that are open now; the child closes them before it runs.
std::vector<int> open_descriptors_below(int below) {
  std::vector<int> fds;
  std::error_code ec;
  // Without a full listing every number of the range is closed.
  const auto whole_range = [below] {
    // For below = 6 this gives 3, 4 and 5.
    std::vector<int> all;
    for (int fd = 3; fd < below; ++fd) all.push_back(fd);
    return all;
  };
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return whole_range();
  // Stepped with an error code: the range-for's increment would throw.
  for (const std::filesystem::directory_iterator last; !ec && it != last; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int fd = -1;
    const auto [end, rc] = std::from_chars(name.data(), name.data() + name.size(), fd);
    // The whole name must be a number, and 0 to 2 are left out because spawn redirects them
    // itself.
    if (rc == std::errc() && end == name.data() + name.size() && fd >= 3 && fd < below) {
      fds.push_back(fd);
    }
  }
  // A listing that broke off may lack open descriptors, which would then leak into the child.
  if (ec) return whole_range();
  return fds;
}

// Owns the list of steps the child performs before it runs the program. Not copyable, since two
// owners would destroy the same list; nothing is destroyed when the initialisation failed.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Owns the spawn attributes under the same rules as FileActions.
class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

}  // namespace

namespace detail {

int write_all_and_close(int fd, std::span<const std::uint8_t> bytes) noexcept {
  int err = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that stores nothing without an error would otherwise repeat forever, so it counts
      // as EIO.
      err = n < 0 ? errno : EIO;
      break;
    }
    // After a short write the rest follows: of 11 bytes with 4 written, the next round sends 7.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  // The descriptor is closed after a failed write too, but the first error is the one reported.
  // EINTR is ignored because Linux has released the descriptor by then.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

}  // namespace detail

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  // A variable set to an empty string gives an empty value and not "unset". The copy stays valid
  // when the environment changes later.
  return std::string(value);
}

std::expected<void, std::string> prepare_pipeline_cache(const std::filesystem::path& dir) {
  const auto pin_file = dir / kPipelineCachePinFile;
  // An unreadable pin is an empty optional, which never equals the pin, so it leads to the wipe.
  if (read_pin(pin_file) == kPipelineCachePin) return {};
  if (auto removed = remove_cache_dir(dir); !removed) return removed;
  if (auto made = paths::create_private_dir(dir); !made) return made;
  // The pin is written last. If an earlier step fails or the process ends in between, the
  // directory has no valid pin and is wiped at the next start.
  return write_pin(pin_file);
}

std::vector<EnvPair> worker_environment(const EnvLookup& lookup,
                                        const std::optional<std::filesystem::path>& cache_dir,
                                        std::span<const EnvPair> extra) {
  std::vector<EnvPair> env;
  for (const std::string_view name : kCopiedVariables) {
    // Variables that are unset are left out and not passed as empty.
    if (auto value = lookup(name)) env.emplace_back(std::string(name), std::move(*value));
  }
  if (cache_dir) {
    // Can wipe and recreate the directory, so building an environment has effects on disk.
    if (auto ready = prepare_pipeline_cache(*cache_dir); ready) {
      env.emplace_back(std::string(kPipelineCacheVar), cache_dir->string());
    } else {
      PARLIX_LOG_WARN(LOG_TARGET, "voice-worker: metal pipeline cache disabled: {}", ready.error());
      env.emplace_back(std::string(kPipelineCacheDisableVar), "1");
    }
  } else {
    env.emplace_back(std::string(kPipelineCacheDisableVar), "1");
  }
  for (const auto& [name, value] : extra) {
    // Pairs with other names are dropped silently.
    if (is_fault_injection_variable(name)) env.emplace_back(name, value);
  }
  return env;
}

WorkerCommand worker_command(const std::filesystem::path& executable, bool pass_fd, int fd,
                             const std::optional<std::filesystem::path>& cache_dir,
                             std::span<const EnvPair> extra) {
  WorkerCommand command;
  command.program = executable;
  command.env = worker_environment(process_env, cache_dir, extra);
  // Without pass_fd the value of fd is ignored and the child inherits nothing beyond 0, 1 and 2.
  if (pass_fd) command.inherit_fd = fd;
  return command;
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

namespace {

// stat follows links, so a link whose target is missing counts as absent.
std::optional<std::filesystem::path> if_present(std::filesystem::path candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return std::nullopt;
  return candidate;
}

}  // namespace

std::optional<std::filesystem::path> worker_beside_executable() {
  const auto dir = executable_dir();
  if (!dir) return std::nullopt;
  return if_present(*dir / kWorkerProgramName);
}

std::optional<std::filesystem::path> find_worker_executable(
    const std::optional<std::filesystem::path>& resource_dir) {
  // The resource directory is consulted only when nothing lies beside the executable or its
  // directory is unknown.
  if (auto beside = worker_beside_executable()) return beside;
  if (resource_dir) return if_present(*resource_dir / "binaries" / kWorkerProgramName);
  return std::nullopt;
}

// Leaves the source with pid -1, which counts as reaped, so its destructor neither kills nor
// closes anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Takes over the current child; when it goes out of scope, its destructor kills and reaps that
    // child if needed and closes its descriptors. Without the check above, self-assignment would
    // kill the child it should keep.
    ChildProcess old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!reaped()) {
    // Killing comes first, since waiting for a child that does not end by itself would block
    // forever.
    kill();
    (void)wait();
  }
  close_all();
}

void ChildProcess::close_all() noexcept {
  // The member becomes -1 before the close, so a second call cannot close a number that has since
  // been reused.
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  if (stderr_fd_ >= 0) ::close(std::exchange(stderr_fd_, -1));
}

int ChildProcess::take_stderr() noexcept { return std::exchange(stderr_fd_, -1); }

std::error_code ChildProcess::signal(int signo) noexcept {
  // Also covers an empty or moved-from object, whose pid is -1.
  if (reaped()) return errno_code(ESRCH);
  // Until we reap the child its process id cannot be reused; the descriptor makes that hold
  // even when another thread reaps it meanwhile.
  const int rc = pidfd_ >= 0 ? send_through_pidfd(pidfd_, signo) : ::kill(pid_, signo);
  return rc == 0 ? std::error_code() : errno_code(errno);
}

std::error_code ChildProcess::kill() noexcept { return signal(SIGKILL); }

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() noexcept {
  // The kernel reports a child's end once, so the stored status answers later calls.
  if (status_) return status_;
  // waitpid with -1 or 0 would reap some other child of this process, so these ids must never
  // reach it.
  if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    // No status is stored here, so reaped() stays false after a failed wait.
    if (r < 0) return std::unexpected(errno_code(errno));
    // An empty optional as a value, not an error: the child is still running.
    if (r == 0) return std::optional<ExitStatus>();
    status_ = decode_status(raw);
    return status_;
  }
}

// Shares the stored status with try_wait, so the two can be called in any order and repeatedly.
std::expected<ExitStatus, std::error_code> ChildProcess::wait() noexcept {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(errno_code(errno));
    status_ = decode_status(raw);
    return *status_;
  }
}

std::expected<ChildProcess, std::error_code> spawn(const WorkerCommand& command) {
  // 0, 1 and 2 are redirected below, so an inherited descriptor with such a number would be
  // overwritten.
  if (command.inherit_fd && *command.inherit_fd < 3) return std::unexpected(errno_code(EBADF));

  int pipe_fds[2];
  // Close-on-exec keeps both ends out of children that other threads start at the same time.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  const int read_end = pipe_fds[0];
  const int write_end = pipe_fds[1];
  // The exit for failures once the pipe exists; it closes both ends so that neither leaks.
  auto fail = [&](int err) -> std::expected<ChildProcess, std::error_code> {
    ::close(read_end);
    ::close(write_end);
    return std::unexpected(errno_code(err));
  };

  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return fail(ENOMEM);
  // The child carries out these actions in the order they are added. rc holds the first failure
  // and stops further ones from being added.
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  // Has to come before the closing actions, which also close the original write end. The copy at 2
  // has no close-on-exec flag and survives.
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), write_end, 2);
  if (command.inherit_fd) {
    const int fd = *command.inherit_fd;
    // With fd 7 and 3, 5, 7 and 9 open, the child closes 3 and 5, keeps 7 and closes everything
    // from 8 up.
    for (const int other : open_descriptors_below(fd)) {
      if (rc == 0) rc = ::posix_spawn_file_actions_addclose(actions.get(), other);
    }
    // dup2 onto itself clears close-on-exec in the child only; a failure fails the start.
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), fd, fd);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), fd + 1);
  } else if (rc == 0) {
    rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  }
  if (rc != 0) return fail(rc);

  // The child starts with default signal handling and nothing blocked, whatever this
  // process ignores or blocks (SIGPIPE, signals reserved for its own threads).
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) {
    // Without these flags posix_spawn ignores the two signal sets.
    rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc != 0) return fail(rc);

  std::vector<std::string> argv_text;
  argv_text.reserve(command.args.size() + 1);
  argv_text.push_back(command.program.string());
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, so they are taken once it is complete and it must outlive
  // the posix_spawn call.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  env_text.reserve(command.env.size());
  // The list replaces the environment entirely: what the command does not name, the child does not
  // see.
  for (const auto& [name, value] : command.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // Takes the program as a path and does not search PATH. The error is the return value and not
  // errno; glibc also reports a failed exec here, such as ENOENT for a missing program.
  rc = ::posix_spawn(&pid, argv_text.front().c_str(), actions.get(), attr.get(), argv.data(),
                     envp.data());
  if (rc != 0) return fail(rc);
  ::close(write_end);
  // Without a process descriptor the child is signalled by its id, still safe until reaped.
  const int pidfd = open_pidfd(pid);
  // With our write end closed, read_end reaches end of file once no process holds the other end. A
  // pidfd of -1 is accepted, as signal then falls back to the process id.
  return ChildProcess(pid, pidfd, read_end);
}

}  // namespace parlix::supervisor
