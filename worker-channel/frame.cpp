/*
 * Carries frames over a file descriptor. A frame is two little-endian 32-bit lengths followed by a
 * metadata block and a payload, where the first length counts everything after itself. FrameReader
 * checks the announced lengths before it allocates for the blocks, and FrameWriter checks sizes
 * before the first byte leaves, so a refused frame puts nothing on the stream. Both retry
 * interrupted and partial calls, and both can be given a stop token, whose Waker ends a wait with
 * ECANCELED.
 */
#include "worker-channel/frame.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace parlix::worker_channel::frame {

namespace {

// What length and total_len mean depends on the kind, so display() and the named constructors
// below have to agree on them.
FrameError error_of(FrameError::Kind kind, std::uint64_t length = 0, std::uint64_t total_len = 0) {
  FrameError e;
  e.kind = kind;
  e.length = length;
  e.total_len = total_len;
  return e;
}

}  // namespace

FrameError FrameError::metadata_too_large(std::uint64_t len) {
  return error_of(Kind::MetadataTooLarge, len);
}

FrameError FrameError::payload_too_large(std::uint64_t len) {
  return error_of(Kind::PayloadTooLarge, len);
}

FrameError FrameError::invalid_total_len(std::uint32_t total_len) {
  // The bad total goes into `length`, not `total_len`; display() reads it from there.
  return error_of(Kind::InvalidTotalLen, total_len);
}

FrameError FrameError::metadata_len_exceeds_total(std::uint32_t metadata_len,
                                                  std::uint32_t total_len) {
  return error_of(Kind::MetadataLenExceedsTotal, metadata_len, total_len);
}

FrameError FrameError::length_overflow() { return error_of(Kind::LengthOverflow); }

FrameError FrameError::unexpected_eof() { return error_of(Kind::UnexpectedEof); }

FrameError FrameError::io(int os_error) {
  FrameError e = error_of(Kind::Io);
  e.os_error = os_error;
  // The text is built here, while the code is at hand, so display() only has to add its prefix.
  e.io_text = fmt::format("{} (os error {})", std::generic_category().message(os_error), os_error);
  return e;
}

FrameError FrameError::write_zero() {
  // Shares the Io kind but has its own text, since a write that accepts nothing sets no errno to
  // describe it.
  FrameError e = error_of(Kind::Io);
  e.io_text = "failed to write whole buffer";
  return e;
}

std::string FrameError::display() const {
  switch (kind) {
    case Kind::MetadataTooLarge:
      return fmt::format("metadata too large: {} bytes (limit {})", length, MAX_METADATA_BYTES);
    case Kind::PayloadTooLarge:
      return fmt::format("payload too large: {} bytes (limit {})", length, MAX_PAYLOAD_BYTES);
    case Kind::InvalidTotalLen:
      return fmt::format("invalid total_len: {} (must be >= 4)", length);
    case Kind::MetadataLenExceedsTotal:
      return fmt::format("metadata_len {} exceeds frame total_len {}", length, total_len);
    case Kind::LengthOverflow:
      return "frame length overflowed u32";
    case Kind::UnexpectedEof:
      return "unexpected EOF mid-frame";
    case Kind::Io:
      return "io error: " + io_text;
  }
  // Reached only if kind holds a value outside the enumeration.
  return "io error: " + io_text;
}

// Both limits are inclusive: a payload of exactly MAX_PAYLOAD_BYTES passes. The blocks are taken
// by value, so a caller that moves them in pays for no copy.
std::expected<Frame, FrameError> Frame::make(Bytes metadata, Bytes payload) {
  if (metadata.size() > MAX_METADATA_BYTES) {
    return std::unexpected(FrameError::metadata_too_large(metadata.size()));
  }
  if (payload.size() > MAX_PAYLOAD_BYTES) {
    return std::unexpected(FrameError::payload_too_large(payload.size()));
  }
  return Frame(std::move(metadata), std::move(payload));
}

namespace {

// Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get_u32(const std::uint8_t* in) {
  // Each byte is widened to unsigned before the shift; left as a promoted int, a top byte of 0x80
  // or more would be shifted into the sign bit.
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// total_len of a frame with these blocks, or LengthOverflow.
std::expected<std::uint32_t, FrameError> total_len_of(std::size_t metadata_len,
                                                      std::size_t payload_len) {
  // Summed in 64 bits so that the check below sees the true total instead of a wrapped one. The 4
  // is the metadata length field: 10 bytes of metadata and 20 of payload give 34.
  const std::uint64_t total =
      4 + static_cast<std::uint64_t>(metadata_len) + static_cast<std::uint64_t>(payload_len);
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(FrameError::length_overflow());
  }
  return static_cast<std::uint32_t>(total);
}

