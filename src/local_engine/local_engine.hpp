#pragma once

// The one owner of the local model server process, `parlix-llama-server`: it starts the server
// on demand for one model and one context size, hands out its endpoint, reuses it while the same
// pair is asked for, restarts it for anything else, stops it when a scenario left it idle and at
// quit, and at start-up kills a server an earlier run left behind.
//
// Threads: every call may come from any thread. `ensure_ready`, `shutdown` and the idle unload
// block (up to minutes while a server loads): run them on the blocking pool. Lock order: the
// start lock, then the state lock; the state lock is held only for short sections (a spawn, a
// reap after SIGKILL), never across a wait for the server.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local_engine/endpoint.hpp"
#include "local_engine/engine_port.hpp"
#include "runtime/sync.hpp"
#include "supervisor/command.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::runtime {
class Runtime;
}  // namespace parlix::runtime

namespace parlix::local_engine {

inline constexpr std::string_view LOG_TARGET = "parlix_lib::local_engine";
inline constexpr std::string_view kServerProgramName = "parlix-llama-server";
inline constexpr std::string_view kPidFileName = "engine.pid";
// The server's bearer token travels in this variable; every other "LLAMA_" variable of the
// application is withheld from it.
inline constexpr std::string_view kTokenVariable = "LLAMA_API_KEY";
inline constexpr std::string_view kServerVariablePrefix = "LLAMA_";

enum class EngineStatus : std::uint8_t { Stopped, Starting, Ready, Stopping };

// The server as `LocalEngine::running` sees it, for the memory report.
struct RunningEngine {
  std::string model_id;
  // What the process holds that no file backs, in bytes (the mapped weights are file pages).
  std::uint64_t footprint_bytes = 0;
  std::uint32_t context_size = 0;

  friend bool operator==(const RunningEngine&, const RunningEngine&) = default;
};

// ---- Paths ----------------------------------------------------------------------------------

// "<data dir>/llm", created with its missing parents. The data directory's own text, or
// "Failed to create llm directory: {}".
std::expected<std::filesystem::path, std::string> llm_dir(shell::App& app);
// "<llm dir>/<model id>.gguf"; whether it exists is the caller's question.
std::expected<std::filesystem::path, std::string> model_file(shell::App& app,
                                                             std::string_view model_id);
// llama.cpp's own server: the same command line and HTTP interface as the shipped one, which
// Debian does not package. A user who builds or installs llama.cpp puts it on PATH.
inline constexpr std::string_view kLlamaCppServerName = "llama-server";

// Which server program a start runs, and where it was found.
enum class EngineProgramSource : std::uint8_t { Shipped, LlamaCpp };
struct EngineProgram {
  std::filesystem::path path;
  EngineProgramSource source = EngineProgramSource::Shipped;

  friend bool operator==(const EngineProgram&, const EngineProgram&) = default;
};
// "shipped", "llamaCpp".
std::string_view program_source_name(EngineProgramSource source);

// The lookup over given places, in order: `parlix-llama-server` in `beside_dir` (the running
// executable's folder), then "binaries/parlix-llama-server" in `resources_dir`, then an
// executable regular file `llama-server` in the absolute folders of `search_path` (PATH's
// syntax; empty and relative entries are skipped, so the program never depends on the current
// folder). Nothing when none is found.
std::optional<EngineProgram> find_engine_program(
    const std::optional<std::filesystem::path>& beside_dir,
    const std::optional<std::filesystem::path>& resources_dir, std::string_view search_path);
// The same over this application's folders and the process's PATH.
std::optional<EngineProgram> locate_engine_program(shell::App& app);
// `locate_engine_program`'s path; else "engine.start_failed" "Local engine binary not found".
std::expected<std::filesystem::path, std::string> engine_binary_path(shell::App& app);

// ---- The server's start -------------------------------------------------------------------

// The 26 arguments after the program name, in the server's order. The model path is written as
// UTF-8, bytes that are not UTF-8 replaced.
std::vector<std::string> engine_args(const std::filesystem::path& model_path,
                                     std::string_view model_id, std::uint32_t context_size,
                                     std::uint16_t port);

// Fills the whole span with bytes of the system's cryptographic random source; false when it
// cannot.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
// getrandom(2), retried through interruptions and short reads.
bool system_random(std::span<std::uint8_t> out);

// 32 random bytes as 64 lowercase hexadecimal digits; "OS randomness unavailable" when the
// source fails.
std::expected<std::string, std::string> new_token(const RandomSource& random = system_random);

// The application's whole environment, as name and value pairs.
using EnvironmentSource = std::function<std::vector<supervisor::EnvPair>()>;
std::vector<supervisor::EnvPair> process_environment();

// `app_env` without any variable whose name begins with "LLAMA_", then "LLAMA_API_KEY" = token.
std::vector<supervisor::EnvPair> engine_environment(std::span<const supervisor::EnvPair> app_env,
                                                    std::string_view token);

// A port on 127.0.0.1 the system had free a moment ago (bound to port 0, read, closed);
// "no free port: {}" with the system error.
std::expected<std::uint16_t, std::string> pick_free_port();

// The body of the server's standard-error thread: reads `fd` in chunks of up to 1024 bytes and
// drops them until the server closes the pipe; the first time more than 65,536 bytes came it
// logs one debug line. Closes `fd`.
void drain_stderr(int fd);

// Removes a server left by an earlier run: reads "engine.pid" ("<pid> <port>"), and when that
// process's arguments name both "--alias" and "llama-server" (in either program's name), kills it
// through a process descriptor opened before the arguments were read (so a reused pid is never
// signalled). The pid file is removed in every case where it could be read. Called once,
// synchronously, at start-up.
void reap_orphan(shell::App& app);
// The same over a given LLM directory and /proc root.
void reap_orphan_in(const std::filesystem::path& llm_dir, const std::filesystem::path& proc_root);

// ---- The owner ----------------------------------------------------------------------------

// What a start takes from its surroundings; tests shorten the waits and point the lookups at
// the test server.
struct EngineOptions {
  std::function<std::expected<std::filesystem::path, std::string>(shell::App&)> program =
      engine_binary_path;
  EnvironmentSource environment = process_environment;
  RandomSource random = system_random;
  std::function<std::expected<std::uint16_t, std::string>()> free_port = pick_free_port;
  std::filesystem::path proc_root = "/proc";
  // How long one start attempt waits for "/health" to answer 2xx.
  std::chrono::milliseconds health_deadline{120000};
  std::chrono::milliseconds health_request_timeout{5000};
  std::chrono::milliseconds health_poll{250};
  // Between SIGTERM and SIGKILL; always waited in full.
  std::chrono::milliseconds stop_grace{1000};
};

class LocalEngine final : public LocalEngineLike, public std::enable_shared_from_this<LocalEngine> {
 public:
  // Stopped, use generation 0.
  static std::shared_ptr<LocalEngine> create(EngineOptions options = {});
  ~LocalEngine() override;
  LocalEngine(const LocalEngine&) = delete;
  LocalEngine& operator=(const LocalEngine&) = delete;

