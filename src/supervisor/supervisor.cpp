/*
 * Starts the worker process on a socket pair, reads its messages on a detached thread and routes
 * them to the waiting request or pass. The state sits in one `Shared` object under its mutex,
 * which the threads keep alive. The generation rises whenever a worker ends, so a late message or
 * cleanup from an old reader is recognised and dropped. Replies and pass results are moved out
 * under the lock and sent after its release, since the woken thread may need that lock. The link
 * and app mutexes may be taken inside the state lock but not the other way round.
 */
#include "supervisor/supervisor.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "logging.hpp"
#include "platform/shell/emitter.hpp"
#include "runtime/saturating.hpp"
#include "runtime/thread_name.hpp"
#include "supervisor/command.hpp"
#include "supervisor/inner.hpp"
#include "supervisor/log_drain.hpp"
#include "worker-channel/envelope.hpp"
#include "worker-channel/frame.hpp"

namespace parlix::supervisor {

namespace {

using detail::Fd;
using detail::Shared;

std::string errno_text(int err) {
  return error::io_error_text(std::error_code(err, std::system_category()));
}

// Leaves the slot empty. Moving out of an optional directly would leave it holding a moved-from
// value that still tests as set.
template <class T>
std::optional<T> take(std::optional<T>& slot) {
  return std::exchange(slot, std::nullopt);
}

// Ends a child that is still ours: SIGKILL through its process descriptor, then reaped.
void kill_and_reap(std::optional<ChildProcess>& child) {
  // No child is fine, so callers need not check. The wait blocks until the killed process is gone,
  // which leaves no zombie behind.
  if (!child) return;
  (void)child->kill();
  (void)child->wait();
  child.reset();
}

// A thread the supervisor cannot start leaves it unable to supervise its worker at all.
[[noreturn]] void thread_start_failed() {
  std::fputs("failed to spawn thread\n", stderr);
  std::abort();
}

// Runs `body` on a detached thread that keeps `shared` alive and is counted in it.
template <class F>
void start_detached(const std::shared_ptr<Shared>& shared, std::string_view name, F body) {
  {
    // Counted before the thread exists; otherwise the destructor could see zero while a thread is
    // just starting.
    std::lock_guard lock(shared->threads.mutex);
    ++shared->threads.live;
  }
  try {
    std::thread([shared, name = std::string(name), body = std::move(body)]() mutable {
      runtime::set_current_thread_name(name);
      body();
      std::lock_guard lock(shared->threads.mutex);
      // Lowered after `body` has returned. The notification wakes the destructor, which waits for
      // the count to reach zero.
      --shared->threads.live;
      shared->threads.done.notify_all();
    }).detach();
  } catch (...) {
    thread_start_failed();
  }
}

// Routes one message of the worker of generation `g`.
void route(Shared& s, std::uint64_t g, msg::Outbound body, std::optional<std::uint64_t> reply_to) {
  // Runs on the reader thread, one message after another, so messages take effect in the order in
  // which the worker sent them.
  std::unique_lock lock(s.mutex);
  auto& in = s.inner;
  if (in.generation != g) return;

  if (const auto* response = body.get_if<msg::Response>()) {
    // A response that names no request, or one that nobody waits for any more, is ignored.
    if (!reply_to) return;
    const auto it = in.pending.find(*reply_to);
    if (it == in.pending.end()) return;
    detail::PendingSlot slot = std::move(it->second);
    // Removed before the reply is delivered, so a repeated reply to the same number finds nothing.
    in.pending.erase(it);
    // Moved in while the lock is held, so the next message of the new session already finds it. If
    // Begin is rejected, the sender is dropped together with the slot.
    if (slot.terminal_on_accept && response->is<msg::Response::Accepted>()) {
      in.terminal = take(slot.terminal_on_accept);
    }
    std::optional<detail::TerminalSender> ended;
    std::optional<WorkerError> refusal;
    // The refusal has to be copied here, because `rejected` points into `body`, which is moved
    // into the reply below.
    if (slot.ends_pass) {
      if (const auto* rejected = response->get_if<msg::Response::Rejected>()) {
        ended = take(in.terminal);
        refusal = WorkerError::failed(rejected->reason, rejected->code);
      }
    }
    lock.unlock();
    slot.reply.send(std::move(body));
    if (ended) ended->send(std::unexpected(std::move(*refusal)));
    return;
  }

  auto& event = std::get<msg::WorkerEvent>(body.value);
  if (auto* text = event.get_if<msg::WorkerEvent::SegmentText>()) {
    // Sent under the lock, so a pass that clears its observer cannot remove it in the middle of a
    // send.
    if (in.segments && !in.segments->is_closed()) {
      in.segments->send({text->index, std::move(text->text)});
    }
    return;
  }
  if (auto* progress = event.get_if<msg::WorkerEvent::TranscribeProgress>()) {
    if (in.progress && !in.progress->is_closed()) in.progress->send(*progress);
    return;
  }
  std::optional<PassResult> outcome;
  std::optional<std::string> line;
  if (auto* completed = event.get_if<msg::WorkerEvent::Completed>()) {
    // There is no load time in a pass, which selects the "changed during pass" wording if the
    // engine or device is a new one.
    line = detail::record_runtime(in, completed->runtime, std::nullopt);
    outcome = Transcribed{std::move(completed->text), std::move(completed->low_confidence), false};
  } else if (auto* failed = event.get_if<msg::WorkerEvent::Failed>()) {
    outcome =
        std::unexpected(WorkerError::failed(std::move(failed->error), std::move(failed->code)));
  } else if (event.is<msg::WorkerEvent::Cancelled>()) {
    outcome = std::unexpected(WorkerError::cancelled());
  } else {
    // Stage and heartbeat notices: pass time limits judge liveness, not these.
    return;
  }
  // The ending takes all three receivers of the pass away together; events that still come
  // afterwards reach nobody.
  auto terminal = take(in.terminal);
  in.progress.reset();
  in.segments.reset();
  lock.unlock();
  if (line) PARLIX_LOG_INFO(LOG_TARGET, "{}", *line);
  if (terminal) terminal->send(std::move(*outcome));
}

// The worker of generation `g` is gone (its socket ended or sent what we cannot read).
void end_of_worker(const std::shared_ptr<Shared>& shared, std::uint64_t g) {
  auto& s = *shared;
  std::unique_lock lock(s.mutex);
  auto& in = s.inner;
  // After a deliberate kill the generation has already moved on, so the cleanup is not done twice
  // and no crash is reported.
  if (in.generation != g) return;
  // A worker that exits after it was asked to shut down has not crashed.
  const bool orderly = in.state == WorkerState::ShuttingDown;
  in.generation = runtime::saturating_add(g, 1);
  in.state = WorkerState::Stopped;
  // The process may well be alive here, for example when the reader gave up on a malformed
  // message.
  kill_and_reap(in.child);
  in.socket.reset();
  in.ui_status = orderly ? WorkerUiStatus::Idle : WorkerUiStatus::Crashed;
  in.loaded = false;
  if (!orderly) {
    // Makes the next `ensure_running` wait first, while the breaker counts the crash against this
    // model and provider.
    ++in.backoff.attempts;
    (void)in.breaker.record_failure(breaker_key(in.preload_config));
  }
  auto pending = std::exchange(in.pending, {});
  auto terminal = take(in.terminal);
  in.progress.reset();
  lock.unlock();

  // The front end learns of the crash before the waiting pass reacts to it.
  if (!orderly) detail::emit_status(s);
  for (auto& [id, slot] : pending) slot.reply.send(std::unexpected(WorkerError::died(g)));
  if (terminal) terminal->send(std::unexpected(WorkerError::died(g)));
}

// Owns its duplicate of the socket and blocks in the read until a message or the end comes.
void reader_thread(const std::shared_ptr<Shared>& shared, Fd socket, std::uint64_t g) {
  worker_channel::frame::FrameReader reader(socket.get());
  for (;;) {
    auto frame = reader.read_frame();
    // A read error and an orderly end of the stream are treated alike: the worker is finished.
    if (!frame || !*frame) break;
    auto envelope = msg::OutboundEnvelope::from_frame(std::move(**frame));
    if (!envelope) {
      PARLIX_LOG_WARN(LOG_TARGET, "voice-worker: malformed frame, dropping worker: {}",
                      envelope.error().display());
      break;
    }
    route(*shared, g, std::move(envelope->body), envelope->reply_to);
  }
  end_of_worker(shared, g);
}

// Ends the worker under the state lock `lock` (released on the way): waiting requests and the
// running pass get Killed, the front end is told "idle".
void end_worker(Shared& s, std::unique_lock<std::mutex> lock) {
  // Takes the lock by value, so the state is still the one the caller checked. Backoff and breaker
  // are left alone, because a deliberate end is not a failure.
  auto& in = s.inner;
  in.warmed_ahead = false;
  kill_and_reap(in.child);
  in.socket.reset();
  in.loaded = false;
  in.state = WorkerState::Stopped;
  in.ui_status = WorkerUiStatus::Idle;
  in.generation = runtime::saturating_add(in.generation, 1);
  auto pending = std::exchange(in.pending, {});
  auto terminal = take(in.terminal);
  in.progress.reset();
  lock.unlock();
  for (auto& [id, slot] : pending) slot.reply.send(std::unexpected(WorkerError::killed()));
  if (terminal) terminal->send(std::unexpected(WorkerError::killed()));
  // Has to come after the unlock, because `emit_status` takes the same mutex.
  detail::emit_status(s);
}

std::chrono::nanoseconds seconds_to_ns(double seconds) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e9;
  // Written as a negation so that NaN also ends up here. The limit is about 9.2e9 seconds;
  // converting more than that would overflow the integer.
  if (!(seconds < kMax)) return std::chrono::nanoseconds::max();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

std::chrono::nanoseconds add_saturating(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  // Compares before adding, since the sum itself could overflow. `b` must not be negative, or the
  // subtraction would.
  if (a > std::chrono::nanoseconds::max() - b) return std::chrono::nanoseconds::max();
  return a + b;
}

}  // namespace

namespace detail {

Inner::Inner(const SupervisorOptions& options)
    : breaker(options.breaker_threshold, options.breaker_cooldown,
              options.breaker_clock ? options.breaker_clock
                                    : worker_channel::supervision::Now(Clock::now)) {
  reset_backoff(*this, options);
}

void reset_backoff(Inner& inner, const SupervisorOptions& options) {
  inner.backoff.current = options.backoff_initial;
  inner.backoff.cap = options.backoff_cap;
  inner.backoff.attempts = 0;
}

// Call with the state lock held. Returns the line to log instead of logging it, so that the caller
// can release the lock first.
std::optional<std::string> record_runtime(Inner& inner, msg::SttRuntime runtime,
                                          std::optional<std::chrono::nanoseconds> load_time) {
  if (inner.runtime && inner.runtime->engine == runtime.engine &&
      inner.runtime->device == runtime.device && inner.runtime->backend == runtime.backend) {
    // Nothing worth a line has changed, but the newer record is still stored in case its other
    // fields differ.
    inner.runtime = std::move(runtime);
    return std::nullopt;
  }
  const std::string_view device = msg::stt_device_json(runtime.device);
  std::string line =
      load_time
          ? fmt::format("STT engine: {}, device {}, loaded in {} ms", runtime.engine, device,
                        std::chrono::duration_cast<std::chrono::milliseconds>(*load_time).count())
          : fmt::format("STT engine: {}, device {} (changed during pass)", runtime.engine, device);
  inner.runtime = std::move(runtime);
  return line;
}

void emit_status(Shared& shared) {
  WorkerUiStatus status;
  {
    // Reads the status at this moment, so a change made in between is what gets sent. The lock is
    // released before the emitter is called, and callers must not hold it.
    std::lock_guard lock(shared.mutex);
    status = shared.inner.ui_status;
  }
  std::lock_guard lock(shared.app_mutex);
  if (!shared.app || !shared.app->emitter) return;
  (void)shared.app->emitter->emit_json(kStatusEvent,
                                       json::Value(std::string(ui_status_text(status))));
}

}  // namespace detail

// ---- Free functions ------------------------------------------------------------------------

std::chrono::nanoseconds pass_budget(const std::optional<msg::SttRuntime>& runtime,
                                     std::uint64_t samples) {
  using namespace std::chrono_literals;
  // There are 16,000 samples to the second, so 960,000 samples are 60 s. With qwen3 on Metal that
  // gives 1.5 * 60 + 10 = 100 s, with another backend on Metal 0.2 * 60 + 10 = 22 s.
  const double t = static_cast<double>(samples) / 16000.0;
  const bool metal = runtime && runtime->device == msg::SttDevice::Metal;
  const double factor = metal && runtime->backend == "qwen3" ? 1.5 : 0.2;
  const auto budget = add_saturating(seconds_to_ns(factor * t), 10s);
  if (metal) return budget;
  // Off Metal, or with no runtime known yet, the budget is at least 600 s: the 22 s of the same
  // minute of audio become 600. The floor stops mattering above 2,950 s of audio.
  return std::max<std::chrono::nanoseconds>(budget, 600s);
}

// The model path and provider together name what failed, so changing either gives a key with its
// own record. Starts without a configuration share one key.
std::string breaker_key(const std::optional<msg::PreloadRequest>& config) {
  if (!config) return "no-config";
  return config->model_path + ":" + config->options.reload_key().provider;
}

// ---- Leases --------------------------------------------------------------------------------

BackgroundLease& BackgroundLease::operator=(BackgroundLease&& other) noexcept {
  // The lease held so far is given up first, and a self-move must not do that. Moving the slot
  // pointer leaves `other` without one, so its destructor does not clear the token.
  if (this != &other) {
    drop();
    permit_ = std::move(other.permit_);
    token_ = std::move(other.token_);
    cancel_slot_ = std::move(other.cancel_slot_);
  }
  return *this;
}

BackgroundLease::~BackgroundLease() { drop(); }

// The token is removed before the permit is released. In the other order a new lease could already
// have put its own token there, and this one would erase it. A second call does nothing.
void BackgroundLease::drop() noexcept {
  if (cancel_slot_) {
    std::optional<std::stop_source> forgotten;
    {
      std::lock_guard lock(cancel_slot_->mutex);
      forgotten = take(cancel_slot_->token);
    }
    cancel_slot_.reset();
  }
  permit_.reset();
}

// ---- The supervisor ------------------------------------------------------------------------

std::shared_ptr<VoiceWorkerSupervisor> VoiceWorkerSupervisor::create(SupervisorOptions options) {
  return std::shared_ptr<VoiceWorkerSupervisor>(new VoiceWorkerSupervisor(std::move(options)));
}

// The three parts are held by shared pointers because detached threads and leases may outlive the
// supervisor.
VoiceWorkerSupervisor::VoiceWorkerSupervisor(SupervisorOptions options)
    : shared_(std::make_shared<Shared>(std::move(options))),
      background_permit_(std::make_shared<runtime::AsyncMutex<>>()),
      background_cancel_(std::make_shared<detail::CancelSlot>()) {}

VoiceWorkerSupervisor::~VoiceWorkerSupervisor() {
  {
    // Done before taking the state lock: a request stuck in its write holds that lock and would
    // otherwise keep the destructor waiting.
    std::lock_guard lock(shared_->link_mutex);
    shared_->link_stop.request_stop();
  }
  // Filled under the lock but completed after it, so that woken waiters can take the lock at once.
  std::map<std::uint64_t, detail::PendingSlot> pending;
  std::optional<detail::TerminalSender> terminal;
  {
    std::lock_guard lock(shared_->mutex);
    auto& in = shared_->inner;
    kill_and_reap(in.child);
    in.socket.reset();
    in.state = WorkerState::Stopped;
    in.loaded = false;
    in.generation = runtime::saturating_add(in.generation, 1);
    pending = std::exchange(in.pending, {});
    terminal = take(in.terminal);
    in.progress.reset();
    in.segments.reset();
  }
  for (auto& [id, slot] : pending) slot.reply.send(std::unexpected(WorkerError::killed()));
  if (terminal) terminal->send(std::unexpected(WorkerError::killed()));
  // The reader and drain threads of the killed worker end as soon as its pipes close.
  std::unique_lock lock(shared_->threads.mutex);
  // At most five seconds. A thread that takes longer still holds its own reference to the shared
  // state, so that state stays valid for it.
  shared_->threads.done.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return shared_->threads.live == 0; });
}