void put_header(std::uint8_t* out, std::uint32_t total_len, std::size_t metadata_len) {
  put_u32(out, total_len);
  // The cast loses nothing as long as total_len came from total_len_of, which has already refused
  // blocks too big for 32 bits.
  put_u32(out + 4, static_cast<std::uint32_t>(metadata_len));
}

}  // namespace

std::expected<Bytes, FrameError> Frame::encode() const {
  const auto total = total_len_of(metadata_.size(), payload_.size());
  if (!total) return std::unexpected(total.error());
  Bytes out(HEADER_BYTES + metadata_.size() + payload_.size());
  put_header(out.data(), *total, metadata_.size());
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!metadata_.empty())
    std::memcpy(out.data() + HEADER_BYTES, metadata_.data(), metadata_.size());
  if (!payload_.empty()) {
    std::memcpy(out.data() + HEADER_BYTES + metadata_.size(), payload_.data(), payload_.size());
  }
  return out;
}

namespace detail {

// Wakes a poll when the stop token fires: an eventfd that the stop callback writes to.
class Waker {
 public:
  explicit Waker(std::stop_token stop)
      : stop_(std::move(stop)), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Registered only once the descriptor exists. If the token has already fired, the callback
    // runs right here and the first wait finds the eventfd readable.
    if (fd_ >= 0) on_stop_.emplace(stop_, Signal{fd_});
  }

  ~Waker() {
    // The callback is unregistered (and waited for) before the descriptor goes.
    on_stop_.reset();
    // Closing first would let a late callback write into whatever file had been given the same
    // descriptor number.
    if (fd_ >= 0) ::close(fd_);
  }

  // A copy would close the same eventfd twice.
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool stopped() const { return stop_.stop_requested(); }

  // Waits until `fd` reports `events` (or hang-up or an error), or the token fires.
  std::expected<void, FrameError> wait(int fd, short events) const {
    // Without an eventfd the token is looked at between short polls.
    const int slice_ms = fd_ >= 0 ? -1 : 50;
    for (;;) {
      // Checked on each round as well, which is how a stop is noticed when there is no eventfd and
      // poll merely times out after 50 ms.
      if (stopped()) return std::unexpected(FrameError::io(ECANCELED));
      pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                       {.fd = fd_, .events = POLLIN, .revents = 0}};
      // Without an eventfd only the first entry is passed, and the second keeps the zero revents
      // it was initialised with.
      const int n = ::poll(fds, fd_ >= 0 ? 2 : 1, slice_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(FrameError::io(errno));
      }
      // A stop wins over a descriptor that is ready at the same moment. The eventfd is never read
      // back, so once it has fired, later waits also end at once.
      if (fds[1].revents != 0 || stopped()) return std::unexpected(FrameError::io(ECANCELED));
      // Hang-up and error count as ready too; the read or write that follows brings out the actual
      // condition.
      if (fds[0].revents != 0) return {};
    }
  }

 private:
  struct Signal {
    int fd;
    void operator()() const noexcept {
      const std::uint64_t one = 1;
      // Adds one to the eventfd counter, which makes it readable. The result can be ignored: the
      // write would block only with the counter near its maximum, and then the descriptor is
      // readable already.
      [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
    }
  };

  std::stop_token stop_;
  // -1 if eventfd() failed; wait() then falls back to short polls.
  int fd_;
  std::optional<std::stop_callback<Signal>> on_stop_;
};

}  // namespace detail

namespace {

std::expected<void, FrameError> wait_for(int fd, short events, const detail::Waker* waker) {
  // With a waker the wait can end in ECANCELED; without one it lasts until the descriptor is ready
  // or poll fails.
  if (waker) return waker->wait(fd, events);
  pollfd p{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return {};
    if (errno != EINTR) return std::unexpected(FrameError::io(errno));
  }
}

// read_exact_or_eof, optionally woken by a stop token.
std::expected<bool, FrameError> read_exact(int fd, std::span<std::uint8_t> buffer,
                                           const detail::Waker* waker) {
  std::size_t filled = 0;
  // An empty buffer skips the loop and gives true without touching the descriptor.
  while (filled < buffer.size()) {
    if (waker) {
      // Waiting before the read keeps a blocking descriptor from holding the thread inside read(),
      // where the stop token could not reach it.
      if (auto ready = waker->wait(fd, POLLIN); !ready) return std::unexpected(ready.error());
    }
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      // End of stream before the first byte is an orderly end and gives false; after 3 of 8 bytes
      // it is an error.
      if (filled == 0) return false;
      return std::unexpected(FrameError::unexpected_eof());
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor: wait for input instead of spinning.
      if (auto ready = wait_for(fd, POLLIN, waker); !ready) return std::unexpected(ready.error());
      continue;
    }
    return std::unexpected(FrameError::io(errno));
  }
  return true;
}

