#include "platform/audio/pulse.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlix::platform::audio {
namespace {

constexpr const char* kClientName = "Parlix";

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
  const char* text = pa_strerror(error);
  return AudioError{kind_of(error), text != nullptr ? text : "unknown error"};
}

AudioError timed_out(std::string_view what) {
  return AudioError{ErrorKind::HostUnavailable, std::string(what) + " timed out"};
}

bool context_lost(pa_context* c) { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)); }

// ---- Connection -----------------------------------------------------------------------------

// One connection to the server with its own event thread. The context is used only with the
// main-loop lock held (LoopLock); its callbacks run on the event thread, which holds it too.
class Connection {
 public:
  // Called on the event thread, lock held, when a ready connection fails.
  using LostHook = void (*)(void* data);

  static std::expected<std::unique_ptr<Connection>, AudioError> open(
      std::chrono::milliseconds limit) {
    std::unique_ptr<Connection> connection(new (std::nothrow) Connection(limit));
    if (!connection)
      return std::unexpected(AudioError{ErrorKind::ResourceExhausted, "out of memory"});
    if (auto started = connection->start(); !started) return std::unexpected(started.error());
    return connection;
  }

  // Disconnects, then joins the event thread: no callback of this connection runs afterwards.
  ~Connection() {
    if (!mainloop_) return;
    {
      LoopLock lock(loop());
      streams_.clear();
      context_.reset();
    }
    mainloop_.reset();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return mainloop_.get(); }
  pa_context* context() const { return context_.get(); }

  // The connection keeps the stream and frees it, lock held, before the context.
  pa_stream* adopt(pa_stream* stream) {
    streams_.emplace_back(stream);
    return stream;
  }

  void set_lost_hook(LostHook hook, void* data) {
    lost_hook_ = hook;
    lost_data_ = data;
  }

  AudioError last_error() const { return error_of(pa_context_errno(context())); }

  // Lock held. Waits until `done()` is true, the context fails or the request limit passes;
  // false unless `done()`.
  template <class Done>
  bool wait(Done done) {
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool rang = false;
    } alarm{loop()};
    pa_time_event* timer = pa_context_rttime_new(
        context(), pa_rtclock_now() + static_cast<pa_usec_t>(limit_.count()) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
          auto* a = static_cast<Alarm*>(data);
          a->rang = true;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    while (!done() && !alarm.rang && !context_lost(context())) {
      pa_threaded_mainloop_wait(loop());
    }
    if (timer != nullptr) pa_threaded_mainloop_get_api(loop())->time_free(timer);
    return done();
  }

  // Lock held. Waits for an operation to end; a timed-out one is cancelled.
  std::expected<void, AudioError> finish(pa_operation* raw, std::string_view what) {
    if (raw == nullptr) return std::unexpected(last_error());
    PaOperation op(raw);
    // Operations without a callback of their own would end unnoticed until the time-out.
    pa_operation_set_state_callback(
        op.get(),
        [](pa_operation*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop());
    const bool ended =
        wait([&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; });
    if (!ended) {
      pa_operation_cancel(op.get());
      return std::unexpected(context_lost(context()) ? last_error() : timed_out(what));
    }
    if (pa_operation_get_state(op.get()) != PA_OPERATION_DONE) {
      return std::unexpected(last_error());
    }
    return {};
  }

 private:
  explicit Connection(std::chrono::milliseconds limit) : limit_(limit) {}

  std::expected<void, AudioError> start() {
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
    if (props != nullptr) pa_proplist_free(props);
    if (!context_)
      return std::unexpected(AudioError{ErrorKind::ResourceExhausted, "pa_context_new failed"});
    pa_context_set_state_callback(context(), &Connection::on_state, this);
    // A sound server that is not running is reported, never started on our behalf.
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
      return std::unexpected(context_lost(context()) ? last_error() : timed_out("connection"));
    }
    ready_ = true;
    return {};
  }

  static void on_state(pa_context* c, void* data) {
    auto* self = static_cast<Connection*>(data);
    if (self->ready_ && context_lost(c) && self->lost_hook_ != nullptr) {
      self->lost_hook_(self->lost_data_);
    }
    pa_threaded_mainloop_signal(self->loop(), 0);
  }

  std::chrono::milliseconds limit_;
  PaMainloop mainloop_;
  PaContext context_;
  std::vector<PaStream> streams_;
  bool ready_ = false;
  LostHook lost_hook_ = nullptr;
  void* lost_data_ = nullptr;
};

