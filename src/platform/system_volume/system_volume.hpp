#pragma once

// The volumes of the sound server's devices, as the system-audio ducking reads and writes
// them: outputs (sinks) in whole per cent, inputs (sources that are not monitors) as a float
// with 1.0 the device's nominal level.
//
// The Linux implementation (`os_volume.hpp`) talks to PulseAudio (or PipeWire's Pulse server)
// through libpulse and falls back to `pactl` on the default sink; `fake.hpp` is the test double.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace parlix::platform::system_volume {

// The default output reached through `pactl` when the device list cannot be read. It is not a
// server index: the server counts its devices from 0.
inline constexpr std::uint32_t kSystemOutputDevice = 0xFFFFFFFFU;

// One output device as read.
struct OutputVolume {
  // The server's index of the sink; kSystemOutputDevice for the fallback.
  std::uint32_t device_id = 0;
  // Per cent of the nominal level; an amplified sink reads above 100.
  std::uint8_t volume = 0;
  // The sink's name, stable when the device goes and comes back; none for the fallback.
  std::optional<std::string> uid;

  friend bool operator==(const OutputVolume&, const OutputVolume&) = default;
};

// One input device as read.
struct InputVolume {
  std::optional<std::string> uid;
  std::uint32_t device_id = 0;
  // 1.0 is the nominal level; an amplified source reads above it.
  float volume = 0.0F;

  friend bool operator==(const InputVolume&, const InputVolume&) = default;
};

// "OutputVolume { device_id: 3, volume: 80, uid: Some(\"speakers\") }"
std::string debug_text(const OutputVolume& output);
// "[OutputVolume { … }, …]"
std::string debug_text(const std::vector<OutputVolume>& outputs);
// Some("x") / None, as the log lines print optional texts.
std::string debug_text(const std::optional<std::string>& text);

// Every call blocks for at most a few seconds and may run on any thread. Errors are texts.
class SystemVolume {
 public:
  virtual ~SystemVolume() = default;
  virtual std::expected<std::vector<OutputVolume>, std::string> output_volumes() = 0;
  virtual std::expected<void, std::string> set_output_volume(std::uint32_t device_id,
                                                             std::uint8_t volume) = 0;
};

class SystemInput {
 public:
  virtual ~SystemInput() = default;
  virtual std::expected<std::vector<InputVolume>, std::string> input_volumes() = 0;
  // `volume` is held to 0.0..1.0.
  virtual std::expected<void, std::string> set_input_volume(std::uint32_t device_id,
                                                            float volume) = 0;
};

}  // namespace parlix::platform::system_volume
