#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/audio/audio.hpp"

// The libpulse plumbing every Pulse client of ours shares: owning wrappers, the main-loop lock,
// error mapping and one connection with its own event thread. Internal to the platform layers.
namespace parlix::platform::audio::pulse {

// ---- Owning wrappers ------------------------------------------------------------------------

// Stops the event thread (joining it) before freeing; must not run on that thread.
struct MainloopDeleter {
  void operator()(pa_threaded_mainloop* m) const noexcept {
    pa_threaded_mainloop_stop(m);
    pa_threaded_mainloop_free(m);
  }
};
using PaMainloop = std::unique_ptr<pa_threaded_mainloop, MainloopDeleter>;

// Runs with the main-loop lock held.
struct ContextDeleter {
  void operator()(pa_context* c) const noexcept {
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_set_subscribe_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
using PaContext = std::unique_ptr<pa_context, ContextDeleter>;

// Runs with the main-loop lock held. The callbacks go first, so that the disconnect's own
// state change reaches nobody.
struct StreamDeleter {
  void operator()(pa_stream* s) const noexcept {
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_overflow_callback(s, nullptr, nullptr);
    pa_stream_set_moved_callback(s, nullptr, nullptr);
    if (pa_stream_get_state(s) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
};
using PaStream = std::unique_ptr<pa_stream, StreamDeleter>;

struct OperationDeleter {
  void operator()(pa_operation* o) const noexcept { pa_operation_unref(o); }
};
using PaOperation = std::unique_ptr<pa_operation, OperationDeleter>;

// Holds the main-loop lock for a scope; callbacks of that loop run only while nobody holds it.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// ---- Errors ---------------------------------------------------------------------------------

ErrorKind kind_of(int error);
// The kind and libpulse's own text.
AudioError error_of(int error);
// "<what> timed out", or just "timed out" for an empty `what`.
AudioError timed_out(std::string_view what);
bool context_lost(pa_context* c);

// ---- Connection -----------------------------------------------------------------------------

// One connection to the server with its own event thread. The context is used only with the
// main-loop lock held (LoopLock); its callbacks run on the event thread, which holds it too.
// A server that is not running is reported, never started on our behalf.
class Connection {
 public:
  // Called on the event thread, lock held, when a ready connection fails.
  using LostHook = void (*)(void* data);

  // `limit` bounds the connection and every later wait; `what` names the connection in the
  // time-out text.
  static std::expected<std::unique_ptr<Connection>, AudioError> open(
      std::chrono::milliseconds limit, std::string_view what = "connection");

  // Disconnects, then joins the event thread: no callback of this connection runs afterwards.
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return mainloop_.get(); }
  pa_context* context() const { return context_.get(); }

  // The connection keeps the stream and frees it, lock held, before the context.
  pa_stream* adopt(pa_stream* stream);

  void set_lost_hook(LostHook hook, void* data) {
    lost_hook_ = hook;
    lost_data_ = data;
  }

  AudioError last_error() const { return error_of(pa_context_errno(context())); }

  // Lock held. Waits until `done()` is true, the context fails or the request limit passes;
  // false unless `done()`.
  template <class Done>
  bool wait(Done done) {
    Alarm alarm{loop()};
    pa_time_event* timer = arm(alarm);
    while (!done() && !alarm.rang && !context_lost(context())) {
      pa_threaded_mainloop_wait(loop());
    }
    if (timer != nullptr) pa_threaded_mainloop_get_api(loop())->time_free(timer);
    return done();
  }

  // Lock held. Waits for an operation to end; a timed-out one is cancelled and reported as
  // `timed_out(what)`.
  std::expected<void, AudioError> finish(pa_operation* raw, std::string_view what);

 private:
  struct Alarm {
    pa_threaded_mainloop* loop;
    bool rang = false;
  };

  explicit Connection(std::chrono::milliseconds limit) : limit_(limit) {}

  std::expected<void, AudioError> start(std::string_view what);
  // Lock held. A timer that rings `alarm` once the request limit has passed; null if none.
  pa_time_event* arm(Alarm& alarm);
  static void on_state(pa_context* c, void* data);

  std::chrono::milliseconds limit_;
  PaMainloop mainloop_;
  PaContext context_;
  std::vector<PaStream> streams_;
  bool ready_ = false;
  LostHook lost_hook_ = nullptr;
  void* lost_data_ = nullptr;
};

}  // namespace parlix::platform::audio::pulse