// ---- Device queries -------------------------------------------------------------------------

SampleFormat delivered_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16NE:
      return SampleFormat::I16;
    default:
      // Everything else (24- and 32-bit integers, other byte orders, A-law) the server
      // converts to float for us.
      return SampleFormat::F32;
  }
}

DeviceInfo to_device(const pa_source_info& info) {
  DeviceInfo device;
  device.index = info.index;
  if (info.name != nullptr) device.name = info.name;
  if (info.description != nullptr) device.description = info.description;
  device.config = StreamConfig{info.sample_spec.channels, info.sample_spec.rate,
                               delivered_format(info.sample_spec.format)};
  device.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  if (pa_cvolume_valid(&info.volume) != 0) {
    device.volume =
        static_cast<float>(static_cast<double>(pa_cvolume_avg(&info.volume)) / PA_VOLUME_NORM);
  }
  device.mute = info.mute != 0;
  if (info.owner_module != PA_INVALID_INDEX) device.owner_module = info.owner_module;
  if (info.proplist != nullptr) {
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(info.proplist, &state)) {
      if (const char* value = pa_proplist_gets(info.proplist, key)) {
        device.properties.emplace(key, value);
      }
    }
  }
  return device;
}

// Collects source records on the event thread.
struct SourceQuery {
  explicit SourceQuery(pa_threaded_mainloop* l) : loop(l) {}

  pa_threaded_mainloop* loop;
  std::vector<DeviceInfo> devices;
  std::vector<pa_channel_map> maps;
  bool failed = false;
  bool out_of_memory = false;

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<SourceQuery*>(data);
    if (eol != 0) {
      if (eol < 0) q->failed = true;
    } else if (info != nullptr && !q->out_of_memory) {
      try {
        q->devices.push_back(to_device(*info));
        q->maps.push_back(info->channel_map);
      } catch (...) {
        q->out_of_memory = true;
      }
    }
    pa_threaded_mainloop_signal(q->loop, 0);
  }
};

std::expected<void, AudioError> run_query(Connection& connection, SourceQuery& query,
                                          pa_operation* op, std::string_view what) {
  auto done = connection.finish(op, what);
  if (!done) return done;
  if (query.out_of_memory)
    return std::unexpected(AudioError{ErrorKind::ResourceExhausted, "out of memory"});
  // A record that could not be given (a device that is gone) ends the list with an error.
  if (query.failed) return std::unexpected(connection.last_error());
  return {};
}

// ---- Record stream --------------------------------------------------------------------------

// The formats a stream can hand over as they are; none for one our sample types cannot name
// (the other byte order, A-law, 24-bit in 32).
std::optional<SampleFormat> sample_format_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_FLOAT32NE:
      return SampleFormat::F32;
    case PA_SAMPLE_S16NE:
      return SampleFormat::I16;
    case PA_SAMPLE_S24NE:
      return SampleFormat::I24;
    case PA_SAMPLE_S32NE:
      return SampleFormat::I32;
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    default:
      return std::nullopt;
  }
}

pa_sample_format_t pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    default:
      return PA_SAMPLE_INVALID;
  }
}

