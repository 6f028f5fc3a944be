// Recognition audio through the worker socket: 60 s of 16 kHz samples sent as Segment frames
// and decoded back to samples on the other side, next to a plain write and read of the same
// bytes through the same kind of socket. The framed path should keep at least half the raw
// throughput.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <functional>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "voice-protocol/msg.hpp"
#include "worker-channel/envelope.hpp"
#include "worker-channel/frame.hpp"
#include "worker-channel/testing/socket_pair.hpp"

namespace worker_channel_bench {

using parlix::msg::PcmDescriptor;
using parlix::msg::Request;
using parlix::msg::RequestEnvelope;
using parlix::worker_channel::frame::FrameReader;
using parlix::worker_channel::frame::FrameWriter;
using parlix::worker_channel::testing::SocketPair;

constexpr std::size_t kSamples = 60 * 16000;

const std::vector<float>& audio() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(kSamples);
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    return s;
  }();
  return samples;
}

// One connection for the whole run, as the worker's socket lives for many passes: the
// benchmark thread sends, a receiving thread takes each transfer whole and reports it done.
class Connection {
 public:
  // `receive` reads one transfer from the descriptor; false ends the thread.
  explicit Connection(std::function<bool(int)> receive)
      : receiver_([this, receive = std::move(receive)] {
          while (receive(pair_.b())) done_.release();
          done_.release();
        }) {}
  ~Connection() {
    ::shutdown(pair_.a(), SHUT_WR);
    receiver_.join();
  }

  int fd() const { return pair_.a(); }
  void wait_received() { done_.acquire(); }

 private:
  SocketPair pair_;
  std::counting_semaphore<> done_{0};
  std::thread receiver_;
};

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void BM_RawSocketBytes(benchmark::State& state) {
  const auto bytes = parlix::msg::f32le_bytes(audio());
  std::vector<std::uint8_t> received(bytes.size());
  Connection connection([&](int fd) {
    std::size_t got = 0;
    while (got < received.size()) {
      const ssize_t n = ::read(fd, received.data() + got, received.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  });
  for (auto _ : state) {
    if (!write_all(connection.fd(), bytes)) state.SkipWithError("write failed");
    connection.wait_received();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Sends the audio in Segments of `piece` samples, the payloads straight from the samples.
bool send_segments(FrameWriter& writer, std::span<const float> samples, std::size_t piece) {
  std::uint32_t index = 0;
  for (std::size_t offset = 0; offset < samples.size(); offset += piece, ++index) {
    const std::size_t n = std::min(piece, samples.size() - offset);
    parlix::worker_channel::envelope::EnvelopeMeta<Request> meta;
    meta.message_id = index + 2;
    meta.body = Request::Segment{index, *PcmDescriptor::checked({n}),
                                 index == 0 ? std::optional(-42.5f) : std::nullopt};
    if (!write_envelope(writer, meta, parlix::msg::f32le_view(samples.subspan(offset, n)))) {
      return false;
    }
  }
  return true;
}

// Reads Segments until `total` samples arrived, decoding each into `out`.
bool receive_segments(FrameReader& reader, std::size_t total, std::vector<float>& out) {
  out.clear();
  while (out.size() < total) {
    auto frame = reader.read_frame();
    if (!frame || !*frame) return false;
    auto envelope = RequestEnvelope::from_frame(std::move(**frame));
    const auto* segment = envelope ? envelope->body.get_if<Request::Segment>() : nullptr;
    if (!segment || segment->audio.byte_len != envelope->payload.size()) return false;
    if (!parlix::msg::append_f32le_samples(envelope->payload, out)) return false;
    reader.recycle(std::move(envelope->payload));
  }
  return true;
}

// Argument: samples per Segment (the application sends at most 1,000,000).
void BM_SegmentFrames(benchmark::State& state) {
  const auto& samples = audio();
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::vector<float> received;
  received.reserve(samples.size());
  std::optional<FrameReader> reader;
  std::atomic<bool> verify = false;
  bool intact = false;
  Connection connection([&](int fd) {
    if (!reader) reader.emplace(fd);
    if (!receive_segments(*reader, samples.size(), received)) return false;
    if (verify) intact = received == samples;
    return true;
  });
  FrameWriter writer(connection.fd());
  for (auto _ : state) {
    if (!send_segments(writer, samples, piece)) state.SkipWithError("write failed");
    connection.wait_received();
  }
  // One more transfer, outside the timing, checks that every sample arrived unchanged.
  verify = true;
  send_segments(writer, samples, piece);
  connection.wait_received();
  if (!intact) state.SkipWithError("samples changed on the way");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * samples.size() * 4));
}

// The same through owned buffers: each payload copied into its envelope, each frame's payload
// freshly allocated and decoded into a new vector.
void BM_SegmentFramesCopied(benchmark::State& state) {
  const auto& samples = audio();
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::vector<float> received;
  received.reserve(samples.size());
  std::atomic<bool> verify = false;
  bool intact = false;
  Connection connection([&](int fd) {
    FrameReader reader(fd);
    received.clear();
    while (received.size() < samples.size()) {
      auto frame = reader.read_frame();
      if (!frame || !*frame) return false;
      auto envelope = RequestEnvelope::from_frame(std::move(**frame));
      if (!envelope || !envelope->body.is<Request::Segment>()) return false;
      auto decoded = parlix::msg::f32le_samples(envelope->payload);
      if (!decoded) return false;
      received.insert(received.end(), decoded->begin(), decoded->end());
    }
    if (verify) intact = received == samples;
    return true;
  });
  FrameWriter writer(connection.fd());
  const auto send = [&] {
    std::uint32_t index = 0;
    for (std::size_t offset = 0; offset < samples.size(); offset += piece, ++index) {
      const std::size_t n = std::min(piece, samples.size() - offset);
      RequestEnvelope envelope;
      envelope.message_id = index + 2;
      envelope.body = Request::Segment{index, *PcmDescriptor::checked({n}), std::nullopt};
      envelope.payload = parlix::msg::f32le_bytes(std::span(samples).subspan(offset, n));
      auto frame = std::move(envelope).to_frame();
      if (!frame || !writer.write_frame(*frame)) return false;
    }
    return true;
  };
  for (auto _ : state) {
    if (!send()) state.SkipWithError("write failed");
    connection.wait_received();
  }
  verify = true;
  send();
  connection.wait_received();
  if (!intact) state.SkipWithError("samples changed on the way");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * samples.size() * 4));
}

BENCHMARK(BM_RawSocketBytes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentFrames)
    ->Arg(1000000)
    ->Arg(16000)
    ->Arg(4000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentFramesCopied)
    ->Arg(1000000)
    ->Arg(16000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace worker_channel_bench
