#pragma once

// How parlix starts parlix-voice-worker: where the program lies, the environment it gets (the
// application's is cleared and only a few variables are passed on), the speech library's
// pipeline cache, and the one socket descriptor the child inherits. The serving worker and
// the one-shot model validation both start their children through this.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace parlix::supervisor {

// An errno value as an error code of the generic category.
inline std::error_code errno_code(int err) { return {err, std::generic_category()}; }

inline constexpr std::string_view kWorkerProgramName = "parlix-voice-worker";

// The speech-library version the pipeline cache belongs to; the worker names the same tag in
// its engine name. A cache with another pin is wiped before a worker uses it.
inline constexpr std::string_view kPipelineCachePin = "ca-0.8.49.1";
inline constexpr std::string_view kPipelineCachePinFile = "crispasr-pin";
inline constexpr std::string_view kPipelineCacheVar = "GGML_METAL_PIPELINE_CACHE";
inline constexpr std::string_view kPipelineCacheDisableVar = "GGML_METAL_PIPELINE_CACHE_DISABLE";

// The only variables taken over from the application's environment, in this order.
inline constexpr std::array<std::string_view, 3> kCopiedVariables = {"HOME", "TMPDIR", "PATH"};

// The speech library's fault-injection switches: the only names accepted as extra pairs.
inline constexpr std::array<std::string_view, 6> kFaultInjectionVariables = {
    "CRISPASR_SIMULATE_HANG_OPEN",           "CRISPASR_SIMULATE_HANG_CALL",
    "CRISPASR_SIMULATE_GPU_OPEN_FAILURE",    "CRISPASR_SIMULATE_GPU_INIT_FALLBACK",
    "CRISPASR_SIMULATE_GPU_COMPUTE_FAILURE", "CRISPASR_VAD_SIMULATE_COMPUTE_FAILURE_AT_WINDOW",
};

using EnvPair = std::pair<std::string, std::string>;

// The value of one variable of the application's environment, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment (getenv).
std::optional<std::string> process_env(std::string_view name);

// A prepared worker start: the program, its arguments (after the program name), its whole
// environment and the descriptor it inherits. Callers add arguments, then `spawn` it.
struct WorkerCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<EnvPair> env;
  // The one descriptor (other than 0, 1, 2) that stays open in the child, under the same
  // number; every other descriptor is closed there.
  std::optional<int> inherit_fd;
};

// Makes `dir` a pipeline cache of the current pin: left untouched when its pin file holds
// exactly the pin, else wiped, recreated (with missing parents) and pinned. The error is the
// text of the failing step.
std::expected<void, std::string> prepare_pipeline_cache(const std::filesystem::path& dir);

// The child's environment: the copied variables the application has (from `lookup`), then
// GGML_METAL_PIPELINE_CACHE when `cache_dir` could be prepared, else
// GGML_METAL_PIPELINE_CACHE_DISABLE=1 (with a warning when a cache was asked for), then the
// extra pairs whose names are fault-injection switches. Never fails.
std::vector<EnvPair> worker_environment(const EnvLookup& lookup,
                                        const std::optional<std::filesystem::path>& cache_dir,
                                        std::span<const EnvPair> extra);

// The worker command over the application's own environment. With `pass_fd`, `fd` is the
// descriptor the child inherits (its close-on-exec flag is cleared in the child only).
WorkerCommand worker_command(const std::filesystem::path& executable, bool pass_fd, int fd,
                             const std::optional<std::filesystem::path>& cache_dir,
                             std::span<const EnvPair> extra = {});

// The directory of the running executable (from /proc/self/exe).
std::optional<std::filesystem::path> executable_dir();

// "parlix-voice-worker" beside the running executable, when the file system reports
// metadata for it.
std::optional<std::filesystem::path> worker_beside_executable();

// The serving worker's look-up: beside the executable first, then
// "<resource_dir>/binaries/parlix-voice-worker" when a resource directory is known.
std::optional<std::filesystem::path> find_worker_executable(
    const std::optional<std::filesystem::path>& resource_dir);

// How a child ended.
struct ExitStatus {
  // Set for a normal exit: the exit code (0 to 255).
  std::optional<int> code;
  // Set when a signal ended the child.
  std::optional<int> signal;

  bool success() const { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A started child: its process id, a process descriptor to signal it through (so a signal
// never reaches a reused process id once the child was reaped) and the read end of its
// standard-error pipe until taken. One owner at a time; not thread-safe. Dropping a child
// that was not reaped kills it and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int pidfd, int stderr_fd) noexcept
      : pid_(pid), pidfd_(pidfd), stderr_fd_(stderr_fd) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool reaped() const { return status_.has_value() || pid_ <= 0; }

  // The read end of the child's standard error; the caller owns it from then on (-1 when
  // already taken or there was none).
  int take_stderr() noexcept;

  // Sends `signo` unless the child was reaped already.
  std::error_code signal(int signo) noexcept;
  std::error_code kill() noexcept;

  // The child's status when it has ended, without waiting; nothing while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait() noexcept;
  // Waits for the child to end and reaps it.
  std::expected<ExitStatus, std::error_code> wait() noexcept;

 private:
  void close_all() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

namespace detail {
// Writes all of `bytes` to `fd`, retrying interrupted and short writes, then closes it. The
// error number of the first failure, or 0; a failed close counts, since it can be the only
// report of data that was not stored.
int write_all_and_close(int fd, std::span<const std::uint8_t> bytes) noexcept;
}  // namespace detail

// Starts `command` with standard input and output on the null device and standard error on a
// pipe to us. Only `inherit_fd` (when set) survives into the child besides 0, 1 and 2.
std::expected<ChildProcess, std::error_code> spawn(const WorkerCommand& command);

}  // namespace parlix::supervisor