// The stream's callbacks run on its connection's event thread. The read callback only hands
// the server's buffer to the data callback: no lock, allocation or log line on that path.
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::unique_ptr<Connection> connection, DataCallback on_data,
                   ErrorCallback on_error, std::size_t frame_bytes)
      : connection_(std::move(connection)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        frame_bytes_(frame_bytes) {}

  // The connection goes first: its event thread is joined before the callbacks are destroyed.
  ~PulseInputStream() override { connection_.reset(); }

  std::expected<void, AudioError> connect(const std::string& device, const pa_sample_spec& format,
                                          const pa_channel_map& map,
                                          std::chrono::milliseconds fragment) {
    LoopLock lock(connection_->loop());
    pa_stream* raw = pa_stream_new(connection_->context(), "Parlix capture", &format, &map);
    if (raw == nullptr) return std::unexpected(connection_->last_error());
    stream_ = connection_->adopt(raw);
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseInputStream::on_overflow, this);
    pa_stream_set_moved_callback(stream_, &PulseInputStream::on_moved, this);

    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(fragment.count()) * PA_USEC_PER_MSEC, &format));
    // The user picked this microphone: when it goes away the stream fails rather than
    // quietly recording from another one.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0) {
      return std::unexpected(connection_->last_error());
    }
    const bool ready = connection_->wait([&] {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      const bool failed =
          !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) || context_lost(connection_->context());
      return std::unexpected(failed ? connection_->last_error() : timed_out("record stream"));
    }
    reporting_ = true;
    return {};
  }

  std::expected<DeliveredFormat, AudioError> delivered() const override {
    LoopLock lock(connection_->loop());
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
    if (spec == nullptr || attr == nullptr) return std::unexpected(connection_->last_error());
    const auto format = sample_format_of(spec->format);
    if (!format) {
      const char* name = pa_sample_format_to_string(spec->format);
      return std::unexpected(AudioError{
          ErrorKind::UnsupportedConfig,
          std::string("the server delivers ") + (name != nullptr ? name : "an unknown format")});
    }
    const std::size_t frame = pa_frame_size(spec);
    const std::uint32_t fragment = frame == 0 || attr->fragsize == static_cast<std::uint32_t>(-1)
                                       ? 0
                                       : static_cast<std::uint32_t>(attr->fragsize / frame);
    return DeliveredFormat{StreamConfig{spec->channels, spec->rate, *format}, fragment};
  }

  std::expected<void, AudioError> play() override {
    LoopLock lock(connection_->loop());
    struct Outcome {
      pa_threaded_mainloop* loop;
      int success = 0;
    } outcome{connection_->loop()};
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* data) {
          auto* o = static_cast<Outcome*>(data);
          o->success = success;
          pa_threaded_mainloop_signal(o->loop, 0);
        },
        &outcome);
    auto done = connection_->finish(op, "starting the stream");
    if (!done) return done;
    if (outcome.success == 0) return std::unexpected(connection_->last_error());
    return {};
  }

 private:
  static void on_state(pa_stream* s, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      self->report(kind_of(pa_context_errno(pa_stream_get_context(s))));
    }
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    while (pa_stream_readable_size(s) > 0) {
      const void* bytes = nullptr;
      std::size_t length = 0;
      if (pa_stream_peek(s, &bytes, &length) < 0 || length == 0) return;
      // A null buffer is a gap the server reports: that much audio was lost.
      self->on_data_(
          InputBuffer{static_cast<const std::byte*>(bytes), length / self->frame_bytes_});
      pa_stream_drop(s);
    }
  }

  static void on_overflow(pa_stream*, void* data) {
    static_cast<PulseInputStream*>(data)->report(ErrorKind::BufferXrun);
  }

  static void on_moved(pa_stream*, void* data) {
    static_cast<PulseInputStream*>(data)->report(ErrorKind::RouteChanged);
  }

  // Event thread only. A stream fails at most once; set-up failures are returned instead.
  void report(ErrorKind kind) {
    if (!reporting_) return;
    if (is_fatal(kind)) {
      if (failed_) return;
      failed_ = true;
    }
    on_error_(kind);
  }

  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;  // owned by the connection
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::size_t frame_bytes_;
  bool reporting_ = false;
  bool failed_ = false;
};

// ---- Device watch ---------------------------------------------------------------------------

class PulseDeviceWatch final : public DeviceWatch {
 public:
  PulseDeviceWatch(std::unique_ptr<Connection> connection, std::uint32_t index,
                   GoneCallback on_gone)
      : connection_(std::move(connection)), index_(index), on_gone_(std::move(on_gone)) {}

  ~PulseDeviceWatch() override { connection_.reset(); }

  std::expected<void, AudioError> start() {
    LoopLock lock(connection_->loop());
    connection_->set_lost_hook([](void* data) { static_cast<PulseDeviceWatch*>(data)->gone(); },
                               this);
    pa_context_set_subscribe_callback(connection_->context(), &PulseDeviceWatch::on_event, this);
    auto subscribed = connection_->finish(
        pa_context_subscribe(connection_->context(), PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr),
        "device subscription");
    if (!subscribed) return subscribed;
    // The device may have gone before the subscription took hold.
    SourceQuery query(connection_->loop());
    auto found = run_query(*connection_, query,
                           pa_context_get_source_info_by_index(connection_->context(), index_,
                                                               &SourceQuery::on_source, &query),
                           "device query");
    if (!found && found.error().kind != ErrorKind::DeviceNotAvailable) return found;
    if (!found || query.devices.empty()) gone();
    return {};
  }

