#pragma once

// The machine's memory as a test gives it, so that what a case checks does not hang on how
// busy the machine running it is: a loaded machine's stall share alone turns a start-up preload
// down.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/proc/memory.hpp"

namespace parlix::proc {

// None stands for a file that cannot be read.
class FixedMemory final : public SystemMemoryLike {
 public:
  FixedMemory(std::optional<std::uint64_t> total, std::optional<std::uint64_t> used,
              MemoryPressure pressure)
      : total_(total), used_(used), pressure_(pressure) {}

  // A machine with room to spare: 16 GiB, 2 GiB of it used, no pressure.
  static FixedMemory roomy() {
    return FixedMemory(std::uint64_t{16} << 30, std::uint64_t{2} << 30, MemoryPressure::Normal);
  }

  std::expected<std::uint64_t, std::string> total_bytes() const override {
    if (!total_) return std::unexpected("/proc/meminfo MemTotal unavailable");
    return *total_;
  }
  std::expected<std::uint64_t, std::string> used_bytes() const override {
    if (!used_) return std::unexpected("/proc/meminfo MemAvailable unavailable");
    return *used_;
  }
  MemoryPressure pressure() const override { return pressure_; }
  std::optional<std::uint64_t> process_footprint(pid_t) const override { return std::nullopt; }

 private:
  std::optional<std::uint64_t> total_;
  std::optional<std::uint64_t> used_;
  MemoryPressure pressure_;
};

}  // namespace parlix::proc
