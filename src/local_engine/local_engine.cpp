/*
 * Runs one llama.cpp-style model server as a child process on the loopback interface and hands out
 * its address and token. A request either reuses the ready server or stops it and starts another,
 * with up to three attempts that each spawn, record the pid and poll for health. Two locks divide
 * the work: the start lock serialises starts and idle unloads and is taken first, while the state
 * slot guards the process data and is held briefly. Quitting skips the start lock and sets a stop
 * flag under the state lock, which ends a start in progress. A pid file lets a later run kill a
 * server left behind.
 */
#include "local_engine/local_engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/std.h>

#include "app_state.hpp"
#include "error.hpp"
#include "json/json.hpp"
#include "llm/client.hpp"
#include "logging.hpp"
#include "models_manifest/manifest.hpp"
#include "paths.hpp"
#include "platform/proc/memory.hpp"
#include "platform/proc/process.hpp"
#include "platform/shell/app.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait.hpp"
#include "settings_store/store.hpp"

extern char** environ;

namespace parlix::local_engine {

namespace {

// Written as two hex digits per byte, so the token is 64 characters long.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kStderrChunk = 1024;
// Beyond this the output is still read, only no longer counted.
constexpr std::size_t kStderrLogLimit = 65536;
constexpr int kAttempts = 3;

std::string stopped_error(std::string_view why) {
  return error::err_structured("engine.stopped", why);
}
// Returned when the state slot cannot be locked; the process data is then out of reach.
std::string poisoned_error() { return stopped_error("Local engine state lock poisoned"); }
std::string quitting_error() { return stopped_error("Local engine is shutting down"); }

std::string system_error_text(int err) {
  return error::io_error_text(std::error_code(err, std::generic_category()));
}

// Follows symbolic links, so a dangling one counts as absent. Any kind of entry passes, and the
// execute permission is not looked at.
bool has_metadata(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int send_through_pidfd(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0u));
}

// Text of a small file, or none.
std::optional<std::string> read_text(const std::filesystem::path& file) {
  // A missing or unreadable file gives none, an empty one an empty string: only a read error on
  // the input counts as failure.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// "<pid> <port>\n"; the error number of the failure, or 0.
int write_pid_file(const std::filesystem::path& file, pid_t pid, std::uint16_t port) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so no file
  // elsewhere gets truncated. The mode applies only when the file is created.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  const std::string text = fmt::format("{} {}\n", pid, port);
  return supervisor::detail::write_all_and_close(
      fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  // The whole text must be the number. "12x" fails because parsing stops before the end, and
  // "70000" read as a 16-bit port fails as out of range.
  T value{};
  const auto [end, rc] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (rc != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// ---- Paths ----------------------------------------------------------------------------------

std::expected<std::filesystem::path, std::string> llm_dir(shell::App& app) {
  // Asking for the path also creates the directory, so callers can write into it at once.
  auto data = store::ensure_models_dir(app);
  if (!data) return std::unexpected(std::move(data.error()));
  auto dir = *data / "llm";
  if (const auto ec = paths::make_private_dirs(dir)) {
    return std::unexpected(
        fmt::format("Failed to create llm directory: {}", error::io_error_text(ec)));
  }
  return dir;
}

std::expected<std::filesystem::path, std::string> model_file(shell::App& app,
                                                             std::string_view model_id) {
  auto dir = llm_dir(app);
  if (!dir) return dir;
  // The id goes into the path as it stands, so callers have to pass it through is_safe_model_id
  // first, as ensure_ready and start_attempts do.
  return *dir / (std::string(model_id) + ".gguf");
}

std::string_view program_source_name(EngineProgramSource source) {
  return source == EngineProgramSource::Shipped ? "shipped" : "llamaCpp";
}

// The first hit wins: beside the executable, then in the resources, then on the search path. The
// last one is looked up under a different program name and reported as a different source.
std::optional<EngineProgram> find_engine_program(
    const std::optional<std::filesystem::path>& beside_dir,
    const std::optional<std::filesystem::path>& resources_dir, std::string_view search_path) {
  if (beside_dir) {
    auto beside = *beside_dir / kServerProgramName;
    if (has_metadata(beside)) return EngineProgram{std::move(beside), EngineProgramSource::Shipped};
  }
  if (resources_dir) {
    auto shipped = *resources_dir / "binaries" / kServerProgramName;
    if (has_metadata(shipped)) {
      return EngineProgram{std::move(shipped), EngineProgramSource::Shipped};
    }
  }
  if (auto found = paths::find_on_path(kLlamaCppServerName, search_path)) {
    return EngineProgram{std::move(*found), EngineProgramSource::LlamaCpp};
  }
  return std::nullopt;
}

std::optional<EngineProgram> locate_engine_program(shell::App& app) {
  const char* path = std::getenv("PATH");
  return find_engine_program(supervisor::executable_dir(),
                             store::resolve_resource(app, "resources"),
                             path != nullptr ? std::string_view(path) : std::string_view());
}

std::expected<std::filesystem::path, std::string> engine_binary_path(shell::App& app) {
  if (auto found = locate_engine_program(app)) return std::move(found->path);
  return std::unexpected(
      error::err_structured("engine.start_failed", "Local engine binary not found"));
}

// ---- The server's start -------------------------------------------------------------------

std::vector<std::string> engine_args(const std::filesystem::path& model_path,
                                     std::string_view model_id, std::uint32_t context_size,
                                     std::uint16_t port) {
  // The token is deliberately absent: command lines can be read through /proc, so it travels in
  // the environment. The "--alias" flag also marks the process for reap_orphan_in, which kills
  // nothing whose arguments lack it.
  return {"--model",
          json::utf8_lossy(model_path.native()),
          "--alias",
          std::string(model_id),
          "--host",
          "127.0.0.1",
          "--port",
          std::to_string(port),
          "--no-webui",
          "--no-slots",
          "--ctx-size",
          std::to_string(context_size),
          "--parallel",
          "4",
          "--kv-unified",
          "--gpu-layers",
          "99",
          "-ctk",
          "q8_0",
          "-ctv",
          "q8_0",
          "--cache-ram",
          "0",
          "--threads-http",
          "2",
          "--jinja"};
}

// One getrandom call may fill only part of the span, so the loop continues with the rest. An
// interrupted call is repeated; any other failure returns false, and the buffer may then be partly
// filled.
bool system_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<std::string, std::string> new_token(const RandomSource& random) {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  // Without randomness there is no token and the start attempt fails, instead of going on with the
  // zeroed array.
  if (!random(bytes)) return std::unexpected(std::string("OS randomness unavailable"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(kTokenBytes * 2);
  for (const std::uint8_t b : bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xf]);
  }
  return token;
}

std::vector<supervisor::EnvPair> process_environment() {
  std::vector<supervisor::EnvPair> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    // Split at the first equals sign, so "A=b=c" gives the name A and the value "b=c". Entries
    // without a name or without the sign are skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

std::vector<supervisor::EnvPair> engine_environment(std::span<const supervisor::EnvPair> app_env,
                                                    std::string_view token) {
  std::vector<supervisor::EnvPair> env;
  for (const auto& [name, value] : app_env) {
    // Variables with the server's prefix would act as settings next to the arguments, so inherited
    // ones are dropped. The token is added after this filter and cannot be removed by it.
    if (!name.starts_with(kServerVariablePrefix)) env.emplace_back(name, value);
  }
  env.emplace_back(std::string(kTokenVariable), std::string(token));
  return env;
}

// Binds to port 0, which lets the kernel choose, and reads the choice back. The socket is closed
// before returning, so another process may take the port in the meantime; wait_ready therefore
// checks who listens, and each attempt picks anew.
std::expected<std::uint16_t, std::string> pick_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("no free port: {}", system_error_text(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int err = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before the close below, which may change errno.
    err = errno;
  }
  ::close(fd);
  if (err != 0) return std::unexpected(fmt::format("no free port: {}", system_error_text(err)));
  return ntohs(addr.sin_port);
}

// Owns the descriptor and reads until the server closes its end. The content is discarded; reading
// matters because a full pipe would block the server.
void drain_stderr(int fd) {
  char buffer[kStderrChunk];
  std::size_t total = 0;
  bool over = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (over) continue;
    total += static_cast<std::size_t>(n);
    // 64 full chunks of 1024 bytes reach the limit exactly and still pass; the next byte crosses
    // it. From then on the loop only empties the pipe, so the message appears once.
    if (total > kStderrLogLimit) {
      over = true;
      PARLIX_LOG_DEBUG(LOG_TARGET, "local-engine stderr exceeded {} bytes; dropping rest",
                       kStderrLogLimit);
    }
  }
  ::close(fd);
}

// Belongs before the first start of a run: the pid file of a server this run started could match
// just as well, and that server would be killed.
void reap_orphan(shell::App& app) {
  const auto dir = llm_dir(app);
  if (!dir) return;
  reap_orphan_in(*dir, "/proc");
}

void reap_orphan_in(const std::filesystem::path& llm_dir, const std::filesystem::path& proc_root) {
  const auto pid_file = llm_dir / kPidFileName;
  const auto text = read_text(pid_file);
  if (!text) return;

  std::istringstream items(*text);
  std::string pid_text;
  std::string port_text;
  items >> pid_text >> port_text;
  const auto pid = parse_number<std::int32_t>(pid_text);
  const auto port = parse_number<std::uint16_t>(port_text);
  // Ids below 2 are refused, which leaves out the init process and the zero or negative values
  // that do not name a single process.
  if (pid && port && *pid >= 2 && *port != 0) {
    // Opened before the arguments are read: if the process ends and its id is reused in
    // between, the descriptor still names the one that was read, and the signal fails.
    const int pidfd = open_pidfd(*pid);
    const auto args = pidfd >= 0 ? proc::cmdline(proc_root, *pid) : std::nullopt;
    // Both the server's name and the flag from engine_args must appear, since the recorded id may
    // by now belong to an unrelated program.
    if (args && args->find("--alias") != std::string::npos &&
        args->find(kLlamaCppServerName) != std::string::npos) {
      (void)send_through_pidfd(pidfd, SIGKILL);
      PARLIX_LOG_INFO(LOG_TARGET, "local-engine: reaped orphan pid={} port={}", *pid, *port);
    } else {
      PARLIX_LOG_DEBUG(LOG_TARGET, "local-engine: stale pid file (pid={}) ignored", *pid);
    }
    if (pidfd >= 0) ::close(pidfd);
  }
  // Removed whatever was found, malformed content included, so a stale file is examined only once.
  // A failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove(pid_file, ec);
}

// ---- The owner ----------------------------------------------------------------------------

namespace {

// Which file a model path names and what it held: a download or an update replaces the file
// (a rename gives another inode) or rewrites it (another size or time), and a server started
// before still serves what it loaded.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  // The change time moves even when a tool rewrites the file and then restores its modification
  // time.
  std::int64_t changed_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) {
    // Seconds and nanoseconds joined in one number: 5 s and 7 ns give 5000000007.
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// Everything about the current process; touched only under the state slot.
struct Inner {
  std::string model_id;
  // The model file as it was when the server was started for it.
  std::optional<FileStamp> model_stamp;
  // Set together with Ready and cleared by kill_process.
  std::optional<Endpoint> endpoint;
  // Not cleared by kill_process; shutdown reads it only while a child is stored.
  std::optional<std::filesystem::path> pid_file;
  // The owning handle. Empty means there is nothing to signal or reap.
  std::optional<supervisor::ChildProcess> child;
  std::uint32_t context_size = 0;
  EngineStatus status = EngineStatus::Stopped;
};

// A failed query counts as still running. LocalEngine::running decides the other way and reports
// no server in that case.
bool has_exited(supervisor::ChildProcess& child) {
  const auto status = child.try_wait();
  return status && status->has_value();
}

}  // namespace

struct LocalEngine::State {
  app_state::Slot<Inner> inner{"local engine state"};
};

// Why one start attempt failed: a plain text for the log and the next attempt, or a final
// structured error that ends the start (the quit).
struct LocalEngine::Attempt {
  std::string text;
  // True skips the remaining attempts, and the text goes to the caller unwrapped.
  bool final = false;
};

// Shared ownership lets a scheduled unload keep the engine alive until its wait is over.
std::shared_ptr<LocalEngine> LocalEngine::create(EngineOptions options) {
  return std::shared_ptr<LocalEngine>(new LocalEngine(std::move(options)));
}

LocalEngine::LocalEngine(EngineOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {}

// A server still stored is killed and reaped by its handle.
LocalEngine::~LocalEngine() = default;

// Gives the stored value without looking at the process: a server that died while Ready still
// reads as Ready until something stops or replaces it.
EngineStatus LocalEngine::status() const {
  auto inner = state_->inner.lock();
  if (!inner) return EngineStatus::Stopped;
  return (*inner)->status;
}

// Keeps a bare pointer, so the app must outlive every later ensure_ready call that relies on it.
void LocalEngine::attach(shell::App& app) { app_.store(&app); }

std::expected<Endpoint, std::string> LocalEngine::ensure_ready(std::string_view model_id,
                                                               std::uint32_t context_size,
                                                               std::stop_token stop) {
  shell::App* app = app_.load();
  if (app == nullptr) {
    // Counted even though the call fails, because activity_stamp promises to move on with every
    // ensure_ready.
    use_generation_.fetch_add(1, std::memory_order_seq_cst);
    return std::unexpected(
        error::err_structured("engine.not_ready", "Local engine is not running"));
  }
  return ensure_ready(*app, model_id, context_size, std::move(stop));
}

std::expected<Endpoint, std::string> LocalEngine::ensure_ready(shell::App& app,
                                                               std::string_view model_id,
                                                               std::uint32_t context_size,
                                                               std::stop_token stop) {
  // Counted before waiting for the start lock, so an unload that gets the lock first can already
  // see this use and leave the server running.
  use_generation_.fetch_add(1, std::memory_order_seq_cst);
  // The caller's stop (the runtime's shutdown) and the quit both end this call.
  std::stop_source either;
  // If a token has already fired, its callback runs right here during construction, and the check
  // below catches it.
  const std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
  const std::stop_callback on_quit(quit_.get_token(), [&either] { either.request_stop(); });
  const std::stop_token ends = either.get_token();
  if (ends.stop_requested()) return std::unexpected(quitting_error());
  // Held until the function returns, through the whole start. A second caller for the same model
  // waits here and then finds the server Ready instead of starting another.
  auto start = start_lock_.lock(ends);
  if (!start || ends.stop_requested()) return std::unexpected(quitting_error());

  {
    // Read before the state lock: a stat of a slow disk must not hold it.
    std::optional<FileStamp> stamp;
    // An unacceptable id never reaches the file system; the stamp stays empty and start_attempts
    // refuses the id later.
    if (models_manifest::is_safe_model_id(model_id)) {
      if (auto path = model_file(app, model_id)) stamp = file_stamp(*path);
    }
    auto inner = state_->inner.lock();
    if (!inner) return std::unexpected(poisoned_error());
    Inner& s = **inner;
    if (s.status == EngineStatus::Ready && s.model_id == model_id &&
        s.context_size == context_size && s.endpoint) {
      // A file that can no longer be examined counts as changed, so the server is not reused for
      // it.
      if (!stamp || stamp != s.model_stamp) {
        PARLIX_LOG_INFO(LOG_TARGET,
                        "local-engine: model file of model={} changed since the server started; "
                        "starting it again",
                        json::debug_quoted(model_id));
      } else if (s.child && !has_exited(*s.child)) {
        return *s.endpoint;
      } else {
        // A server that died while Ready would otherwise be handed out until the next restart.
        PARLIX_LOG_INFO(LOG_TARGET, "local-engine: server for model={} is gone; starting it again",
                        json::debug_quoted(model_id));
      }
    }
  }

  // Runs after the block above has released the state lock, because shutdown takes it itself. The
  // old server goes before the new model is checked, so a call that ends in engine.model_missing
  // leaves none running.
  shutdown();
  return start_attempts(app, model_id, context_size, ends);
}

std::expected<Endpoint, std::string> LocalEngine::start_attempts(shell::App& app,
                                                                 std::string_view model_id,
                                                                 std::uint32_t context_size,
                                                                 std::stop_token stop) {
  // These checks run once, outside the loop: another attempt would not cure a bad id, a missing
  // file or a missing program.
  if (!models_manifest::is_safe_model_id(model_id)) {
    return std::unexpected(error::err_structured("engine.model_missing", "Model id is not valid"));
  }
  auto model_path = model_file(app, model_id);
  if (!model_path) return std::unexpected(std::move(model_path.error()));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*model_path, ec)) {
    return std::unexpected(error::err_structured(
        "engine.model_missing", fmt::format("Model '{}' is not installed", model_id)));
  }
  auto program = options_.program(app);
  if (!program) return std::unexpected(std::move(program.error()));
  auto dir = llm_dir(app);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const auto pid_file = *dir / kPidFileName;

  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (stop.stop_requested()) return std::unexpected(quitting_error());
    auto started = start_once(*program, *model_path, model_id, context_size, pid_file, stop);
    if (started) return std::move(*started);
    // A failed start_once may leave its process stored as Starting. It has to be reaped here,
    // before the next attempt stores another child in the same slot.
    kill_process();
    if (started.error().final) return std::unexpected(std::move(started.error().text));
    PARLIX_LOG_WARN(LOG_TARGET, "local-engine: start attempt {} failed: {}", attempt,
                    started.error().text);
    // Only the last attempt's reason reaches the caller; the earlier ones appear in the log alone.
    last_error = std::move(started.error().text);
  }
  return std::unexpected(error::err_structured(
      "engine.start_failed", fmt::format("Local engine failed to start: {}", last_error)));
}

// One attempt with its own port and token: spawn, drain stderr, write the pid file, wait for
// health, publish the endpoint. On failure the child stays in the state, and the caller must
// follow with kill_process.
std::expected<Endpoint, LocalEngine::Attempt> LocalEngine::start_once(
    const std::filesystem::path& program, const std::filesystem::path& model_path,
    std::string_view model_id, std::uint32_t context_size, const std::filesystem::path& pid_file,
    std::stop_token stop) {
  const auto port = options_.free_port();
  if (!port) return std::unexpected(Attempt{port.error()});
  auto token = new_token(options_.random);
  if (!token) return std::unexpected(Attempt{token.error()});
  const auto started_at = std::chrono::steady_clock::now();

  supervisor::WorkerCommand command;
  command.program = program;
  command.args = engine_args(model_path, model_id, context_size, *port);
  const auto app_env = options_.environment();
  command.env = engine_environment(app_env, *token);

  pid_t pid = -1;
  int stderr_fd = -1;
  // Taken before the server opens the file: a replacement after this is seen at the next use.
  const std::optional<FileStamp> model_stamp = file_stamp(model_path);
  {
    auto inner = state_->inner.lock();
    if (!inner) return std::unexpected(Attempt{poisoned_error()});
    // Checked under the lock the quit takes to stop the server: once the quit has begun, no
    // process is started that it would not see.
    if (stop.stop_requested()) return std::unexpected(Attempt{quitting_error(), true});
    auto child = supervisor::spawn(command);
    if (!child) {
      return std::unexpected(
          Attempt{fmt::format("spawn failed: {}", error::io_error_text(child.error()))});
    }
    // Pid and stderr are taken out before the handle moves into the state, where it may be reached
    // only under the lock.
    pid = child->pid();
    stderr_fd = child->take_stderr();
    Inner& s = **inner;
    s.status = EngineStatus::Starting;
    s.child = std::move(*child);
    s.model_id = std::string(model_id);
    s.model_stamp = model_stamp;
    s.context_size = context_size;
    s.pid_file = pid_file;
  }

  if (stderr_fd >= 0) {
    try {
      // Detached, because the thread ends by itself once the pipe closes, and from here on it owns
      // the descriptor.
      std::thread(drain_stderr, stderr_fd).detach();
    } catch (const std::system_error& e) {
      // Without a reader the server would block once the pipe is full.
      ::close(stderr_fd);
      return std::unexpected(Attempt{fmt::format("stderr reader failed: {}", e.what())});
    }
  }

  // Only a warning: the server works without the file, but a later run could not find it as an
  // orphan.
  if (const int err = write_pid_file(pid_file, pid, *port); err != 0) {
    PARLIX_LOG_WARN(LOG_TARGET, "local-engine: pid file write failed: {}", system_error_text(err));
  }

  if (auto ready = wait_ready(*port, *token, pid, stop); !ready) {
    return std::unexpected(ready.error());
  }

  Endpoint endpoint{fmt::format("http://127.0.0.1:{}/v1", *port), std::move(*token)};
  {
    auto inner = state_->inner.lock();
    if (!inner) return std::unexpected(Attempt{poisoned_error()});
    // A quit may have begun after the last health check. It sets its flag under this same lock, so
    // Ready cannot be published once the flag is up.
    if (stop.stop_requested()) return std::unexpected(Attempt{quitting_error(), true});
    (*inner)->status = EngineStatus::Ready;
    (*inner)->endpoint = endpoint;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_at);
  PARLIX_LOG_INFO(LOG_TARGET, "local-engine: ready model={} port={} in {} ms", model_id, *port,
                  elapsed.count());
  return endpoint;
}

// Each round checks for a stop, then that the child lives, then that it owns the port, and only
// then sends the request. Success is any 2xx reply; other replies and failed requests lead to
// another round until the deadline.
std::expected<void, LocalEngine::Attempt> LocalEngine::wait_ready(std::uint16_t port,
                                                                  const std::string& token,
                                                                  pid_t pid, std::stop_token stop) {
  const auto deadline = runtime::deadline_after(options_.health_deadline);
  llm::HttpsClient::Options client_options;
  client_options.request_timeout = options_.health_request_timeout;
  // Rounded up to whole seconds: 500 ms becomes 1 s, where truncation would give 0.
  client_options.connect_timeout =
      std::chrono::ceil<std::chrono::seconds>(options_.health_request_timeout);
  const llm::HttpsClient client(client_options);
  llm::HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("http://127.0.0.1:{}/health", port);
  request.headers.push_back({"Authorization", "Bearer " + token});

  for (;;) {
    if (stop.stop_requested()) return std::unexpected(Attempt{quitting_error(), true});
    if (gone_or_exited(pid)) {
      return std::unexpected(Attempt{"engine process exited during startup"});
    }
    // The port was free when it was picked, not since: the token goes only to a server that
    // is our child and holds the listening socket.
    if (proc::owns_loopback_listener(options_.proc_root, pid, port)) {
      const auto reply = client.send(request, stop);
      if (reply && reply->status >= 200 && reply->status < 300) {
        // Checked again after the reply, since the child may have ended while the request was
        // under way.
        if (gone_or_exited(pid)) {
          return std::unexpected(Attempt{"engine process exited during startup"});
        }
        return {};
      }
    }
    // The request can take a while, so stop and exit are looked at again before sleeping.
    if (stop.stop_requested()) return std::unexpected(Attempt{quitting_error(), true});
    if (gone_or_exited(pid)) {
      return std::unexpected(Attempt{"engine process exited during startup"});
    }
    // Tested at the end of a round, so at least one full round runs however short the deadline is.
    if (runtime::Clock::now() >= deadline) {
      return std::unexpected(Attempt{
          fmt::format("health wait timed out after {} ms", options_.health_deadline.count())});
    }
    (void)runtime::sleep_for(options_.health_poll, stop);
  }
}

// The pid is compared because a quit on another thread may have emptied the slot meanwhile. A
// state that cannot be locked also counts as gone, which ends the wait.
bool LocalEngine::gone_or_exited(pid_t pid) {
  auto inner = state_->inner.lock();
  if (!inner) return true;
  Inner& s = **inner;
  if (!s.child || s.child->pid() != pid) return true;
  return has_exited(*s.child);
}

// Asks with SIGTERM, waits the grace period, then kills and reaps whatever is left. The caller
// must not hold the state lock.
void LocalEngine::shutdown() {
  std::optional<std::filesystem::path> pid_file;
  {
    auto inner = state_->inner.lock();
    if (!inner) return;
    Inner& s = **inner;
    // With no child there is nothing to wait for: the call returns at once, without the grace
    // period.
    if (!s.child) {
      s.status = EngineStatus::Stopped;
      return;
    }
    s.status = EngineStatus::Stopping;
    pid_file = s.pid_file;
    // Through the stored handle: it never signals a process that was already reaped.
    (void)s.child->signal(SIGTERM);
    PARLIX_LOG_DEBUG(LOG_TARGET, "local-engine: sent SIGTERM to pid {}", s.child->pid());
  }
  // Slept without the lock, so other threads can read the Stopping status meanwhile. The full
  // period passes even if the server exits sooner.
  std::this_thread::sleep_for(options_.stop_grace);
  kill_process();
  if (pid_file) {
    std::error_code ec;
    // Removed only after the process is reaped; if the application dies during the grace period,
    // the file still names the server for the next run.
    std::filesystem::remove(*pid_file, ec);
  }
}

// Final for this object: a stop request cannot be withdrawn, so later ensure_ready calls fail with
// engine.stopped. The start lock is left alone, as waiting for it could take as long as a start in
// progress.
void LocalEngine::quit() {
  {
    // Under the state lock, so a start that holds it either spawned before (and the stop
    // below sees its process) or sees the flag and spawns nothing.
    auto inner = state_->inner.lock();
    // Runs the callbacks registered by waiting calls on this thread with the lock held, so such a
    // callback must not take the state lock. The flag is set even if locking failed.
    quit_.request_stop();
  }
  shutdown();
}

// Kills and reaps under the state lock, then resets what ensure_ready compares, so the dead server
// cannot match a request. Without a child only the reset happens. The pid file stays: shutdown
// removes it after this call, and a retry overwrites it.
void LocalEngine::kill_process() {
  auto inner = state_->inner.lock();
  if (!inner) return;
  Inner& s = **inner;
  if (auto child = std::exchange(s.child, std::nullopt)) {
    (void)child->kill();
    (void)child->wait();
  }
  s.status = EngineStatus::Stopped;
  s.endpoint.reset();
  s.model_id.clear();
  s.model_stamp.reset();
  s.context_size = 0;
}

// False also when no server is stored or the state cannot be locked; true means a stored child has
// ended by itself and nothing has replaced it yet.
bool LocalEngine::child_exited() {
  auto inner = state_->inner.lock();
  if (!inner) return false;
  Inner& s = **inner;
  return s.child && has_exited(*s.child);
}

// Asks the process itself, unlike status. A dead server, a failed query or an unreadable memory
// footprint all give none.
std::optional<RunningEngine> LocalEngine::running() const {
  auto inner = state_->inner.lock();
  if (!inner) return std::nullopt;
  Inner& s = **inner;
  if (s.status != EngineStatus::Ready || !s.child || s.child->pid() < 0) return std::nullopt;
  const auto status = s.child->try_wait();
  if (!status || status->has_value()) return std::nullopt;
  const auto footprint = proc::ProcMemory(options_.proc_root).process_footprint(s.child->pid());
  if (!footprint) return std::nullopt;
  return RunningEngine{s.model_id, *footprint, s.context_size};
}

void LocalEngine::unload_after_scenario(std::chrono::seconds idle, std::uint64_t generation,
                                        std::stop_token stop) {
  // Either the runtime's shutdown or the quit ends the wait; the quit stops the server itself.
  std::stop_source either;
  const std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
  const std::stop_callback on_quit(quit_.get_token(), [&either] { either.request_stop(); });
  // An idle time of zero or less skips the wait. An interrupted sleep returns without stopping
  // anything.
  if (idle.count() > 0 && !runtime::sleep_for(idle, either.get_token())) return;
  // Waits out a start in progress and is held through the shutdown, so no new start can slip in
  // between the check below and the stop.
  auto start = start_lock_.lock(either.get_token());
  if (!start) return;
  // Any use since the stamp cancels this unload: scheduled with 7, it finds 8 after one more
  // ensure_ready and leaves the server running.
  if (use_generation_.load(std::memory_order_seq_cst) != generation) return;
  PARLIX_LOG_INFO(LOG_TARGET, "local-engine: scenario idle {} s \u2014 stopping", idle.count());
  shutdown();
}

// Runs as a blocking task because the idle wait and the grace period both hold their thread. The
// captured pointer keeps the engine alive until the task ends.
void spawn_unload_after_scenario(runtime::Runtime& runtime, std::shared_ptr<LocalEngine> engine,
                                 std::chrono::seconds idle, std::uint64_t generation) {
  PARLIX_LOG_DEBUG(LOG_TARGET, "local-engine: unload scheduled after {} s (generation {})",
                   idle.count(), generation);
  (void)runtime.spawn_blocking(
      [engine = std::move(engine), idle, generation](std::stop_token stop) {
        engine->unload_after_scenario(idle, generation, std::move(stop));
      });
}

}  // namespace parlix::local_engine