 private:
  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                       void* data) {
    auto* self = static_cast<PulseDeviceWatch*>(data);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
        index == self->index_) {
      self->gone();
    }
  }

  // Event thread (or start(), lock held): once.
  void gone() {
    if (fired_) return;
    fired_ = true;
    on_gone_();
  }

  std::unique_ptr<Connection> connection_;
  std::uint32_t index_;
  GoneCallback on_gone_;
  bool fired_ = false;
};

// ---- The system -----------------------------------------------------------------------------

class PulseAudioSystem final : public AudioSystem {
 public:
  explicit PulseAudioSystem(PulseOptions options) : options_(options) {}

  enum class Direction : std::uint8_t { Input, Output };

  std::expected<std::vector<DeviceInfo>, AudioError> input_devices() override {
    auto connection = Connection::open(options_.request_limit);
    if (!connection) return std::unexpected(connection.error());
    LoopLock lock((*connection)->loop());
    SourceQuery query((*connection)->loop());
    auto done = run_query(
        **connection, query,
        pa_context_get_source_info_list((*connection)->context(), &SourceQuery::on_source, &query),
        "device list");
    if (!done) return std::unexpected(done.error());
    return std::move(query.devices);
  }

  std::expected<std::optional<std::string>, AudioError> default_input_name() override {
    return default_name(Direction::Input);
  }

  std::expected<std::optional<std::string>, AudioError> default_output_name() override {
    return default_name(Direction::Output);
  }

  std::expected<std::uint32_t, AudioError> load_module(std::string_view name,
                                                       std::string_view argument) override {
    auto connection = Connection::open(options_.request_limit);
    if (!connection) return std::unexpected(connection.error());
    const std::string module(name);
    const std::string text(argument);
    LoopLock lock((*connection)->loop());
    struct Loaded {
      pa_threaded_mainloop* loop;
      std::uint32_t index = PA_INVALID_INDEX;
    } loaded{(*connection)->loop()};
    auto done =
        (*connection)
            ->finish(pa_context_load_module((*connection)->context(), module.c_str(), text.c_str(),
                                            [](pa_context*, std::uint32_t index, void* data) {
                                              auto* l = static_cast<Loaded*>(data);
                                              l->index = index;
                                              pa_threaded_mainloop_signal(l->loop, 0);
                                            },
                                            &loaded),
                     "module load");
    if (!done) return std::unexpected(done.error());
    if (loaded.index == PA_INVALID_INDEX) return std::unexpected((*connection)->last_error());
    return loaded.index;
  }

  std::expected<void, AudioError> unload_module(std::uint32_t index) override {
    auto connection = Connection::open(options_.request_limit);
    if (!connection) return std::unexpected(connection.error());
    LoopLock lock((*connection)->loop());
    struct Outcome {
      pa_threaded_mainloop* loop;
      int success = 0;
    } outcome{(*connection)->loop()};
    auto done = (*connection)
                    ->finish(pa_context_unload_module((*connection)->context(), index,
                                                      [](pa_context*, int success, void* data) {
                                                        auto* o = static_cast<Outcome*>(data);
                                                        o->success = success;
                                                        pa_threaded_mainloop_signal(o->loop, 0);
                                                      },
                                                      &outcome),
                             "module unload");
    if (!done) return done;
    if (outcome.success == 0) return std::unexpected((*connection)->last_error());
    return {};
  }

  std::expected<std::vector<ModuleInfo>, AudioError> modules() override {
    auto connection = Connection::open(options_.request_limit);
    if (!connection) return std::unexpected(connection.error());
    LoopLock lock((*connection)->loop());
    struct List {
      pa_threaded_mainloop* loop;
      std::vector<ModuleInfo> modules;
      bool failed = false;
      bool out_of_memory = false;
    } list{(*connection)->loop()};
    auto done = (*connection)
                    ->finish(pa_context_get_module_info_list(
                                 (*connection)->context(),
                                 [](pa_context*, const pa_module_info* info, int eol, void* data) {
                                   auto* l = static_cast<List*>(data);
                                   if (eol < 0) l->failed = true;
                                   if (eol == 0 && info != nullptr && !l->out_of_memory) {
                                     try {
                                       l->modules.push_back(ModuleInfo{
                                           info->index, info->name != nullptr ? info->name : "",
                                           info->argument != nullptr ? info->argument : ""});
                                     } catch (...) {
                                       l->out_of_memory = true;
                                     }
                                   }
                                   pa_threaded_mainloop_signal(l->loop, 0);
                                 },
                                 &list),
                             "module list");
    if (!done) return std::unexpected(done.error());
    if (list.out_of_memory)
      return std::unexpected(AudioError{ErrorKind::ResourceExhausted, "out of memory"});
    if (list.failed) return std::unexpected((*connection)->last_error());
    return std::move(list.modules);
  }

