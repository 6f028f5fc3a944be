// The request layer of the supervisor: sending requests and waiting for replies, starting the
// worker on demand, preload, the batch and live recognition passes, the term-coverage check,
// the background permit, cancellation and shutdown.
#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "capture/pcm_stats.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "supervisor/inner.hpp"
#include "supervisor/supervisor.hpp"
#include "worker-channel/envelope.hpp"
#include "worker-channel/frame.hpp"

namespace parlix::supervisor {

namespace {

using detail::Fd;
using detail::Shared;

// What `send` has to know about a request besides its content. The first two fields are kept in
// the pending slot and take effect in `route` when the reply comes; the other two matter while the
// request is being written.
struct SendExtras {
  std::optional<detail::TerminalSender> terminal_on_accept;
  // Set for End: if the worker rejects it, `route` ends the running pass with that refusal, so the
  // pass need not wait out its time budget.
  bool ends_pass = false;
  bool is_cancel = false;
  // The idle unload's request: written only while the worker is unused since this epoch.
  std::optional<std::uint64_t> unused_since = std::nullopt;
};

// Both numbers are read under the lock that covered the write, so they belong to the very worker
// that got the request.
struct Sent {
  PendingReply pending;
  // The worker incarnation the request went to, and the Cancel count at that moment.
  std::uint64_t generation = 0;
  // `begin_pass` compares this with the count read when the pass started.
  std::uint64_t cancels = 0;
};

// Writes one request under the state lock, so that requests never interleave on the socket and
// the reply slot exists before any reply can be routed.
std::expected<Sent, WorkerError> send(Shared& s, const msg::Request& request,
                                      std::span<const std::uint8_t> payload,
                                      SendExtras extras = {}) {
  // Held during the whole write, which may block while the worker does not read. Whoever wants to
  // kill the worker must therefore stop the link first and take this lock afterwards.
  std::lock_guard lock(s.mutex);
  auto& in = s.inner;
  auto [reply_tx, reply_rx] = runtime::oneshot<ReplyResult>();
  // The number is used up even if the send fails, so a later request cannot be mistaken for this
  // one.
  const std::uint64_t id = in.next_message_id++;
  if (!in.socket) return std::unexpected(WorkerError::spawn_failed("worker not running"));
  // Checked under the same lock as the write, so nothing guarded by that lock can change between
  // the check and the request.
  if (extras.unused_since && !detail::unused_since(s, *extras.unused_since)) {
    return std::unexpected(WorkerError::cancelled());
  }

  // The duplicate lasts for this one write and is closed on return; CLOEXEC keeps it out of a
  // program started meanwhile.
  const Fd dup(::fcntl(in.socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!dup) {
    return std::unexpected(WorkerError::protocol(
        error::io_error_text(std::error_code(errno, std::system_category()))));
  }
  std::stop_token stop;
  {
    // The stop source has its own mutex so that a kill can reach it while this function holds the
    // state lock.
    std::lock_guard link(s.link_mutex);
    stop = s.link_stop.get_token();
  }
  worker_channel::frame::FrameWriter writer(dup.get(), stop);
  const worker_channel::envelope::EnvelopeMeta<msg::Request> meta{
      worker_channel::envelope::PROTOCOL_VERSION, id, std::nullopt, request};
  // Counted before the write and under the lock, so a Begin that is written later carries the
  // higher number.
  if (extras.is_cancel) ++in.cancels;
  if (auto written = worker_channel::envelope::write_envelope(writer, meta, payload); !written) {
    const auto& e = written.error();
    return std::unexpected(WorkerError::protocol(e.frame ? e.frame->display() : e.display()));
  }
  // The worker may already have answered, but `route` needs the state lock to look up the slot, so
  // it cannot come too early. A failed write returns above and leaves no slot behind.
  in.pending.emplace(id,
                     detail::PendingSlot{std::move(reply_tx), std::move(extras.terminal_on_accept),
                                         extras.ends_pass});
  // The worker drops its model on this request: a pass that does not preload loads it again.
  if (request.is<msg::Request::Unload>()) {
    // `model_dropped` makes `transcribe_impl` preload again although the worker and its generation
    // are the same. A completed preload or a new worker clears it.
    in.loaded = false;
    in.model_dropped = true;
  }
  return Sent{PendingReply{id, std::move(reply_rx)}, in.generation, in.cancels};
}

// Reduces a reply to the one response type the caller expects. Errors pass through, Rejected
// becomes a failure with the worker's reason and code, and anything else is a protocol error that
// quotes the message after `unexpected`.
template <class T>
std::expected<T, WorkerError> judge(ReplyResult reply, std::string_view unexpected) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto* response = reply->get_if<msg::Response>()) {
    if (auto* wanted = response->get_if<T>()) return std::move(*wanted);
    if (auto* rejected = response->get_if<msg::Response::Rejected>()) {
      return std::unexpected(WorkerError::failed(rejected->reason, rejected->code));
    }
  }
  return std::unexpected(
      WorkerError::protocol(fmt::format("{}: {}", unexpected, msg::debug_text(*reply))));
}

// The cap can shorten a budget but not lengthen it: a cap of 30 s turns 600 s into 30 s and leaves
// 22 s as it is.
std::chrono::nanoseconds capped(const SupervisorOptions& options, std::chrono::nanoseconds budget) {
  if (options.pass_budget_cap && *options.pass_budget_cap < budget) return *options.pass_budget_cap;
  return budget;
}

// What a terminal wait can end with besides the result.
enum class Interrupted { No, Stopped };

// `result` is empty exactly when the wait was stopped, so callers either look at `interrupted`
// first or wait with a token that cannot be stopped.
struct TerminalWait {
  std::optional<PassResult> result;
  Interrupted interrupted = Interrupted::No;
};

// Turns each way the wait can end into a pass result, except the caller's own stop, which is
// reported apart because the pass must then still cancel the worker's session.
TerminalWait wait_terminal(TerminalReceiver& terminal, std::chrono::nanoseconds limit,
                           std::uint64_t generation, std::stop_token stop) {
  auto got = terminal.recv(stop, limit);
  if (got) return {std::move(*got), Interrupted::No};
  switch (got.error()) {
    case runtime::RecvError::Cancelled:
      return {std::nullopt, Interrupted::Stopped};
    case runtime::RecvError::TimedOut:
      return {PassResult(std::unexpected(WorkerError::timeout())), Interrupted::No};
    default:
      // Neither a stop nor a timeout: no result will come, which is reported as the death of this
      // worker.
      return {PassResult(std::unexpected(WorkerError::died(generation))), Interrupted::No};
  }
}

}  // namespace

