/*
 * Turns libpulse's asynchronous calls into blocking ones with a time limit. start() connects a
 * context, starts the event thread and then sleeps in wait() until on_state reports progress;
 * finish() sleeps the same way for one operation. A sleeper is woken by a signal on the loop, sent
 * from a state callback or from the timer that arm() sets, and tests its condition again each
 * time. Failures leave as an AudioError that pairs a mapped kind with libpulse's own text.
 */
#include "platform/audio/pulse_connection.hpp"

#include <new>
#include <string>

namespace parlix::platform::audio::pulse {
namespace {

constexpr const char* kClientName = "Parlix";

}  // namespace

// Codes without a case, PA_OK among them, become Other, so an error read when the context recorded
// none still has a kind.
ErrorKind kind_of(int error) {
  switch (error) {
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
      return ErrorKind::PermissionDenied;
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return ErrorKind::DeviceNotAvailable;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_TIMEOUT:
    case PA_ERR_VERSION:
    case PA_ERR_FORKED:
      return ErrorKind::HostUnavailable;
    case PA_ERR_BUSY:
      return ErrorKind::DeviceBusy;
    case PA_ERR_INVALID:
      return ErrorKind::InvalidInput;
    case PA_ERR_TOOLARGE:
      return ErrorKind::ResourceExhausted;
    case PA_ERR_BADSTATE:
      return ErrorKind::StreamInvalidated;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED:
    case PA_ERR_OBSOLETE:
    case PA_ERR_NOEXTENSION:
    case PA_ERR_COMMAND:
      return ErrorKind::UnsupportedOperation;
    case PA_ERR_PROTOCOL:
    case PA_ERR_INTERNAL:
    case PA_ERR_IO:
    case PA_ERR_MODINITFAILED:
      return ErrorKind::BackendError;
    default:
      return ErrorKind::Other;
  }
}

AudioError error_of(int error) {
  // libpulse has no text for a code outside its range; the fallback keeps a null pointer out of
  // the message.
  const char* text = pa_strerror(error);
  return AudioError{kind_of(error), text != nullptr ? text : "unknown error"};
}

AudioError timed_out(std::string_view what) {
  if (what.empty()) return AudioError{ErrorKind::HostUnavailable, "timed out"};
  return AudioError{ErrorKind::HostUnavailable, std::string(what) + " timed out"};
}

// A context that is still connecting or authorizing counts as good, so wait() can use this test
// during set-up too.
bool context_lost(pa_context* c) { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)); }

std::expected<std::unique_ptr<Connection>, AudioError> Connection::open(
    std::chrono::milliseconds limit, std::string_view what) {
  std::unique_ptr<Connection> connection(new (std::nothrow) Connection(limit));
  if (!connection)
    return std::unexpected(AudioError{ErrorKind::ResourceExhausted, "out of memory"});
  if (auto started = connection->start(what); !started) return std::unexpected(started.error());
  return connection;
}

Connection::~Connection() {
  // Without a main loop start() failed at its first step, and there is no lock to take and nothing
  // else to free.
  if (!mainloop_) return;
  {
    LoopLock lock(loop());
    streams_.clear();
    context_.reset();
  }
  // The lock must be released by now: stopping the loop joins the event thread, which needs that
  // lock to finish.
  mainloop_.reset();
}

// The returned pointer is only borrowed. It stays valid until the connection is destroyed, since
// streams are dropped nowhere else.
pa_stream* Connection::adopt(pa_stream* stream) {
  streams_.emplace_back(stream);
  return stream;
}

std::expected<void, AudioError> Connection::finish(pa_operation* raw, std::string_view what) {
  // A null operation means the request was never sent; the reason is in the context's error code.
  if (raw == nullptr) return std::unexpected(last_error());
  PaOperation op(raw);
  // Operations without a callback of their own would end unnoticed until the time-out.
  pa_operation_set_state_callback(
      op.get(),
      [](pa_operation*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
      },
      loop());
  const bool ended = wait([&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; });
  if (!ended) {
    // Cancelling keeps the operation's callback from running later, when the caller's data it
    // points to may be gone.
    pa_operation_cancel(op.get());
    return std::unexpected(context_lost(context()) ? last_error() : timed_out(what));
  }
  // An operation also stops running when it is cancelled, as happens when its context fails. DONE
  // only says that an answer came; the operation's own callback learns whether the request
  // succeeded.
  if (pa_operation_get_state(op.get()) != PA_OPERATION_DONE) {
    return std::unexpected(last_error());
  }
  return {};
}

// The deadline is absolute, in microseconds: a limit of 5000 ms adds 5,000,000 to the current
// time. The alarm lives on the stack of wait(), which therefore frees the timer before it returns.
pa_time_event* Connection::arm(Alarm& alarm) {
  return pa_context_rttime_new(
      context(), pa_rtclock_now() + static_cast<pa_usec_t>(limit_.count()) * PA_USEC_PER_MSEC,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* a = static_cast<Alarm*>(data);
        a->rang = true;
        pa_threaded_mainloop_signal(a->loop, 0);
      },
      &alarm);
}

std::expected<void, AudioError> Connection::start(std::string_view what) {
  mainloop_.reset(pa_threaded_mainloop_new());
  if (!mainloop_)
    return std::unexpected(
        AudioError{ErrorKind::ResourceExhausted, "pa_threaded_mainloop_new failed"});
  pa_proplist* props = pa_proplist_new();
  if (props != nullptr) {
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kClientName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.parlix");
  }
  context_.reset(
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop()), kClientName, props));
  // The context has made its own copy of the properties.
  if (props != nullptr) pa_proplist_free(props);
  if (!context_)
    return std::unexpected(AudioError{ErrorKind::ResourceExhausted, "pa_context_new failed"});
  pa_context_set_state_callback(context(), &Connection::on_state, this);
  // No event thread runs yet, so the context can be used here without the lock.
  if (pa_context_connect(context(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(last_error());
  }
  if (pa_threaded_mainloop_start(loop()) < 0) {
    return std::unexpected(
        AudioError{ErrorKind::BackendError, "pa_threaded_mainloop_start failed"});
  }
  LoopLock lock(loop());
  const bool ready = wait([&] { return pa_context_get_state(context()) == PA_CONTEXT_READY; });
  if (!ready) {
    return std::unexpected(context_lost(context()) ? last_error() : timed_out(what));
  }
  // Set with the lock held, which on_state has too. A failure before this point goes to the caller
  // of open() and not to the lost hook.
  ready_ = true;
  return {};
}

void Connection::on_state(pa_context* c, void* data) {
  auto* self = static_cast<Connection*>(data);
  if (self->ready_ && context_lost(c) && self->lost_hook_ != nullptr) {
    self->lost_hook_(self->lost_data_);
  }
  pa_threaded_mainloop_signal(self->loop(), 0);
}

}  // namespace parlix::platform::audio::pulse
