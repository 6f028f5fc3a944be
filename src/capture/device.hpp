#pragma once

// Queries about input devices that the capture code needs: a device by its display name, the
// default input, a one-line description for the log, the devices a filter device records
// from, and a listener that tells when a device goes away. All go through the process-wide
// sound-server layer (`platform::audio::system()`); they may run on any thread and block
// briefly.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::platform::audio {
class DeviceWatch;
}  // namespace parlix::platform::audio

namespace parlix::capture::device {

// The sound server's index of a device.
using DeviceId = std::uint32_t;

// The first input device (in the server's order) whose display name equals `name` byte for
// byte; an empty name is the default input. Monitors of output devices are not inputs.
std::expected<DeviceId, std::string> find_input_device_id(std::string_view name);
std::expected<DeviceId, std::string> default_input_device_id();

// "id=… name=\"…\" uid=\"…\" transport=… input_volume=… input_mute=… is_default=… default_id=…";
// what cannot be read is "n/a" (name and uid: empty quoted texts). Never fails.
std::string describe_input_device(DeviceId id);

// The devices a filter device (echo cancelling, remapping) records from: its master device.
// A plain device has none.
std::expected<std::vector<DeviceId>, std::string> active_subdevice_ids(DeviceId id);

// One text property of the device ("device.bus", "device.serial", …); none when the device or
// the property cannot be read.
std::optional<std::string> string_property(DeviceId id, std::string_view key);

// Watches whether a device is still there. `on_gone` runs once, on the sound layer's thread,
// when the device disappears or the server connection is lost; it must not block or allocate.
// Destroying the listener removes it before its callback could run again; the callback itself
// must not destroy it.
class AliveListener {
 public:
  static std::expected<AliveListener, std::string> add(DeviceId id,
                                                       std::move_only_function<void()> on_gone);

  AliveListener(AliveListener&&) noexcept;
  AliveListener& operator=(AliveListener&&) noexcept;
  ~AliveListener();

  DeviceId device() const { return device_; }

 private:
  AliveListener(DeviceId device, std::unique_ptr<platform::audio::DeviceWatch> watch);

  DeviceId device_;
  std::unique_ptr<platform::audio::DeviceWatch> watch_;
};

}  // namespace parlix::capture::device
