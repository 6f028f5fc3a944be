/*
 * Sets up an echo canceller in the sound server for one capture, checks what it delivers, and
 * passes its samples to the transport ring and the pipeline. VpioAccess::start runs the sequence,
 * leaning on helpers that write and parse module arguments, judge formats and routes, and clear
 * modules left by ended processes. Once the stream plays, samples go from the server's callback
 * through the writer in CallbackCtx into the ring, which the pipeline reads, while errors go to a
 * shared health record. The writer and the pipeline must be in place before play(). What start
 * acquires is held by a local VpioCapture from the outset, so an early return closes the stream
 * and unloads the modules.
 */
#include "capture/vpio.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <span>
#include <thread>
#include <utility>

#include "capture/raw.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "platform/audio/audio.hpp"

namespace parlix::capture {

namespace pa = platform::audio;

namespace vpio {
namespace {

constexpr std::string_view kVpioLog = "parlix_lib::capture::vpio";
// The canceller's reference is the default output's monitor, played through a loopback into
// its sink, whose own output goes to a silent sink of ours.
constexpr std::string_view kOutputStrategy = "monitor-loopback-reference";
// Short, so that the reference reaches the canceller before the echo does.
constexpr int kLoopbackLatencyMs = 20;

// Numbers the captures of this process. Joined with the process id it keeps source names apart:
// process 4242 makes parlix_voice_4242_0, then parlix_voice_4242_1.
std::atomic<std::uint64_t> next_capture{0};

std::string step_failed(std::string_view step, std::string_view why) {
  return fmt::format("VPIO {} failed: {}", step, why);
}

template <class T>
std::string some_or_none(const std::optional<T>& value) {
  if (!value) return "None";
  // A bool has its own branch because the cast below would print true as Some(1).
  if constexpr (std::is_same_v<T, bool>) {
    return *value ? "Some(true)" : "Some(false)";
  } else {
    return fmt::format("Some({})", static_cast<unsigned>(*value));
  }
}

// The result points into the given vector, so it is valid only while that vector lives unchanged.
// Null means the id is not listed.
const pa::DeviceInfo* with_index(const std::vector<pa::DeviceInfo>& devices, device::DeviceId id) {
  for (const auto& d : devices) {
    if (d.index == id) return &d;
  }
  return nullptr;
}

bool process_alive(long pid) {
  // Zero and negative values address process groups in kill, and a value above INT_MAX would not
  // survive the cast to pid_t, so neither reaches the call.
  if (pid <= 0 || pid > INT_MAX) return false;
  // Signal 0 delivers nothing and only tests whether the process exists. EPERM means it exists but
  // belongs to another user, which counts as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

// The data and error callbacks' context. It stays at one address until after the stream is
// closed. The starting thread fills the slot and publishes the writer once, before the stream
// plays; the callbacks only read it. Until then nothing reaches the ring (and nothing is
// counted): the stream is still corked.
struct CallbackCtx {
  // Empty at first because the ring's size depends on the rate of the opened stream, and opening
  // that stream already needs this context.
  std::optional<CaptureWriter> slot;
  std::atomic<CaptureWriter*> writer{nullptr};

  void install(CaptureWriter w) {
    slot.emplace(std::move(w));
    // The release store pairs with the acquire loads in the callbacks: a callback that sees the
    // pointer also sees the finished writer behind it.
    writer.store(&*slot, std::memory_order_release);
  }
};

// Owns the modules loaded for one capture and unloads each of them, once, newest first, when
// it goes: the loopback before the canceller it plays into, the canceller before its sink.
class ModuleGuard {
 public:
  // The shared pointer keeps the audio system alive until the destructor has made its last unload
  // call.
  explicit ModuleGuard(std::shared_ptr<pa::AudioSystem> system) : system_(std::move(system)) {}
  // A copy would hold the same indices and unload each module a second time.
  ModuleGuard(const ModuleGuard&) = delete;
  ModuleGuard& operator=(const ModuleGuard&) = delete;

  ~ModuleGuard() {
    for (auto it = indices_.rbegin(); it != indices_.rend(); ++it) unload(*it);
  }

  // Reserves first, so that a loaded module is always kept.
  std::expected<std::uint32_t, pa::AudioError> load(std::string_view name,
                                                    std::string_view argument) {
    indices_.reserve(indices_.size() + 1);
    auto index = system_->load_module(name, argument);
    // A failed load records nothing and leaves the earlier modules loaded; they go when the guard
    // does.
    if (index) indices_.push_back(*index);
    return index;
  }

 private:
  void unload(std::uint32_t index) {
    // This runs from the destructor, so a failure can only be logged, and the remaining modules
    // still get their turn.
    auto unloaded = system_->unload_module(index);
    if (unloaded) {
      PARLIX_LOG_DEBUG(kVpioLog, "VPIO module {} unloaded", index);
    } else if (unloaded.error().kind == pa::ErrorKind::DeviceNotAvailable) {
      // The server unloads a filter itself when its microphone or sink goes away.
      PARLIX_LOG_DEBUG(kVpioLog, "VPIO module {} was already gone: {}", index,
                       unloaded.error().message);
    } else {
      PARLIX_LOG_WARN(kVpioLog, "VPIO module {} unload failed: {}", index,
                      unloaded.error().message);
    }
  }

  std::shared_ptr<pa::AudioSystem> system_;
  std::vector<std::uint32_t> indices_;
};

}  // namespace vpio

// Defined here, where CallbackCtx and ModuleGuard are complete: the unique_ptr members need the
// full types to destroy them.
VpioCapture::VpioCapture() = default;

VpioCapture::~VpioCapture() {
  // The resets are spelled out so that the order holds even if the fields are rearranged. The
  // modules go last because the stream records from a source that one of them provides.
  listener_.reset();
  // No callback runs once the stream is closed, so the writer can go after it.
  stream_.reset();
  ctx_.reset();
  module_.reset();
}

namespace vpio {

// A packet is one frame, as usual for uncompressed samples. On a little-endian host mono F32 gives
// flags 0x9, 4 bytes per frame and 32 bits, while stereo I16 gives flags 0xc, 4 bytes per frame
// and 16 bits.
VoiceFormat voice_format_of(const pa::StreamConfig& config) {
  const auto bytes = static_cast<std::uint32_t>(pa::bytes_per_sample(config.format));
  std::uint32_t flags = kFlagIsPacked;
  switch (config.format) {
    case pa::SampleFormat::F32:
    case pa::SampleFormat::F64:
      flags |= kFlagIsFloat;
      break;
    case pa::SampleFormat::I8:
    case pa::SampleFormat::I16:
    case pa::SampleFormat::I24:
    case pa::SampleFormat::I32:
    case pa::SampleFormat::I64:
      flags |= kFlagIsSignedInteger;
      break;
    // Formats not listed get neither the float nor the signed flag, and accepted() then refuses
    // them.
    default:
      break;
  }
  if constexpr (std::endian::native == std::endian::big) flags |= kFlagIsBigEndian;
  const std::uint32_t frame = bytes * config.channels;
  return VoiceFormat{static_cast<double>(config.sample_rate),
                     kFormatLinearPcm,
                     flags,
                     frame,
                     1,
                     frame,
                     config.channels,
                     bytes * 8};
}

std::string describe(const VoiceFormat& f) {
  return fmt::format(
      "rate={} id={:#x} flags={:#x} bytes_packet={} frames_packet={} bytes_frame={} channels={} "
      "bits={}",
      f.sample_rate, f.format_id, f.format_flags, f.bytes_per_packet, f.frames_per_packet,
      f.bytes_per_frame, f.channels_per_frame, f.bits_per_channel);
}

// The rate limits are the ring's capacity limits because start() makes the ring one second long,
// so the rate is also its capacity in frames. Flag bits above the low four are ignored. The sizes
// matter beside the flags: mono F64 also has flags 0x9 but is refused for its 8 bytes per frame.
bool accepted(const VoiceFormat& f) {
  const double rate = f.sample_rate;
  const bool rate_ok = std::isfinite(rate) && rate == std::floor(rate) &&
                       rate >= transport::kMinCapacity && rate <= transport::kMaxCapacity;
  return rate_ok && f.format_id == kFormatLinearPcm &&
         (f.format_flags & 0xF) == (kFlagIsFloat | kFlagIsPacked) && f.bytes_per_packet == 4 &&
         f.frames_per_packet == 1 && f.bytes_per_frame == 4 && f.channels_per_frame == 1 &&
         f.bits_per_channel == 32;
}

std::expected<ValidatedVoiceFormat, CaptureError> read_validated_voice_format(
    const pa::InputStream& stream) {
  // Reads what the server settled on, which may differ from the configuration that was asked for.
  auto delivered = stream.delivered();
  if (!delivered) {
    return std::unexpected(CaptureError::VoiceFormatUnsupported(
        fmt::format("stream format readback failed: {}", delivered.error().message)));
  }
  const VoiceFormat format = voice_format_of(delivered->config);
  if (!accepted(format)) {
    return std::unexpected(CaptureError::VoiceFormatUnsupported(describe(format)));
  }
  // Without this check a fragment size of zero would pass start()'s comparison with the ring
  // capacity and prove nothing.
  if (delivered->fragment_frames == 0) {
    return std::unexpected(CaptureError::VoiceFormatUnsupported(
        "maximum frames per slice readback failed: the server reported no fragment size"));
  }
  return ValidatedVoiceFormat{format, delivered->fragment_frames, delivered->config.sample_rate};
}

// Suppose filter 12 is reported and microphone 3 is selected. Sub-devices 3 and 7, with 7 a
// monitor, leave only 3 and give true; sub-devices 3 and 5, both microphones, give false because
// it is unclear which one is heard.
std::expected<bool, CaptureError> route_uses_selected_input(device::DeviceId reported,
                                                            device::DeviceId selected,
                                                            const SubdeviceQuery& subdevices) {
  // A direct match needs neither query, so it holds even when the server's lists cannot be read.
  if (reported == selected) return true;
  auto ids = subdevices(reported);
  if (!ids) return std::unexpected(CaptureError::VoiceRouteUnsupported(ids.error()));
  auto devices = pa::system()->input_devices();
  if (!devices) {
    return std::unexpected(CaptureError::VoiceRouteUnsupported(
        fmt::format("input device list unavailable: {}", devices.error().message)));
  }
  // Only sub-devices that record count: inputs the server lists, its speaker monitors aside.
  std::vector<device::DeviceId> inputs;
  for (device::DeviceId id : *ids) {
    // An id the server does not list is dropped like a monitor, so it neither helps nor spoils the
    // match.
    const pa::DeviceInfo* d = with_index(*devices, id);
    if (d != nullptr && !d->monitor) inputs.push_back(id);
  }
  // An empty list gives false, and an id that occurs twice counts twice and fails the size test.
  return inputs.size() == 1 && inputs.front() == selected;
}

// The builders below insert names without quotes, so a space, a quote or an equals sign could
// start another argument. "alsa_input.usb-mic_1" passes, while "mic sink_name=x" fails at the
// space. Letters are compared by range, so the locale has no influence.
bool safe_argument_value(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':' || c == '@' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Quotes are removed but the text inside is kept whole, so a value can itself be an argument list.
// From aec_method=webrtc aec_args="a=1 b=0" come webrtc and the text a=1 b=0, which a second call
// can split. There are no escape characters.
std::map<std::string, std::string, std::less<>> parse_module_arguments(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t key_start = i;
    while (i < text.size() && text[i] != '=' && !space(text[i])) ++i;
    const std::string_view key = text.substr(key_start, i - key_start);
    // The index stands on a space or at the end here, so the next round skips the space and the
    // loop moves on.
    if (i >= text.size() || text[i] != '=') continue;  // a word without a value
    ++i;
    std::string value;
    // A quote counts only as the first character of a value, and only the same quote closes it.
    // That lets a single-quoted value contain double quotes.
    if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
      const char quote = text[i++];
      const std::size_t end = text.find(quote, i);
      // An unclosed quote takes the rest of the text. The end is tested separately because npos +
      // 1 wraps to 0 and would restart the scan.
      const std::size_t stop = end == std::string_view::npos ? text.size() : end;
      value = std::string(text.substr(i, stop - i));
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else {
      const std::size_t start = i;
      while (i < text.size() && !space(text[i])) ++i;
      value = std::string(text.substr(start, i - start));
    }
    // A value without a key is read past but not stored. When a key is repeated, the last value
    // wins.
    if (!key.empty()) out.insert_or_assign(std::string(key), std::move(value));
  }
  return out;
}

// The names are inserted as they are, so the caller must have checked them. The reference sink's
// name has to agree with loopback_arguments, and aec_method and aec_args are read back by
// voice_processing_summary.
std::string echo_cancel_arguments(std::string_view source_name, std::string_view source_master,
                                  std::optional<std::string_view> sink_master) {
  // The filter must not draw other programs' "phone" streams to itself (the module names
  // that role by default), so the intended roles are cleared.
  std::string out = fmt::format("source_name={} sink_name={}{} source_master={}", source_name,
                                source_name, kReferenceSuffix, source_master);
  if (sink_master) out += fmt::format(" sink_master={}", *sink_master);
  // Mono float32 is what start() later requests and accepted() demands. Values that contain spaces
  // are quoted, and the property lists use single quotes outside because they carry double quotes
  // inside.
  out +=
      " format=float32 channels=1 aec_method=webrtc"
      " aec_args=\"high_pass_filter=1 noise_suppression=1 analog_gain_control=0"
      " digital_gain_control=1 extended_filter=1\""
      " source_properties='device.intended_roles=\"\" device.description=\"Parlix voice input\"'"
      " sink_properties='device.intended_roles=\"\""
      " device.description=\"Parlix voice reference\"'";
  return out;
}

// owning_capture strips this same suffix from sink_name to recognise the sink later, so the two
// must change together.
std::string null_sink_arguments(std::string_view source_name) {
  return fmt::format(
      "sink_name={}{} sink_properties='device.intended_roles=\"\""
      " device.description=\"Parlix voice playback\"'",
      source_name, kPlaybackSuffix);
}

// The sink named here is created by the canceller, so that module has to be loaded first. For
// parlix_voice_42_0 the target is parlix_voice_42_0_reference.
std::string loopback_arguments(std::string_view source_name, std::string_view monitor) {
  return fmt::format(
      "source={} sink={}{} source_dont_move=true sink_dont_move=true latency_msec={}"
      " sink_input_properties='media.name=\"Parlix voice reference\"'"
      " source_output_properties='media.name=\"Parlix voice reference\"'",
      monitor, source_name, kReferenceSuffix, kLoopbackLatencyMs);
}

// With the arguments start() passes, analog_gain_control=0 and digital_gain_control=1, this gives
// agc true and bypass false. A list that cannot be read leaves the fields absent instead of
// failing the capture.
PlatformProcessing voice_processing_summary(pa::AudioSystem& system, std::uint32_t module) {
  PlatformProcessing out;
  auto modules = system.modules();
  if (!modules) return out;
  for (const auto& m : *modules) {
    if (m.index != module) continue;
    const auto args = parse_module_arguments(m.argument);
    const auto method = args.find("aec_method");
    if (method == args.end()) return out;
    if (method->second == "null") {
      out.bypass = true;
      out.agc = false;
    } else if (method->second == "webrtc") {
      out.bypass = false;
      std::map<std::string, std::string, std::less<>> processing;
      if (const auto aec = args.find("aec_args"); aec != args.end()) {
        // The quoted aec_args value is an argument list of its own, so it goes through the parser
        // again.
        processing = parse_module_arguments(aec->second);
      }
      // The server's defaults: analog gain control on, digital off.
      auto on = [&](std::string_view key, bool fallback) {
        const auto it = processing.find(key);
        if (it == processing.end()) return fallback;
        // Any other text, including an empty value, counts as off; the fallback applies only when
        // the key is missing.
        return it->second == "1" || it->second == "true" || it->second == "yes";
      };
      out.agc = on("analog_gain_control", true) || on("digital_gain_control", false);
    } else {
      // With another method some processing runs, but its gain control is not known here, so agc
      // stays absent.
      out.bypass = false;
    }
    return out;
  }
  return out;
}

// "parlix_voice_4242_7" gives 4242. "parlix_voice_4242_7_playback" gives none because the part
// after the first underscore is not all digits, so a suffix must be removed before calling this.
std::optional<long> owner_pid(std::string_view source_name) {
  if (!source_name.starts_with(kSourcePrefix)) return std::nullopt;
  const std::string_view rest = source_name.substr(kSourcePrefix.size());
  const std::size_t cut = rest.find('_');
  // Refuses a missing separator, an empty process id ("_7") and an empty counter ("4242_").
  if (cut == std::string_view::npos || cut == 0 || cut + 1 >= rest.size()) return std::nullopt;
  const std::string_view pid_text = rest.substr(0, cut);
  const std::string_view counter = rest.substr(cut + 1);
  // The counter is checked but not converted, so its length cannot overflow anything.
  for (char c : counter) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // Comparing the end pointer refuses trailing text such as "12x", and the error code catches
  // overflow. from_chars accepts a minus sign, so the sign needs its own test.
  if (ec != std::errc{} || end != pid_text.data() + pid_text.size() || pid <= 0 || pid > INT_MAX) {
    return std::nullopt;
  }
  return pid;
}

// Each kind of module carries the capture name under a different key. A loopback with
// sink=parlix_voice_42_0_reference belongs to parlix_voice_42_0. The canceller's suffix is empty,
// so its source name is taken whole.
std::optional<std::string> owning_capture(std::string_view module, std::string_view argument) {
  std::string_view key;
  std::string_view suffix;
  if (module == kModuleName) {
    key = "source_name";
  } else if (module == kNullSinkModule) {
    key = "sink_name";
    suffix = kPlaybackSuffix;
  } else if (module == kLoopbackModule) {
    key = "sink";
    suffix = kReferenceSuffix;
  } else {
    return std::nullopt;
  }
  const auto args = parse_module_arguments(argument);
  const auto value = args.find(key);
  if (value == args.end() || !value->second.ends_with(suffix)) return std::nullopt;
  std::string name = value->second.substr(0, value->second.size() - suffix.size());
  // This test keeps other programs' modules out of the sweep: a null sink called music_playback
  // has the right suffix but no process id of ours.
  if (!owner_pid(name)) return std::nullopt;
  return name;
}

std::size_t unload_stale_modules(pa::AudioSystem& system) {
  auto modules = system.modules();
  if (!modules) {
    PARLIX_LOG_WARN(kVpioLog, "VPIO stale module sweep: module list unavailable: {}",
                    modules.error().message);
    return 0;
  }
  struct Stale {
    int rank;
    std::uint32_t index;
    long pid;
    std::string capture;
  };
  std::vector<Stale> stale;
  for (const auto& m : *modules) {
    auto capture = owning_capture(m.name, m.argument);
    if (!capture) continue;
    // The dereference holds because owning_capture returns only names that owner_pid can read.
    const long pid = *owner_pid(*capture);
    // Modules of this process may serve another capture that is still running, so they are left
    // alone.
    if (pid == static_cast<long>(::getpid()) || process_alive(pid)) continue;
    // Whatever plays into a module goes before it: loopbacks, then cancellers, then sinks.
    const int rank = m.name == kLoopbackModule ? 0 : m.name == kModuleName ? 1 : 2;
    stale.push_back(Stale{rank, m.index, pid, std::move(*capture)});
  }
  // The sort is stable, so modules of equal rank keep the server's order.
  std::ranges::stable_sort(stale, {}, &Stale::rank);
  std::size_t removed = 0;
  for (const auto& s : stale) {
    if (auto unloaded = system.unload_module(s.index); unloaded) {
      // Only successful unloads count; a module that was already gone is left out of the total.
      ++removed;
      PARLIX_LOG_INFO(kVpioLog, "VPIO removed module {} left by ended process {} (source {})",
                      s.index, s.pid, s.capture);
    } else if (unloaded.error().kind != pa::ErrorKind::DeviceNotAvailable) {
      // One that went with the module it depended on is not reported.
      PARLIX_LOG_WARN(kVpioLog, "VPIO could not remove module {} left by ended process {}: {}",
                      s.index, s.pid, unloaded.error().message);
    }
  }
  return removed;
}

}  // namespace vpio

// VpioCapture names this struct as its friend, which gives start() access to the private
// constructor and fields.
struct VpioAccess {
  static std::expected<StartedBackend, CaptureError> start(const BackendRequest& request);
};

namespace {

using vpio::CallbackCtx;
using vpio::kVpioLog;

// The lambda keeps a bare pointer, so the context must outlive the stream. VpioCapture's
// destructor sees to that by closing the stream first.
pa::DataCallback data_callback(CallbackCtx* ctx) {
  return [ctx](const pa::InputBuffer& buffer) {
    CaptureWriter* writer = ctx->writer.load(std::memory_order_acquire);
    if (writer == nullptr) return;
    // A buffer without data stands for missing frames. It is passed on as a gap of that length and
    // not read.
    if (buffer.data == nullptr) {
      raw::push_gap(buffer.frames, *writer);
      return;
    }
    // The format check made sure the stream hands over 32-bit float mono.
    raw::push_frames<float>(std::span<const std::byte>(buffer.data, buffer.frames * sizeof(float)),
                            1, 0, *writer);
  };
}

// What is recorded here reaches start() through the health record, which its wait for the first
// frames probes.
pa::ErrorCallback error_callback(CallbackCtx* ctx) {
  return [ctx](pa::ErrorKind kind) {
    // Before the ring exists the stream is corked; a stream that died then fails its start.
    if (CaptureWriter* writer = ctx->writer.load(std::memory_order_acquire)) {
      raw::record_stream_error(kind, writer->health());
    }
  };
}

std::expected<pa::DeviceInfo, std::string> find_filter_source(pa::AudioSystem& system,
                                                              std::string_view name,
                                                              std::uint32_t module) {
  auto devices = system.input_devices();
  if (!devices) return std::unexpected(devices.error().message);
  for (auto& d : *devices) {
    // A source of the same name that belongs to another module is passed over. If the server
    // reports no owner, the name alone decides.
    if (d.name == name && (!d.owner_module || *d.owner_module == module)) return std::move(d);
  }
  return std::unexpected(fmt::format("no source {} from module {}", name, module));
}

// Serves the debug line only, so a failed query becomes text such as "unavailable (...)" and does
// not stop the start.
std::string id_list(const std::expected<std::vector<device::DeviceId>, std::string>& ids) {
  if (!ids) return fmt::format("unavailable ({})", ids.error());
  return fmt::format("[{}]", fmt::join(*ids, ", "));
}

}  // namespace

// Device and route problems are reported as VoiceRouteUnsupported, refused formats as
// VoiceFormatUnsupported, and failed server steps or absent frames as VoiceUnavailable. Errors
// from creating the ring or the pipeline are passed on unchanged.
std::expected<StartedBackend, CaptureError> VpioAccess::start(const BackendRequest& request) {
  using vpio::step_failed;
  auto system = pa::system();

  auto selected = device::find_input_device_id(request.device_name);
  if (!selected) return std::unexpected(CaptureError::VoiceRouteUnsupported(selected.error()));
  if (logging::would_log(logging::Level::Info, kVpioLog)) {
    PARLIX_LOG_INFO(kVpioLog, "capture input: backend=voice {}",
                    device::describe_input_device(*selected));
  }
  const auto started_at = std::chrono::steady_clock::now();
  PARLIX_LOG_DEBUG(kVpioLog, "VPIO startup: output_strategy={}", vpio::kOutputStrategy);

  // The module takes its microphone by name, not by id. The name is copied out because the device
  // list ends with the block below.
  std::string master;
  {
    auto devices = system->input_devices();
    if (!devices) {
      return std::unexpected(CaptureError::VoiceRouteUnsupported(
          step_failed("bind input device", devices.error().message)));
    }
    const pa::DeviceInfo* device = vpio::with_index(*devices, *selected);
    if (device == nullptr) {
      return std::unexpected(CaptureError::VoiceRouteUnsupported(
          step_failed("bind input device", fmt::format("device {} is gone", *selected))));
    }
    // The name goes into the module's argument text: one that could carry further
    // arguments is refused rather than quoted.
    if (!vpio::safe_argument_value(device->name)) {
      return std::unexpected(CaptureError::VoiceRouteUnsupported(step_failed(
          "bind input device", fmt::format("device name {} cannot be passed to the server",
                                           json::debug_quoted(device->name)))));
    }
    master = device->name;
  }
  // The monitor of the default output is the canceller's reference. None of ours is ever
  // monitored: that would play the canceller's own output back into it.
  std::optional<std::string> monitor;
  if (auto output = system->default_output_name(); !output) {
    PARLIX_LOG_WARN(kVpioLog, "VPIO default output unavailable: {}", output.error().message);
  } else if (*output && vpio::safe_argument_value(**output) &&
             !(*output)->starts_with(vpio::kSourcePrefix)) {
    // The server names a sink's monitor source after the sink with ".monitor" added.
    monitor = **output + ".monitor";
  }

  vpio::unload_stale_modules(*system);

  const std::string source_name =
      fmt::format("{}{}_{}", vpio::kSourcePrefix, ::getpid(), vpio::next_capture.fetch_add(1));

  // Declared first so that it goes last: on a failed start the capture below is torn down
  // (closing the ring and unloading the modules) before the pipeline thread is joined.
  PipelineHandle pipeline;
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<VpioCapture> capture(new VpioCapture());
  capture->module_ = std::make_unique<vpio::ModuleGuard>(system);
  capture->ctx_ = std::make_unique<CallbackCtx>();

  // The silent sink comes first because the canceller's arguments name it as sink_master.
  if (auto sink =
          capture->module_->load(vpio::kNullSinkModule, vpio::null_sink_arguments(source_name));
      !sink) {
    return std::unexpected(
        CaptureError::VoiceUnavailable(step_failed("instantiate", sink.error().message)));
  }
  auto index = capture->module_->load(
      vpio::kModuleName,
      vpio::echo_cancel_arguments(source_name, master,
                                  source_name + std::string(vpio::kPlaybackSuffix)));
  if (!index) {
    return std::unexpected(
        CaptureError::VoiceUnavailable(step_failed("instantiate", index.error().message)));
  }
  // Without the reference the canceller still suppresses noise and controls the gain.
  if (monitor) {
    auto devices = system->input_devices();
    // A list that cannot be read is treated like a missing monitor: a warning, and no loopback.
    const bool found = devices && std::ranges::any_of(*devices, [&](const pa::DeviceInfo& d) {
                         return d.monitor && d.name == *monitor;
                       });
    if (!found) {
      PARLIX_LOG_WARN(kVpioLog, "VPIO playback reference unavailable: no monitor {}", *monitor);
    } else if (auto loopback = capture->module_->load(
                   vpio::kLoopbackModule, vpio::loopback_arguments(source_name, *monitor));
               !loopback) {
      PARLIX_LOG_WARN(kVpioLog, "VPIO playback reference unavailable: {}",
                      loopback.error().message);
    }
  } else {
    PARLIX_LOG_WARN(kVpioLog, "VPIO playback reference unavailable: no default output to monitor");
  }

  // The server gives the new source its id, so it has to be looked up by the name it was loaded
  // with.
  auto filter = find_filter_source(*system, source_name, *index);
  if (!filter) {
    return std::unexpected(CaptureError::VoiceRouteUnsupported(
        step_failed("read back current device after initialize", filter.error())));
  }
  // Asking for a microphone does not prove that the filter records from it, so the route is read
  // back before a stream is opened.
  auto routed = vpio::route_uses_selected_input(filter->index, *selected);
  if (!routed) return std::unexpected(routed.error());
  if (!*routed) {
    return std::unexpected(CaptureError::VoiceRouteUnsupported(
        fmt::format("VPIO route does not use selected input: selected={} reported={}", *selected,
                    filter->index)));
  }

  CallbackCtx* ctx = capture->ctx_.get();
  // The rate is the filter source's own; the pipeline is later told this native rate.
  const pa::StreamConfig wanted{1, filter->config.sample_rate, pa::SampleFormat::F32};
  auto stream =
      system->build_input_stream(*filter, wanted, data_callback(ctx), error_callback(ctx));
  if (!stream) {
    return std::unexpected(
        CaptureError::VoiceUnavailable(step_failed("initialize", stream.error().message)));
  }
  // Handing the stream over at once means that a later failure closes it before the modules are
  // unloaded.
  capture->stream_ = std::move(*stream);

  auto format = vpio::read_validated_voice_format(*capture->stream_);
  if (!format) return std::unexpected(format.error());
  // One fragment must fit into the ring, which holds one second. At 48000 Hz a fragment of 48000
  // frames passes and one of 48001 is refused.
  if (format->max_frames_per_slice > format->native_rate) {
    return std::unexpected(CaptureError::VoiceFormatUnsupported(
        fmt::format("maximum frames per slice {} exceeds one-second ring capacity {}",
                    format->max_frames_per_slice, format->native_rate)));
  }
  PARLIX_LOG_DEBUG(kVpioLog,
                   "VPIO startup verified: selected_id={} reported_id={} aggregate_ids={} asbd={} "
                   "ring_capacity={} native_rate={} target_rate={}",
                   *selected, filter->index, id_list(device::active_subdevice_ids(filter->index)),
                   vpio::describe(format->format), format->native_rate, format->native_rate,
                   pipeline::kTargetRate);
  PARLIX_LOG_INFO(kVpioLog, "VPIO prepared: device={} elapsed_ms={}", *selected,
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started_at)
                      .count());

