#pragma once

#include <optional>
#include <span>
#include <string>

#include "settings/settings.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::recording {

// Levels of the captured input before the pipeline's own processing.
struct InputStats {
  enum class Stage : std::uint8_t { Device, PostPlatform };
  float peak = 0.0F;
  float rms = 0.0F;
  float clipped_ratio = 0.0F;
  // Device: taken at the device; PostPlatform: after the platform's voice processing.
  Stage stage = Stage::Device;

  friend bool operator==(const InputStats&, const InputStats&) = default;
};

// The "[stt] recording diag: …" line, at debug level: what was recorded and how it is going to
// be recognised.
void log_recording_diagnostics(shell::App& app, std::span<const float> samples,
                               const std::optional<InputStats>& input,
                               const settings::Settings& settings);

// The line's text.
std::string recording_diagnostics_line(shell::App& app, std::span<const float> samples,
                                       const std::optional<InputStats>& input,
                                       const settings::Settings& settings);

}  // namespace parlix::recording
