#include "voice-engine/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace parlix::voice_engine::log {
namespace {

std::atomic<unsigned> g_max_level{static_cast<unsigned>(Level::Info)};

// The sink is swapped under the mutex and called outside it, so a slow sink never holds up a
// replacement and a sink that logs does not deadlock.
std::mutex g_sink_mutex;
std::shared_ptr<const Sink> g_sink;

std::shared_ptr<const Sink> current_sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

}  // namespace

void set_max_level(Level level) noexcept {
  g_max_level.store(static_cast<unsigned>(level), std::memory_order_relaxed);
}

Level max_level() noexcept {
  return static_cast<Level>(g_max_level.load(std::memory_order_relaxed));
}

bool enabled(Level level) noexcept {
  const unsigned n = static_cast<unsigned>(level);
  return n != 0 && n <= g_max_level.load(std::memory_order_relaxed);
}

void set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(next);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  if (!enabled(level)) return;
  try {
    if (auto sink = current_sink()) (*sink)(level, target, message);
  } catch (...) {
    // A failing sink loses this record only.
  }
}

std::string_view level_word(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

std::string stderr_line(Level level, std::string_view target, std::string_view message) {
  std::string line;
  line.reserve(target.size() + message.size() + 12);
  line += '[';
  line += level_word(level);
  line += "][";
  line += target;
  line += "] ";
  line += message;
  return line;
}

}  // namespace parlix::voice_engine::log