const SupervisorOptions& VoiceWorkerSupervisor::options() const { return shared_->options; }

void VoiceWorkerSupervisor::set_app_handle(AppHandle handle) {
  std::lock_guard lock(shared_->app_mutex);
  shared_->app = std::move(handle);
}

std::expected<void, WorkerError> VoiceWorkerSupervisor::spawn_worker() {
  auto& s = *shared_;
  // Held during the whole start, so requests and other starters wait until the new worker is in
  // place or the start has failed.
  std::lock_guard lock(s.mutex);
  auto& in = s.inner;
  // Another thread may have won the race since the caller looked.
  if (in.state == WorkerState::Running) return {};
  // A failed start leaves this state behind; it is not Running, so the next `ensure_running` tries
  // again.
  in.state = WorkerState::Starting;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(WorkerError::spawn_failed(errno_text(errno)));
  }
  Fd ours(fds[0]);
  Fd theirs(fds[1]);

  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> cache_dir;
  {
    std::lock_guard app(s.app_mutex);
    if (s.app) resource_dir = s.app->resource_dir;
  }
  std::optional<std::filesystem::path> executable;
  if (s.options.worker_executable) {
    std::error_code ec;
    (void)std::filesystem::status(*s.options.worker_executable, ec);
    // A configured path that cannot be looked up counts as not found; there is no fallback to the
    // search.
    if (!ec) executable = s.options.worker_executable;
  } else {
    executable = find_worker_executable(resource_dir);
  }
  if (!executable)
    return std::unexpected(WorkerError::spawn_failed("voice-worker binary not found"));
  {
    std::lock_guard app(s.app_mutex);
    if (s.app && s.app->cache_dir) cache_dir = *s.app->cache_dir / "ggml-metal";
  }

  WorkerCommand command =
      worker_command(*executable, true, theirs.get(), cache_dir, s.options.extra_env);
  // Tells the worker which descriptor number is its end of the socket pair.
  command.args.push_back("--fd");
  command.args.push_back(std::to_string(theirs.get()));
  auto child = spawn(command);
  if (!child)
    return std::unexpected(WorkerError::spawn_failed(error::io_error_text(child.error())));
  // Our copy of the worker's end has to go, or the socket would stay open after the worker exits
  // and the reader would not see the end.
  theirs.reset();

  Fd stderr_pipe(child->take_stderr());
  if (stderr_pipe) {
    // `release` hands the descriptor over to the drain, so it is not closed a second time here.
    start_detached(shared_, "worker-stderr",
                   [fd = std::move(stderr_pipe)]() mutable { drain_worker_log(fd.release()); });
  }

  // The reader gets a descriptor of its own: resetting `in.socket` during a kill then cannot close
  // the number it is blocked on.
  const int dup = ::fcntl(ours.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    // Our end closes with `ours`, so the new worker sees its socket end and exits; dropping
    // its handle kills and reaps it.
    return std::unexpected(WorkerError::spawn_failed(errno_text(errno)));
  }
  // The generation is captured under the lock. If the worker exits at once, the reader waits for
  // this lock and then cleans up a fully installed worker.
  start_detached(shared_, "worker-reader",
                 [shared = shared_, socket = Fd(dup), g = in.generation]() mutable {
                   reader_thread(shared, std::move(socket), g);
                 });

  kill_and_reap(in.child);
  in.child = std::move(*child);
  in.socket = std::move(ours);
  {
    std::lock_guard link(s.link_mutex);
    // A stop request cannot be withdrawn, so after a kill the new worker needs a fresh source;
    // with the old one its writes would be stopped from the start.
    s.link_stop = std::stop_source();
  }
  in.state = WorkerState::Running;
  in.warmed_ahead = false;
  in.model_dropped = false;
  // A worker that started clears the delay and records a success in the breaker for this
  // configuration.
  detail::reset_backoff(in, s.options);
  in.breaker.record_success(breaker_key(in.preload_config));
  return {};
}

