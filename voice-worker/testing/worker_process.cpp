/*
 * Spawns a worker binary, talks to it over one end of a socket pair and gathers its standard error
 * on a background thread. Requests leave through write_request and envelopes return through
 * read_outbound; the class wraps both with its own socket, and the small helpers at the end sort
 * envelopes by what their body holds. A failed start is kept as text in start_error_, so callers
 * look there before using the object. The drain thread and stderr_text share stderr_ under a
 * mutex, and the thread is joined by wait_exit or the destructor, once the child is gone.
 */
#include "voice-worker/testing/worker_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "worker-channel/envelope.hpp"
#include "worker-channel/frame.hpp"

extern char** environ;

namespace parlix::voice_worker::testing {

namespace {

// Merging through a map keeps one entry per name, so an override replaces the inherited value
// instead of adding a second entry for it.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    // Splits at the first "=", so a value may contain more of them: "A=b=c" gives the name "A" and
    // the value "b=c". An entry without "=" is dropped.
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : overrides) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into `texts`, which
// must stay alive and unchanged while they are in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell convention: an exit with 3 gives 3, a death by SIGKILL (9) gives 137.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

WorkerProcess::WorkerProcess(std::string binary, std::vector<std::string> args,
                             std::vector<std::pair<std::string, std::string>> env) {
  int pair[2];
  // Close-on-exec on both ends keeps our end out of the child. If the child held a copy of it,
  // closing ours would not end its input.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    start_error_ = std::string("socketpair: ") + std::strerror(errno);
    return;
  }
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    start_error_ = std::string("pipe: ") + std::strerror(errno);
    ::close(pair[0]);
    ::close(pair[1]);
    return;
  }
  socket_ = pair[0];
  const int child_end = pair[1];

  std::vector<std::string> argv_texts{binary};
  for (auto& a : args) {
    // The number can be written before the spawn because the child keeps the descriptor under the
    // same number.
    if (a == "{fd}") a = std::to_string(child_end);
    argv_texts.push_back(std::move(a));
  }
  std::vector<std::string> env_texts = child_environment(env);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // A dup2 onto itself clears close-on-exec: exactly this descriptor reaches the worker.
  posix_spawn_file_actions_adddup2(&actions, child_end, child_end);
  const int spawned =
      ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's copies of the child's ends are closed next, after a failed spawn too. While they
  // stayed open, neither the socket nor the pipe would reach its end when the child exits, and
  // joining the drain thread would hang.
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_end);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number instead of setting errno. After a failure pid_ is not
  // meaningful, so it goes back to -1, which the destructor and wait_exit take as no child.
  if (spawned != 0) {
    start_error_ = "posix_spawn " + binary + ": " + std::strerror(spawned);
    pid_ = -1;
    ::close(err_pipe[0]);
    return;
  }
  // Reading all the time keeps the child from blocking on a full pipe. The loop ends when the last
  // write end closes.
  drain_ = std::thread([this, fd = err_pipe[0]] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Locked for the append only; holding the lock across read would block stderr_text while the
      // child is silent.
      std::lock_guard lock(stderr_mutex_);
      stderr_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
}

// The order matters: the drain thread ends only after the child has closed its side of the pipe,
// so the child is killed and reaped before the join. With status_ set it was reaped already, and
// its pid may belong to another process by now.
WorkerProcess::~WorkerProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  close_socket();
  if (drain_.joinable()) drain_.join();
}

void WorkerProcess::close_socket() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

// The id is used up even when the write fails, so ids stay unique within one object.
std::uint64_t WorkerProcess::send(const msg::Request& request,
                                  std::span<const std::uint8_t> payload, std::uint32_t protocol) {
  const std::uint64_t id = next_id_++;
  // A worker that has gone makes the write fail; the test sees it in what follows.
  write_request(socket_, id, request, payload, protocol);
  return id;
}

void WorkerProcess::send_raw(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
    // to a closed peer into an error instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(socket_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<msg::OutboundEnvelope> WorkerProcess::next(std::chrono::milliseconds limit) {
  return read_outbound(socket_, limit);
}

std::optional<msg::OutboundEnvelope> WorkerProcess::next_message(std::chrono::milliseconds limit) {
  // One fixed deadline for the whole call, so that steady heartbeats cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto envelope = next(left);
    if (!envelope || !is_heartbeat(*envelope)) return envelope;
  }
}

bool WorkerProcess::stream_ends(std::chrono::milliseconds limit) {
  if (socket_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd p{.fd = socket_, .events = POLLIN, .revents = 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Frames still on the way are skipped; a reset connection has ended too.
    worker_channel::frame::FrameReader reader(socket_);
    auto frame = reader.read_frame();
    if (!frame || !*frame) return true;
  }
}

// A child can be reaped once only, so the status is stored and later calls return it. The child is
// checked before the deadline, so a zero limit still makes one check.
std::optional<int> WorkerProcess::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(raw);
      // Joining here makes stderr_text complete for callers that have seen the exit.
      if (drain_.joinable()) drain_.join();
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string WorkerProcess::stderr_text() {
  std::lock_guard lock(stderr_mutex_);
  return stderr_;
}

bool write_request(int fd, std::uint64_t message_id, const msg::Request& request,
                   std::span<const std::uint8_t> payload, std::uint32_t protocol) {
  if (fd < 0) return false;
  worker_channel::envelope::EnvelopeMeta<msg::Request> meta{protocol, message_id, std::nullopt,
                                                            request};
  worker_channel::frame::FrameWriter writer(fd);
  return worker_channel::envelope::write_envelope(writer, meta, payload).has_value();
}

std::optional<msg::OutboundEnvelope> read_outbound(int fd, std::chrono::milliseconds limit) {
  if (fd < 0) return std::nullopt;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    break;
  }
  worker_channel::frame::FrameReader reader(fd);
  auto frame = reader.read_frame();
  // The outer test catches a failed read, the inner one a read that gave no frame. Callers cannot
  // tell these from a timeout.
  if (!frame || !*frame) return std::nullopt;
  auto envelope = msg::OutboundEnvelope::from_frame(std::move(**frame));
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

const msg::Response* response_of(const msg::OutboundEnvelope& envelope) {
  return envelope.body.get_if<msg::Response>();
}

const msg::WorkerEvent* event_of(const msg::OutboundEnvelope& envelope) {
  return envelope.body.get_if<msg::WorkerEvent>();
}

bool is_heartbeat(const msg::OutboundEnvelope& envelope) {
  const auto* event = event_of(envelope);
  return event != nullptr && event->is<msg::WorkerEvent::Heartbeat>();
}

// A Stage event is not terminal, not even Done: the pass result still follows it.
bool is_terminal(const msg::OutboundEnvelope& envelope) {
  const auto* event = event_of(envelope);
  return event != nullptr &&
         (event->is<msg::WorkerEvent::Completed>() || event->is<msg::WorkerEvent::Failed>() ||
          event->is<msg::WorkerEvent::Cancelled>());
}

msg::Request segment_request(std::uint32_t index, std::size_t samples,
                             std::optional<float> high_band_db) {
  auto audio = msg::PcmDescriptor::checked({samples});
  // If the sample count is refused, a default descriptor is sent instead, and the request still
  // goes out.
  return msg::Request::Segment{index, audio.value_or(msg::PcmDescriptor{}), high_band_db};
}

}  // namespace parlix::voice_worker::testing