  std::expected<std::unique_ptr<InputStream>, AudioError> build_input_stream(
      const DeviceInfo& device, const StreamConfig& config, DataCallback on_data,
      ErrorCallback on_error) override {
    const pa_sample_spec format{pulse_format(config.format), config.sample_rate,
                                static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&format) == 0) {
      return std::unexpected(AudioError{ErrorKind::UnsupportedConfig,
                                        "the server cannot record " +
                                            std::string(short_name(config.format)) + " at " +
                                            std::to_string(config.sample_rate) + " Hz with " +
                                            std::to_string(config.channels) + " channels"});
    }
    auto connection = Connection::open(options_.request_limit);
    if (!connection) return std::unexpected(connection.error());

    // The device's own channel map, so that the server hands over its channels unmixed.
    pa_channel_map map;
    {
      LoopLock lock((*connection)->loop());
      SourceQuery query((*connection)->loop());
      auto found = run_query(
          **connection, query,
          pa_context_get_source_info_by_name((*connection)->context(), device.name.c_str(),
                                             &SourceQuery::on_source, &query),
          "device query");
      if (!found) return std::unexpected(found.error());
      if (query.maps.empty()) {
        return std::unexpected(AudioError{ErrorKind::DeviceNotAvailable, "No such entity"});
      }
      map = query.maps.front();
      if (map.channels != format.channels &&
          pa_channel_map_init_auto(&map, format.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
        pa_channel_map_init_extend(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
      }
    }

    auto stream = std::make_unique<PulseInputStream>(std::move(*connection), std::move(on_data),
                                                     std::move(on_error), pa_frame_size(&format));
    if (auto connected = stream->connect(device.name, format, map, options_.fragment); !connected) {
      return std::unexpected(connected.error());
    }
    return stream;
  }

  std::expected<std::unique_ptr<DeviceWatch>, AudioError> watch_device(
      std::uint32_t index, GoneCallback on_gone) override {
    auto connection = Connection::open(options_.request_limit);
    if (!connection) return std::unexpected(connection.error());
    auto watch =
        std::make_unique<PulseDeviceWatch>(std::move(*connection), index, std::move(on_gone));
    if (auto started = watch->start(); !started) return std::unexpected(started.error());
    return watch;
  }

  bool microphone_authorized() override {
    auto devices = input_devices();
    if (!devices) return false;
    for (const auto& device : *devices) {
      if (!device.monitor) return true;
    }
    return false;
  }

 private:
  std::expected<std::optional<std::string>, AudioError> default_name(Direction direction) {
    auto connection = Connection::open(options_.request_limit);
    if (!connection) return std::unexpected(connection.error());
    LoopLock lock((*connection)->loop());
    struct Server {
      pa_threaded_mainloop* loop;
      Direction direction;
      std::optional<std::string> name;
      bool out_of_memory = false;
    } server{(*connection)->loop(), direction, std::nullopt};
    auto done = (*connection)
                    ->finish(pa_context_get_server_info(
                                 (*connection)->context(),
                                 [](pa_context*, const pa_server_info* info, void* data) {
                                   auto* s = static_cast<Server*>(data);
                                   const char* name = nullptr;
                                   if (info != nullptr) {
                                     name = s->direction == Direction::Input
                                                ? info->default_source_name
                                                : info->default_sink_name;
                                   }
                                   try {
                                     if (name != nullptr && name[0] != '\0') s->name.emplace(name);
                                   } catch (...) {
                                     s->out_of_memory = true;
                                   }
                                   pa_threaded_mainloop_signal(s->loop, 0);
                                 },
                                 &server),
                             "server query");
    if (!done) return std::unexpected(done.error());
    if (server.out_of_memory)
      return std::unexpected(AudioError{ErrorKind::ResourceExhausted, "out of memory"});
    return std::move(server.name);
  }

  PulseOptions options_;
};

}  // namespace

std::shared_ptr<AudioSystem> make_pulse_system(PulseOptions options) {
  return std::make_shared<PulseAudioSystem>(options);
}

}  // namespace parlix::platform::audio
