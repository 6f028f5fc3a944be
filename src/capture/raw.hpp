#pragma once

// The raw device back end: a plain record stream on the chosen microphone, one channel or the
// mean of all kept, each frame converted to a 32-bit float and pushed into the ring. No echo
// cancelling, no gain control.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <type_traits>

#include "capture/session.hpp"
#include "capture/transport.hpp"

namespace parlix::platform::audio {
class InputStream;
enum class ErrorKind : std::uint8_t;
}  // namespace parlix::platform::audio

namespace parlix::capture {

// The running stream and the health record it shares with the pipeline.
class RawCapture final : public CaptureBackend {
 public:
  RawCapture(std::unique_ptr<platform::audio::InputStream> stream,
             std::shared_ptr<CaptureHealth> health);
  // Stops the stream; its data callback, and with it the ring's writer, goes with it.
  ~RawCapture() override;

  std::shared_ptr<const CaptureHealth> health() const override { return health_; }

 private:
  std::unique_ptr<platform::audio::InputStream> stream_;
  std::shared_ptr<CaptureHealth> health_;
};

namespace raw {

// The channel kept of a device with `channels` channels: 0 is the mean of all; 1..=channels
// that channel; anything above counts as 0.
constexpr std::uint32_t channel_choice(std::uint32_t input_channel, std::uint16_t channels) {
  return input_channel <= channels ? input_channel : 0;
}

// One sample as a float: floats as they are, signed 16-bit x as x / 32768, unsigned 16-bit x
// as (x − 32768) / 32768.
template <class T>
constexpr float to_f32(T sample) {
  if constexpr (std::is_same_v<T, float>) {
    return sample;
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return static_cast<float>(sample) / 32768.0F;
  } else {
    static_assert(std::is_same_v<T, std::uint16_t>, "F32, I16 or U16 only");
    return (static_cast<float>(sample) - 32768.0F) / 32768.0F;
  }
}

// The body of the data callbacks, on the device's real-time thread: every complete frame of
// the interleaved bytes becomes one value (channel `choice`, or the mean when 0) offered to
// the ring. Samples are read byte-wise, so the buffer needs no alignment. No lock, no
// allocation.
template <class T>
void push_frames(std::span<const std::byte> interleaved, std::uint16_t channels,
                 std::uint32_t choice, CaptureWriter& writer) noexcept {
  if (channels == 0) return;
  const std::size_t frame_bytes = sizeof(T) * channels;
  const std::size_t frames = interleaved.size() / frame_bytes;
  const std::byte* frame = interleaved.data();
  auto sample = [](const std::byte* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return to_f32(value);
  };
  for (std::size_t f = 0; f < frames; ++f, frame += frame_bytes) {
    float value = 0.0F;
    if (choice != 0) {
      value = sample(frame + (choice - 1) * sizeof(T));
    } else {
      for (std::uint16_t c = 0; c < channels; ++c) value += sample(frame + c * sizeof(T));
      value /= static_cast<float>(channels);
    }
    writer.offer(value);
  }
}

// Frames the server lost before they reached us: counted as delivered and as lost, so that
// the pipeline fills them with silence and the timeline stays whole.
void push_gap(std::size_t frames, CaptureWriter& writer) noexcept;

// The error callback: a failure kind is kept as the first failure reason ("DeviceBusy",
// "DeviceNotAvailable", …); a route change, a refused real-time priority or an over- or
// underrun only counts as an xrun. The stream keeps running either way.
void record_stream_error(platform::audio::ErrorKind kind, CaptureHealth& health) noexcept;

// Opens and starts the stream on the device, with the transport and the pipeline thread.
// Start failures are RawUnavailable; transport and thread failures ProcessingFailed.
std::expected<StartedBackend, CaptureError> start(const BackendRequest& request);

}  // namespace raw
}  // namespace parlix::capture
