// Shared pieces of the speech library stand-in: log hooks, the per-thread failure category
// and the fault-injection switches. Nothing here is exported.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace parlix::speech_lib {

// ggml log levels, as the hooks receive them.
enum class LogLevel : int32_t { None = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Cont = 5 };

// Sends one message to the installed hook; without a hook nothing happens. `text` should end
// with '\n' unless the next message continues it. Never throws: it is also called from
// pocketsphinx's C code.
void log_message(LogLevel level, std::string_view text) noexcept;

// Installs the hook that carries pocketsphinx's own output (at debug level). Idempotent; every
// entry point that may reach pocketsphinx calls it first.
void route_engine_logging();

void set_error_category(int32_t category);

// The fault-injection switches are read at each call, so tests can setenv in-process.
// A variable counts as set when it is non-empty and not "0".
bool env_flag(const char* name);

inline constexpr const char* kHangOpen = "CRISPASR_SIMULATE_HANG_OPEN";
inline constexpr const char* kHangCall = "CRISPASR_SIMULATE_HANG_CALL";
inline constexpr const char* kGpuOpenFailure = "CRISPASR_SIMULATE_GPU_OPEN_FAILURE";
inline constexpr const char* kGpuInitFallback = "CRISPASR_SIMULATE_GPU_INIT_FALLBACK";
inline constexpr const char* kGpuComputeFailure = "CRISPASR_SIMULATE_GPU_COMPUTE_FAILURE";
inline constexpr const char* kVadFailureAtWindow =
    "CRISPASR_VAD_SIMULATE_COMPUTE_FAILURE_AT_WINDOW";
inline constexpr const char* kFakeGpu = "PARLIX_SPEECH_LIB_FAKE_GPU";

// Blocks the calling thread for good (the simulated hangs).
[[noreturn]] void hang_forever();

// Records an exception that reached an entry point: internal category and an error line.
void note_exception(std::string_view where, const std::exception& e) noexcept;

// Runs an entry point's body; an exception (an allocation that failed, mostly) becomes
// `failed`, because nothing may unwind into the C caller.
template <class T, class Body>
T guarded(std::string_view where, T failed, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    note_exception(where, e);
    return failed;
  }
}

}  // namespace parlix::speech_lib
