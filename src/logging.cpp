#include "logging.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "paths.hpp"

namespace parlix::logging {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kTrace = static_cast<unsigned>(Level::Trace);

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Error:
      break;
  }
  return spdlog::level::err;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    default:
      return Level::Error;
  }
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Error:
      break;
  }
  return "ERROR";
}

std::string_view view(spdlog::string_view_t s) { return {s.data(), s.size()}; }

// "[YYYY-MM-DD][HH:MM:SS.mmm][LEVEL][target] message\n". Keeps the broken-down time of the last
// second it saw, so only one record per second pays for localtime_r; each sink owns its own
// copy and uses it under the sink's lock.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    append(dest, msg.time, from_spdlog(msg.level), view(msg.logger_name), view(msg.payload));
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }

  void append(spdlog::memory_buf_t& dest, std::chrono::system_clock::time_point time, Level level,
              std::string_view target, std::string_view message) {
    // Floor, not truncation towards zero, keeps the sub-second part non-negative.
    const auto since_epoch = time.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    if (!cached_ || whole != cached_second_) {
      // Without a usable local offset the line is written in UTC.
      if (::localtime_r(&whole, &cached_tm_) == nullptr) {
        ::gmtime_r(&whole, &cached_tm_);
      }
      cached_second_ = whole;
      cached_ = true;
    }
    const std::tm& tm = cached_tm_;
    fmt::format_to(fmt::appender(dest), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}.{:03}][{}][{}] {}\n",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   millis, level_name(level), target, message);
  }

 private:
  bool cached_ = false;
  std::time_t cached_second_ = 0;
  std::tm cached_tm_{};
};

class ObserverSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ObserverSink(RecordObserver observer) : observer_(std::move(observer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::string_view text(line.data(), line.size());
    if (text.ends_with('\n')) {
      text.remove_suffix(1);
    }
    observer_(from_spdlog(msg.level), view(msg.logger_name), text);
  }
  void flush_() override {}

 private:
  RecordObserver observer_;
};

enum class Filter { None, NotTrace, WhileTrace };

struct Output {
  std::string name;
  std::shared_ptr<spdlog::sinks::sink> sink;
  Filter filter;
};

struct Outputs {
  std::vector<Output> list;
  mutable std::atomic<bool> failure_reported{false};
};

// Never destroyed: threads still logging while the process exits must not meet a dead slot.
std::atomic<std::shared_ptr<const Outputs>>& installed() {
  static auto* slot = new std::atomic<std::shared_ptr<const Outputs>>();
  return *slot;
}

bool accepts(Filter filter, Level level) {
  switch (filter) {
    case Filter::NotTrace:
      return level != Level::Trace;
    case Filter::WhileTrace:
      return LEVEL.load(std::memory_order_relaxed) == kTrace;
    case Filter::None:
      break;
  }
  return true;
}

void report_failure(const Outputs& outputs, const Output& output, const char* what) noexcept {
  // Once per set of outputs: a full disk must not turn every record into a line on stderr.
  if (!outputs.failure_reported.exchange(true)) {
    std::fprintf(stderr, "[logging] output %s failed: %s\n", output.name.c_str(), what);
  }
}

// Line buffering writes each record to the file as it is logged, so nothing is lost when the
// process ends through _exit or a crash.
spdlog::file_event_handlers line_buffered() {
  spdlog::file_event_handlers handlers;
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    std::setvbuf(file, nullptr, _IOLBF, BUFSIZ);
    // The log holds what the user dictated and did: only the user reads it, whatever the umask.
    (void)::fchmod(::fileno(file), 0600);
  };
  return handlers;
}

// spdlog's rotating sink rotates before a record that would take the file past max_bytes, so a
// file never grows beyond it (a file of exactly max_bytes is rotated at its next record; only a
// single record longer than max_bytes sits alone in a bigger file). Rotated files are
// "<name>.1.log" (newest) to "<name>.<max_files>.log"; the rotation that would make one more
// deletes the oldest.
std::shared_ptr<spdlog::sinks::sink> rotating_file(const fs::path& path, const Config& config) {
  return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      path.string(), config.max_file_bytes, config.max_rotated_files, false, line_buffered());
}

}  // namespace

