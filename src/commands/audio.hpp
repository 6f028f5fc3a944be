#pragma once

// The microphone screen's commands: the input devices, and the microphone check with its live
// frames, its stop with the analysis and recording, and the recording through the worker's
// noise suppression. The check itself (its capture, claim, monitor and clip) is the recording
// session's; these bodies only put its blocking parts on the runtime's blocking pool and shape
// the answers.
//
// Inside `parlix::commands` this namespace hides `parlix::audio`: name the device module in
// full there.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices.hpp"
#include "mic_preview/mic_preview.hpp"

namespace parlix::shell {
class App;
class Channel;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::runtime {
class Runtime;
}  // namespace parlix::runtime

namespace parlix::commands {
class CommandTable;
}  // namespace parlix::commands

namespace parlix::commands::audio {

// `get_audio_devices_cmd`, `start_mic_diagnostics_cmd`, `stop_mic_monitor_cmd` and
// `enhance_mic_check_cmd`.
void register_commands(CommandTable& table);

// The sound server's microphones. A listing task that fails is logged and answers no devices:
// the screen then offers only the default.
std::vector<parlix::audio::AudioDeviceInfo> get_audio_devices_cmd(runtime::Runtime& runtime);

// Starts the check; `on_frame` receives a `MicDiagnosticFrame` every 50 ms until it ends.
// Blocks while the device opens. Refused with "audio.capture.resource_busy" while a dictation
// holds the microphone, which then keeps its capture and its audio.
std::expected<void, std::string> start_mic_diagnostics_cmd(
    shell::App& app, app_state::AppState& state, std::shared_ptr<shell::Channel> on_frame);

// Ends the check: its analysis and WAV recording, the recording kept as the clip to enhance;
// none when no check ran or it recorded nothing.
std::expected<std::optional<mic_preview::MicPreviewResult>, std::string> stop_mic_monitor_cmd(
    shell::App& app, runtime::Runtime& runtime);

// The last stopped check's clip through the worker's noise suppression, as the Base64 text of
// a 16-bit mono WAV at the clip's rate. The clip stays for further calls.
std::expected<std::string, std::string> enhance_mic_check_cmd(shell::App& app,
                                                              runtime::Runtime& runtime);

}  // namespace parlix::commands::audio
