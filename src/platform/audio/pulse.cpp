/*
 * Implements the audio system on libpulse's threaded main loop. A request opens a Connection of
 * its own, takes the loop lock and starts an operation whose callback fills a local struct on the
 * event thread; once finish() returns, the struct is turned into a value or an AudioError. Plain
 * requests drop the connection on return, whereas a record stream or device watch takes it over
 * and keeps it for its callbacks. A stream has to be connected before delivered() or play() is
 * used, and a watch has to be started.
 */
#include "platform/audio/pulse.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/pulse_connection.hpp"

namespace parlix::platform::audio {
namespace {

using pulse::Connection;
using pulse::context_lost;
using pulse::kind_of;
using pulse::LoopLock;
using pulse::timed_out;

// ---- Device queries -------------------------------------------------------------------------

SampleFormat delivered_format(pa_sample_format_t format) {
  // The result is the format to request, not the one the hardware uses: it ends up in
  // DeviceInfo::config, and a stream built from that config asks the server for it. A 32-bit
  // integer source is thus listed as F32.
  switch (format) {
    case PA_SAMPLE_S16NE:
      return SampleFormat::I16;
    default:
      // Everything else (24- and 32-bit integers, other byte orders, A-law) the server
      // converts to float for us.
      return SampleFormat::F32;
  }
}

// Copies all it needs, since the record and its strings belong to libpulse and last only for the
// callback. The copies can throw on lack of memory, which on_source() catches.
DeviceInfo to_device(const pa_source_info& info) {
  DeviceInfo device;
  device.index = info.index;
  if (info.name != nullptr) device.name = info.name;
  if (info.description != nullptr) device.description = info.description;
  device.config = StreamConfig{info.sample_spec.channels, info.sample_spec.rate,
                               delivered_format(info.sample_spec.format)};
  // For a microphone this field holds PA_INVALID_INDEX; for a monitor it holds the index of the
  // output being monitored.
  device.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  if (pa_cvolume_valid(&info.volume) != 0) {
    // PA_VOLUME_NORM is 65536, so channels averaging 32768 give 0.5, and an amplified input gives
    // more than 1.0. An invalid volume leaves the field unset instead of reporting silence.
    device.volume =
        static_cast<float>(static_cast<double>(pa_cvolume_avg(&info.volume)) / PA_VOLUME_NORM);
  }
  device.mute = info.mute != 0;
  if (info.owner_module != PA_INVALID_INDEX) device.owner_module = info.owner_module;
  if (info.proplist != nullptr) {
    void* state = nullptr;
    // The iterator keeps its position in state, which must start as null. A property whose value
    // is not text yields null from pa_proplist_gets and is skipped.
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

  // Kept here because the static callback gets only this struct and needs the loop to wake the
  // waiting thread.
  pa_threaded_mainloop* loop;
  std::vector<DeviceInfo> devices;
  // Parallel to devices. DeviceInfo has no channel map, but build_input_stream() needs the one of
  // its device.
  std::vector<pa_channel_map> maps;
  bool failed = false;
  bool out_of_memory = false;

  // Runs once for each record with eol at 0, then a last time with eol positive at the end of the
  // list or negative on an error.
  static void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<SourceQuery*>(data);
    if (eol != 0) {
      if (eol < 0) q->failed = true;
    } else if (info != nullptr && !q->out_of_memory) {
      // No exception may unwind through libpulse's C frames, so running out of memory becomes a
      // flag. The second push can fail after the first succeeded, leaving devices longer than
      // maps; run_query() then reports an error and the lists go unused.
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

// The operation writes into the query through a raw pointer, so the query has to stay alive until
// this returns. Call it with the loop lock held. An empty list is a success here; callers that
// need a device check for it themselves.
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
    // This is the packed three-byte layout, matching bytes_per_sample(I24).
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

// PA_SAMPLE_INVALID makes pa_sample_spec_valid() fail, and so build_input_stream() refuses the
// format before it opens a connection. I24 is refused this way although sample_format_of() can
// name it.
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
  // frame_bytes is the divisor in on_read() and must not be zero. It comes from a validated sample
  // spec: two I16 channels give 4.
  PulseInputStream(std::unique_ptr<Connection> connection, DataCallback on_data,
                   ErrorCallback on_error, std::size_t frame_bytes)
      : connection_(std::move(connection)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        frame_bytes_(frame_bytes) {}

  // The connection goes first: its event thread is joined before the callbacks are destroyed.
  ~PulseInputStream() override { connection_.reset(); }

  // Creates the stream and waits until the server accepts or refuses it. Call it once, before
  // play() and delivered(), which use stream_ unchecked. After a failure the object is of no
  // further use, and the caller destroys it.
  std::expected<void, AudioError> connect(const std::string& device, const pa_sample_spec& format,
                                          const pa_channel_map& map,
                                          std::chrono::milliseconds fragment) {
    // libpulse objects may be touched outside the event thread only while the loop lock is held.
    LoopLock lock(connection_->loop());
    pa_stream* raw = pa_stream_new(connection_->context(), "Parlix capture", &format, &map);
    if (raw == nullptr) return std::unexpected(connection_->last_error());
    stream_ = connection_->adopt(raw);
    // The callbacks are set before connecting so that no state change is missed. They keep this
    // object's address, so it must not move in memory.
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseInputStream::on_overflow, this);
    pa_stream_set_moved_callback(stream_, &PulseInputStream::on_moved, this);

    pa_buffer_attr attr;
    // All bits set makes each field the 32-bit value -1, which asks the server for its default.
    // Only the fragment size is then chosen here.
    std::memset(&attr, 0xff, sizeof attr);
    // The fragment length becomes bytes: 20 ms of stereo I16 at 48000 Hz is 960 frames of 4 bytes,
    // so 3840.
    attr.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(fragment.count()) * PA_USEC_PER_MSEC, &format));
    // The user picked this microphone: when it goes away the stream fails rather than
    // quietly recording from another one.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    // The stream connects corked, so no audio flows until play() uncorks it. The caller can read
    // delivered() and prepare for that format first.
    if (pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0) {
      return std::unexpected(connection_->last_error());
    }
    // The condition also ends on a bad state, so a refused stream returns at once instead of using
    // up the time limit.
    const bool ready = connection_->wait([&] {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    // Tells a refusal from a slow server: a bad stream or a lost connection carries the server's
    // error, while a stream still being created is reported as a timeout.
    if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      const bool failed =
          !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) || context_lost(connection_->context());
      return std::unexpected(failed ? connection_->last_error() : timed_out("record stream"));
    }
    // From here on failures go to the error callback. Earlier ones are dropped by report(),
    // because this function returns them.
    reporting_ = true;
    return {};
  }

  // Reads what was negotiated, which can differ from what was asked for. The values exist only
  // once the stream is connected.
  std::expected<DeliveredFormat, AudioError> delivered() const override {
    LoopLock lock(connection_->loop());
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
    if (spec == nullptr || attr == nullptr) return std::unexpected(connection_->last_error());
    const auto format = sample_format_of(spec->format);
    // A format without a name in SampleFormat is an error, since the reader of the buffers could
    // not interpret the bytes.
    if (!format) {
      const char* name = pa_sample_format_to_string(spec->format);
      return std::unexpected(AudioError{
          ErrorKind::UnsupportedConfig,
          std::string("the server delivers ") + (name != nullptr ? name : "an unknown format")});
    }
    const std::size_t frame = pa_frame_size(spec);
    // Turns the fragment from bytes into frames: 3840 bytes at 4 bytes a frame give 960. It is 0
    // when the size is unknown, that is when the server left the field at -1 or the frame size is
    // 0, which also avoids dividing by zero.
    const std::uint32_t fragment = frame == 0 || attr->fragsize == static_cast<std::uint32_t>(-1)
                                       ? 0
                                       : static_cast<std::uint32_t>(attr->fragsize / frame);
    return DeliveredFormat{StreamConfig{spec->channels, spec->rate, *format}, fragment};
  }

  std::expected<void, AudioError> play() override {
    LoopLock lock(connection_->loop());
    struct Outcome {
      pa_threaded_mainloop* loop;
      // Starts as failure, so that only an explicit success from the server counts.
      int success = 0;
    } outcome{connection_->loop()};
    // A cork value of 0 means uncork, which starts the flow of audio.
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
    // The operation can complete and still carry a refusal, so both results are checked.
    if (outcome.success == 0) return std::unexpected(connection_->last_error());
    return {};
  }

 private:
  // Serves two phases: during set-up the signal wakes the wait in connect(), and later a bad state
  // reaches the error callback through report().
  static void on_state(pa_stream* s, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      self->report(kind_of(pa_context_errno(pa_stream_get_context(s))));
    }
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  // The size argument is ignored; the loop asks again after each fragment, so that everything
  // queued is handed over in one wake-up.
  static void on_read(pa_stream* s, std::size_t, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    while (pa_stream_readable_size(s) > 0) {
      const void* bytes = nullptr;
      std::size_t length = 0;
      // A zero length means there is nothing to read, and then pa_stream_drop() must not be
      // called. Gaps have a null pointer but a length, so they pass on: with 4-byte frames a gap
      // of 1920 bytes is passed as 480 lost frames.
      if (pa_stream_peek(s, &bytes, &length) < 0 || length == 0) return;
      // A null buffer is a gap the server reports: that much audio was lost.
      self->on_data_(
          InputBuffer{static_cast<const std::byte*>(bytes), length / self->frame_bytes_});
      // Drop only after the callback, because the bytes stay valid just until then. A gap has to
      // be dropped too, or the next peek would return it again.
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
    // Filters by phase and severity. Before connect() has succeeded nothing is passed on;
    // afterwards the survivable events pass as often as they occur.
    if (!reporting_) return;
    if (is_fatal(kind)) {
      // A later fatal state, such as the stream ending after it failed, does not call the error
      // callback a second time.
      if (failed_) return;
      failed_ = true;
    }
    on_error_(kind);
  }

  // As the first member it would by default be destroyed last, after the callbacks its event
  // thread uses. The destructor therefore resets it by hand; keep that when reordering members.
  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;  // owned by the connection
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::size_t frame_bytes_;
  // Plain flags suffice: this one is written under the loop lock, and the event thread holds that
  // lock while it runs callbacks.
  bool reporting_ = false;
  bool failed_ = false;
};

// ---- Device watch ---------------------------------------------------------------------------

class PulseDeviceWatch final : public DeviceWatch {
 public:
  // Only stores its arguments; nothing is watched until start() has succeeded.
  PulseDeviceWatch(std::unique_ptr<Connection> connection, std::uint32_t index,
                   GoneCallback on_gone)
      : connection_(std::move(connection)), index_(index), on_gone_(std::move(on_gone)) {}

  // Ends the connection before on_gone_ is destroyed, as the event thread may be calling it until
  // then.
  ~PulseDeviceWatch() override { connection_.reset(); }

  // Subscribes first and queries second, so that no removal slips through: one before the
  // subscription shows in the query, one after it arrives as an event. If both notice it, gone()
  // still fires once.
  std::expected<void, AudioError> start() {
    LoopLock lock(connection_->loop());
    // Losing the server counts as losing the device, since no removal event could arrive any more.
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
    // A missing device is an answer, not a failure: the watch starts and fires. Other errors make
    // start() fail, because the device's state is then unknown.
    if (!found && found.error().kind != ErrorKind::DeviceNotAvailable) return found;
    // Here the callback runs on the caller's thread with the loop lock held, before watch_device()
    // has returned, so it must not count on the caller having the watch yet.
    if (!found || query.devices.empty()) gone();
    return {};
  }

 private:
  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                       void* data) {
    auto* self = static_cast<PulseDeviceWatch*>(data);
    // The event type packs two values into one number: 0x21 splits into facility 0x01, a source,
    // and kind 0x20, a removal.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
        index == self->index_) {
      self->gone();
    }
  }