void set_level(Level level) noexcept {
  const unsigned n = std::clamp(static_cast<unsigned>(level), static_cast<unsigned>(Level::Error),
                                static_cast<unsigned>(Level::Trace));
  LEVEL.store(n, std::memory_order_relaxed);
  detail::MAX_LEVEL.store(n, std::memory_order_relaxed);
}

Level level() noexcept { return static_cast<Level>(LEVEL.load(std::memory_order_relaxed)); }

void write(Level level, std::string_view target, std::string_view message) noexcept {
  if (!would_log(level, target)) {
    return;
  }
  const std::shared_ptr<const Outputs> outputs = installed().load(std::memory_order_acquire);
  if (!outputs) {
    return;
  }
  const spdlog::details::log_msg msg(
      spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
      spdlog::string_view_t(message.data(), message.size()));
  for (const Output& output : outputs->list) {
    if (!accepts(output.filter, level)) {
      continue;
    }
    try {
      output.sink->log(msg);
    } catch (const std::exception& e) {
      report_failure(*outputs, output, e.what());
    } catch (...) {
      report_failure(*outputs, output, "unknown error");
    }
  }
}

std::expected<void, std::string> init(const Config& config) {
  if (config.product_name.empty() || config.product_name == "trace" ||
      config.product_name.find('/') != std::string::npos) {
    return std::unexpected(
        fmt::format("invalid product name for the log file: \"{}\"", config.product_name));
  }
  if (config.max_file_bytes == 0) {
    return std::unexpected(std::string("log file size limit must be above zero"));
  }
  if (config.log_dir.empty()) {
    return std::unexpected(std::string("no log directory given"));
  }
  if (auto made = paths::create_private_dir(config.log_dir); !made) {
    return made;
  }

  auto outputs = std::make_shared<Outputs>();
  const fs::path main_path = config.log_dir / (config.product_name + ".log");
  const fs::path trace_path = config.log_dir / "trace.log";
  try {
    if (config.console) {
      outputs->list.push_back(
          {"console", std::make_shared<spdlog::sinks::stdout_sink_mt>(), Filter::None});
    }
    outputs->list.push_back(
        {main_path.string(), rotating_file(main_path, config), Filter::NotTrace});
    outputs->list.push_back(
        {trace_path.string(), rotating_file(trace_path, config), Filter::WhileTrace});
    if (config.observer) {
      outputs->list.push_back(
          {"observer", std::make_shared<ObserverSink>(config.observer), Filter::None});
    }
    for (Output& output : outputs->list) {
      output.sink->set_formatter(std::make_unique<LineFormatter>());
    }
  } catch (const std::exception& e) {
    return std::unexpected(
        fmt::format("cannot open the log files in {}: {}", config.log_dir.string(), e.what()));
  }

  const auto previous = installed().exchange(std::move(outputs), std::memory_order_acq_rel);
  if (previous) {
    for (const Output& output : previous->list) {
      try {
        output.sink->flush();
      } catch (...) {
      }
    }
  }
  return {};
}

void flush() noexcept {
  const auto outputs = installed().load(std::memory_order_acquire);
  if (!outputs) {
    return;
  }
  for (const Output& output : outputs->list) {
    try {
      output.sink->flush();
    } catch (const std::exception& e) {
      report_failure(*outputs, output, e.what());
    } catch (...) {
      report_failure(*outputs, output, "unknown error");
    }
  }
}

void shutdown() noexcept {
  flush();
  installed().store(nullptr, std::memory_order_release);
}

Span::~Span() {
  if (!armed_ || detail::MAX_LEVEL.load(std::memory_order_relaxed) < kTrace) {
    return;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  PARLIX_LOG_TRACE("parlix_lib::logging", "span={} trace_id={} elapsed_ms={}", name, trace_id,
                   elapsed_ms);
}

namespace detail {

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message) {
  spdlog::memory_buf_t line;
  LineFormatter().append(line, time, level, target, message);
  return std::string(line.data(), line.size());
}

}  // namespace detail
std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms >= 1000) return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
  return fmt::format("{}ms", ms);
}

}  // namespace parlix::logging
