#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace parlix::logging {

enum class Level : unsigned { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The runtime level the user chose; read by the global filter and by the trace file's filter
// for every record, so a change takes effect with the next record.
inline std::atomic<unsigned> LEVEL{static_cast<unsigned>(Level::Info)};

namespace detail {

// The facade's global maximum level, written together with LEVEL. It is the first check of
// every record and of every span's end, made before anything is formatted.
inline std::atomic<unsigned> MAX_LEVEL{static_cast<unsigned>(Level::Info)};

// Every record is admitted by the set-up itself; only the caps below narrow it.
inline constexpr unsigned kBaseLevel = static_cast<unsigned>(Level::Trace);

inline constexpr std::string_view kCaptureModule = "parlix_lib::capture";
inline constexpr unsigned kCaptureCap = static_cast<unsigned>(Level::Debug);

inline bool in_capture_module(std::string_view target) noexcept {
  if (!target.starts_with(kCaptureModule)) {
    return false;
  }
  const std::string_view rest = target.substr(kCaptureModule.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace detail

// Writes LEVEL and then the facade's maximum level. Values outside error..trace are held to
// that range.
void set_level(Level level) noexcept;
Level level() noexcept;

// The global filter: the application's own targets ("parlix_lib…") and the web view's
// ("webview…") pass up to the runtime level; every other target at most up to info.
inline bool enabled(Level level, std::string_view target) noexcept {
  const unsigned runtime = LEVEL.load(std::memory_order_relaxed);
  const bool own = target.starts_with("parlix_lib") || target.starts_with("webview");
  const unsigned cap = own ? runtime : std::min(runtime, static_cast<unsigned>(Level::Info));
  return static_cast<unsigned>(level) <= cap;
}

// Everything a record must pass before any output sees it: the facade's maximum level, the
// base level, the capture module's debug cap and the global filter.
inline bool would_log(Level level, std::string_view target) noexcept {
  const unsigned n = static_cast<unsigned>(level);
  if (n == 0 || n > detail::MAX_LEVEL.load(std::memory_order_relaxed) || n > detail::kBaseLevel) {
    return false;
  }
  if (n > detail::kCaptureCap && detail::in_capture_module(target)) {
    return false;
  }
  return enabled(level, target);
}

// Sends one record to the outputs that accept it. Checks would_log again, so a direct call
// cannot bypass the filters. Never throws; a failing output is reported once on stderr.
void write(Level level, std::string_view target, std::string_view message) noexcept;

// Receives the formatted line (without its newline) of every record that reaches the outputs;
// lets tests see records without reading files. Calls are serialised, so it must not log.
using RecordObserver =
    std::function<void(Level level, std::string_view target, std::string_view line)>;

struct Config {
  std::filesystem::path log_dir;
  std::string product_name = "Parlix";
  bool console = true;
  std::size_t max_file_bytes = 500000;
  std::size_t max_rotated_files = 10;
  RecordObserver observer;
};

// Creates the log directory when missing (mode 0700) and installs the outputs: standard output,
// "<product>.log" (everything but trace records) and "trace.log" (only while LEVEL is trace).
// A second call replaces the outputs; on failure the earlier ones stay in place.
std::expected<void, std::string> init(const Config& config);

void flush() noexcept;

// Flushes and removes the outputs; later records go nowhere until the next init.
void shutdown() noexcept;

// A duration as the log lines show it: "3s", "1.5s", "250ms".
std::string duration_text(std::chrono::milliseconds duration);

// Times one named operation. Creating it takes one clock reading; when it ends at runtime
// level trace it logs "span=… trace_id=… elapsed_ms=…" with target "parlix_lib::logging".
class Span {
 public:
  Span(std::string name, std::string trace_id) noexcept
      : name(std::move(name)),
        trace_id(std::move(trace_id)),
        start(std::chrono::steady_clock::now()) {}
  // The moved-from span stays silent, so an operation is logged once.
  Span(Span&& other) noexcept
      : name(std::move(other.name)),
        trace_id(std::move(other.trace_id)),
        start(other.start),
        armed_(std::exchange(other.armed_, false)) {}
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  Span& operator=(Span&&) = delete;
  ~Span();

  std::string name;
  std::string trace_id;
  std::chrono::steady_clock::time_point start;

 private:
  bool armed_ = true;
};

namespace detail {

template <typename... Args>
void format_and_write(Level level, std::string_view target, fmt::format_string<Args...> format,
                      Args&&... args) noexcept {
  try {
    fmt::memory_buffer message;
    fmt::vformat_to(std::back_inserter(message), fmt::string_view(format),
                    fmt::make_format_args(args...));
    write(level, target, std::string_view(message.data(), message.size()));
  } catch (...) {
    // Only a runtime format string or memory exhaustion gets here; the record is dropped
    // rather than letting logging fail the caller.
  }
}

// One output line, newline included, as every output writes it.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message);

}  // namespace detail

}  // namespace parlix::logging

// The arguments are evaluated and formatted only when the record passes would_log.
#define PARLIX_LOG(level, target, ...)                                                   \
  do {                                                                                   \
    const ::parlix::logging::Level parlix_log_level_ = (level);                          \
    const ::std::string_view parlix_log_target_ = (target);                              \
    if (::parlix::logging::would_log(parlix_log_level_, parlix_log_target_)) {           \
      ::parlix::logging::detail::format_and_write(parlix_log_level_, parlix_log_target_, \
                                                  __VA_ARGS__);                          \
    }                                                                                    \
  } while (false)

#define PARLIX_LOG_ERROR(target, ...) \
  PARLIX_LOG(::parlix::logging::Level::Error, target, __VA_ARGS__)
#define PARLIX_LOG_WARN(target, ...) PARLIX_LOG(::parlix::logging::Level::Warn, target, __VA_ARGS__)
#define PARLIX_LOG_INFO(target, ...) PARLIX_LOG(::parlix::logging::Level::Info, target, __VA_ARGS__)
#define PARLIX_LOG_DEBUG(target, ...) \
  PARLIX_LOG(::parlix::logging::Level::Debug, target, __VA_ARGS__)
#define PARLIX_LOG_TRACE(target, ...) \
  PARLIX_LOG(::parlix::logging::Level::Trace, target, __VA_ARGS__)
