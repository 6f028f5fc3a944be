#pragma once

// The machine's memory and a process's resident size as the kernel reports them under /proc.
// Every reader takes the /proc root it was built with, so tests point it at a folder of
// fixture files; production code uses "/proc".

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlix::proc {

enum class MemoryPressure : std::uint8_t { Normal, Warn, Critical, Unknown };

// "normal", "warn", "critical", "unknown".
std::string_view pressure_name(MemoryPressure pressure);

// The memory counters the engine's estimates compare against. Any thread may call.
class SystemMemoryLike {
 public:
  virtual ~SystemMemoryLike() = default;

  // Physical memory in bytes; "/proc/meminfo MemTotal unavailable" when it cannot be read.
  virtual std::expected<std::uint64_t, std::string> total_bytes() const = 0;
  // Memory the system cannot hand out now without reclaiming: total minus available, in bytes;
  // "/proc/meminfo MemAvailable unavailable" (or the MemTotal text) when it cannot be read.
  virtual std::expected<std::uint64_t, std::string> used_bytes() const = 0;
  // From the pressure-stall share of the last ten seconds; Unknown without the file.
  virtual MemoryPressure pressure() const = 0;
  // What a process holds that no file backs (RssAnon + RssShmem), in bytes; none when the
  // process is gone or reports no such figures (a zombie).
  virtual std::optional<std::uint64_t> process_footprint(pid_t pid) const = 0;
};

// The kernel's own figures, read anew on every call.
class ProcMemory final : public SystemMemoryLike {
 public:
  explicit ProcMemory(std::filesystem::path root = "/proc") : root_(std::move(root)) {}

  std::expected<std::uint64_t, std::string> total_bytes() const override;
  std::expected<std::uint64_t, std::string> used_bytes() const override;
  MemoryPressure pressure() const override;
  std::optional<std::uint64_t> process_footprint(pid_t pid) const override;

 private:
  std::filesystem::path root_;
};

// The pressure level of a share of stalled time in percent: below 10 Normal, below 40 Warn,
// else Critical.
MemoryPressure pressure_for_share(double some_avg10);

// The value of a "Name:   1234 kB" line of a meminfo or status text, in bytes; none when the
// line is missing or does not parse.
std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view name);

}  // namespace parlix::proc