// ---- Requests ------------------------------------------------------------------------------

std::expected<PendingReply, WorkerError> VoiceWorkerSupervisor::send_request_with_payload(
    const msg::Request& request, std::span<const std::uint8_t> payload) {
  // The Cancel mark is taken from the request itself, so a Cancel sent by this route counts like
  // one from `cancel_session`.
  auto sent = send(*shared_, request, payload,
                   {.terminal_on_accept = std::nullopt,
                    .ends_pass = false,
                    .is_cancel = request.is<msg::Request::Cancel>()});
  if (!sent) return std::unexpected(std::move(sent.error()));
  return std::move(sent->pending);
}

// The wait cannot be stopped from outside, so `limit` is the bound on it. After a timeout the slot
// stays in `pending` until the reply arrives or the worker ends.
ReplyResult VoiceWorkerSupervisor::await_response(std::chrono::nanoseconds limit,
                                                  ReplyReceiver reply) {
  auto got = reply.recv(std::stop_token{}, limit);
  if (got) return std::move(*got);
  if (got.error() == runtime::RecvError::TimedOut) return std::unexpected(WorkerError::timeout());
  // The receiver does not know which worker it belonged to, so the error carries generation 0.
  return std::unexpected(WorkerError::died(0));
}

std::expected<TerminalReceiver, WorkerError> VoiceWorkerSupervisor::register_terminal(
    std::uint64_t generation) {
  auto [tx, rx] = runtime::oneshot<PassResult>();
  // Lives outside the locked block, so a replaced sender is destroyed, and its receiver woken,
  // after the lock is released.
  std::optional<detail::TerminalSender> replaced;
  {
    std::lock_guard lock(shared_->mutex);
    auto& in = shared_->inner;
    // The worker may have been replaced since the caller learned its generation; a sender for the
    // old one must not be attached to the new one.
    if (in.generation != generation) return std::unexpected(WorkerError::died(generation));
    replaced = std::exchange(in.terminal, std::move(tx));
  }
  return std::move(rx);
}

