#pragma once

// The input devices the user can pick, and the microphone permission.

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace parlix::audio {

// One input device. `name` is its display name: what the settings store as the chosen device.
struct AudioDeviceInfo {
  std::string name;
  bool is_default = false;
  std::uint16_t channels = 0;

  friend bool operator==(const AudioDeviceInfo&, const AudioDeviceInfo&) = default;
};

// {"name": …, "isDefault": …, "channels": …}, in that order.
json::OrderedValue to_json(const AudioDeviceInfo& device);
json::OrderedValue to_json(const std::vector<AudioDeviceInfo>& devices);

// The microphones of the sound server in its order, the default input marked. Monitors of
// output devices and devices without a display name are left out; a device whose channel
// count cannot be read counts as mono. Empty when the server cannot be asked. Blocks briefly:
// commands run it on the blocking pool.
std::vector<AudioDeviceInfo> list_input_devices();

// Whether the program may record. Linux has no per-application microphone permission: it is
// granted whenever the sound server offers a microphone.
bool microphone_authorized();

// The answer of a permission request: granted at once when recording is allowed; there is no
// prompt that could grant it later. Blocks briefly (run it on the blocking pool).
bool request_microphone_permission();

}  // namespace parlix::audio
