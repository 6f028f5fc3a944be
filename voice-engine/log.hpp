#pragma once

#include <exception>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

// The worker's own log facade. The worker does not link the application library, so its
// engine logs through this: one process-wide maximum level and one replaceable sink that
// receives (level, target, message). Records above the maximum level are never formatted.
namespace parlix::voice_engine::log {

enum class Level : unsigned { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Info until changed; the worker keeps Info, tests may raise it.
void set_max_level(Level level) noexcept;
Level max_level() noexcept;
bool enabled(Level level) noexcept;

// Receives every record that passes the level. It may be called from any thread (the speech
// library logs from its own threads); calls are not serialised, so the sink guards its own
// state. An empty sink drops the records, which is the state at process start.
using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;
void set_sink(Sink sink);

// Hands one record to the sink when its level is enabled. Never throws.
void write(Level level, std::string_view target, std::string_view message) noexcept;

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_word(Level level) noexcept;

// The worker's stderr form of one record, without the line break the writer adds:
// "[WARN][voice_engine::stt] message".
std::string stderr_line(Level level, std::string_view target, std::string_view message);

namespace detail {

template <typename... Args>
void format_and_write(Level level, std::string_view target, fmt::format_string<Args...> format,
                      Args&&... args) noexcept {
  try {
    fmt::memory_buffer message;
    fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
    write(level, target, std::string_view(message.data(), message.size()));
  } catch (...) {
    // Only memory exhaustion gets here; losing the record beats failing the caller.
  }
}

}  // namespace detail

}  // namespace parlix::voice_engine::log

// The arguments are evaluated and formatted only when the level is enabled. Floats formatted
// with "{}" come out in their shortest round-trip form (4.0 → "4", 0.7f → "0.7").
#define VE_LOG(level, target, ...)                                                                 \
  do {                                                                                             \
    const ::parlix::voice_engine::log::Level ve_log_level_ = (level);                              \
    if (::parlix::voice_engine::log::enabled(ve_log_level_)) {                                     \
      ::parlix::voice_engine::log::detail::format_and_write(ve_log_level_, (target), __VA_ARGS__); \
    }                                                                                              \
  } while (false)

#define VE_LOG_ERROR(target, ...) \
  VE_LOG(::parlix::voice_engine::log::Level::Error, target, __VA_ARGS__)
#define VE_LOG_WARN(target, ...) \
  VE_LOG(::parlix::voice_engine::log::Level::Warn, target, __VA_ARGS__)
#define VE_LOG_INFO(target, ...) \
  VE_LOG(::parlix::voice_engine::log::Level::Info, target, __VA_ARGS__)
#define VE_LOG_DEBUG(target, ...) \
  VE_LOG(::parlix::voice_engine::log::Level::Debug, target, __VA_ARGS__)
#define VE_LOG_TRACE(target, ...) \
  VE_LOG(::parlix::voice_engine::log::Level::Trace, target, __VA_ARGS__)
