#pragma once

// A sound server that tests script: its devices, default input and output, modules and
// failures are set by the test, and the test pushes known signals into the streams the code
// under test opened. The callbacks run on the pushing thread, as they would on the server's
// event thread. A journal records, in order, every module loaded or unloaded and every stream
// opened or closed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/audio.hpp"

namespace parlix::platform::audio {

class ScriptedAudioSystem final : public AudioSystem {
 public:
  struct StreamRecord {
    DeviceInfo device;
    StreamConfig config;
    bool playing = false;
    // False once the code destroyed the stream.
    bool alive = true;
  };

  struct ModuleRecord {
    ModuleInfo info;
    bool loaded = true;
    // Every unload asked for it, the ones that failed included.
    int unload_calls = 0;
  };

  // Called (outside the system's lock) when a module loads; the devices it returns join the
  // device list with the module as their owner, and leave it when the module is unloaded.
  // An error fails the load.
  using ModuleLoader = std::function<std::expected<std::vector<DeviceInfo>, AudioError>(
      std::uint32_t index, std::string_view name, std::string_view argument)>;

  ScriptedAudioSystem();

  void set_devices(std::vector<DeviceInfo> devices);
  void set_default(std::optional<std::string> name);
  void set_default_output(std::optional<std::string> name);
  void set_module_loader(ModuleLoader loader);
  // A module that is there already, as one left by an earlier run; the loader is not called.
  std::uint32_t add_loaded_module(std::string name, std::string argument);
  // Streams built from now on report this in place of their own configuration.
  void set_delivered(std::optional<DeliveredFormat> format);
  void set_authorized(bool authorized);
  // While set, the call fails with this error.
  void fail_devices(std::optional<AudioError> error);
  void fail_default(std::optional<AudioError> error);
  void fail_build(std::optional<AudioError> error);
  void fail_play(std::optional<AudioError> error);
  void fail_watch(std::optional<AudioError> error);
  void fail_default_output(std::optional<AudioError> error);
  void fail_load(std::optional<AudioError> error);
  void fail_unload(std::optional<AudioError> error);
  void fail_modules(std::optional<AudioError> error);
  void fail_delivered(std::optional<AudioError> error);

  std::vector<StreamRecord> streams() const;
  std::size_t watches_alive() const;
  std::vector<ModuleRecord> module_records() const;
  // "load <name> #<index>", "unload #<index>", "open <device name>", "close <device name>".
  std::vector<std::string> journal() const;

  // Hands interleaved frames (whole frames only) to the newest stream that plays; false when
  // none plays.
  bool deliver(std::span<const std::byte> interleaved);
  template <class T>
  bool deliver_samples(std::span<const T> interleaved) {
    return deliver(std::as_bytes(interleaved));
  }
  // The same in chunks of `chunk_frames` frames, one chunk every `period`.
  bool deliver_paced(std::span<const std::byte> interleaved, std::size_t chunk_frames,
                     std::chrono::microseconds period);
  // Reports a gap of `frames` lost frames.
  bool deliver_gap(std::size_t frames);
  // Calls the error callback of the newest live stream.
  bool report(ErrorKind kind);
  // Removes the device and tells every watch of it.
  void remove_device(std::uint32_t index);

  std::expected<std::vector<DeviceInfo>, AudioError> input_devices() override;
  std::expected<std::optional<std::string>, AudioError> default_input_name() override;
  std::expected<std::optional<std::string>, AudioError> default_output_name() override;
  std::expected<std::uint32_t, AudioError> load_module(std::string_view name,
                                                       std::string_view argument) override;
  std::expected<void, AudioError> unload_module(std::uint32_t index) override;
  std::expected<std::vector<ModuleInfo>, AudioError> modules() override;
  std::expected<std::unique_ptr<InputStream>, AudioError> build_input_stream(
      const DeviceInfo& device, const StreamConfig& config, DataCallback on_data,
      ErrorCallback on_error) override;
  std::expected<std::unique_ptr<DeviceWatch>, AudioError> watch_device(
      std::uint32_t index, GoneCallback on_gone) override;
  bool microphone_authorized() override;

  struct StreamCore;
  struct WatchCore;
  struct Journal;

 private:
  std::shared_ptr<StreamCore> newest_stream(bool must_play) const;
  // Takes the devices out of the list and tells their watches.
  void remove_devices_where(const std::function<bool(const DeviceInfo&)>& pick);

  mutable std::mutex mutex_;
  std::vector<DeviceInfo> devices_;
  std::optional<std::string> default_;
  std::optional<std::string> default_output_;
  bool authorized_ = true;
  std::optional<AudioError> fail_devices_, fail_default_, fail_build_, fail_play_, fail_watch_;
  std::optional<AudioError> fail_default_output_, fail_load_, fail_unload_, fail_modules_;
  std::optional<AudioError> fail_delivered_;
  std::optional<DeliveredFormat> delivered_;
  ModuleLoader loader_;
  std::uint32_t next_module_ = 1;
  std::vector<ModuleRecord> modules_;
  std::shared_ptr<Journal> journal_;
  std::vector<std::shared_ptr<StreamCore>> streams_;
  std::vector<std::shared_ptr<WatchCore>> watches_;
};

// A device record for scripted systems.
DeviceInfo scripted_device(std::uint32_t index, std::string description, std::uint16_t channels,
                           std::uint32_t rate, SampleFormat format = SampleFormat::F32);

}  // namespace parlix::platform::audio
