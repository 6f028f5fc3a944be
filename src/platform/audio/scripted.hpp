#pragma once

// A sound server that tests script: its devices, default input and failures are set by the
// test, and the test pushes known signals into the streams the code under test opened. The
// callbacks run on the pushing thread, as they would on the server's event thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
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

  ScriptedAudioSystem();

  void set_devices(std::vector<DeviceInfo> devices);
  void set_default(std::optional<std::string> name);
  void set_authorized(bool authorized);
  // While set, the call fails with this error.
  void fail_devices(std::optional<AudioError> error);
  void fail_default(std::optional<AudioError> error);
  void fail_build(std::optional<AudioError> error);
  void fail_play(std::optional<AudioError> error);
  void fail_watch(std::optional<AudioError> error);

  std::vector<StreamRecord> streams() const;
  std::size_t watches_alive() const;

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
  std::expected<std::unique_ptr<InputStream>, AudioError> build_input_stream(
      const DeviceInfo& device, const StreamConfig& config, DataCallback on_data,
      ErrorCallback on_error) override;
  std::expected<std::unique_ptr<DeviceWatch>, AudioError> watch_device(
      std::uint32_t index, GoneCallback on_gone) override;
  bool microphone_authorized() override;

  struct StreamCore;
  struct WatchCore;

 private:
  std::shared_ptr<StreamCore> newest_stream(bool must_play) const;

  mutable std::mutex mutex_;
  std::vector<DeviceInfo> devices_;
  std::optional<std::string> default_;
  bool authorized_ = true;
  std::optional<AudioError> fail_devices_, fail_default_, fail_build_, fail_play_, fail_watch_;
  std::vector<std::shared_ptr<StreamCore>> streams_;
  std::vector<std::shared_ptr<WatchCore>> watches_;
};

// A device record for scripted systems.
DeviceInfo scripted_device(std::uint32_t index, std::string description, std::uint16_t channels,
                           std::uint32_t rate, SampleFormat format = SampleFormat::F32);

}  // namespace parlix::platform::audio