  // The application whose directories and resources the interface's `ensure_ready` uses; set
  // once by the start-up. `app` must outlive every start.
  void attach(shell::App& app);

  // The endpoint of a server for `model_id` at `context_size`: the running one when it was
  // started for exactly these and is still alive, else a fresh start (any running server is
  // stopped first, even when the request then turns out invalid) in up to three attempts.
  // Errors are structured ("engine.model_missing", "engine.start_failed", "engine.stopped")
  // or the plain texts of the directories. Blocks up to three times the health deadline; `stop`
  // (the runtime's shutdown) and the quit end a start in progress with "engine.stopped".
  std::expected<Endpoint, std::string> ensure_ready(shell::App& app, std::string_view model_id,
                                                    std::uint32_t context_size,
                                                    std::stop_token stop = {});
  // The same for the attached application; "engine.not_ready" before `attach`.
  std::expected<Endpoint, std::string> ensure_ready(std::string_view model_id,
                                                    std::uint32_t context_size,
                                                    std::stop_token stop) override;

  // After `idle`, stops the server unless `ensure_ready` was called since `generation` was read
  // (`use_generation`). Blocks for the idle time; `stop` (the runtime's shutdown) and the quit
  // end the wait with nothing done.
  void unload_after_scenario(std::chrono::seconds idle, std::uint64_t generation,
                             std::stop_token stop) override;

  // SIGTERM, the full grace, SIGKILL, reap, then the pid file goes. Without a server it only
  // marks the engine stopped and returns at once.
  void shutdown();

  // The quit sequence's stop: from now on no server is spawned, a start in progress ends with
  // "engine.stopped" "Local engine is shutting down", and the running server is shut down.
  // Does not take the start lock.
  void quit();

  // The model, footprint and context size of a Ready server whose process still runs.
  std::optional<RunningEngine> running() const;
  // True only when a server process is stored and has ended.
  bool child_exited();
  // SIGKILL and reap the stored process (if any); the engine is then stopped without an
  // endpoint. The pid file stays.
  void kill_process();

  // Counts `ensure_ready` calls; read it when scheduling an unload.
  std::uint64_t use_generation() const { return use_generation_.load(); }
  std::uint64_t activity_stamp() const override { return use_generation(); }
  EngineStatus status() const;

 private:
  struct State;
  struct Attempt;
  explicit LocalEngine(EngineOptions options);

  std::expected<Endpoint, std::string> start_attempts(shell::App& app, std::string_view model_id,
                                                      std::uint32_t context_size,
                                                      std::stop_token stop);
  std::expected<Endpoint, Attempt> start_once(const std::filesystem::path& program,
                                              const std::filesystem::path& model_path,
                                              std::string_view model_id, std::uint32_t context_size,
                                              const std::filesystem::path& pid_file,
                                              std::stop_token stop);
  std::expected<void, Attempt> wait_ready(std::uint16_t port, const std::string& token, pid_t pid,
                                          std::stop_token stop);
  // The process started as `pid` has ended, or is no longer the stored one.
  bool gone_or_exited(pid_t pid);

  EngineOptions options_;
  std::unique_ptr<State> state_;
  // Held for the whole of `ensure_ready` and for the check-and-stop of the idle unload.
  runtime::AsyncMutex<std::monostate> start_lock_;
  std::atomic<std::uint64_t> use_generation_{0};
  std::atomic<shell::App*> app_{nullptr};
  std::stop_source quit_;
};

// Runs `LocalEngine::unload_after_scenario` as a blocking-pool task of `runtime`, which ends it
// at shutdown.
void spawn_unload_after_scenario(runtime::Runtime& runtime, std::shared_ptr<LocalEngine> engine,
                                 std::chrono::seconds idle, std::uint64_t generation);

}  // namespace parlix::local_engine
