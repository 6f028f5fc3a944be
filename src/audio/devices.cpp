/*
 * Turns the sound server's raw device list into the choices shown to the user, and those into
 * JSON. Each call asks the platform layer afresh and keeps no state; a failed listing is logged
 * and yields an empty list, while a failed default lookup only leaves every device unmarked.
 */
#include "audio/devices.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

#include "logging.hpp"
#include "platform/audio/audio.hpp"

namespace parlix::audio {
namespace {

constexpr std::string_view kDevicesLog = "parlix_lib::audio::devices";

// Private aggregate devices of the voice-processing unit; never a user's choice.
constexpr std::string_view kVoiceAggregatePrefix = "VPAUAggregateAudioDevice-";

}  // namespace

json::OrderedValue to_json(const AudioDeviceInfo& device) {
  // OrderedValue keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  json::OrderedValue out = json::OrderedValue::object();
  out["name"] = device.name;
  out["isDefault"] = device.is_default;
  out["channels"] = device.channels;
  return out;
}

json::OrderedValue to_json(const std::vector<AudioDeviceInfo>& devices) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& d : devices) out.push_back(to_json(d));
  return out;
}

std::vector<AudioDeviceInfo> list_input_devices() {
  auto system = platform::audio::system();
  auto devices = system->input_devices();
  if (!devices) {
    PARLIX_LOG_WARN(kDevicesLog, "input device list unavailable: {}", devices.error().message);
    return {};
  }
  // The default is known by its display name, as the settings know a device.
  std::optional<std::string> default_description;
  // The server gives the default's internal name, which is translated to a description here. A
  // failed lookup or an absent default leaves the optional empty.
  if (auto name = system->default_input_name(); name && *name) {
    for (const auto& d : *devices) {
      if (d.name == **name && !d.description.empty()) default_description = d.description;
    }
  }
  std::vector<AudioDeviceInfo> out;
  for (const auto& d : *devices) {
    if (d.monitor || d.description.empty() || d.description.starts_with(kVoiceAggregatePrefix)) {
      continue;
    }
    // An empty optional equals no string, so without a default nothing is marked. Devices that
    // share the default's description are all marked.
    out.push_back(AudioDeviceInfo{d.description, default_description == d.description,
                                  d.config.channels != 0 ? d.config.channels : std::uint16_t{1}});
  }
  return out;
}

bool microphone_authorized() { return platform::audio::system()->microphone_authorized(); }

bool request_microphone_permission() { return microphone_authorized(); }

}  // namespace parlix::audio