// Memory the reader asks for before the bytes that fill it have arrived.
constexpr std::size_t kReadAheadBytes = 65536;

// `len` bytes into `buffer`. Past what the buffer holds already, it grows by at most what has
// arrived (and never less than kReadAheadBytes), so a length the peer announces but never sends
// costs no more than twice what it did send. Inside a frame the end of the stream is always a
// cut frame.
std::expected<void, FrameError> read_growing(int fd, Bytes& buffer, std::size_t len,
                                             const detail::Waker* waker) {
  std::size_t filled = 0;
  // A recycled buffer keeps its size: within it nothing is filled again.
  while (filled < len) {
    // A 200000-byte block read into a fresh buffer typically grows in steps of 65536, 131072 and
    // 200000, each step taken only after the one before has been filled.
    const std::size_t room = std::max({buffer.capacity(), kReadAheadBytes, 2 * filled});
    buffer.resize(std::min(len, room));
    // The span is made anew each round because resize may have moved the storage.
    const auto got = read_exact(fd, std::span(buffer).subspan(filled), waker);
    if (!got) return std::unexpected(got.error());
    // read_exact gives false when the stream ends exactly on a step boundary, for instance right
    // after the header; here that still means a cut frame.
    if (!*got) return std::unexpected(FrameError::unexpected_eof());
    filled = buffer.size();
  }
  return {};
}

std::unique_ptr<detail::Waker> waker_for(std::stop_token stop) {
  // A token that can never fire needs no eventfd, and the null waker selects the plain blocking
  // paths.
  if (!stop.stop_possible()) return nullptr;
  return std::make_unique<detail::Waker>(std::move(stop));
}

}  // namespace

std::expected<bool, FrameError> read_exact_or_eof(int fd, std::span<std::uint8_t> buffer) {
  return read_exact(fd, buffer, nullptr);
}

FrameReader::FrameReader(int fd) : fd_(fd) {}
FrameReader::FrameReader(int fd, std::stop_token stop) : fd_(fd), waker_(waker_for(stop)) {}
// Defined here because destroying or moving the held waker needs the complete detail::Waker type.
FrameReader::~FrameReader() = default;
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;

// An empty optional means that the stream ended between two frames. After an error the position is
// no longer known to be at the start of a frame, so a further call could take leftover bytes for a
// header.
std::expected<std::optional<Frame>, FrameError> FrameReader::read_frame() {
  std::uint8_t header[HEADER_BYTES];
  const auto got = read_exact(fd_, header, waker_.get());
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::nullopt;

  const std::uint32_t total_len = get_u32(header);
  const std::uint32_t metadata_len = get_u32(header + 4);
  // Must come before the subtraction: a total of 3 minus 4 would wrap to a huge unsigned length.
  if (total_len < 4) return std::unexpected(FrameError::invalid_total_len(total_len));
  const std::uint32_t body_len = total_len - 4;
  // Likewise guards the payload subtraction. A total_len of 34 with metadata_len 10 leaves
  // body_len 30 and a payload of 20.
  if (metadata_len > body_len) {
    return std::unexpected(FrameError::metadata_len_exceeds_total(metadata_len, total_len));
  }
  if (metadata_len > MAX_METADATA_BYTES) {
    return std::unexpected(FrameError::metadata_too_large(metadata_len));
  }
  const std::uint32_t payload_len = body_len - metadata_len;
  if (payload_len > MAX_PAYLOAD_BYTES) {
    return std::unexpected(FrameError::payload_too_large(payload_len));
  }

  // Only now, with every length checked, is anything read into memory. The payload is never
  // copied on this side.
  Bytes metadata;
  if (auto r = read_growing(fd_, metadata, metadata_len, waker_.get()); !r) {
    return std::unexpected(r.error());
  }
  Bytes payload;
  if (payload_len > 0) {
    // A spare buffer is used only if the whole payload fits its capacity, so it never has to be
    // reallocated. The exchange leaves spare_ empty, which makes the frame the buffer's sole
    // owner.
    if (spare_.capacity() >= payload_len) payload = std::exchange(spare_, Bytes());
    if (auto r = read_growing(fd_, payload, payload_len, waker_.get()); !r) {
      return std::unexpected(r.error());
    }
  }
  auto frame = Frame::make(std::move(metadata), std::move(payload));
  if (!frame) return std::unexpected(frame.error());
  return std::optional<Frame>(std::move(*frame));
}

