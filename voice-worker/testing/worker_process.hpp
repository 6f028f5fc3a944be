#pragma once

// The real parlix-voice-worker in a child process, as the application starts it: the child's
// end of a connected socket pair passed with "--fd", standard error read into a buffer. For
// the worker's integration tests and benchmarks; the child is killed and reaped when the
// fixture goes away, also when a test fails half-way.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "voice-protocol/msg.hpp"

namespace parlix::voice_worker::testing {

class WorkerProcess {
 public:
  // `args` follow the program name; "{fd}" in one of them is replaced by the child's socket
  // descriptor. Environment variables in `env` are set for the child on top of ours.
  WorkerProcess(std::string binary, std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {});
  // Serving mode: "--fd <n>".
  static std::vector<std::string> serve_args() { return {"--fd", "{fd}"}; }

  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Empty when the child runs; else why it could not be started.
  const std::string& start_error() const { return start_error_; }
  pid_t pid() const { return pid_; }
  // Our end of the socket pair; -1 once closed.
  int socket() const { return socket_; }
  void close_socket();

  // Sends one request with the next message id (from 1) and returns that id.
  std::uint64_t send(const msg::Request& request, std::span<const std::uint8_t> payload = {},
                     std::uint32_t protocol = 2);
  // Raw bytes, for malformed frames.
  void send_raw(std::span<const std::uint8_t> bytes);

  // The next envelope the worker writes, heartbeats included; nothing when none arrives in
  // time, the stream ends or a frame does not read.
  std::optional<msg::OutboundEnvelope> next(std::chrono::milliseconds limit);
  // The next envelope that is not a heartbeat.
  std::optional<msg::OutboundEnvelope> next_message(std::chrono::milliseconds limit);
  // Messages until one satisfies `done` (included), without heartbeats; all of them, in order.
  template <class Done>
  std::vector<msg::OutboundEnvelope> messages_until(Done done, std::chrono::milliseconds limit) {
    std::vector<msg::OutboundEnvelope> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      auto message = next_message(left);
      if (!message) return out;
      out.push_back(std::move(*message));
      if (done(out.back())) return out;
    }
  }
  // True when the worker's stream ends (it closed the socket) within the limit.
  bool stream_ends(std::chrono::milliseconds limit);

  // The exit status, or 128 + the signal that ended it; nothing when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // What the worker wrote to standard error so far (all of it once it has exited).
  std::string stderr_text();

 private:
  std::string start_error_;
  pid_t pid_ = -1;
  int socket_ = -1;
  std::optional<int> status_;
  std::uint64_t next_id_ = 1;
  std::thread drain_;
  std::mutex stderr_mutex_;
  std::string stderr_;
};

// One request envelope written to `fd`; false when the write fails.
bool write_request(int fd, std::uint64_t message_id, const msg::Request& request,
                   std::span<const std::uint8_t> payload = {}, std::uint32_t protocol = 2);
// The next envelope that arrives on `fd`; nothing when none arrives in time, the stream ends or
// a frame does not read.
std::optional<msg::OutboundEnvelope> read_outbound(int fd, std::chrono::milliseconds limit);

// Helpers for the replies and events the tests look for.
const msg::Response* response_of(const msg::OutboundEnvelope& envelope);
const msg::WorkerEvent* event_of(const msg::OutboundEnvelope& envelope);
bool is_heartbeat(const msg::OutboundEnvelope& envelope);
// A pass has ended: Completed, Failed or Cancelled.
bool is_terminal(const msg::OutboundEnvelope& envelope);

// A Segment request for `samples` samples.
msg::Request segment_request(std::uint32_t index, std::size_t samples,
                             std::optional<float> high_band_db = std::nullopt);

}  // namespace parlix::voice_worker::testing
