// libFuzzer target for everything that reads bytes from the peer: the frame reader over a real
// socket, the envelope metadata reader and both message bodies. Any input must end in a value
// or an error, never a crash, a hang or an allocation past the frame limits.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "voice-protocol/msg.hpp"
#include "worker-channel/envelope.hpp"
#include "worker-channel/frame.hpp"

namespace {

using parlix::worker_channel::envelope::EnvelopeMeta;
using parlix::worker_channel::frame::Frame;
using parlix::worker_channel::frame::FrameReader;

// What decodes is written again; a second pass through the reader must then give the same
// text, or writer and reader disagree.
template <class T>
void check_round_trip(const Frame& frame) {
  auto envelope = parlix::worker_channel::envelope::Envelope<T>::from_frame(frame);
  if (!envelope) return;
  auto first = envelope->to_frame();
  if (!first) return;
  auto again = parlix::worker_channel::envelope::Envelope<T>::from_frame(*first);
  if (!again) return;
  auto second = again->to_frame();
  if (!second || second->metadata() != first->metadata() || second->payload() != first->payload()) {
    std::abort();
  }
}

void read_stream(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  // Inputs are far smaller than the socket buffer, so one writer call needs no reader.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fds[0], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  FrameReader reader(fds[1]);
  for (;;) {
    auto frame = reader.read_frame();
    if (!frame || !*frame) break;
    check_round_trip<parlix::msg::Request>(**frame);
    check_round_trip<parlix::msg::Outbound>(**frame);
  }
  ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_stream(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)EnvelopeMeta<parlix::msg::Request>::from_json(text);
  (void)EnvelopeMeta<parlix::msg::Outbound>::from_json(text);
  return 0;
}
