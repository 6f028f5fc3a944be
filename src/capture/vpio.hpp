#pragma once

// The voice-processing back end: the sound server's echo canceller ("module-echo-cancel" with
// the WebRTC processing: echo cancelling, noise suppression, gain control, high-pass) put in
// front of the chosen microphone for one capture. Its filter source is checked to record from
// that microphone, in 32-bit float mono, and the start succeeds only once the first frames
// arrive. The samples then take the raw back end's road: the transport ring and the pipeline.
//
// The canceller hears what the system plays without any other program's stream being moved:
// its own output goes to a silent sink of ours, and a loopback copies the default output's
// monitor into it, so the system's playback is the canceller's reference.
//
// The modules are loaded for this capture only and unloaded when it ends. Modules left behind
// by a run that crashed carry our names with that run's process id and are unloaded before new
// ones are loaded.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/device.hpp"
#include "capture/session.hpp"
#include "capture/transport.hpp"

namespace parlix::platform::audio {
class AudioSystem;
class InputStream;
struct StreamConfig;
}  // namespace parlix::platform::audio

namespace parlix::capture {

namespace vpio {
struct CallbackCtx;
class ModuleGuard;
}  // namespace vpio

// One running voice capture: the echo-cancel modules, the record stream on its filter source,
// the ring's writer the stream's data callback feeds, and the watch on the microphone. Owned
// by the capture session; destroying it removes the watch, closes the stream, drops the
// writer (marking the health record closed) and then unloads the modules, in that order.
class VpioCapture final : public CaptureBackend {
 public:
  VpioCapture(const VpioCapture&) = delete;
  VpioCapture& operator=(const VpioCapture&) = delete;
  ~VpioCapture() override;

  std::shared_ptr<const CaptureHealth> health() const override { return health_; }
  std::optional<PlatformProcessing> processing() const override { return processing_; }

 private:
  friend struct VpioAccess;
  VpioCapture();

  std::shared_ptr<CaptureHealth> health_;
  PlatformProcessing processing_;
  std::unique_ptr<vpio::ModuleGuard> module_;
  std::unique_ptr<vpio::CallbackCtx> ctx_;
  std::unique_ptr<platform::audio::InputStream> stream_;
  std::optional<device::AliveListener> listener_;
};

namespace vpio {

// The prefix of the filter sources we make: "parlix_voice_<pid>_<n>".
inline constexpr std::string_view kSourcePrefix = "parlix_voice_";
inline constexpr std::string_view kModuleName = "module-echo-cancel";
// The silent sink the canceller plays into, and the loopback that feeds it the system's
// playback; named "<source>_playback" and playing into "<source>_reference".
inline constexpr std::string_view kNullSinkModule = "module-null-sink";
inline constexpr std::string_view kLoopbackModule = "module-loopback";
inline constexpr std::string_view kPlaybackSuffix = "_playback";
inline constexpr std::string_view kReferenceSuffix = "_reference";
// How long the start waits for the first frames, and how often it looks.
inline constexpr std::chrono::milliseconds kFirstFramesLimit{2000};
inline constexpr std::chrono::milliseconds kFirstFramesPoll{1};

// A stream format in the terms of an audio stream description: rate, format id ('lpcm'),
// flags (float 0x1, big-endian 0x2, signed integer 0x4, packed 0x8), packet and frame sizes.
struct VoiceFormat {
  double sample_rate = 0;
  std::uint32_t format_id = 0;
  std::uint32_t format_flags = 0;
  std::uint32_t bytes_per_packet = 0;
  std::uint32_t frames_per_packet = 0;
  std::uint32_t bytes_per_frame = 0;
  std::uint32_t channels_per_frame = 0;
  std::uint32_t bits_per_channel = 0;

