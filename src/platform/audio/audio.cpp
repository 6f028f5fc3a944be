/*
 * Maps sample formats and error kinds to names and byte sizes, and holds the one AudioSystem that
 * the process shares. The lookups are plain switches without state. The shared system sits in a
 * pointer guarded by a mutex: system() fills it on first use and install_system() swaps it, so a
 * replacement reaches callers at their next system() call, while those who kept the old pointer go
 * on using the old system.
 */
#include "platform/audio/audio.hpp"

#include <mutex>

#include "platform/audio/pulse.hpp"

namespace parlix::platform::audio {
namespace {

std::mutex system_mutex;
std::shared_ptr<AudioSystem> installed;

}  // namespace

std::string_view short_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so a
  // compiler can warn when a new format is left out.
  return "?";
}

std::size_t bytes_per_sample(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    // Packed 24-bit samples: a stereo I24 frame is 2 * 3 = 6 bytes, not 8.
    case SampleFormat::I24:
      return 3;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  // Zero marks an unknown format, so check the result before dividing by it.
  return 0;
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::DeviceBusy:
      return "DeviceBusy";
    case ErrorKind::DeviceNotAvailable:
      return "DeviceNotAvailable";
    case ErrorKind::HostUnavailable:
      return "HostUnavailable";
    case ErrorKind::InvalidInput:
      return "InvalidInput";
    case ErrorKind::PermissionDenied:
      return "PermissionDenied";
    case ErrorKind::ResourceExhausted:
      return "ResourceExhausted";
    case ErrorKind::StreamInvalidated:
      return "StreamInvalidated";
    case ErrorKind::UnsupportedConfig:
      return "UnsupportedConfig";
    case ErrorKind::UnsupportedOperation:
      return "UnsupportedOperation";
    case ErrorKind::BackendError:
      return "BackendError";
    case ErrorKind::Other:
      return "Other";
    case ErrorKind::RouteChanged:
      return "RouteChanged";
    case ErrorKind::RealtimeDenied:
      return "RealtimeDenied";
    case ErrorKind::BufferXrun:
      return "BufferXrun";
  }
  return "Other";
}

std::shared_ptr<AudioSystem> system() {
  std::lock_guard lock(system_mutex);
  // Creation happens under the lock, so two threads that arrive first together still get the same
  // system.
  if (!installed) installed = make_pulse_system();
  return installed;
}

void install_system(std::shared_ptr<AudioSystem> replacement) {
  std::lock_guard lock(system_mutex);
  // If this drops the last reference, the old system is destroyed with system_mutex held, so its
  // destructor must not call system().
  installed = std::move(replacement);
}

}  // namespace parlix::platform::audio