void VoiceWorkerSupervisor::kill_process() {
  auto& s = *shared_;
  {
    // Stopped before the state lock is requested: a blocked write holds that lock and gives it up
    // once the link is stopped.
    std::lock_guard link(s.link_mutex);
    s.link_stop.request_stop();
  }
  end_worker(s, std::unique_lock(s.mutex));
}

bool VoiceWorkerSupervisor::kill_if_unused(std::uint64_t epoch) {
  auto& s = *shared_;
  // A request being written holds the lock: the worker is in use, and the next poll looks again.
  std::unique_lock lock(s.mutex, std::try_to_lock);
  // The check and the kill share one hold of the lock, which is passed on to `end_worker`, so no
  // request can slip in between. The link may be stopped under the lock here because no write can
  // be running.
  if (!lock || !detail::unused_since(s, epoch)) return false;
  {
    std::lock_guard link(s.link_mutex);
    s.link_stop.request_stop();
  }
  end_worker(s, std::move(lock));
  return true;
}

// Counts a failed start like a crash: the next attempt is delayed, and the breaker moves towards
// opening for this configuration.
void VoiceWorkerSupervisor::record_spawn_failure() {
  std::lock_guard lock(shared_->mutex);
  auto& in = shared_->inner;
  ++in.backoff.attempts;
  (void)in.breaker.record_failure(breaker_key(in.preload_config));
}

