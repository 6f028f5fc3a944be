/*
 * Carries samples from one producer thread to one consumer thread through a fixed ring, with a
 * shared record for counts, failures and the end of the stream. new_transport checks the capacity
 * and builds both ends over the same ring and record. On the way in, offer counts the frames,
 * copies what fits and publishes the new tail with a release store. pop acquires that tail, copies
 * the samples out and publishes the head, which gives the slots back to the producer.
 */
#include "capture/transport.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace parlix::capture {

// The calls made from a device callback must not block, so a platform where one of these atomics
// would need a lock fails to build. They serve the counters, the ring positions, the render status
// and the failure cell's state.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<std::int32_t>::is_always_lock_free);
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

std::string CaptureError::display() const {
  switch (kind_) {
    case Kind::VoiceUnavailable:
      return fmt::format("audio.voice.unavailable: {}", text_);
    case Kind::VoiceRouteUnsupported:
      return fmt::format("audio.voice.route_unsupported: {}", text_);
    case Kind::VoiceFormatUnsupported:
      return fmt::format("audio.voice.format_unsupported: {}", text_);
    case Kind::RawUnavailable:
      return fmt::format("audio.raw.unavailable: {}", text_);
    case Kind::StreamFailed:
      return "Audio stream failed";
    case Kind::RenderFailed:
      return fmt::format("audio.capture.render_failed: OSStatus {}", status_);
    case Kind::Discontinuity:
      return fmt::format("audio.capture.discontinuity: lost {} frames", lost_frames_);
    case Kind::ProcessingFailed:
      return fmt::format("audio.capture.processing_failed: {}", text_);
  }
  // Reached only if kind_ holds a value outside the enum. With no default case, compilers can warn
  // when a new kind has no text here.
  return {};
}

namespace {

// The longest prefix of `text` of at most `max` bytes that does not end inside a UTF-8
// sequence.
std::size_t cut_on_character(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  // text[n] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so n steps back. For 400 bytes of 2-byte letters and max 255, byte 255 is a
  // second half and the cut lands on 254.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0U) == 0x80U) --n;
  return n;
}

}  // namespace

bool FailureCell::set(std::string_view reason) noexcept {
  std::uint8_t expected = 0;
  // Only the thread that moves the state from 0 to 1 may touch text_ and length_; all others leave
  // without waiting.
  if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    return false;
  }
  const std::size_t n = cut_on_character(reason, kMaxBytes);
  std::memcpy(text_.data(), reason.data(), n);
  // kMaxBytes is 255, so the length always fits in the 8-bit field.
  length_ = static_cast<std::uint8_t>(n);
  // The release store comes after the text and length, so a reader that sees 2 also sees both
  // complete.
  state_.store(2, std::memory_order_release);
  return true;
}

std::optional<std::string> FailureCell::get() const {
  // State 1 counts as no reason yet, because the text may be half copied.
  if (state_.load(std::memory_order_acquire) != 2) return std::nullopt;
  return std::string(text_.data(), length_);
}

bool FailureCell::is_set() const noexcept { return state_.load(std::memory_order_acquire) == 2; }

bool CaptureHealth::set_render_status(std::int32_t status) noexcept {
  // Zero marks the empty field, so it can't be stored as a status.
  if (status == 0) return false;
  std::int32_t expected = 0;
  return render_status.compare_exchange_strong(expected, status, std::memory_order_acq_rel,
                                               std::memory_order_relaxed);
}

std::optional<std::string> CaptureProbe::failure() const {
  // A written reason takes precedence over a render status, whichever was stored first.
  if (auto reason = health_->failure.get()) return reason;
  const std::int32_t status = health_->render_status.load(std::memory_order_acquire);
  if (status != 0) return fmt::format("render OSStatus {}", status);
  return std::nullopt;
}

bool CaptureProbe::closed() const noexcept {
  return health_->closed.load(std::memory_order_acquire);
}

namespace detail {

// Positions only grow (64 bits never wrap at audio rates); a slot is position % capacity. The
// producer alone writes `tail_`, the consumer alone `head_`; each keeps a stale copy of the
// other's position so that most calls touch only their own cache line.
class SampleRing {
 public:
  // Allocates and zeroes all slots once, so later calls need no memory. The capacity must not be
  // zero, since each position is taken modulo it.
  explicit SampleRing(std::size_t capacity)
      : capacity_(capacity), slots_(std::make_unique<float[]>(capacity)) {}

  std::size_t capacity() const noexcept { return capacity_; }

  // For the producer thread only, as it refreshes head_cache_, which push and push_slice use
  // without synchronization.
  std::size_t free_slots() noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    head_cache_ = head_.load(std::memory_order_acquire);
    return capacity_ - (tail - head_cache_);
  }

  bool push(float sample) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    // A stale head can only be too low, which makes the ring look fuller than it is. So a full
    // result is checked again with a fresh head, while a result with room can be used at once.
    if (tail - head_cache_ == capacity_) {
      head_cache_ = head_.load(std::memory_order_acquire);
      if (tail - head_cache_ == capacity_) return false;
    }
    slots_[tail % capacity_] = sample;
    // Publishes the slot only after it is written; in the other order the consumer could read an
    // old sample.
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  std::size_t push_slice(std::span<const float> samples) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    std::size_t room = capacity_ - (tail - head_cache_);
    if (room < samples.size()) {
      head_cache_ = head_.load(std::memory_order_acquire);
      room = capacity_ - (tail - head_cache_);
    }
    const std::size_t n = std::min(room, samples.size());
    copy_in(tail, samples.first(n));
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