  friend bool operator==(const VoiceFormat&, const VoiceFormat&) = default;
};

inline constexpr std::uint32_t kFormatLinearPcm = 0x6c70636d;  // 'lpcm'
inline constexpr std::uint32_t kFlagIsFloat = 0x1;
inline constexpr std::uint32_t kFlagIsBigEndian = 0x2;
inline constexpr std::uint32_t kFlagIsSignedInteger = 0x4;
inline constexpr std::uint32_t kFlagIsPacked = 0x8;

// The description of interleaved native-endian samples in this configuration.
VoiceFormat voice_format_of(const platform::audio::StreamConfig& config);
// "rate=48000 id=0x6c70636d flags=0x9 bytes_packet=4 frames_packet=1 bytes_frame=4 channels=1
// bits=32"
std::string describe(const VoiceFormat& format);
// Rate finite, whole and within 8000..=192000; linear PCM; the low four flag bits exactly
// float | packed; 4 bytes per packet and frame, 1 frame per packet, 1 channel, 32 bits.
bool accepted(const VoiceFormat& format);

struct ValidatedVoiceFormat {
  VoiceFormat format;
  // The stream's fragment in frames: the slice one data callback normally carries.
  std::uint32_t max_frames_per_slice = 0;
  std::uint32_t native_rate = 0;

  friend bool operator==(const ValidatedVoiceFormat&, const ValidatedVoiceFormat&) = default;
};

// What the connected stream really delivers, refused (VoiceFormatUnsupported) unless it is
// accepted and has a fragment size.
std::expected<ValidatedVoiceFormat, CaptureError> read_validated_voice_format(
    const platform::audio::InputStream& stream);

// The devices a filter device records from; `device::active_subdevice_ids` by default.
using SubdeviceQuery =
    std::function<std::expected<std::vector<device::DeviceId>, std::string>(device::DeviceId)>;

// True when the device the filter reports is the selected one, or when, of its sub-devices,
// exactly one is an input device and it is the selected one. A failed sub-device query is
// VoiceRouteUnsupported with that query's text.
std::expected<bool, CaptureError> route_uses_selected_input(
    device::DeviceId reported, device::DeviceId selected,
    const SubdeviceQuery& subdevices = device::active_subdevice_ids);

// Whether the text may stand as a module argument value as it is: server names of devices
// are letters, digits and ".-_:@+", which no quoting or separator can hide in.
bool safe_argument_value(std::string_view text);

// "key=value" words of a module argument text; a value may be quoted with ' or ".
std::map<std::string, std::string, std::less<>> parse_module_arguments(std::string_view argument);

// The echo-cancel module's argument text for one capture: our source and reference sink
// names, the masters, 32-bit float mono, and the WebRTC processing with echo cancelling (its
// extended filter, which follows the longer and less certain delay of a monitored reference),
// noise suppression, digital gain control (the microphone's own volume is left alone) and the
// high-pass filter. `sink_master` none lets the server take its default output.
std::string echo_cancel_arguments(std::string_view source_name, std::string_view source_master,
                                  std::optional<std::string_view> sink_master);
// The silent sink "<source>_playback" the canceller's output goes to.
std::string null_sink_arguments(std::string_view source_name);
// The loopback from the output's monitor into the canceller's "<source>_reference" sink; it
// never follows either end elsewhere.
std::string loopback_arguments(std::string_view source_name, std::string_view monitor);

// What the module was loaded with, read back from the server: gain control on when the
// WebRTC processing runs with analog or digital gain control, bypass when it does not run.
// A module the server no longer lists gives absent fields. The module never ducks other
// audio, so the ducking level is always absent.
PlatformProcessing voice_processing_summary(platform::audio::AudioSystem& system,
                                            std::uint32_t module);

// The process id in a filter source name of ours ("parlix_voice_<pid>_<n>"); none for any
// other name.
std::optional<long> owner_pid(std::string_view source_name);

// The capture name ("parlix_voice_<pid>_<n>") a module of ours belongs to: the canceller's
// source, the silent sink's name, the loopback's target sink; none for any other module.
std::optional<std::string> owning_capture(std::string_view module, std::string_view argument);

// Unloads every module of ours (canceller, silent sink, loopback) whose process is no longer
// running, loopbacks first; returns how many went. A module list that cannot be read only
// warns.
std::size_t unload_stale_modules(platform::audio::AudioSystem& system);

// Starts the capture through the echo canceller; see the file comment. Blocks until the
// first frames arrive, for at most two seconds.
std::expected<StartedBackend, CaptureError> start(const BackendRequest& request);

}  // namespace vpio
}  // namespace parlix::capture