  // Event thread (or start(), lock held): once.
  void gone() {
    // The flag is set before the call, so a nested or later notice finds it set. It needs no
    // atomic, as the callers hold the loop lock or run on the event thread.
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

  // Selects which field of the server record default_name() reads: the source for input, the sink
  // for output.
  enum class Direction : std::uint8_t { Input, Output };

  std::expected<std::vector<DeviceInfo>, AudioError> input_devices() override {
    auto connection = Connection::open(options_.request_limit);
    if (!connection) return std::unexpected(connection.error());
    // Declared after the connection and so released before it: the loop must still exist when the
    // lock lets go. The other requests rely on the same order.
    LoopLock lock((*connection)->loop());
    SourceQuery query((*connection)->loop());
    auto done = run_query(
        **connection, query,
        pa_context_get_source_info_list((*connection)->context(), &SourceQuery::on_source, &query),
        "device list");
    if (!done) return std::unexpected(done.error());
    // The explicit move is needed because a member of a local object would otherwise be copied.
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
    // libpulse wants null-terminated strings, which a string_view does not promise, hence the
    // copies.
    const std::string module(name);
    const std::string text(argument);
    LoopLock lock((*connection)->loop());
    struct Loaded {
      pa_threaded_mainloop* loop;
      // PA_INVALID_INDEX is both the starting value and what libpulse passes when loading failed,
      // so one check after the wait covers both.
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
    // Reached when the server answered but did not unload the module; its error code gives the
    // reason.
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
    } list{(*connection)->loop(), {}};
    auto done = (*connection)
                    ->finish(pa_context_get_module_info_list(
                                 (*connection)->context(),
                                 [](pa_context*, const pa_module_info* info, int eol, void* data) {
                                   auto* l = static_cast<List*>(data);
                                   if (eol < 0) l->failed = true;
                                   if (eol == 0 && info != nullptr && !l->out_of_memory) {
                                     try {
                                       // Null text becomes an empty string, as a std::string must
                                       // not be built from a null pointer.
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
    // A list cut short is never returned as if it were complete.
    if (list.out_of_memory)
      return std::unexpected(AudioError{ErrorKind::ResourceExhausted, "out of memory"});
    if (list.failed) return std::unexpected((*connection)->last_error());
    return std::move(list.modules);
  }

  // Works in a fixed order: check the request locally, open the connection, read the device's
  // channel map, then hand the connection to the stream and connect it. The callbacks are moved in
  // late but are consumed even when connecting fails.
  std::expected<std::unique_ptr<InputStream>, AudioError> build_input_stream(
      const DeviceInfo& device, const StreamConfig& config, DataCallback on_data,
      ErrorCallback on_error) override {
    const pa_sample_spec format{pulse_format(config.format), config.sample_rate,
                                static_cast<std::uint8_t>(config.channels)};
    // The channel count is tested before narrowing, because the cast to 8 bits wraps: 258 channels
    // would become 2 and pass the spec check.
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
      // The block ends the lock before the connection moves into the stream, whose connect() takes
      // the lock itself.
      LoopLock lock((*connection)->loop());
      SourceQuery query((*connection)->loop());
      auto found = run_query(
          **connection, query,
          pa_context_get_source_info_by_name((*connection)->context(), device.name.c_str(),
                                             &SourceQuery::on_source, &query),
          "device query");
      if (!found) return std::unexpected(found.error());
      // Covers a query that ends without an error and without a record.
      if (query.maps.empty()) {
        return std::unexpected(AudioError{ErrorKind::DeviceNotAvailable, "No such entity"});
      }
      map = query.maps.front();
      // The map must have as many channels as the spec, or the stream cannot be created. Asking a
      // stereo device for one channel thus replaces its map with the mono default. Where no
      // standard layout exists for the count, the extended call fills the remaining channels with
      // auxiliary positions.
      if (map.channels != format.channels &&
          pa_channel_map_init_auto(&map, format.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
        pa_channel_map_init_extend(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
      }
    }

    // Built on the heap because libpulse keeps its address. The frame size comes from the
    // requested format: one F32 channel gives 4 bytes.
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
    // On failure the watch is destroyed here, and its connection and callback with it.
    if (auto started = watch->start(); !started) return std::unexpected(started.error());
    return watch;
  }

  bool microphone_authorized() override {
    auto devices = input_devices();
    // A server that cannot be reached counts as no permission; the error itself is lost here.
    if (!devices) return false;
    for (const auto& device : *devices) {
      if (!device.monitor) return true;
    }
    return false;
  }

 private:
  // Serves both default-device requests. The callback cannot capture anything, as libpulse takes a
  // plain function pointer, so the direction travels in the struct beside the result.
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
                                     // A null or empty name leaves the optional unset, which
                                     // callers see as no default device rather than an error. The
                                     // text is copied because it lasts only for the callback.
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

  // Not changed after construction, so concurrent requests can read it without a lock.
  PulseOptions options_;
};

}  // namespace

// Makes a new system at each call; sharing a single one is the job of system().
std::shared_ptr<AudioSystem> make_pulse_system(PulseOptions options) {
  return std::make_shared<PulseAudioSystem>(options);
}

}  // namespace parlix::platform::audio