  // For the consumer thread, which owns head_ and may therefore load it relaxed.
  std::size_t available() const noexcept {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed);
  }

  std::size_t pop(std::span<float> out) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    std::size_t ready = tail_cache_ - head;
    // The cached tail may lag but never runs ahead, so it is reloaded only when it can't fill the
    // whole of out.
    if (ready < out.size()) {
      tail_cache_ = tail_.load(std::memory_order_acquire);
      ready = tail_cache_ - head;
    }
    const std::size_t n = std::min(ready, out.size());
    copy_out(head, out.first(n));
    // Releases the slots after the copy, so the producer can't overwrite samples still being read.
    head_.store(head + n, std::memory_order_release);
    return n;
  }

 private:
  void copy_in(std::size_t pos, std::span<const float> from) noexcept {
    // Splits the copy where the storage ends. With capacity 8000, position 7990 and 25 samples, 10
    // go to slots 7990 to 7999 and 15 to slots 0 to 14.
    const std::size_t start = pos % capacity_;
    const std::size_t first = std::min(from.size(), capacity_ - start);
    std::copy_n(from.data(), first, slots_.get() + start);
    std::copy_n(from.data() + first, from.size() - first, slots_.get());
  }

  void copy_out(std::size_t pos, std::span<float> to) const noexcept {
    const std::size_t start = pos % capacity_;
    const std::size_t first = std::min(to.size(), capacity_ - start);
    std::copy_n(slots_.get() + start, first, to.data());
    std::copy_n(slots_.get(), to.size() - first, to.data() + first);
  }

  // Keeps the consumer's fields and the producer's fields in separate 64-byte blocks, so a write
  // by one side doesn't disturb the other's.
  static constexpr std::size_t kLine = 64;

  const std::size_t capacity_;
  const std::unique_ptr<float[]> slots_;
  // Consumer side.
  alignas(kLine) std::atomic<std::size_t> head_{0};
  std::size_t tail_cache_ = 0;
  // Producer side.
  alignas(kLine) std::atomic<std::size_t> tail_{0};
  std::size_t head_cache_ = 0;
};

}  // namespace detail

CaptureWriter& CaptureWriter::operator=(CaptureWriter&& other) noexcept {
  // Without this check, a self-assignment would close the stream and drop its own ring.
  if (this != &other) {
    close();
    ring_ = std::move(other.ring_);
    health_ = std::move(other.health_);
  }
  return *this;
}

CaptureWriter::~CaptureWriter() { close(); }

void CaptureWriter::close() noexcept {
  // A moved-from writer has no record and so closes nothing. The release store follows all pushes,
  // so a thread that reads closed as true with acquire also sees the final tail and can drain the
  // rest.
  if (health_) health_->closed.store(true, std::memory_order_release);
  ring_.reset();
  health_.reset();
}

bool CaptureWriter::push(float sample) noexcept { return ring_->push(sample); }

std::size_t CaptureWriter::push_slice(std::span<const float> samples) noexcept {
  return ring_->push_slice(samples);
}

void CaptureWriter::offer(std::span<const float> samples) noexcept {
  // Counts all frames before the push. If 7990 of 8000 slots are taken and 25 frames arrive,
  // captured grows by 25, 10 are pushed and lost grows by 15.
  health_->captured_frames.fetch_add(samples.size(), std::memory_order_relaxed);
  const std::size_t pushed = ring_->push_slice(samples);
  if (pushed < samples.size()) {
    health_->lost_frames.fetch_add(samples.size() - pushed, std::memory_order_relaxed);
  }
}

std::size_t CaptureWriter::free_slots() const noexcept { return ring_->free_slots(); }
std::size_t CaptureWriter::capacity() const noexcept { return ring_->capacity(); }

CaptureReader::~CaptureReader() = default;

std::size_t CaptureReader::available() const noexcept { return ring_->available(); }
std::size_t CaptureReader::pop(std::span<float> out) noexcept { return ring_->pop(out); }
std::size_t CaptureReader::capacity() const noexcept { return ring_->capacity(); }

// The friend that reaches the private constructors of both ends. Each end gets its own reference
// to the ring and the record, so the reader can still drain after the writer is gone.
struct TransportAccess {
  static Transport make(std::uint32_t capacity) {
    auto ring = std::make_shared<detail::SampleRing>(capacity);
    auto health = std::make_shared<CaptureHealth>();
    return Transport{CaptureWriter(ring, health), CaptureReader(ring, health)};
  }
};

namespace transport {

std::expected<Transport, CaptureError> new_transport(std::uint32_t capacity) {
  // Both limits are themselves accepted. This check also keeps a zero capacity away from the ring.
  if (capacity < kMinCapacity || capacity > kMaxCapacity) {
    return std::unexpected(CaptureError::ProcessingFailed("invalid ring capacity"));
  }
  try {
    // Allocates the ring and the record; running out of memory on either comes back as an error
    // value.
    return TransportAccess::make(capacity);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CaptureError::ProcessingFailed("ring allocation failed"));
  }
}

}  // namespace transport

}  // namespace parlix::capture
