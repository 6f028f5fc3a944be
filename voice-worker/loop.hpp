#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/channel.hpp"
#include "voice-engine/engine.hpp"
#include "voice-protocol/msg.hpp"
#include "worker-channel/envelope.hpp"
#include "worker-channel/frame.hpp"

// Serving mode of the worker: exactly two threads. The main thread owns the socket (the
// dispatch loop: frames in and out, heartbeats, the cancel flag, the end of the process); the
// inference thread owns the engine and executes the requests one after another. They meet only
// through the two channels and the three shared atomics below.
namespace parlix::voice_worker::loop_ {

inline constexpr std::string_view LOG_TARGET = "parlix_voice_worker::loop_";

// How long one turn of the dispatch loop waits for input or a queued envelope: the delay of a
// Cancel while the socket is idle, and of a queued reply where no wake could be made.
inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr std::chrono::seconds kHeartbeatInterval{1};
// Live replay feeds the buffered audio in pieces of at most this many samples (0.25 s).
inline constexpr std::size_t kReplayPieceSamples = 4000;

inline constexpr std::string_view kProtocolMismatch = "protocol version mismatch";
inline constexpr std::string_view kSessionAlreadyActive = "session already active";
inline constexpr std::string_view kNoActiveSession = "no active session";
inline constexpr std::string_view kInvalidSegmentPayload = "invalid segment payload";
inline constexpr std::string_view kNoPreloadConfig = "no preload config";

using RequestSender = runtime::ChannelSender<msg::RequestEnvelope>;
using RequestReceiver = runtime::ChannelReceiver<msg::RequestEnvelope>;
// An event counter (eventfd) the inference thread raises with every envelope it queues and the
// socket thread polls beside its socket: a reply or event then leaves in the turn after it was
// queued instead of waiting out the turn's 50 ms poll. Without one (eventfd refused) the loop
// only polls the socket, as before.
class OutboundWake {
 public:
  OutboundWake();
  ~OutboundWake();
  OutboundWake(const OutboundWake&) = delete;
  OutboundWake& operator=(const OutboundWake&) = delete;
  // -1 when there is none.
  int fd() const { return fd_; }
  void raise() const;
  // Takes every raise so far; the next poll waits again.
  void clear() const;

 private:
  int fd_ = -1;
};

class OutboundReceiver;

// The inference thread's end of the outbound channel.
class OutboundSender {
 public:
  OutboundSender() = default;
  // False when the socket thread's end is gone.
  bool send(msg::OutboundEnvelope envelope) const;

 private:
  friend std::pair<OutboundSender, OutboundReceiver> outbound_channel();
  runtime::ChannelSender<msg::OutboundEnvelope> sender_;
  std::shared_ptr<const OutboundWake> wake_;
};

// The socket thread's end of the outbound channel.
class OutboundReceiver {
 public:
  OutboundReceiver() = default;
  std::expected<msg::OutboundEnvelope, runtime::RecvError> try_recv() {
    return receiver_.try_recv();
  }
  std::expected<msg::OutboundEnvelope, runtime::RecvError> recv(std::stop_token stop,
                                                                runtime::Timeout timeout) {
    return receiver_.recv(std::move(stop), timeout);
  }
  // What the socket thread polls for queued envelopes; -1 when there is nothing to poll.
  int wake_fd() const { return wake_ ? wake_->fd() : -1; }
  void clear_wake() const {
    if (wake_) wake_->clear();
  }

 private:
  friend std::pair<OutboundSender, OutboundReceiver> outbound_channel();
  runtime::ChannelReceiver<msg::OutboundEnvelope> receiver_;
  std::shared_ptr<const OutboundWake> wake_;
};

std::pair<OutboundSender, OutboundReceiver> outbound_channel();

// Set by the socket thread only; read and cleared by the engine.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// A msg::VoiceStage number, written by the inference thread, read for heartbeats.
using StageCell = std::shared_ptr<std::atomic<std::uint32_t>>;
// Set by the inference thread once ShutdownAccepted is queued.
using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;

// ---- Socket thread ------------------------------------------------------------------------

// Serving mode on the inherited descriptor: starts the inference thread and runs the dispatch
// loop on the calling thread. Never returns.
[[noreturn]] void run(int fd);

// The socket thread's loop; ends the process with the status serve_socket returns.
[[noreturn]] void dispatch_loop(int fd, RequestSender requests, OutboundReceiver outbound,
                                CancelFlag cancel, StageCell stage, ShutdownFlag shutdown);

// The dispatch loop up to the exit status it ends with: 0 at the end of input between frames,
// after a failed write and after Shutdown was answered and flushed; 1 when duplicating the
// descriptor fails, on a malformed frame, undecodable metadata, another protocol number (after
// the rejection) or a request the inference thread is no longer there to take. Reads and polls
// use a duplicate of `fd` (closed on return), writes `fd` itself.
int serve_socket(int fd, const RequestSender& requests, OutboundReceiver& outbound,
                 const CancelFlag& cancel, const StageCell& stage, const ShutdownFlag& shutdown);

// One outbound envelope as one frame on the socket.
std::expected<void, worker_channel::envelope::EnvelopeError> write_outbound(
    worker_channel::frame::FrameWriter& writer, const msg::OutboundEnvelope& envelope);

// Ends the process at once: no clean-up, no destructors, no further output.
[[noreturn]] void exit_now(int status);

// The answer to request `request_id`: that id as message id and reply_to, no payload.
msg::OutboundEnvelope reply_envelope(std::uint64_t request_id, msg::Response response);

// ---- Inference thread ---------------------------------------------------------------------

// Numbers the next event and queues it: message id = the counter after adding one, no
// reply_to, no payload. A closed channel drops it without notice.
void send_event(const OutboundSender& outbound, std::uint64_t& event_counter,
                msg::WorkerEvent event);

// Takes requests until a Shutdown has been answered or the request channel is closed, then
// drops the engine (closing its model and VAD context).
void inference_loop(std::unique_ptr<voice_engine::engine::VoiceEngine> engine,
                    RequestReceiver requests, OutboundSender outbound, StageCell stage,
                    ShutdownFlag shutdown);

// EnhanceClip: reads the clip file, suppresses noise when asked, applies the level stage with
// the input gain and writes the output file; the number of samples written, or the reason of
// the rejection. The output is created with mode 0600 and never through a symbolic link, so a
// link planted under its name in a shared temporary directory cannot redirect the write.
std::expected<std::uint64_t, std::string> enhance_clip_files(
    const msg::Request::EnhanceClip& request);

}  // namespace parlix::voice_worker::loop_
