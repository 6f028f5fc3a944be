#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The road of native-rate mono samples from a device callback to the pipeline thread: a
// lock-free single-producer single-consumer ring and the health record both sides share.
namespace parlix::capture {

// What a capture start, a running capture or its pipeline failed with. The display text is
// what the recording session turns into a structured error code.
class CaptureError {
 public:
  enum class Kind : std::uint8_t {
    VoiceUnavailable,
    VoiceRouteUnsupported,
    VoiceFormatUnsupported,
    RawUnavailable,
    StreamFailed,
    RenderFailed,
    Discontinuity,
    ProcessingFailed,
  };

  static CaptureError VoiceUnavailable(std::string text) {
    return {Kind::VoiceUnavailable, std::move(text)};
  }
  static CaptureError VoiceRouteUnsupported(std::string text) {
    return {Kind::VoiceRouteUnsupported, std::move(text)};
  }
  static CaptureError VoiceFormatUnsupported(std::string text) {
    return {Kind::VoiceFormatUnsupported, std::move(text)};
  }
  static CaptureError RawUnavailable(std::string text) {
    return {Kind::RawUnavailable, std::move(text)};
  }
  static CaptureError StreamFailed() { return {Kind::StreamFailed, {}}; }
  // The unit's OSStatus (on Linux: the back end's own non-zero status).
  static CaptureError RenderFailed(std::int32_t status) {
    CaptureError e{Kind::RenderFailed, {}};
    e.status_ = status;
    return e;
  }
  static CaptureError Discontinuity(std::uint64_t lost_frames) {
    CaptureError e{Kind::Discontinuity, {}};
    e.lost_frames_ = lost_frames;
    return e;
  }
  static CaptureError ProcessingFailed(std::string text) {
    return {Kind::ProcessingFailed, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // The text payload; empty for the variants without one.
  const std::string& text() const { return text_; }
  std::int32_t render_status() const { return status_; }
  std::uint64_t lost_frames() const { return lost_frames_; }

  // "audio.raw.unavailable: …", "Audio stream failed", "audio.capture.render_failed: OSStatus
  // -50", "audio.capture.discontinuity: lost 96001 frames", ...
  std::string display() const;

  friend bool operator==(const CaptureError&, const CaptureError&) = default;

 private:
  CaptureError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::int32_t status_ = 0;
  std::uint64_t lost_frames_ = 0;
};

// A text that is written at most once and read from any thread. Setting it never allocates
// or blocks, so stream callbacks may call it; a longer reason is cut (on a character
// boundary) to the cell's fixed size.
class FailureCell {
 public:
  static constexpr std::size_t kMaxBytes = 255;

  // True when this call set the text; false when a reason was already there (or is being
  // written by another thread), which then stays.
  bool set(std::string_view reason) noexcept;
  std::optional<std::string> get() const;
  bool is_set() const noexcept;

 private:
  // 0 empty, 1 being written, 2 set.
  std::atomic<std::uint8_t> state_{0};
  std::uint8_t length_ = 0;
  std::array<char, kMaxBytes> text_{};
};

// Shared by the writer, the reader, the back end and every probe. Counters only grow.
struct CaptureHealth {
  // Frames the device delivered, counted before the push; lost frames included.
  std::atomic<std::uint64_t> captured_frames{0};
  // Frames dropped because the ring was full or the callback's buffer had no room.
  std::atomic<std::uint64_t> lost_frames{0};
  // The first failure reason; later ones are ignored.
  FailureCell failure;
  // Non-fatal stream events: route change, real-time scheduling refused, under- or overrun.
  std::atomic<std::uint64_t> xruns{0};
  // The first non-zero render status, set by compare-and-swap from 0.
  std::atomic<std::int32_t> render_status{0};
  // The writer is gone: the pipeline drains the ring and stops.
  std::atomic<bool> closed{false};

  // Stores `status` when it is non-zero and no status was stored yet; true when stored.
  bool set_render_status(std::int32_t status) noexcept;
};

// What a watcher sees of a running capture.
class CaptureProbe {
 public:
  explicit CaptureProbe(std::shared_ptr<const CaptureHealth> health) : health_(std::move(health)) {}

  // The failure reason; else "render OSStatus {}" when a render status was stored; else none.
  std::optional<std::string> failure() const;
  bool closed() const noexcept;
  const CaptureHealth& health() const noexcept { return *health_; }

 private:
  std::shared_ptr<const CaptureHealth> health_;
};

namespace detail {
class SampleRing;
}  // namespace detail

// The producer end, owned by the device callback side. Its calls never lock or allocate.
// Destroying it marks the health record closed (release) before letting go of the ring.
class CaptureWriter {
 public:
  CaptureWriter(CaptureWriter&& other) noexcept = default;
  CaptureWriter& operator=(CaptureWriter&& other) noexcept;
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;
  ~CaptureWriter();

  // One sample into the ring; false when it is full (nothing is counted).
  bool push(float sample) noexcept;
  // As many leading samples as fit; returns how many were pushed (nothing is counted).
  std::size_t push_slice(std::span<const float> samples) noexcept;
  // Delivered frames as the device callbacks count them: adds them all to `captured_frames`,
  // pushes as many as fit and adds the rest to `lost_frames`.
  void offer(std::span<const float> samples) noexcept;
  void offer(float sample) noexcept { offer(std::span<const float>(&sample, 1)); }

  std::size_t free_slots() const noexcept;
  std::size_t capacity() const noexcept;
  CaptureHealth& health() const noexcept { return *health_; }
  const std::shared_ptr<CaptureHealth>& shared_health() const noexcept { return health_; }

 private:
  friend struct TransportAccess;
  CaptureWriter(std::shared_ptr<detail::SampleRing> ring, std::shared_ptr<CaptureHealth> health)
      : ring_(std::move(ring)), health_(std::move(health)) {}
  void close() noexcept;

  std::shared_ptr<detail::SampleRing> ring_;
  std::shared_ptr<CaptureHealth> health_;
};

// The consumer end, owned by the pipeline thread.
class CaptureReader {
 public:
  CaptureReader(CaptureReader&&) noexcept = default;
  CaptureReader& operator=(CaptureReader&&) noexcept = default;
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;
  ~CaptureReader();

  // Samples waiting in the ring (the producer's position is read afresh).
  std::size_t available() const noexcept;
  // Moves up to out.size() samples out of the ring; returns how many.
  std::size_t pop(std::span<float> out) noexcept;

  std::size_t capacity() const noexcept;
  CaptureHealth& health() const noexcept { return *health_; }
  const std::shared_ptr<CaptureHealth>& shared_health() const noexcept { return health_; }

 private:
  friend struct TransportAccess;
  CaptureReader(std::shared_ptr<detail::SampleRing> ring, std::shared_ptr<CaptureHealth> health)
      : ring_(std::move(ring)), health_(std::move(health)) {}

  std::shared_ptr<detail::SampleRing> ring_;
  std::shared_ptr<CaptureHealth> health_;
};

struct Transport {
  CaptureWriter writer;
  CaptureReader reader;
};

namespace transport {

// The ring holds one second at the native rate; these are the rates a device may run at.
inline constexpr std::uint32_t kMinCapacity = 8000;
inline constexpr std::uint32_t kMaxCapacity = 192000;

// A ring of `capacity` samples with a writer and a reader that share one new health record.
// A capacity outside 8000..=192000 fails with ProcessingFailed("invalid ring capacity").
std::expected<Transport, CaptureError> new_transport(std::uint32_t capacity);

}  // namespace transport

}  // namespace parlix::capture