std::expected<void, WorkerError> VoiceWorkerSupervisor::register_progress(std::uint64_t generation,
                                                                          ProgressSender sender) {
  // Declared before the lock guard and therefore destroyed after it: the old sender goes away with
  // the lock already released. The order of these two lines matters, here and in
  // `register_segment_observer`.
  std::optional<ProgressSender> replaced;
  std::lock_guard lock(shared_->mutex);
  auto& in = shared_->inner;
  if (in.generation != generation) return std::unexpected(WorkerError::died(generation));
  replaced = std::exchange(in.progress, std::move(sender));
  return {};
}

std::expected<void, WorkerError> VoiceWorkerSupervisor::register_segment_observer(
    std::uint64_t generation, SegmentTextSender sender) {
  std::optional<SegmentTextSender> replaced;
  std::lock_guard lock(shared_->mutex);
  auto& in = shared_->inner;
  if (in.generation != generation) return std::unexpected(WorkerError::died(generation));
  replaced = std::exchange(in.segments, std::move(sender));
  return {};
}

PassResult VoiceWorkerSupervisor::await_terminal(std::chrono::nanoseconds limit,
                                                 TerminalReceiver terminal,
                                                 std::uint64_t generation) {
  // An empty token cannot be stopped, so the result is set in every case and may be dereferenced.
  return *wait_terminal(terminal, limit, generation, std::stop_token{}).result;
}

// ---- Starting the worker and preload ----------------------------------------------------------

std::expected<void, WorkerError> VoiceWorkerSupervisor::ensure_running() {
  // Worked out under the lock but slept through without it, so that other threads can read the
  // state or send meanwhile.
  std::optional<std::chrono::nanoseconds> delay;
  {
    std::lock_guard lock(shared_->mutex);
    auto& in = shared_->inner;
    if (in.state == WorkerState::Running) return {};
    // The breaker is asked about the stored preload configuration, so a model that keeps failing
    // does not block a different one.
    if (in.breaker.is_open(breaker_key(in.preload_config))) {
      return std::unexpected(WorkerError::breaker_open());
    }
    // A successful spawn sets the attempts back to 0, so the delay applies after a crash or a
    // failed start and not to a first start.
    if (in.backoff.attempts >= 1) delay = in.backoff.next_delay();
  }
  if (delay) {
    if (shared_->options.backoff_sleep) {
      shared_->options.backoff_sleep(*delay);
    } else {
      std::this_thread::sleep_for(*delay);
    }
  }
  // Another thread may have started the worker during the sleep; `spawn_worker` looks at the state
  // again under the lock and then does nothing.
  if (auto spawned = spawn_worker(); !spawned) {
    record_spawn_failure();
    return spawned;
  }
  return {};
}