  auto transport = transport::new_transport(format->native_rate);
  if (!transport) return std::unexpected(transport.error());
  // The health record is shared out before the writer is moved into the callback context on the
  // next line.
  capture->health_ = transport->writer.shared_health();
  ctx->install(std::move(transport->writer));

  // The pipeline takes the reader before the stream plays, so the first frames already have a
  // consumer.
  auto spawned =
      pipeline::spawn(format->native_rate, std::move(transport->reader), request.recording);
  if (!spawned) return std::unexpected(spawned.error());
  pipeline = std::move(*spawned);

  if (auto played = capture->stream_->play(); !played) {
    return std::unexpected(
        CaptureError::VoiceUnavailable(step_failed("start", played.error().message)));
  }

  // This watches the selected microphone, not the filter source. The callback holds its own share
  // of the health record, so it does not depend on the capture object's lifetime.
  auto listener = device::AliveListener::add(
      *selected, [health = capture->health_] { health->failure.set("DeviceNotAvailable"); });
  if (listener) {
    capture->listener_.emplace(std::move(*listener));
  } else {
    // Without the listener the capture still runs; stream errors continue to arrive through the
    // error callback.
    PARLIX_LOG_WARN(kVpioLog, "VPIO device-alive listener unavailable: {}", listener.error());
  }

