/*
 * Builds one-line log texts for output volumes, the list form calling the single form, which in
 * turn calls the one for optional texts.
 */
#include "platform/system_volume/system_volume.hpp"

#include <fmt/format.h>

#include "json/json.hpp"

namespace parlix::platform::system_volume {

std::string debug_text(const std::optional<std::string>& text) {
  return text ? "Some(" + json::debug_quoted(*text) + ")" : "None";
}

std::string debug_text(const OutputVolume& output) {
  // Doubled braces are fmt's escape and print as single ones.
  return fmt::format("OutputVolume {{ device_id: {}, volume: {}, uid: {} }}", output.device_id,
                     output.volume, debug_text(output.uid));
}

std::string debug_text(const std::vector<OutputVolume>& outputs) {
  std::string out = "[";
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(outputs[i]);
  }
  return out + "]";
}

}  // namespace parlix::platform::system_volume
