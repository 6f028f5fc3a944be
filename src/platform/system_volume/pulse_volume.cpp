/*
 * Lists and sets the volumes of sinks and sources through libpulse's threaded main loop. Each list
 * or set opens its own connection, takes the loop lock, starts an operation and waits for it in
 * finish, while callbacks on the loop's thread fill an object on the caller's stack. That shared
 * object is why the lock is held from the start of the operation until the result has been read.
 * set_volume first reads the device, because scaling needs its present channel volumes. The public
 * functions convert between PulseAudio's units and per cent or fractions.
 */
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio/pulse_connection.hpp"
#include "platform/system_volume/os_volume.hpp"

namespace parlix::platform::system_volume::pulse {
namespace {

using audio::pulse::Connection;
using audio::pulse::error_of;
using audio::pulse::LoopLock;

// libpulse's text for an error code.
std::string server_text(int error) { return error_of(error).message; }

// An empty name keeps every time-out text to the bare "timed out".
std::expected<std::unique_ptr<Connection>, std::string> open_connection() {
  auto connection = Connection::open(kRequestLimit, {});
  if (!connection) return std::unexpected(std::move(connection.error().message));
  return std::move(*connection);
}

// Lock held. Waits for an operation to end; the error is the server's (or libpulse's) text.
std::expected<void, std::string> finish(Connection& connection, pa_operation* op) {
  auto done = connection.finish(op, {});
  if (!done) return std::unexpected(std::move(done.error().message));
  return {};
}

std::string failed(std::string_view what, std::string_view why) {
  return std::string(what) + " failed: " + std::string(why);
}

// The loudest channel as a fraction of the nominal level.
double loudest(const pa_cvolume& volume) {
  // An invalid volume counts as 0. Otherwise PA_VOLUME_NORM, 65536, is 1.0, so a loudest channel
  // of 52429 gives about 0.8.
  if (pa_cvolume_valid(&volume) == 0) return 0.0;
  return static_cast<double>(pa_cvolume_max(&volume)) / PA_VOLUME_NORM;
}

std::uint8_t per_cent(const pa_cvolume& volume) {
  // Rounding turns 80.0003 into 80. The cap at 255 comes before the cast, since a larger value
  // would not fit the result type.
  return static_cast<std::uint8_t>(std::min(255.0, std::round(loudest(volume) * 100.0)));
}

// One device as a list callback delivers it; copied on the event thread.
struct Device {
  std::uint32_t index = 0;
  std::string name;
  pa_cvolume volume{};
  bool monitor = false;
};

// Collects what the list callbacks deliver, one device per call. It must outlive the operation it
// is passed to, as the callbacks reach it through a raw pointer.
struct DeviceQuery {
  explicit DeviceQuery(pa_threaded_mainloop* l) : loop(l) {}
  pa_threaded_mainloop* loop;
  std::vector<Device> devices;
  bool failed = false;
  bool out_of_memory = false;

  void add(std::uint32_t index, const char* name, const pa_cvolume& volume, bool monitor) {
    if (out_of_memory) return;
    // An exception must not travel through libpulse's C frames, so it becomes a flag that
    // run_query reports afterwards.
    try {
      devices.push_back(Device{index, name != nullptr ? name : "", volume, monitor});
    } catch (...) {
      out_of_memory = true;
    }
  }

  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* q = static_cast<DeviceQuery*>(data);
    if (eol != 0) {
      // A positive eol is the normal end of the list, a negative one an error; neither call
      // carries a device.
      if (eol < 0) q->failed = true;
    } else if (info != nullptr) {
      q->add(info->index, info->name, info->volume, false);
    }
    // Wakes the thread that waits on the loop; the 0 means the callback does not wait for that
    // thread to accept.
    pa_threaded_mainloop_signal(q->loop, 0);
  }

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<DeviceQuery*>(data);
    if (eol != 0) {
      if (eol < 0) q->failed = true;
    } else if (info != nullptr) {
      // A monitor source names the sink it listens to; other sources carry PA_INVALID_INDEX there.
      q->add(info->index, info->name, info->volume, info->monitor_of_sink != PA_INVALID_INDEX);
    }
    pa_threaded_mainloop_signal(q->loop, 0);
  }
};

// Lock held. A record the server could not give (a device that went) fails the query.
std::expected<void, std::string> run_query(Connection& connection, DeviceQuery& query,
                                           pa_operation* op) {
  // The operation must have ended before the flags are looked at, since the callbacks may set them
  // until then.
  auto done = finish(connection, op);
  if (!done) return done;
  if (query.out_of_memory) return std::unexpected("out of memory");
  if (query.failed) return std::unexpected(connection.last_error().message);
  return {};
}

enum class Kind { Sink, Source };

std::expected<std::vector<Device>, std::string> list(Kind kind) {
  auto connection = open_connection();
  if (!connection) return std::unexpected(connection.error());
  // Declared after the connection and before the query, so on return the query goes first, then
  // the lock is released, and only then is the connection destroyed.
  LoopLock lock((*connection)->loop());
  DeviceQuery query((*connection)->loop());
  pa_context* c = (*connection)->context();
  pa_operation* op = kind == Kind::Sink
                         ? pa_context_get_sink_info_list(c, &DeviceQuery::on_sink, &query)
                         : pa_context_get_source_info_list(c, &DeviceQuery::on_source, &query);
  if (auto done = run_query(**connection, query, op); !done) {
    return std::unexpected(done.error());
  }
  return std::move(query.devices);
}

