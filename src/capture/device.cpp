/*
 * Answers questions about input devices from a fresh query to the sound server each time; no list
 * is cached between calls. Devices have two names: the server name, which links the default input
 * and filter masters to list entries, and the description, which users see and search by. Most
 * lookups fetch the list and then search it by index or server name, and a failed query becomes an
 * error text, an "n/a" field or an empty optional, depending on the function.
 */
#include "capture/device.hpp"

#include <fmt/format.h>

#include <utility>

#include "json/json.hpp"
#include "platform/audio/audio.hpp"

namespace parlix::capture::device {
namespace {

namespace pa = platform::audio;

// The result points into `devices`, so it is valid only while that vector lives unchanged; null
// means no such index.
const pa::DeviceInfo* with_index(const std::vector<pa::DeviceInfo>& devices, DeviceId id) {
  for (const auto& d : devices) {
    if (d.index == id) return &d;
  }
  return nullptr;
}

const pa::DeviceInfo* with_server_name(const std::vector<pa::DeviceInfo>& devices,
                                       std::string_view name) {
  for (const auto& d : devices) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

}  // namespace

std::expected<DeviceId, std::string> default_input_device_id() {
  auto system = pa::system();
  auto name = system->default_input_name();
  if (!name) return std::unexpected("default input device query failed: " + name.error().message);
  // The outer check covers a failed query; this one covers a server that answered but has no
  // default.
  if (!*name) return std::unexpected("no default input device");
  auto devices = system->input_devices();
  if (!devices) return std::unexpected("device list query failed: " + devices.error().message);
  // A speaker monitor the server fell back to is not an input.
  const pa::DeviceInfo* device = with_server_name(*devices, **name);
  if (device == nullptr || device->monitor) return std::unexpected("no default input device");
  return device->index;
}

std::expected<DeviceId, std::string> find_input_device_id(std::string_view name) {
  if (name.empty()) return default_input_device_id();
  auto devices = pa::system()->input_devices();
  if (!devices) return std::unexpected("device list query failed: " + devices.error().message);
  for (const auto& d : *devices) {
    // Compares the display name, which need not be unique. With a monitor 3 and inputs 5 and 7 of
    // the same name, the result is 5.
    if (!d.monitor && d.description == name) return d.index;
  }
  return std::unexpected(fmt::format("Input device '{}' not found", name));
}

std::string describe_input_device(DeviceId id) {
  auto system = pa::system();
  auto devices = system->input_devices();
  const pa::DeviceInfo* device = devices ? with_index(*devices, id) : nullptr;
  // Fields start as "n/a" and are replaced one by one as their source can be read, so a failed
  // query costs its own fields and not the whole line.
  std::string is_default = "n/a";
  std::string default_id = "n/a";
  if (auto name = system->default_input_name(); name && *name && devices) {
    if (const pa::DeviceInfo* d = with_server_name(*devices, **name)) {
      // A monitor is not filtered out here, so the line may show a default that
      // default_input_device_id() refuses.
      default_id = std::to_string(d->index);
      is_default = d->index == id ? "true" : "false";
    }
  }
  std::string transport = "n/a";
  std::string volume = "n/a";
  std::string mute = "n/a";
  if (device != nullptr) {
    if (auto bus = device->properties.find("device.bus"); bus != device->properties.end()) {
      // Trims the property, so "usb " does not leave a double blank in the log line.
      transport = std::string(json::trim_white_space(bus->second));
    }
    if (device->volume) volume = fmt::format("{:.2f}", *device->volume);
    if (device->mute) mute = *device->mute ? "true" : "false";
  }
  return fmt::format(
      "id={} name={} uid={} transport={} input_volume={} input_mute={} is_default={} "
      "default_id={}",
      id, json::debug_quoted(device != nullptr ? device->description : ""),
      json::debug_quoted(device != nullptr ? device->name : ""), transport, volume, mute,
      is_default, default_id);
}

std::expected<std::vector<DeviceId>, std::string> active_subdevice_ids(DeviceId id) {
  auto devices = pa::system()->input_devices();
  if (!devices) {
    return std::unexpected("active aggregate subdevices unavailable: " + devices.error().message);
  }
  const pa::DeviceInfo* device = with_index(*devices, id);
  // An unknown device is an error, whereas a known device without a master gives an empty list.
  if (device == nullptr) {
    return std::unexpected(
        fmt::format("active aggregate subdevices unavailable: no device {}", id));
  }
  std::vector<DeviceId> out;
  if (auto master = device->properties.find("device.master_device");
      master != device->properties.end()) {
    // The property holds a server name, which has to be turned into an index; a master absent from
    // the list is left out without an error.
    if (const pa::DeviceInfo* m = with_server_name(*devices, master->second)) {
      out.push_back(m->index);
    }
  }
  return out;
}

// A failed query, an unknown device and a missing property all give the same empty result. The
// text is returned as a copy, because the device list ends with this call.
std::optional<std::string> string_property(DeviceId id, std::string_view key) {
  auto devices = pa::system()->input_devices();
  if (!devices) return std::nullopt;
  const pa::DeviceInfo* device = with_index(*devices, id);
  if (device == nullptr) return std::nullopt;
  auto it = device->properties.find(key);
  if (it == device->properties.end()) return std::nullopt;
  return it->second;
}

AliveListener::AliveListener(DeviceId device, std::unique_ptr<pa::DeviceWatch> watch)
    : device_(device), watch_(std::move(watch)) {}
// Defaulted here because the header only declares DeviceWatch, and unique_ptr needs its full type
// to delete it.
AliveListener::AliveListener(AliveListener&&) noexcept = default;
AliveListener& AliveListener::operator=(AliveListener&&) noexcept = default;
AliveListener::~AliveListener() = default;

std::expected<AliveListener, std::string> AliveListener::add(
    DeviceId id, std::move_only_function<void()> on_gone) {
  // The callback is handed over before the result is known, so after a failure the caller no
  // longer has it.
  auto watch = pa::system()->watch_device(id, std::move(on_gone));
  if (!watch) return std::unexpected("device-alive subscription failed: " + watch.error().message);
  return AliveListener(id, std::move(*watch));
}

}  // namespace parlix::capture::device