std::uint64_t VoiceWorkerSupervisor::generation() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inner.generation;
}

WorkerState VoiceWorkerSupervisor::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inner.state;
}

bool VoiceWorkerSupervisor::is_loaded() const {
  std::lock_guard lock(shared_->mutex);
  // Both are needed: during a shutdown the flag can still be set although the worker no longer
  // counts as running.
  return shared_->inner.state == WorkerState::Running && shared_->inner.loaded;
}

WorkerUiStatus VoiceWorkerSupervisor::ui_status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inner.ui_status;
}

// The status is stored and sent in two steps with the lock free in between, so two overlapping
// calls may both send the later status. Must not be called with the state lock held.
void VoiceWorkerSupervisor::set_ui_status(WorkerUiStatus status) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->inner.ui_status = status;
  }
  emit_ui_status();
}

void VoiceWorkerSupervisor::emit_ui_status() { detail::emit_status(*shared_); }

std::optional<Clock::time_point> VoiceWorkerSupervisor::last_used_at() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inner.last_used;
}

void VoiceWorkerSupervisor::note_use() {
  std::lock_guard lock(shared_->mutex);
  shared_->inner.last_used = Clock::now();
}

std::uint64_t VoiceWorkerSupervisor::activity_epoch() const {
  // Atomic, so it can be read without waiting for a request that is being written under the state
  // lock.
  return shared_->activity_epoch.load();
}

void VoiceWorkerSupervisor::note_activity() { shared_->activity_epoch.fetch_add(1); }

void VoiceWorkerSupervisor::note_warmed_ahead() {
  std::lock_guard lock(shared_->mutex);
  auto& in = shared_->inner;
  // Without a running worker and a loaded model this clears the mark instead of setting it.
  in.warmed_ahead = in.state == WorkerState::Running && in.loaded;
}

bool VoiceWorkerSupervisor::warmed_ahead() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inner.warmed_ahead;
}

std::uint32_t VoiceWorkerSupervisor::uses() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inner.uses;
}

// The value survives the end of a worker, so it may describe the previous one until a new preload
// completes.
std::optional<msg::SttRuntime> VoiceWorkerSupervisor::stt_runtime() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inner.runtime;
}

std::vector<msg::BackendCaps> VoiceWorkerSupervisor::stt_runtime_caps() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inner.caps;
}

// Valid for the moment of the call; the worker may end and be reaped right afterwards, so the
// number is no basis for sending signals.
std::optional<pid_t> VoiceWorkerSupervisor::worker_pid() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->inner.child) return std::nullopt;
  return shared_->inner.child->pid();
}

}  // namespace parlix::supervisor
