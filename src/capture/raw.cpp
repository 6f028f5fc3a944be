/*
 * Opens a microphone as a plain input stream and feeds it through a ring to a pipeline thread. The
 * start path resolves the requested name to a device, creates the transport, moves its writer into
 * the data callback and its reader into the pipeline, and only then lets the stream play. The
 * callbacks and the returned capture object share one health record, where frames, gaps, xruns and
 * the first failure are noted. The stream's callback owns the writer, so the stream must be
 * destroyed before the pipeline is joined.
 */
#include "capture/raw.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/device.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "platform/audio/audio.hpp"

namespace parlix::capture {
namespace {

namespace pa = platform::audio;

constexpr std::string_view kRawLog = "parlix_lib::capture::raw";

// The device as the sound layer describes it, chosen by display name (empty: the default).
std::expected<pa::DeviceInfo, CaptureError> resolve_device(pa::AudioSystem& system,
                                                           std::string_view name) {
  // Set only when the caller named no device; it then also decides below which field is matched
  // and which error is returned.
  std::optional<std::string> default_name;
  if (name.empty()) {
    auto queried = system.default_input_name();
    if (!queried) {
      PARLIX_LOG_WARN(kRawLog, "capture input: default input query failed: {}",
                      queried.error().message);
    }
    // Two levels: the query itself may fail, or succeed and report no default. Both end in the
    // same error, and only the first is logged.
    if (!queried || !*queried) {
      return std::unexpected(CaptureError::RawUnavailable("No default input device available"));
    }
    default_name = std::move(**queried);
  }
  auto devices = system.input_devices();
  if (!devices) {
    return std::unexpected(CaptureError::RawUnavailable(
        fmt::format("Failed to enumerate devices: {}", devices.error().message)));
  }
  // Monitors of output devices are not microphones: with no microphone left the server falls
  // back to one as its default, and recording it would take down whatever plays.
  for (auto& d : *devices) {
    if (d.monitor) continue;
    // The default is matched by the server's internal name, a requested device by its description:
    // "line_in" against "Line Input". With duplicate descriptions the first in the list wins.
    if (default_name ? d.name == *default_name : d.description == name) {
      return std::move(d);
    }
  }
  // Reached when the default is a monitor, skipped above, or has left the list since the query.
  if (default_name) {
    return std::unexpected(CaptureError::RawUnavailable("No default input device available"));
  }
  return std::unexpected(CaptureError::RawUnavailable(fmt::format("Device '{}' not found", name)));
}

// The lookup serves only the log line, so it is skipped when Info is off, and its failure does not
// stop the start.
void log_input(std::string_view name) {
  if (!logging::would_log(logging::Level::Info, kRawLog)) return;
  auto found = device::find_input_device_id(name);
  if (found) {
    PARLIX_LOG_INFO(kRawLog, "capture input: backend=raw {}",
                    device::describe_input_device(*found));
  } else {
    PARLIX_LOG_INFO(kRawLog, "capture input: backend=raw device lookup failed: {}", found.error());
  }
}

// T must be the stream's sample format, because the byte length handed on is computed from its
// size.
template <class T>
pa::DataCallback data_callback(CaptureWriter writer, std::uint16_t channels, std::uint32_t choice) {
  return [writer = std::move(writer), channels, choice](const pa::InputBuffer& buffer) mutable {
    // A null buffer still carries a frame count, which is the length of the gap.
    if (buffer.data == nullptr) {
      raw::push_gap(buffer.frames, writer);
      return;
    }
    // 480 stereo frames of 16-bit samples give 480 * 2 * 2 = 1920 bytes.
    const std::size_t bytes = buffer.frames * channels * sizeof(T);
    raw::push_frames<T>(std::span<const std::byte>(buffer.data, bytes), channels, choice, writer);
  };
}

}  // namespace

RawCapture::RawCapture(std::unique_ptr<pa::InputStream> stream,
                       std::shared_ptr<CaptureHealth> health)
    : stream_(std::move(stream)), health_(std::move(health)) {}

// Defined here because the header only forward-declares InputStream, and unique_ptr needs the
// complete type to delete it. health_ is released before stream_, but the error callback holds its
// own reference, so the record outlives the stream.
RawCapture::~RawCapture() = default;

namespace raw {

void push_gap(std::size_t frames, CaptureWriter& writer) noexcept {
  CaptureHealth& health = writer.health();
  health.captured_frames.fetch_add(frames, std::memory_order_relaxed);
  health.lost_frames.fetch_add(frames, std::memory_order_relaxed);
}

void record_stream_error(pa::ErrorKind kind, CaptureHealth& health) noexcept {
  if (pa::is_fatal(kind)) {
    health.failure.set(pa::kind_name(kind));
  } else {
    health.xruns.fetch_add(1, std::memory_order_relaxed);
  }
}

std::expected<StartedBackend, CaptureError> start(const BackendRequest& request) {
  log_input(request.device_name);
  auto system = pa::system();
  auto device = resolve_device(*system, request.device_name);
  if (!device) return std::unexpected(device.error());

  const pa::StreamConfig config = device->config;
  // push_frames drops everything for zero channels, so without this check the start would succeed
  // and record nothing.
  if (config.channels == 0) {
    return std::unexpected(CaptureError::RawUnavailable("input has zero channels"));
  }
  // On a stereo device a request for 2 stays 2, while 3 becomes 0, the mean, and is not logged.
  const std::uint32_t choice = channel_choice(request.input_channel, config.channels);
  if (choice != 0) {
    PARLIX_LOG_INFO(kRawLog, "capture input: channel={} of {} (device={})", choice, config.channels,
                    json::debug_quoted(request.device_name));
  }

  auto transport = transport::new_transport(config.sample_rate);
  if (!transport) return std::unexpected(transport.error());
  // Taken before the switch, which moves the writer out of the transport.
  std::shared_ptr<CaptureHealth> health = transport->writer.shared_health();

  pa::DataCallback on_data;
  // The format is settled once here, so the real-time callback has no format branch per sample.
  switch (config.format) {
    case pa::SampleFormat::F32:
      on_data = data_callback<float>(std::move(transport->writer), config.channels, choice);
      break;
    case pa::SampleFormat::I16:
      on_data = data_callback<std::int16_t>(std::move(transport->writer), config.channels, choice);
      break;
    case pa::SampleFormat::U16:
      on_data = data_callback<std::uint16_t>(std::move(transport->writer), config.channels, choice);
      break;
    default:
      // The writer goes with the transport here, which marks the health record closed.
      return std::unexpected(CaptureError::RawUnavailable(
          fmt::format("Неподдерживаемый формат: {}", pa::short_name(config.format))));
  }
  pa::ErrorCallback on_error = [health](pa::ErrorKind kind) { record_stream_error(kind, *health); };

  auto stream =
      system->build_input_stream(*device, config, std::move(on_data), std::move(on_error));
  if (!stream) {
    return std::unexpected(CaptureError::RawUnavailable(
        fmt::format("build_input_stream: {}", stream.error().message)));
  }

  // Spawned before play, so that the reader is already in place when the first frames arrive. If
  // it fails, the local stream is destroyed on return and takes the writer along.
  auto pipeline =
      pipeline::spawn(config.sample_rate, std::move(transport->reader), request.recording);
  if (!pipeline) return std::unexpected(pipeline.error());

  if (auto played = (*stream)->play(); !played) {
    // Destroying the stream first releases the writer, so the pipeline has no more input to wait
    // for when it is joined. A join error is only logged; the caller gets the play error that
    // caused it.
    stream->reset();
    auto joined = std::move(*pipeline).join();
    if (!joined) {
      PARLIX_LOG_WARN(kRawLog, "raw capture pipeline join after play failure: {}",
                      joined.error().display());
    }
    return std::unexpected(CaptureError::RawUnavailable(
        fmt::format("Не удалось запустить захват аудио: {}", played.error().message)));
  }

  return StartedBackend{std::make_unique<RawCapture>(std::move(*stream), std::move(health)),
                        std::move(*pipeline)};
}

}  // namespace raw
}  // namespace parlix::capture
