/*
 * Blocking work goes to the runtime's pool, and the calling thread joins the task before it
 * answers. A failed join becomes an empty list for the devices and an error text for the stop and
 * the enhancement; starting the check calls the recording session directly instead. The
 * enhancement reads the clip from the shared application state, so a stopped check must have left
 * one there first. register_commands binds each body to the name and arguments the dispatcher
 * calls it with.
 */
#include "commands/audio.hpp"

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/dispatch.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/invoke.hpp"
#include "recording/mic_check.hpp"
#include "runtime/runtime.hpp"

namespace parlix::commands::audio {

namespace {

// The device listing logs as the device module does, so its failure sits beside the listing's
// own warnings.
constexpr std::string_view kAudioDevicesCommandLog = "parlix_lib::audio";
constexpr std::string_view kMicCheckCommandLog = "parlix_lib::commands::audio";

constexpr std::string_view kNoMicCheckClip = "нет клипа проверки микрофона";

}  // namespace

std::vector<parlix::audio::AudioDeviceInfo> get_audio_devices_cmd(runtime::Runtime& runtime) {
  // An exception thrown by the listing comes out here as the join's error, not as a throw.
  auto joined = runtime.spawn_blocking([] { return parlix::audio::list_input_devices(); }).join();
  if (!joined) {
    PARLIX_LOG_ERROR(kAudioDevicesCommandLog, "get_audio_devices_cmd join failed: {}",
                     joined.error().message);
    return {};
  }
  return std::move(*joined);
}

std::expected<void, std::string> start_mic_diagnostics_cmd(
    shell::App& app, app_state::AppState& state, std::shared_ptr<shell::Channel> on_frame) {
  return recording::start_mic_diagnostics_internal(app, state, std::move(on_frame));
}

std::expected<std::optional<mic_preview::MicPreviewResult>, std::string> stop_mic_monitor_cmd(
    shell::App& app, runtime::Runtime& runtime) {
  // Capturing app by reference holds because join() waits for the task before this frame ends.
  auto joined =
      runtime.spawn_blocking([&app] { return recording::stop_mic_monitor_blocking(app); }).join();
  if (!joined) return std::unexpected("stop_mic_monitor join failed: " + joined.error().message);
  // Only the task's own failure was handled above; an error returned by the stop itself passes
  // through unchanged.
  return std::move(*joined);
}

std::expected<std::string, std::string> enhance_mic_check_cmd(shell::App& app,
                                                              runtime::Runtime& runtime) {
  app_state::AppState& state = app.state();
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  {
    // The lock covers only the copy, so the clip is not held while the worker runs. The first
    // check is for a failed lock, the second for an empty slot.
    auto clip = state.mic_check_clip.lock();
    if (!clip) return std::unexpected(clip.error().display());
    if (!**clip) return std::unexpected(std::string(kNoMicCheckClip));
    // Copied, not moved: moving would empty the stored clip and break the next call.
    samples = (**clip)->first;
    sample_rate = (**clip)->second;
  }

  auto joined = runtime
                    .spawn_blocking([supervisor = state.supervisor, samples = std::move(samples)] {
                      return recording::enhance_mic_check_blocking(supervisor, samples);
                    })
                    .join();
  if (!joined) return std::unexpected("enhance_mic_check join failed: " + joined.error().message);
  // The join succeeded, but the enhancement inside the task can still have failed.
  if (!*joined) return std::unexpected(joined->error().display());
  const std::vector<float>& enhanced = **joined;
  PARLIX_LOG_INFO(kMicCheckCommandLog, "enhance_mic_check: {} samples enhanced (rate {})",
                  enhanced.size(), sample_rate);

  // The enhanced samples carry no rate of their own, so the header takes the one copied with the
  // clip.
  auto wav = mic_preview::encode_wav_i16(enhanced, sample_rate);
  if (!wav) return std::unexpected(std::move(wav.error()));
  return mic_preview::encode_base64(*wav);
}

void register_commands(CommandTable& table) {
  // In each row the argument sources follow the order of the function's parameters.
  table.add_async("get_audio_devices_cmd", &get_audio_devices_cmd, arg::runtime());
  table.add_async("start_mic_diagnostics_cmd", &start_mic_diagnostics_cmd, arg::app(), arg::state(),
                  arg::channel("onFrame", "MicDiagnosticFrame"));
  table.add_async("stop_mic_monitor_cmd", &stop_mic_monitor_cmd, arg::app(), arg::runtime());
  table.add_async("enhance_mic_check_cmd", &enhance_mic_check_cmd, arg::app(), arg::runtime());
}

}  // namespace parlix::commands::audio
