#pragma once

// The persist file of the ducking ("system-audio-duck.json"): what must be put back if this
// process ends while the outputs are lowered.
//
//   {
//     "outputs": [{"deviceId": 3, "uid": "alsa_output.pci…", "volume": 80, "applied": 20}],
//     "input": {"deviceId": 1, "uid": "alsa_input.usb…", "volume": 0.4}
//   }
//
// "uid" is null for the pactl fallback output; "input" is null when no microphone was raised.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "system_audio/system_audio.hpp"

namespace parlix::system_audio::persisted {

struct Saved {
  std::vector<DuckedOutput> outputs;
  std::optional<BoostedInput> input;

  friend bool operator==(const Saved&, const Saved&) = default;
};

// Pretty JSON in the order above; fails only on text that is not UTF-8.
json::Result<std::string> to_text(const Saved& saved);
// Strict: a duplicate key, a missing field or a value out of range fails the whole file.
json::Result<Saved> from_text(std::string_view text);

}  // namespace parlix::system_audio::persisted