std::expected<void, WorkerError> VoiceWorkerSupervisor::preload(
    const msg::PreloadRequest& request) {
  // Covers the whole call, including the waits during which the state lock is free.
  const detail::UseHold use(*shared_);
  {
    std::lock_guard lock(shared_->mutex);
    // Stored before the worker is started, because `ensure_running` and `spawn_worker` take the
    // breaker key from it: the outcome of this start must count for this model.
    shared_->inner.preload_config = request;
  }
  if (auto running = ensure_running(); !running) return running;
  // Taken once the worker runs, so the logged load time leaves out the process start and any
  // backoff delay.
  const auto started = Clock::now();
  auto sent = send_request_with_payload(msg::Request::Preload{request});
  if (!sent) return std::unexpected(std::move(sent.error()));
  {
    std::lock_guard lock(shared_->mutex);
    shared_->inner.ui_status = WorkerUiStatus::Preloading;
  }
  emit_ui_status();
  auto reply = await_response(reply_timeout(), std::move(sent->reply));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto* response = reply->get_if<msg::Response>()) {
    if (auto* done = response->get_if<msg::Response::PreloadCompleted>()) {
      std::optional<std::string> line;
      {
        std::lock_guard lock(shared_->mutex);
        auto& in = shared_->inner;
        in.loaded = true;
        in.model_dropped = false;
        // Ties the loaded model to this worker. After a restart the generations differ, and
        // `transcribe_impl` knows it has to preload.
        in.preloaded_generation = in.generation;
        in.caps = std::move(done->caps);
        // Gives a line when the engine, device or backend differs from the last known one. It is
        // kept in `line` so that logging happens after the lock is released.
        line = detail::record_runtime(in, std::move(done->runtime), Clock::now() - started);
      }
      if (line) PARLIX_LOG_INFO(LOG_TARGET, "{}", *line);
      set_ui_status(WorkerUiStatus::Idle);
      return {};
    }
    if (auto* rejected = response->get_if<msg::Response::Rejected>()) {
      // A refused preload leaves the worker running, so the front end returns from "preloading" to
      // "idle".
      set_ui_status(WorkerUiStatus::Idle);
      return std::unexpected(WorkerError::failed(rejected->reason, rejected->code));
    }
  }
  return std::unexpected(WorkerError::protocol(
      fmt::format("unexpected preload response: {}", msg::debug_text(*reply))));
}

// ---- Passes --------------------------------------------------------------------------------

