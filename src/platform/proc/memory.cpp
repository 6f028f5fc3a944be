/*
 * Reads the kernel's text files anew for each question and turns them into byte counts or a
 * pressure level. A file is first read whole, then walked line by line for the wanted field.
 * Anything missing or malformed comes out as none, which the public methods turn into an error
 * text, Unknown or none. No state is kept between calls apart from the root path.
 */
#include "platform/proc/memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/proc/proc_read.hpp"

namespace parlix::proc {

namespace detail {

// A text that grows past the limit gives none instead of a cut-off text. The size is tested before
// each append, so at most one buffer beyond the limit is held.
std::optional<std::string> read_small_file(const std::filesystem::path& file) {
  constexpr std::size_t kLimit = std::size_t{4} << 20;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt a read before it delivers anything; that is no failure, so it is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() > kLimit) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

}  // namespace detail

namespace {

constexpr std::string_view kTotalUnavailable = "/proc/meminfo MemTotal unavailable";
constexpr std::string_view kAvailableUnavailable = "/proc/meminfo MemAvailable unavailable";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The lines of `text` one by one, without their line feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // A last line without a line feed is still passed on, and a final line feed adds no empty line.
  // The callback cannot stop the walk, so callers that want the first match test for it
  // themselves.
  while (!text.empty()) {
    const auto end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::string_view pressure_name(MemoryPressure pressure) {
  switch (pressure) {
    case MemoryPressure::Normal:
      return "normal";
    case MemoryPressure::Warn:
      return "warn";
    case MemoryPressure::Critical:
      return "critical";
    case MemoryPressure::Unknown:
      break;
  }
  return "unknown";
}

// Each bound belongs to the higher level: 9.99 is Normal, 10.00 is Warn. A NaN would fail both
// comparisons and end as Critical, so callers must filter it out first.
MemoryPressure pressure_for_share(double some_avg10) {
  if (some_avg10 < 10.0) return MemoryPressure::Normal;
  if (some_avg10 < 40.0) return MemoryPressure::Warn;
  return MemoryPressure::Critical;
}

std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view name) {
  std::optional<std::uint64_t> found;
  for_each_line(text, [&](std::string_view line) {
    // The colon must follow the name directly, so a longer name with the same start does not
    // match. Taking the substring in two steps lets a line that ends right after the name compare
    // as empty instead of reading past its end.
    if (found || !line.starts_with(name) || line.substr(name.size()).substr(0, 1) != ":") return;
    std::string_view rest = line.substr(name.size() + 1);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, rc] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (rc != std::errc() || end == rest.data()) return;
    std::string_view unit(end, static_cast<std::size_t>(rest.data() + rest.size() - end));
    while (!unit.empty() && is_blank(unit.front())) unit.remove_prefix(1);
    while (!unit.empty() && (is_blank(unit.back()) || unit.back() == '\r')) unit.remove_suffix(1);
    if (unit != "kB") return;
    // The product with 1024 would wrap around for larger values, so such a line counts as
    // unreadable.
    if (value > std::numeric_limits<std::uint64_t>::max() / 1024) return;
    found = value * 1024;
  });
  return found;
}

std::expected<std::uint64_t, std::string> ProcMemory::total_bytes() const {
  const auto text = detail::read_small_file(root_ / "meminfo");
  const auto total = text ? kib_field(*text, "MemTotal") : std::nullopt;
  if (!total) return std::unexpected(std::string(kTotalUnavailable));
  return *total;
}

// Both figures come from one reading of the file, so they belong to the same moment. The total is
// looked up first, and its error wins when both are missing.
std::expected<std::uint64_t, std::string> ProcMemory::used_bytes() const {
  const auto text = detail::read_small_file(root_ / "meminfo");
  const auto total = text ? kib_field(*text, "MemTotal") : std::nullopt;
  if (!total) return std::unexpected(std::string(kTotalUnavailable));
  const auto available = kib_field(*text, "MemAvailable");
  if (!available) return std::unexpected(std::string(kAvailableUnavailable));
  return *available >= *total ? 0 : *total - *available;
}

MemoryPressure ProcMemory::pressure() const {
  const auto text = detail::read_small_file(root_ / "pressure" / "memory");
  if (!text) return MemoryPressure::Unknown;
  std::optional<double> share;
  for_each_line(*text, [&](std::string_view line) {
    if (share || !line.starts_with("some ")) return;
    const auto at = line.find("avg10=");
    if (at == std::string_view::npos) return;
    std::string_view value = line.substr(at + 6);
    value = value.substr(0, value.find(' '));
    double parsed = 0;
    const auto [end, rc] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // The number must fill its whole field. The parser also accepts "nan" and "inf", which the
    // finite check turns away.
    if (rc == std::errc() && end == value.data() + value.size() && std::isfinite(parsed)) {
      share = parsed;
    }
  });
  return share ? pressure_for_share(*share) : MemoryPressure::Unknown;
}

std::optional<std::uint64_t> ProcMemory::process_footprint(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  const auto text = detail::read_small_file(root_ / std::to_string(pid) / "status");
  if (!text) return std::nullopt;
  const auto anon = kib_field(*text, "RssAnon");
  const auto shmem = kib_field(*text, "RssShmem");
  if (!anon || !shmem) return std::nullopt;
  // The sum stops at the largest value instead of wrapping around to a small one.
  return *anon > std::numeric_limits<std::uint64_t>::max() - *shmem
             ? std::numeric_limits<std::uint64_t>::max()
             : *anon + *shmem;
}

}  // namespace parlix::proc