// Reads the device's channel volumes, scales them so the loudest is at `target` and writes
// them back, all on one connection.
std::expected<void, std::string> set_volume(Kind kind, std::uint32_t index, pa_volume_t target,
                                            std::string_view read_what, std::string_view set_what) {
  auto connection = open_connection();
  if (!connection) return std::unexpected(failed(set_what, connection.error()));
  LoopLock lock((*connection)->loop());
  pa_context* c = (*connection)->context();
  DeviceQuery query((*connection)->loop());
  pa_operation* read =
      kind == Kind::Sink
          ? pa_context_get_sink_info_by_index(c, index, &DeviceQuery::on_sink, &query)
          : pa_context_get_source_info_by_index(c, index, &DeviceQuery::on_source, &query);
  if (auto done = run_query(**connection, query, read); !done) {
    return std::unexpected(failed(read_what, done.error()));
  }
  // A query can end without an error and without a device; that is reported as a missing entity.
  if (query.devices.empty())
    return std::unexpected(failed(read_what, server_text(PA_ERR_NOENTITY)));
  pa_cvolume volume = query.devices.front().volume;
  if (pa_cvolume_valid(&volume) == 0) {
    return std::unexpected(failed(read_what, server_text(PA_ERR_INVALID)));
  }
  // Keeps the ratio between channels: 40% and 80% with a target of 20% become 10% and 20%. When
  // all channels are at zero there is no ratio, and libpulse sets each to the target.
  pa_cvolume_scale(&volume, target);

  struct Outcome {
    pa_threaded_mainloop* loop;
    int success = 0;
  } outcome{(*connection)->loop()};
  // The lambda captures nothing, so it converts to the plain function pointer libpulse takes; its
  // state comes in through data.
  auto on_done = [](pa_context*, int success, void* data) {
    auto* o = static_cast<Outcome*>(data);
    o->success = success;
    pa_threaded_mainloop_signal(o->loop, 0);
  };
  pa_operation* write =
      kind == Kind::Sink
          ? pa_context_set_sink_volume_by_index(c, index, &volume, on_done, &outcome)
          : pa_context_set_source_volume_by_index(c, index, &volume, on_done, &outcome);
  if (auto done = finish(**connection, write); !done) {
    return std::unexpected(failed(set_what, done.error()));
  }
  // The operation can complete although the server refused the change, so the success flag is
  // checked apart from the wait.
  if (outcome.success == 0)
    return std::unexpected(failed(set_what, (*connection)->last_error().message));
  return {};
}

// Negative fractions become 0 and large ones stop at PA_VOLUME_MAX. 0.2 gives 13107.2, rounded to
// 13107, which per_cent reads back as 20.
pa_volume_t to_volume(double fraction) {
  const double raw = std::round(std::max(0.0, fraction) * PA_VOLUME_NORM);
  return static_cast<pa_volume_t>(std::min(raw, static_cast<double>(PA_VOLUME_MAX)));
}

}  // namespace

std::expected<std::vector<OutputVolume>, std::string> output_volumes() {
  auto devices = list(Kind::Sink);
  if (!devices) return std::unexpected(failed("read audio device list", devices.error()));
  std::vector<OutputVolume> out;
  out.reserve(devices->size());
  for (auto& d : *devices)
    out.push_back(OutputVolume{d.index, per_cent(d.volume), std::move(d.name)});
  return out;
}

std::expected<void, std::string> set_output_volume(std::uint32_t device_id, std::uint8_t volume) {
  // The per cent is not held to 100: 130 becomes the fraction 1.3 and amplifies the sink.
  return set_volume(Kind::Sink, device_id, to_volume(volume / 100.0), "read output volume",
                    "set output volume");
}

std::expected<std::vector<InputVolume>, std::string> input_volumes() {
  auto devices = list(Kind::Source);
  if (!devices) return std::unexpected(failed("read audio device list", devices.error()));
  std::vector<InputVolume> out;
  for (auto& d : *devices) {
    // A monitor carries what a sink plays, not a microphone. Skipping it shifts nothing, because
    // device_id is the server's index and not a position in this list.
    if (d.monitor) continue;
    out.push_back(InputVolume{std::move(d.name), d.index, static_cast<float>(loudest(d.volume))});
  }
  return out;
}

std::expected<void, std::string> set_input_volume(std::uint32_t device_id, float volume) {
  // A volume that is no number is refused rather than read as silence.
  if (!std::isfinite(volume)) {
    return std::unexpected(failed("set input volume", server_text(PA_ERR_INVALID)));
  }
  // Unlike outputs, inputs are not amplified: 1.7 is written as 1.0.
  const double wanted = std::clamp(static_cast<double>(volume), 0.0, 1.0);
  return set_volume(Kind::Source, device_id, to_volume(wanted), "read input volume",
                    "set input volume");
}

}  // namespace parlix::platform::system_volume::pulse