namespace {

// One running pass: the worker it talks to and where its result arrives.
struct Pass {
  // The registrations that follow compare this with the current generation and refuse if the
  // worker has been replaced.
  std::uint64_t generation = 0;
  TerminalReceiver terminal;
  // A Cancel went out after the pass began but before its Begin reached the worker, so the
  // worker dropped it with no session to end: the pass must cancel itself.
  bool cancelled_in_setup = false;
};

// Sends Begin with the pass's terminal slot attached, so the slot is in place the moment the
// worker accepts and no event of the new session can miss it.
std::expected<Pass, WorkerError> begin_pass(VoiceWorkerSupervisor& supervisor, Shared& s,
                                            std::string_view operation,
                                            std::uint64_t cancels_at_start) {
  auto [terminal_tx, terminal_rx] = runtime::oneshot<PassResult>();
  auto sent =
      send(s, msg::Request::Begin{0, std::string(operation)}, {},
           {.terminal_on_accept = std::move(terminal_tx), .ends_pass = false, .is_cancel = false});
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto accepted = judge<msg::Response::Accepted>(
      supervisor.await_response(supervisor.reply_timeout(), std::move(sent->pending.reply)),
      "unexpected begin");
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  // With 4 Cancels counted at the start of the pass and one more written during its preload, Begin
  // reads 5, and 5 != 4 marks the pass as cancelled.
  return Pass{sent->generation, std::move(terminal_rx), sent->cancels != cancels_at_start};
}

// Sends the samples as Segments of at most 1,000,000 samples, each confirmed before the next;
// only the first carries the high-band level.
std::expected<void, WorkerError> send_pieces(VoiceWorkerSupervisor& supervisor,
                                             std::span<const float> samples,
                                             const std::stop_token& cancel, bool& stopped) {
  // For 2,500,000 samples the offsets are 0, 1,000,000 and 2,000,000, and the last piece holds
  // 500,000. Empty input sends nothing and succeeds.
  std::uint32_t index = 0;
  for (std::size_t offset = 0; offset < samples.size(); offset += kMaxSegmentSamples, ++index) {
    // A stop is noticed between pieces and is not an error: the function returns success with
    // `stopped` set, so the caller must test that flag before going on.
    if (cancel.stop_requested()) {
      stopped = true;
      return {};
    }
    const auto piece =
        samples.subspan(offset, std::min(kMaxSegmentSamples, samples.size() - offset));
    std::optional<float> high_band_db;
    if (index == 0) high_band_db = capture::pcm_stats(piece).high_band_db;
    auto descriptor = msg::PcmDescriptor::checked({piece.size()});
    if (!descriptor) return std::unexpected(WorkerError::protocol(descriptor.error()));
    // The payload refers to the caller's samples without owning them; that suffices because the
    // request has been written out when this call returns.
    auto sent = supervisor.send_request_with_payload(
        msg::Request::Segment{index, std::move(*descriptor), high_band_db}, msg::f32le_view(piece));
    if (!sent) return std::unexpected(std::move(sent.error()));
    auto accepted = judge<msg::Response::SegmentAccepted>(
        supervisor.await_response(supervisor.reply_timeout(), std::move(sent->reply)),
        "unexpected segment");
    if (!accepted) return std::unexpected(std::move(accepted.error()));
  }
  return {};
}

// A Cancel written after this reading is meant for the pass that takes it.
std::uint64_t cancels_written(Shared& s) {
  // Has to be read before the worker is started or the model loaded, or a Cancel sent during that
  // setup would go unnoticed.
  std::lock_guard lock(s.mutex);
  return s.inner.cancels;
}

// A failure other than a cancel shows as idle; the error itself reaches the caller in the result.
WorkerUiStatus status_after(const PassResult& outcome) {
  if (outcome) return WorkerUiStatus::Done;
  if (outcome.error().kind == WorkerError::Kind::Cancelled) return WorkerUiStatus::Cancelled;
  return WorkerUiStatus::Idle;
}

}  // namespace

// The front end is told the final status before the caller gets the result.
PassResult VoiceWorkerSupervisor::finish_pass(PassResult outcome) {
  set_ui_status(status_after(outcome));
  return outcome;
}

// The pass sent its own Cancel: the worker normally answers with Cancelled at once, but when
// its session has already ended nothing comes, so the wait is short.
static PassResult await_own_cancel(VoiceWorkerSupervisor& supervisor, Pass& pass) {
  supervisor.cancel_session();
  // The empty token rules out a stopped wait, so `result` is set below.
  auto waited =
      wait_terminal(pass.terminal, supervisor.options().cancel_grace, pass.generation, {});
  // Silence after our own Cancel means cancelled, not timed out. A result that arrives within the
  // grace period, such as a completion just ahead of the Cancel, is returned as it is.
  if (!waited.result->has_value() && waited.result->error().kind == WorkerError::Kind::Timeout) {
    return std::unexpected(WorkerError::cancelled());
  }
  return std::move(*waited.result);
}

// A step of the pass failed; when the worker had already ended the session (a Cancel from
// elsewhere), that ending explains the failure and is the pass's result.
static std::optional<PassResult> ended_already(Pass& pass) {
  // Does not wait: an ending that has not been routed yet does not count.
  auto got = pass.terminal.try_recv();
  if (got) return std::move(*got);
  return std::nullopt;
}

