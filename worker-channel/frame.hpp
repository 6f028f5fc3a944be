#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

// One message on the connected stream socket between the application and the speech worker:
//
//   u32 LE total_len     4 + metadata length + payload length
//   u32 LE metadata_len
//   metadata             UTF-8 JSON of one envelope
//   payload              raw bytes (32-bit float LE samples for audio)
//
// Every length is checked against the limits before anything is read, and the reader's buffers
// grow with the bytes that arrive, so a frame never costs the reader more than twice what it
// sent (64 KiB at least), nor more than MAX_METADATA_BYTES + MAX_PAYLOAD_BYTES, whatever its
// header says.
namespace parlix::worker_channel::frame {

using Bytes = std::vector<std::uint8_t>;

// Both bounds inclusive, enforced when a frame is built and when one is read.
inline constexpr std::size_t MAX_METADATA_BYTES = 262144;
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 4194304;
inline constexpr std::size_t HEADER_BYTES = 8;

struct FrameError {
  enum class Kind {
    MetadataTooLarge,         // length = metadata length
    PayloadTooLarge,          // length = payload length
    InvalidTotalLen,          // length = total_len
    MetadataLenExceedsTotal,  // length = metadata_len, total_len
    LengthOverflow,
    UnexpectedEof,
    Io,  // os_error (0 for a write that accepted no bytes), io_text
  };

  Kind kind = Kind::Io;
  std::uint64_t length = 0;
  std::uint64_t total_len = 0;
  int os_error = 0;
  std::string io_text;

  static FrameError metadata_too_large(std::uint64_t len);
  static FrameError payload_too_large(std::uint64_t len);
  static FrameError invalid_total_len(std::uint32_t total_len);
  static FrameError metadata_len_exceeds_total(std::uint32_t metadata_len, std::uint32_t total_len);
  static FrameError length_overflow();
  static FrameError unexpected_eof();
  // "<system message> (os error <n>)".
  static FrameError io(int os_error);
  static FrameError write_zero();

  // "metadata too large: 262145 bytes (limit 262144)", "unexpected EOF mid-frame",
  // "io error: Broken pipe (os error 32)", ...
  std::string display() const;

  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// Metadata and payload, both inside their limits.
class Frame {
 public:
  // Takes both buffers; refuses the metadata first, then the payload.
  static std::expected<Frame, FrameError> make(Bytes metadata, Bytes payload);

  const Bytes& metadata() const { return metadata_; }
  const Bytes& payload() const { return payload_; }
  Bytes take_payload() && { return std::move(payload_); }

  // The whole frame in one buffer: header, metadata, payload.
  std::expected<Bytes, FrameError> encode() const;

  friend bool operator==(const Frame&, const Frame&) = default;

 private:
  Frame(Bytes metadata, Bytes payload)
      : metadata_(std::move(metadata)), payload_(std::move(payload)) {}

  Bytes metadata_;
  Bytes payload_;
};

// Fills `buffer` from the stream: true when full, false when the stream ended before its first
// byte, UnexpectedEof when it ended later, Io on a read error. Interrupted reads are retried.
std::expected<bool, FrameError> read_exact_or_eof(int fd, std::span<std::uint8_t> buffer);

namespace detail {
class Waker;
}  // namespace detail

// Reads frames from a connected stream it does not own; one thread reads through it at a time
// (a writer on the same stream may work beside it). It reads exactly one frame's bytes, so
// the stream can be polled for the next frame in between. With a stop token, a read that
// would block gives up with Io "Operation canceled" once the token fires. After any error the
// stream's position is undefined and the connection must be dropped.
class FrameReader {
 public:
  explicit FrameReader(int fd);
  FrameReader(int fd, std::stop_token stop);
  ~FrameReader();
  FrameReader(FrameReader&&) noexcept;
  FrameReader& operator=(FrameReader&&) noexcept;

  // The next frame, nullopt at a clean end of stream between frames, or the error.
  std::expected<std::optional<Frame>, FrameError> read_frame();

  // Hands back a payload buffer that has been used up; the next frame's payload is read into
  // it when it is large enough, which spares a large allocation and its zero fill per frame.
  void recycle(Bytes buffer) { spare_ = std::move(buffer); }

 private:
  int fd_;
  std::unique_ptr<detail::Waker> waker_;
  Bytes spare_;
};

// Writes frames to a connected stream it does not own, unbuffered: a frame is on the socket
// when write_frame returns. Writes to a socket never raise SIGPIPE; a closed peer is Io. With
// a stop token, a write that would block gives up with Io "Operation canceled" once it fires.
// Callers serialise writers: frames of two writers must never interleave.
class FrameWriter {
 public:
  explicit FrameWriter(int fd);
  FrameWriter(int fd, std::stop_token stop);
  ~FrameWriter();
  FrameWriter(FrameWriter&&) noexcept;
  FrameWriter& operator=(FrameWriter&&) noexcept;

  std::expected<void, FrameError> write_frame(const Frame& frame);
  // The same bytes from buffers the caller keeps (audio goes out without being copied);
  // blocks over the limits are refused as Frame::make refuses them, before any byte is written.
  std::expected<void, FrameError> write_frame(std::span<const std::uint8_t> metadata,
                                              std::span<const std::uint8_t> payload);

 private:
  int fd_;
  std::unique_ptr<detail::Waker> waker_;
};

}  // namespace parlix::worker_channel::frame
