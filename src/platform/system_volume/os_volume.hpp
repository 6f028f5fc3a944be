#pragma once

// The Linux volume layer: sinks and sources through libpulse, and the default sink through
// `pactl` when libpulse cannot list the outputs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_volume/system_volume.hpp"

namespace parlix::platform::system_volume {

// Every call opens its own connection with its own event thread and gives up after
// `kRequestLimit`; a sound server that is not running is reported, never started.
namespace pulse {
inline constexpr std::chrono::milliseconds kRequestLimit{3000};

// Every sink in the server's order: index, name, and the loudest channel in per cent
// (rounded, at most 255). Errors: "read audio device list failed: <server text>".
std::expected<std::vector<OutputVolume>, std::string> output_volumes();
// Scales the sink's channels so the loudest is at `volume` per cent (at most 255), keeping the
// balance. Errors: "read output volume failed: …", "set output volume failed: …".
std::expected<void, std::string> set_output_volume(std::uint32_t device_id, std::uint8_t volume);
// Every source that is not the monitor of a sink, with its loudest channel (1.0 nominal).
std::expected<std::vector<InputVolume>, std::string> input_volumes();
// As set_output_volume for a source; `volume` is held to 0.0..1.0.
std::expected<void, std::string> set_input_volume(std::uint32_t device_id, float volume);
}  // namespace pulse

// The default sink through the `pactl` program (run directly, without a shell, and killed
// when it does not end within a few seconds).
namespace pactl {
// "failed to read system output volume: …", "failed to parse system output volume: …".
std::expected<std::uint8_t, std::string> default_output_volume();
// "failed to set system output volume: …".
std::expected<void, std::string> set_default_output_volume(std::uint8_t volume);
// The loudest channel of `pactl get-sink-volume` output ("Volume: front-left: 52429 /  80% /
// …"); the error is the text after "failed to parse system output volume: ".
std::expected<std::uint8_t, std::string> parse_volume(std::string_view output);

struct ProgramOutput {
  // The exit status; -1 when a signal ended the program.
  int status = -1;
  std::string out;
  std::string err;
};
// Runs `argv` (looked up on PATH) with standard input on /dev/null and both outputs captured;
// a program still running after `limit` is killed. The error is the system's text.
std::expected<ProgramOutput, std::string> run_captured(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds limit);
}  // namespace pactl

// Outputs: the libpulse sink list; when that fails (logged) or is empty, the default sink
// through pactl as the one output kSystemOutputDevice. Writes to a sink never fall back.
class OsSystemVolume final : public SystemVolume {
 public:
  // The four ways in, replaceable so that the fallback can be shown without a broken server.
  struct Backends {
    std::function<std::expected<std::vector<OutputVolume>, std::string>()> list =
        pulse::output_volumes;
    std::function<std::expected<void, std::string>(std::uint32_t, std::uint8_t)> set =
        pulse::set_output_volume;
    std::function<std::expected<std::uint8_t, std::string>()> read_default =
        pactl::default_output_volume;
    std::function<std::expected<void, std::string>(std::uint8_t)> set_default =
        pactl::set_default_output_volume;
  };

  OsSystemVolume() = default;
  explicit OsSystemVolume(Backends backends) : backends_(std::move(backends)) {}

  std::expected<std::vector<OutputVolume>, std::string> output_volumes() override;
  std::expected<void, std::string> set_output_volume(std::uint32_t device_id,
                                                     std::uint8_t volume) override;

 private:
  Backends backends_;
};

class OsSystemInput final : public SystemInput {
 public:
  std::expected<std::vector<InputVolume>, std::string> input_volumes() override {
    return pulse::input_volumes();
  }
  std::expected<void, std::string> set_input_volume(std::uint32_t device_id,
                                                    float volume) override {
    return pulse::set_input_volume(device_id, volume);
  }
};

}  // namespace parlix::platform::system_volume
