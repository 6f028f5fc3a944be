#pragma once

// The sound server as the capture code sees it: the input devices with their configuration, the
// default input and output, record streams with a data and an error callback, a watch that
// tells when a device goes away, and the server modules (the voice back end loads the server's
// echo canceller as one).
//
// The Linux implementation talks to PulseAudio (or PipeWire's Pulse server) through libpulse;
// tests install a scripted system that pushes known signals.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::platform::audio {

// Sample types of a stream. The capture reads F32, I16 and U16; the others are named so that
// a device offering them can be refused by name.
enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };
// "I16", "F32", …
std::string_view short_name(SampleFormat format);
std::size_t bytes_per_sample(SampleFormat format);

// Why a stream or a request failed. The first group ends a stream; the last three are
// events a running stream survives.
enum class ErrorKind : std::uint8_t {
  DeviceBusy,
  DeviceNotAvailable,
  HostUnavailable,
  InvalidInput,
  PermissionDenied,
  ResourceExhausted,
  StreamInvalidated,
  UnsupportedConfig,
  UnsupportedOperation,
  BackendError,
  Other,
  // The server moved the stream to another device.
  RouteChanged,
  // Real-time scheduling of the audio thread was refused.
  RealtimeDenied,
  // The server's buffer ran over (or under): data was lost.
  BufferXrun,
};
// "DeviceBusy", "DeviceNotAvailable", …
std::string_view kind_name(ErrorKind kind);
// False for the three events a running stream survives.
constexpr bool is_fatal(ErrorKind kind) {
  return kind != ErrorKind::RouteChanged && kind != ErrorKind::RealtimeDenied &&
         kind != ErrorKind::BufferXrun;
}

struct AudioError {
  ErrorKind kind = ErrorKind::Other;
  // The server's or library's own text.
  std::string message;

  friend bool operator==(const AudioError&, const AudioError&) = default;
};

// What a device delivers when nothing else is asked for.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;

  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// One input device as the server describes it, read at one moment.
struct DeviceInfo {
  // The server's index of the device, valid while the device exists.
  std::uint32_t index = 0;
  // The server's unique name ("alsa_input.usb-…").
  std::string name;
  // The display name users see and settings store; empty when the server gives none.
  std::string description;
  // Its default input configuration. A format the capture cannot read as it is, the server
  // converts: such devices report F32.
  StreamConfig config;
  // The playback monitor of an output device, not a microphone.
  bool monitor = false;
  // Mean input volume, 1.0 being the device's nominal level.
  std::optional<float> volume;
  std::optional<bool> mute;
  // The device's properties ("device.bus", "device.master_device", …).
  std::map<std::string, std::string, std::less<>> properties;
  // The server module that made the device, when the server names one.
  std::optional<std::uint32_t> owner_module;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// What a connected record stream really delivers.
struct DeliveredFormat {
  StreamConfig config;
  // The server's fragment: the frames one data callback normally carries. A callback may
  // carry more when the server sends several fragments at once.
  std::uint32_t fragment_frames = 0;

  friend bool operator==(const DeliveredFormat&, const DeliveredFormat&) = default;
};

// One loaded server module.
struct ModuleInfo {
  std::uint32_t index = 0;
  std::string name;
  // Its argument text as it was loaded.
  std::string argument;

  friend bool operator==(const ModuleInfo&, const ModuleInfo&) = default;
};

// One callback's worth of interleaved frames, as the device delivered them. `data` is null
// when the server reports a gap: `frames` frames were lost.
struct InputBuffer {
  const std::byte* data = nullptr;
  std::size_t frames = 0;
};

// Both run on the audio layer's own thread, one call at a time, until the stream is destroyed.
// They must not block, lock or allocate.
using DataCallback = std::move_only_function<void(const InputBuffer&)>;
using ErrorCallback = std::move_only_function<void(ErrorKind)>;
// Runs on the audio layer's thread when the watched device is gone.
using GoneCallback = std::move_only_function<void()>;

// A record stream. It starts paused; destroying it stops the device, and no callback runs
// after the destructor returns (the callbacks are destroyed with it).
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, AudioError> play() = 0;
  // The sample format, rate, channels and fragment the server settled on.
  virtual std::expected<DeliveredFormat, AudioError> delivered() const = 0;
};

// Calls its callback once when the device disappears (or the server connection is lost).
// Destroying it removes the watch; the callback never runs after the destructor returns.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};

// Every member may be called from any thread; each call blocks for at most a few seconds.
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // Every input device in the server's order, monitors included.
  virtual std::expected<std::vector<DeviceInfo>, AudioError> input_devices() = 0;
  // The server name (`DeviceInfo::name`) of the default input; none when there is none.
  virtual std::expected<std::optional<std::string>, AudioError> default_input_name() = 0;
  // The server name of the default output; none when there is none.
  virtual std::expected<std::optional<std::string>, AudioError> default_output_name() = 0;
  // A paused record stream of the device in the given configuration.
  virtual std::expected<std::unique_ptr<InputStream>, AudioError> build_input_stream(
      const DeviceInfo& device, const StreamConfig& config, DataCallback on_data,
      ErrorCallback on_error) = 0;
  // Watches the device with this index. When it is already gone the callback runs soon.
  virtual std::expected<std::unique_ptr<DeviceWatch>, AudioError> watch_device(
      std::uint32_t index, GoneCallback on_gone) = 0;
  // Loads a server module with its argument text; returns its index. Modules outlive the
  // connection that loaded them: whoever loads one unloads it.
  virtual std::expected<std::uint32_t, AudioError> load_module(std::string_view name,
                                                               std::string_view argument) = 0;
  // A module that is already gone fails as DeviceNotAvailable.
  virtual std::expected<void, AudioError> unload_module(std::uint32_t index) = 0;
  // Every loaded module in the server's order.
  virtual std::expected<std::vector<ModuleInfo>, AudioError> modules() = 0;
  // Whether the program may record at all. There is no permission prompt on Linux: recording
  // is allowed whenever an input device exists.
  virtual bool microphone_authorized() = 0;
};

// The process-wide system: PulseAudio unless a test installed another.
std::shared_ptr<AudioSystem> system();
// Replaces the process-wide system; nullptr brings back PulseAudio.
void install_system(std::shared_ptr<AudioSystem> replacement);

}  // namespace parlix::platform::audio
