#include "voice-worker/loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "voice-engine/log.hpp"

namespace parlix::voice_worker::loop_ {

namespace envelope = worker_channel::envelope;
namespace frame = worker_channel::frame;

namespace {

// The duplicate the socket thread reads and polls; closed when the loop ends in a test.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

msg::OutboundEnvelope heartbeat_envelope(std::uint64_t sequence, std::uint32_t raw_stage) {
  msg::WorkerEvent::Heartbeat beat;
  beat.sequence = sequence;
  beat.stage = msg::voice_stage_from_raw(raw_stage);
  beat.units_processed = 0;
  beat.rtf = 0.0f;
  msg::OutboundEnvelope out;
  out.message_id = sequence;
  out.body = msg::Outbound(msg::WorkerEvent(beat));
  return out;
}

bool is_shutdown_answer(const msg::OutboundEnvelope& envelope) {
  const auto* response = envelope.body.get_if<msg::Response>();
  return response != nullptr && response->is<msg::Response::ShutdownAccepted>();
}

// Writes every queued envelope, oldest first, without waiting for more. False when a write
// failed or the answer to Shutdown went out: the loop ends then. Stopping at that answer
// keeps it the last frame even when it is flushed before the shutdown flag can be seen, so
// no heartbeat of a later turn follows it.
bool flush_outbound(frame::FrameWriter& writer, OutboundReceiver& outbound) {
  for (;;) {
    auto next = outbound.try_recv();
    if (!next) return true;
    if (auto written = write_outbound(writer, *next); !written) {
      VE_LOG_INFO(LOG_TARGET, "voice-worker: outbound write failed: {}", written.error().display());
      return false;
    }
    if (is_shutdown_answer(*next)) return false;
  }
}

enum class Readiness { Idle, Readable };

// A queued envelope ends the wait as Idle: the next turn's flush writes it.
Readiness wait_for_input(int fd, const OutboundReceiver& outbound) {
  std::array<pollfd, 2> p{pollfd{.fd = fd, .events = POLLIN, .revents = 0},
                          pollfd{.fd = outbound.wake_fd(), .events = POLLIN, .revents = 0}};
  const int n = ::poll(p.data(), p.size(), static_cast<int>(kPollInterval.count()));
  if (n <= 0) return Readiness::Idle;
  if ((p[1].revents & POLLIN) != 0) outbound.clear_wake();
  // A hang-up or an error without data is read too: the read then reports the end of input
  // or the error, instead of the loop spinning on a poll that returns at once.
  if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return Readiness::Readable;
  return Readiness::Idle;
}

}  // namespace

OutboundWake::OutboundWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) VE_LOG_WARN(LOG_TARGET, "voice-worker: no outbound wake, replies wait for the poll");
}

OutboundWake::~OutboundWake() {
  if (fd_ >= 0) ::close(fd_);
}