// Runs one batch pass: worker and model ready, Begin, the samples, End, then the wait for the
// result. A stop is looked for between pieces, before End and during the final wait, and in each
// case the pass cancels its own session and waits briefly for the ending.
PassResult VoiceWorkerSupervisor::transcribe_impl(std::span<const float> samples,
                                                  std::string_view operation,
                                                  std::optional<ProgressSender> progress,
                                                  std::stop_token cancel) {
  const detail::UseHold use(*shared_);
  // First of all steps, so that a Cancel written during the start or the preload below is
  // recognised by `begin_pass`.
  const std::uint64_t cancels_at_start = cancels_written(*shared_);
  if (auto running = ensure_running(); !running) return std::unexpected(running.error());

  std::optional<msg::PreloadRequest> reload;
  {
    std::lock_guard lock(shared_->mutex);
    auto& in = shared_->inner;
    // Reload if this worker has not completed a preload or has been told to unload since. With no
    // stored configuration there is nothing to load, and the pass goes on to Begin.
    if ((in.preloaded_generation != in.generation || in.model_dropped) && in.preload_config) {
      reload = in.preload_config;
    }
  }
  if (reload) {
    if (auto loaded = preload(*reload); !loaded) return std::unexpected(loaded.error());
  }

  // Raises the epoch, so an idle unload that was decided on an older epoch no longer goes through.
  note_activity();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->inner.last_used = Clock::now();
  }

  auto begun = begin_pass(*this, *shared_, operation, cancels_at_start);
  if (!begun) return std::unexpected(std::move(begun.error()));
  Pass& pass = *begun;
  if (pass.cancelled_in_setup) return finish_pass(await_own_cancel(*this, pass));

  bool stopped = false;
  if (auto sent = send_pieces(*this, samples, cancel, stopped); !sent) {
    // If a Cancel from elsewhere ended the session, the next Segment fails as a mere consequence.
    // The ending already waits in the terminal slot and is the better answer.
    if (auto ended = ended_already(pass)) return finish_pass(std::move(*ended));
    return std::unexpected(std::move(sent.error()));
  }
  if (stopped) return finish_pass(await_own_cancel(*this, pass));

  set_ui_status(WorkerUiStatus::Decoding);
  // `removed` is declared before the lock, so the sender is destroyed after the lock is released.
  // It has to run once progress is registered, or the sender would stay behind for a later pass.
  auto clear_progress = [&] {
    std::optional<ProgressSender> removed;
    std::lock_guard lock(shared_->mutex);
    removed = std::exchange(shared_->inner.progress, std::nullopt);
  };
  if (progress) {
    // Needs the generation from Begin, and comes before End so that progress reported while
    // decoding has somewhere to go.
    if (auto registered = register_progress(pass.generation, std::move(*progress)); !registered) {
      return std::unexpected(std::move(registered.error()));
    }
  }
  // Catches a stop that came after the last piece, before the worker is told to finish; from End
  // on, the waiting itself watches the token.
  if (cancel.stop_requested()) {
    auto outcome = await_own_cancel(*this, pass);
    clear_progress();
    return finish_pass(std::move(outcome));
  }
  // The reply to End is not awaited. If it is a rejection, `ends_pass` makes it arrive through the
  // terminal slot, where the pass is waiting anyway.
  auto end = send(*shared_, msg::Request::End{}, {},
                  {.terminal_on_accept = std::nullopt, .ends_pass = true, .is_cancel = false});
  if (!end) {
    clear_progress();
    return std::unexpected(std::move(end.error()));
  }

  // Uses the runtime last reported by a worker, which after a preload describes the engine that is
  // about to decode.
  const auto budget = capped(options(), pass_budget(stt_runtime(), samples.size()));
  auto waited = wait_terminal(pass.terminal, budget, pass.generation, cancel);
  PassResult outcome = waited.interrupted == Interrupted::Stopped ? await_own_cancel(*this, pass)
                                                                  : std::move(*waited.result);
  clear_progress();
  return finish_pass(std::move(outcome));
}