FrameWriter::FrameWriter(int fd) : fd_(fd) {}
FrameWriter::FrameWriter(int fd, std::stop_token stop) : fd_(fd), waker_(waker_for(stop)) {}
FrameWriter::~FrameWriter() = default;
FrameWriter::FrameWriter(FrameWriter&&) noexcept = default;
FrameWriter& FrameWriter::operator=(FrameWriter&&) noexcept = default;

std::expected<void, FrameError> FrameWriter::write_frame(const Frame& frame) {
  return write_frame(frame.metadata(), frame.payload());
}

std::expected<void, FrameError> FrameWriter::write_frame(std::span<const std::uint8_t> metadata,
                                                         std::span<const std::uint8_t> payload) {
  if (metadata.size() > MAX_METADATA_BYTES) {
    return std::unexpected(FrameError::metadata_too_large(metadata.size()));
  }
  if (payload.size() > MAX_PAYLOAD_BYTES) {
    return std::unexpected(FrameError::payload_too_large(payload.size()));
  }
  // Computed from the checked sizes before the header is laid out, because the header carries this
  // total.
  const auto total = total_len_of(metadata.size(), payload.size());
  if (!total) return std::unexpected(total.error());
  std::uint8_t header[HEADER_BYTES];
  put_header(header, *total, metadata.size());

  // Header, metadata and payload leave in one gather-write loop: the same bytes as the
  // encoded frame, without copying a payload of up to 4 MiB into a frame buffer first.
  iovec parts[3] = {
      {.iov_base = header, .iov_len = HEADER_BYTES},
      {.iov_base = const_cast<std::uint8_t*>(metadata.data()), .iov_len = metadata.size()},
      {.iov_base = const_cast<std::uint8_t*>(payload.data()), .iov_len = payload.size()},
  };
  iovec* next = parts;
  int left = 3;
  bool socket = true;
  // With a waker, a full socket must answer EAGAIN instead of blocking inside sendmsg, so that the
  // waiting is done where a stop can end it.
  const int flags = MSG_NOSIGNAL | (waker_ ? MSG_DONTWAIT : 0);
  while (left > 0) {
    if (next->iov_len == 0) {
      ++next;
      --left;
      continue;
    }
    // A stop that comes after a partial send leaves an incomplete frame on the stream, so the peer
    // cannot go on reading frames from it.
    if (waker_ && waker_->stopped()) return std::unexpected(FrameError::io(ECANCELED));
    ssize_t n;
    if (socket) {
      msghdr msg{};
      msg.msg_iov = next;
      msg.msg_iovlen = static_cast<std::size_t>(left);
      n = ::sendmsg(fd_, &msg, flags);
      // The descriptor is a pipe or other non-socket; nothing was sent, so the same parts are
      // tried again with writev from now on.
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      if (waker_) {
        // writev has no per-call flag like MSG_DONTWAIT, so readiness is awaited before the call
        // instead.
        if (auto ready = waker_->wait(fd_, POLLOUT); !ready) return std::unexpected(ready.error());
      }
      n = ::writev(fd_, next, left);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = wait_for(fd_, POLLOUT, waker_.get()); !ready) {
          return std::unexpected(ready.error());
        }
        continue;
      }
      return std::unexpected(FrameError::io(errno));
    }
    // Some bytes were still due, so a result of zero means no progress, and retrying could loop
    // for ever.
    if (n == 0) return std::unexpected(FrameError::write_zero());
    auto written = static_cast<std::size_t>(n);
    // Steps past the parts that went out whole. With an 8-byte header and 10 bytes of metadata, n
    // = 13 uses up the header and leaves 5, so the metadata resumes at offset 5 with 5 bytes to
    // go. The >= also passes over an empty part once written is 0, so an empty payload ends the
    // loop.
    while (left > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return {};
}

}  // namespace parlix::worker_channel::frame
