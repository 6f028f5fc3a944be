#pragma once

// A connected Unix stream socket pair for tests of the channel, closed when it goes away.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace parlix::worker_channel::testing {

class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    a_ = fds[0];
    b_ = fds[1];
  }
  ~SocketPair() {
    close_a();
    close_b();
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  // The two ends: "a" writes, "b" reads, by convention of the tests.
  int a() const { return a_; }
  int b() const { return b_; }
  void close_a() { close_fd(a_); }
  void close_b() { close_fd(b_); }

  // Writes every byte to end a; throws when the peer is gone.
  void send_raw(std::span<const std::uint8_t> bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(a_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("send failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void send_raw(std::string_view text) const {
    send_raw({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  // Exactly `n` bytes from end b (fewer when the stream ends first).
  std::vector<std::uint8_t> receive_raw(std::size_t n) const {
    std::vector<std::uint8_t> out(n);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::read(b_, out.data() + done, n - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return out;
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int a_ = -1;
  int b_ = -1;
};

// A frame header: total_len and metadata_len, little-endian.
inline std::vector<std::uint8_t> header_bytes(std::uint32_t total_len, std::uint32_t metadata_len) {
  std::vector<std::uint8_t> out;
  for (const std::uint32_t v : {total_len, metadata_len}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return out;
}

}  // namespace parlix::worker_channel::testing
