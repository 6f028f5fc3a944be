#pragma once

// How much memory the local model server needs for the selected language model at each context
// size, whether that fits this machine, and what the running server holds. Sizes are whole MiB
// in u32, and every sum and product on them stops at the u32 maximum.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gguf/model_shape.hpp"
#include "json/json.hpp"
#include "platform/proc/memory.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::runtime {
class Runtime;
}  // namespace parlix::runtime

namespace parlix::engine_memory {

inline constexpr std::string_view LOG_TARGET = "parlix_lib::engine_memory";

using proc::MemoryPressure;

enum class MemoryVerdict : std::uint8_t { Fits, Tight, DoesNotFit };
// "fits", "tight", "doesNotFit".
std::string_view verdict_name(MemoryVerdict verdict);

struct SystemMemory {
  std::uint32_t total_mib = 0;
  std::uint32_t used_mib = 0;
  std::optional<std::uint32_t> gpu_limit_mib;
  MemoryPressure pressure = MemoryPressure::Unknown;

  friend bool operator==(const SystemMemory&, const SystemMemory&) = default;
};

// The running server.
struct EngineResident {
  std::string model_id;
  std::uint32_t context_size = 0;
  std::uint32_t total_mib = 0;
  std::uint32_t weights_mib = 0;
  std::uint32_t kv_mib = 0;
  std::uint32_t other_mib = 0;

  friend bool operator==(const EngineResident&, const EngineResident&) = default;
};

// The selected model at the configured context size.
struct EngineEstimate {
  std::string model_id;
  std::uint32_t context_size = 0;
  std::uint32_t total_mib = 0;
  std::uint32_t weights_mib = 0;
  std::uint32_t kv_mib = 0;
  std::uint32_t overhead_mib = 0;
  MemoryVerdict verdict = MemoryVerdict::Fits;
  // The largest offered size that fits; none when none does.
  std::optional<std::uint32_t> max_context;

  friend bool operator==(const EngineEstimate&, const EngineEstimate&) = default;
};

struct ContextOption {
  std::uint32_t tokens = 0;
  // The configured size, added because the grid lacks it.
  bool custom = false;
  std::optional<std::uint32_t> total_mib;
  std::optional<MemoryVerdict> verdict;

  friend bool operator==(const ContextOption&, const ContextOption&) = default;
};

struct EngineMemorySnapshot {
  SystemMemory system;
  std::optional<EngineResident> engine;
  std::optional<EngineEstimate> target;
  // Ascending by tokens.
  std::vector<ContextOption> context_options;

  friend bool operator==(const EngineMemorySnapshot&, const EngineMemorySnapshot&) = default;
};

// {"system", "engine", "target", "contextOptions"} with camelCase keys in the records' order;
// absent values as null.
json::OrderedValue to_json(const EngineMemorySnapshot& snapshot);

// The snapshot for the settings screen: the machine from `memory`, the running server from the
// application's engine, the selected model (the "local-engine" provider's default model) at
// "llmContextSize". Fails only when the machine's total or used memory cannot be read. Reads
// files: run it on the blocking pool.
std::expected<EngineMemorySnapshot, std::string> collect(shell::App& app,
                                                         const proc::SystemMemoryLike& memory);
// Over this machine's /proc.
std::expected<EngineMemorySnapshot, std::string> collect(shell::App& app);

// The body of "get_engine_memory_cmd": `collect` on the blocking pool of `runtime`, written as
// JSON, with "program" last: {"path", "source" ("shipped" or "llamaCpp")} of the server a start
// would run (`local_engine::locate_engine_program`), or null when there is none; "engine memory
// task failed: {}" when the task did not complete.
std::expected<json::OrderedValue, std::string> get_engine_memory_cmd(shell::App& app,
                                                                     runtime::Runtime& runtime);

// The installed model's shape (none when its metadata cannot be read, warned once per file
// version) and file size; nothing when the id is unsafe, the LLM directory cannot be resolved or
// the file is not a regular file. The shape of the last file read is kept until its path, size or
// modification time changes.
std::optional<std::pair<std::optional<gguf::ModelShape>, std::uint64_t>> model_file(
    shell::App& app, std::string_view model_id);

// The context sizes offered up to `max`: 2048 to 8192 in steps of 2048, 12288 to 32768 in
// steps of 4096, then 65536 doubling up to 2^31; only `max` itself when none of them fits.
std::vector<std::uint32_t> grid(std::uint32_t max);

// The GPU's working-set limit; there is no GPU here, so none (logged once per process).
std::optional<std::uint32_t> gpu_limit_mib();

// The KV cache of `shape` at `context` tokens (8.5-bit cache entries), in MiB rounded up. A
// sliding-window layer keeps at most the smallest multiple of 256 that is at least
// 4 × window + 512 tokens.
std::uint32_t kv_mib(const gguf::ModelShape& shape, std::uint32_t context);
// The file size in MiB rounded up.
std::uint32_t weights_mib(std::uint64_t file_size);
// 320 MiB plus four sequences of recurrent state.
std::uint32_t overhead_mib(const gguf::ModelShape& shape);

}  // namespace parlix::engine_memory