  const CaptureProbe probe(capture->health_);
  const auto waiting_since = std::chrono::steady_clock::now();
  const auto deadline = waiting_since + vpio::kFirstFramesLimit;
  // play() succeeding does not show that audio flows, so the start waits until the captured-frame
  // count leaves zero.
  while (capture->health_->captured_frames.load(std::memory_order_acquire) == 0) {
    // Failure is tested before the deadline, so a lost device reports its own reason and not a
    // timeout.
    if (auto failure = probe.failure()) {
      return std::unexpected(CaptureError::VoiceUnavailable(std::move(*failure)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(CaptureError::VoiceUnavailable(fmt::format(
          "no input frames within {}", logging::duration_text(vpio::kFirstFramesLimit))));
    }
    std::this_thread::sleep_for(vpio::kFirstFramesPoll);
  }

  // Read back from the server for reporting; absent fields do not undo a capture that is already
  // running.
  capture->processing_ = vpio::voice_processing_summary(*system, *index);
  PARLIX_LOG_INFO(
      kVpioLog,
      "VPIO capture started: device={}, native_sr={}, first_frames_ms={}, agc={} bypass={} "
      "ducking_level={}",
      *selected, format->native_rate,
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            waiting_since)
          .count(),
      vpio::some_or_none(capture->processing_.agc), vpio::some_or_none(capture->processing_.bypass),
      vpio::some_or_none(capture->processing_.ducking_level));
  return StartedBackend{std::move(capture), std::move(pipeline)};
}

namespace vpio {

std::expected<StartedBackend, CaptureError> start(const BackendRequest& request) {
  return VpioAccess::start(request);
}

}  // namespace vpio
}  // namespace parlix::capture