// Runs one live pass: audio buffers are forwarded as they arrive, recognised text goes to
// `segments` on the way, and closing the audio channel finishes the pass. Unlike the batch pass it
// sends a preload each time, because the caller brings its own configuration.
PassResult VoiceWorkerSupervisor::transcribe_live_stream(const msg::PreloadRequest& config,
                                                         std::stop_token cancel,
                                                         AudioReceiver audio,
                                                         SegmentTextSender segments) {
  const detail::UseHold use(*shared_);
  const std::uint64_t cancels_at_start = cancels_written(*shared_);
  if (auto loaded = preload(config); !loaded) return std::unexpected(loaded.error());

  note_activity();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->inner.last_used = Clock::now();
  }
  auto begun = begin_pass(*this, *shared_, "live_pipeline", cancels_at_start);
  if (!begun) return std::unexpected(std::move(begun.error()));
  Pass& pass = *begun;
  // Attached before the first audio is sent, so that text for the first samples already finds its
  // receiver.
  if (auto registered = register_segment_observer(pass.generation, std::move(segments));
      !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  auto clear_segments = [&] {
    std::optional<SegmentTextSender> removed;
    std::lock_guard lock(shared_->mutex);
    removed = std::exchange(shared_->inner.segments, std::nullopt);
  };

  // A Cancel during setup skips the loop and goes straight to the cancel branch, without sending
  // audio.
  bool cancelled = pass.cancelled_in_setup;
  // Counts the samples of all buffers, since the budget after End is for the whole stream.
  std::uint64_t total = 0;
  while (!cancelled) {
    if (cancel.stop_requested()) {
      cancelled = true;
      break;
    }
    auto buffer = audio.recv(cancel);
    if (!buffer) {
      // A stopped receive cancels the pass. Other errors mean that no more audio will come, which
      // is the normal way to reach End.
      cancelled = buffer.error() == runtime::RecvError::Cancelled;
      break;
    }
    total += buffer->size();
    bool stopped = false;
    if (auto sent = send_pieces(*this, *buffer, cancel, stopped); !sent) {
      // As in the batch pass, an ending already received outranks the failed step.
      auto ended = ended_already(pass);
      clear_segments();
      if (ended) return finish_pass(std::move(*ended));
      return std::unexpected(std::move(sent.error()));
    }
    // The buffer was sent without an error, but a stop between its pieces must still end the loop.
    cancelled = stopped;
  }

  if (cancelled) {
    auto outcome = await_own_cancel(*this, pass);
    clear_segments();
    return finish_pass(std::move(outcome));
  }
  set_ui_status(WorkerUiStatus::Decoding);
  auto end = send(*shared_, msg::Request::End{}, {},
                  {.terminal_on_accept = std::nullopt, .ends_pass = true, .is_cancel = false});
  if (!end) {
    clear_segments();
    return std::unexpected(std::move(end.error()));
  }
  const auto budget = capped(options(), pass_budget(stt_runtime(), total));
  // The token stays active during decoding, so the user can also cancel after the audio has ended.
  auto waited = wait_terminal(pass.terminal, budget, pass.generation, cancel);
  PassResult outcome = waited.interrupted == Interrupted::Stopped ? await_own_cancel(*this, pass)
                                                                  : std::move(*waited.result);
  clear_segments();
  return finish_pass(std::move(outcome));
}

std::expected<msg::Response::TermCoverageChecked, WorkerError>
VoiceWorkerSupervisor::check_term_coverage(std::vector<std::string> forms) {
  // Does not start a worker: with none running, the send fails with "worker not running".
  const detail::UseHold use(*shared_);
  auto sent = send_request_with_payload(msg::Request::CheckTermCoverage{std::move(forms)});
  if (!sent) return std::unexpected(std::move(sent.error()));
  return judge<msg::Response::TermCoverageChecked>(
      await_response(reply_timeout(), std::move(sent->reply)), "unexpected term coverage response");
}

// ---- The background permit -----------------------------------------------------------------

PermitGuard VoiceWorkerSupervisor::lease() {
  // Waits without a limit until the permit is free.
  return PermitGuard(background_permit_, background_permit_->lock());
}

std::optional<PermitGuard> VoiceWorkerSupervisor::lease(std::stop_token stop,
                                                        runtime::Timeout timeout) {
  auto guard = background_permit_->lock(std::move(stop), timeout);
  // A stop and a timeout look the same to the caller: no permit.
  if (!guard) return std::nullopt;
  return PermitGuard(background_permit_, std::move(*guard));
}

