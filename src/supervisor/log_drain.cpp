/*
 * Carries the worker's standard error from a pipe into the application's log. Blocking reads hand
 * chunks to a Drain, which joins them into lines; each finished line is decoded, trimmed, parsed
 * and charged to the window's budget before it is logged. One call owns its Drain, so nothing here
 * is locked, and the caller's limits are held by reference until the pipe ends.
 */
#include "supervisor/log_drain.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "supervisor/supervisor.hpp"

namespace parlix::supervisor {

namespace {

struct LevelWord {
  std::string_view word;
  logging::Level level;
};

constexpr std::array<LevelWord, 5> kLevels = {{
    {"ERROR", logging::Level::Error},
    {"WARN", logging::Level::Warn},
    {"INFO", logging::Level::Info},
    {"DEBUG", logging::Level::Debug},
    {"TRACE", logging::Level::Trace},
}};

constexpr std::array<std::string_view, 4> kTargetPrefixes = {
    "voice_engine", "parlix_voice_worker", "voice_protocol", "voice_model_layout"};

// Without the White_Space characters at the end.
std::string_view trim_end(std::string_view text) {
  // Scans forward because code points vary in length; `end` stays just past the last one that is
  // not white space, and undecodable bytes count as text.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = json::next_code_point(text, pos);
    if (!c || !json::is_white_space(*c)) end = pos;
  }
  return text.substr(0, end);
}

// At most `limit` bytes, never cutting a UTF-8 sequence.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

class Drain {
 public:
  explicit Drain(const LogDrainLimits& limits) : limits_(limits), window_start_(limits_.now()) {
    line_.reserve(limits_.max_line);
  }

  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const auto piece = chunk.substr(0, nl);
      // Cannot wrap, since line_ never grows past max_line: with 4000 of 4096 bytes held, a
      // 200-byte piece adds 96 and the rest is dropped.
      const std::size_t room = limits_.max_line - line_.size();
      line_.append(piece.substr(0, std::min(room, piece.size())));
      if (nl == std::string_view::npos) return;
      finish_line();
      line_.clear();
      chunk.remove_prefix(nl + 1);
    }
  }

 private:
  void finish_line() {
    const auto now = limits_.now();
    if (now - window_start_ >= limits_.window) {
      window_start_ = now;
      window_bytes_ = 0;
    }
    // The line that overran the budget stays charged, so later lines stop here and the warning
    // comes once per window: 65000 + 600 = 65600 exceeds 65536.
    if (window_bytes_ > limits_.window_budget) return;
    const std::string text = json::utf8_lossy(line_);
    const auto parsed = parse_worker_log_line(trim_end(text));
    if (!parsed) return;
    // Cut again, as replacing invalid bytes can make the text longer than the raw line.
    const std::string_view rest = cut_at_boundary(parsed->rest, limits_.max_line);
    window_bytes_ += rest.size();
    if (window_bytes_ > limits_.window_budget) {
      PARLIX_LOG_WARN(LOG_TARGET,
                      "voice-worker stderr exceeded {} bytes per {}s; dropping rest of window",
                      limits_.window_budget,
                      std::chrono::duration_cast<std::chrono::seconds>(limits_.window).count());
      return;
    }
    PARLIX_LOG(parsed->level, kWorkerLogTarget, "{}", rest);
  }

  const LogDrainLimits& limits_;
  std::string line_;
  std::chrono::steady_clock::time_point window_start_;
  std::size_t window_bytes_ = 0;
};

}  // namespace

std::optional<WorkerLogLine> parse_worker_log_line(std::string_view line) {
  if (!line.starts_with('[')) return std::nullopt;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view word = line.substr(1, close - 1);
  const LevelWord* level = nullptr;
  for (const auto& l : kLevels) {
    if (l.word == word) level = &l;
  }
  if (level == nullptr) return std::nullopt;
  const std::string_view rest = line.substr(close + 1);
  if (!rest.starts_with('[')) return std::nullopt;
  const std::string_view target = rest.substr(1);
  for (const auto prefix : kTargetPrefixes) {
    // The size check guards the index, and the character after the prefix keeps out longer names
    // such as "voice_engineer".
    if (target.starts_with(prefix) && target.size() > prefix.size() &&
        (target[prefix.size()] == ':' || target[prefix.size()] == ']')) {
      // The result views `line`, so the caller must keep that text alive.
      return WorkerLogLine{level->level, rest};
    }
  }
  return std::nullopt;
}

void drain_worker_log(int fd, const LogDrainLimits& limits) {
  Drain drain(limits);
  std::vector<char> buffer(limits.read_chunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read is not the end of the stream.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drain.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

}  // namespace parlix::supervisor