void OutboundWake::raise() const {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses, and that one is readable already.
  [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

void OutboundWake::clear() const {
  if (fd_ < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const auto read = ::read(fd_, &count, sizeof count);
}

bool OutboundSender::send(msg::OutboundEnvelope envelope) const {
  if (!sender_.send(std::move(envelope))) return false;
  if (wake_) wake_->raise();
  return true;
}

std::pair<OutboundSender, OutboundReceiver> outbound_channel() {
  auto [tx, rx] = runtime::channel<msg::OutboundEnvelope>();
  auto wake = std::make_shared<const OutboundWake>();
  std::pair<OutboundSender, OutboundReceiver> ends;
  ends.first.sender_ = std::move(tx);
  ends.first.wake_ = wake;
  ends.second.receiver_ = std::move(rx);
  ends.second.wake_ = std::move(wake);
  return ends;
}

msg::OutboundEnvelope reply_envelope(std::uint64_t request_id, msg::Response response) {
  msg::OutboundEnvelope out;
  out.message_id = request_id;
  out.reply_to = request_id;
  out.body = msg::Outbound(std::move(response));
  return out;
}

std::expected<void, envelope::EnvelopeError> write_outbound(frame::FrameWriter& writer,
                                                            const msg::OutboundEnvelope& out) {
  const envelope::EnvelopeMeta<msg::Outbound> meta{out.protocol, out.message_id, out.reply_to,
                                                   out.body};
  return envelope::write_envelope(writer, meta, out.payload);
}

int serve_socket(int fd, const RequestSender& requests, OutboundReceiver& outbound,
                 const CancelFlag& cancel, const StageCell& stage, const ShutdownFlag& shutdown) {
  const OwnedFd reading(::dup(fd));
  if (reading.get() < 0) return 1;
  frame::FrameReader reader(reading.get());
  frame::FrameWriter writer(fd);

  using Clock = std::chrono::steady_clock;
  Clock::time_point last_heartbeat = Clock::now();
  std::uint64_t heartbeat_sequence = 0;

  for (;;) {
    if (!flush_outbound(writer, outbound)) return 0;

    if (Clock::now() - last_heartbeat >= kHeartbeatInterval) {
      last_heartbeat = Clock::now();
      ++heartbeat_sequence;
      const auto beat =
          heartbeat_envelope(heartbeat_sequence, stage->load(std::memory_order_acquire));
      if (!write_outbound(writer, beat)) return 0;
    }

    if (shutdown->load(std::memory_order_acquire)) {
      flush_outbound(writer, outbound);
      return 0;
    }

    if (wait_for_input(reading.get(), outbound) == Readiness::Idle) continue;

    auto frame = reader.read_frame();
    if (!frame) {
      VE_LOG_WARN(LOG_TARGET, "voice-worker: frame error: {}", frame.error().display());
      return 1;
    }
    if (!*frame) return 0;

    auto request = msg::RequestEnvelope::from_frame(std::move(**frame));
    if (!request) {
      VE_LOG_WARN(LOG_TARGET, "voice-worker: bad request envelope: {}", request.error().display());
      return 1;
    }

    if (request->protocol != envelope::PROTOCOL_VERSION) {
      VE_LOG_WARN(LOG_TARGET, "voice-worker: protocol {} refused (expected {})", request->protocol,
                  envelope::PROTOCOL_VERSION);
      const auto rejected = reply_envelope(
          request->message_id, msg::Response::Rejected{std::string(kProtocolMismatch), {}});
      [[maybe_unused]] const auto ignored = write_outbound(writer, rejected);
      return 1;
    }

    // Raised before the request is queued, so a pass already running sees it at its next
    // check instead of after it ends.
    if (request->body.is<msg::Request::Cancel>()) cancel->store(true, std::memory_order_release);

    if (!requests.send(std::move(*request))) {
      // The inference thread leaves after answering Shutdown; its reply still goes out.
      if (shutdown->load(std::memory_order_acquire)) {
        flush_outbound(writer, outbound);
        return 0;
      }
      VE_LOG_WARN(LOG_TARGET, "voice-worker: inference thread is gone");
      return 1;
    }
  }
}

void dispatch_loop(int fd, RequestSender requests, OutboundReceiver outbound, CancelFlag cancel,
                   StageCell stage, ShutdownFlag shutdown) {
  exit_now(serve_socket(fd, requests, outbound, cancel, stage, shutdown));
}

void exit_now(int status) { std::_Exit(status); }

void run(int fd) {
  auto [request_tx, request_rx] = runtime::channel<msg::RequestEnvelope>();
  auto [outbound_tx, outbound_rx] = outbound_channel();
  auto stage = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto shutdown = std::make_shared<std::atomic<bool>>(false);

  auto engine = std::make_unique<voice_engine::engine::VoiceEngine>();
  CancelFlag cancel = engine->cancel_flag();

  try {
    std::thread(inference_loop, std::move(engine), std::move(request_rx), std::move(outbound_tx),
                stage, shutdown)
        .detach();
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }

  dispatch_loop(fd, std::move(request_tx), std::move(outbound_rx), std::move(cancel),
                std::move(stage), std::move(shutdown));
}

}  // namespace parlix::voice_worker::loop_
