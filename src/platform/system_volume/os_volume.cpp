/*
 * Chooses between two ways to the output volume, both reached through the replaceable functions in
 * `backends_`. Reading tries the device list first and falls back to one default output under the
 * id kSystemOutputDevice. Writing chooses by that id alone, so a volume read through the fallback
 * is written back the same way.
 */
#include "platform/system_volume/os_volume.hpp"

#include <fmt/format.h>

#include "logging.hpp"

namespace parlix::platform::system_volume {
namespace {
constexpr std::string_view kTarget = "parlix_lib::system_audio";
}  // namespace

std::expected<std::vector<OutputVolume>, std::string> OsSystemVolume::output_volumes() {
  auto devices = backends_.list();
  if (!devices) {
    PARLIX_LOG_WARN(kTarget, "system audio duck: PulseAudio unavailable, falling back to pactl: {}",
                    devices.error());
  } else if (!devices->empty()) {
    return devices;
  }
  auto volume = backends_.read_default();
  // When both ways fail, the caller gets this error and the first one is only in the log.
  if (!volume) return std::unexpected(volume.error());
  return std::vector<OutputVolume>{OutputVolume{kSystemOutputDevice, *volume, std::nullopt}};
}

std::expected<void, std::string> OsSystemVolume::set_output_volume(std::uint32_t device_id,
                                                                   std::uint8_t volume) {
  if (device_id == kSystemOutputDevice) return backends_.set_default(volume);
  auto written = backends_.set(device_id, volume);
  if (!written) {
    PARLIX_LOG_WARN(kTarget, "system audio duck: PulseAudio set failed for device {}: {}",
                    device_id, written.error());
  }
  return written;
}

}  // namespace parlix::platform::system_volume