std::optional<BackgroundLease> VoiceWorkerSupervisor::try_lock_background() {
  // Background work does not queue; if the permit is taken it gets nothing and has to try again
  // later.
  auto guard = background_permit_->try_lock();
  if (!guard) return std::nullopt;
  std::stop_source token;
  std::optional<std::stop_source> forgotten;
  {
    std::lock_guard lock(background_cancel_->mutex);
    // Copies of a stop source share one state, so a stop through the slot reaches the token held
    // by the lease.
    forgotten = std::exchange(background_cancel_->token, token);
  }
  return BackgroundLease(PermitGuard(background_permit_, std::move(*guard)), std::move(token),
                         background_cancel_);
}

bool VoiceWorkerSupervisor::preempt_background() {
  std::optional<std::stop_source> token;
  {
    std::lock_guard lock(background_cancel_->mutex);
    // Taking the token out makes a preemption happen once per lease: a second call finds the slot
    // empty and returns false.
    token = std::exchange(background_cancel_->token, std::nullopt);
  }
  if (!token) return false;
  // The token stops the background code between requests, and the Cancel ends the session inside
  // the worker; either one alone would miss the other half.
  token->request_stop();
  cancel_session();
  PARLIX_LOG_INFO(LOG_TARGET, "voice-worker: background pass preempted by live flow");
  return true;
}

std::optional<PendingReply> VoiceWorkerSupervisor::request_unload_if_unused(std::uint64_t epoch) {
  auto sent = send(*shared_, msg::Request::Unload{}, {},
                   {.terminal_on_accept = std::nullopt,
                    .ends_pass = false,
                    .is_cancel = false,
                    .unused_since = epoch});
  // Empty when the worker is in use, not running or could not be written to. In all of these cases
  // there is no reply to wait for.
  if (!sent) return std::nullopt;
  return std::move(sent->pending);
}

// Sends a Cancel without waiting for the reply or reporting a failure. If a session was running,
// its end arrives at the pass's terminal slot.
void VoiceWorkerSupervisor::cancel_session() {
  (void)send(*shared_, msg::Request::Cancel{}, {},
             {.terminal_on_accept = std::nullopt, .ends_pass = false, .is_cancel = true});
}

// ---- Shutdown ------------------------------------------------------------------------------

void VoiceWorkerSupervisor::shutdown() {
  {
    std::lock_guard lock(shared_->mutex);
    // Set before the request goes out: a worker that exits at once is then seen by `end_of_worker`
    // as orderly, with no crash status and no failure counted in the breaker.
    shared_->inner.state = WorkerState::ShuttingDown;
  }
  auto sent = send_request_with_payload(msg::Request::Shutdown{});
  // A worker that cannot be asked is ended directly, without the pauses below.
  if (!sent) {
    kill_process();
    return;
  }
  (void)await_response(options().shutdown_reply_timeout, std::move(sent->reply));
  std::optional<pid_t> signalled;
  {
    // The child is reaped only under this lock, so its process descriptor still names our
    // worker: the signal can never reach another process that reused its id.
    std::lock_guard lock(shared_->mutex);
    auto& in = shared_->inner;
    // The worker may have exited after its reply and been reaped by `end_of_worker`; then there is
    // nothing to signal.
    if (in.child) {
      (void)in.child->signal(SIGTERM);
      signalled = in.child->pid();
    }
  }
  if (signalled) {
    PARLIX_LOG_DEBUG(LOG_TARGET, "voice-worker: sent SIGTERM to pid {}", *signalled);
    // Slept without the lock, so that the reader thread can clean up after a worker that exits
    // during the pause.
    std::this_thread::sleep_for(options().shutdown_term_pause);
  }
  // Runs in either case: it ends a worker that ignored SIGTERM and completes whatever is still
  // waiting.
  kill_process();
}

}  // namespace parlix::supervisor
