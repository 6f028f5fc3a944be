/*
 * Plays an audio system from memory: setters plant the devices and errors that queries return, and
 * the deliver, report and remove methods run the callbacks of open streams and watches. Each
 * stream or watch has a core shared between this system and the handle given to the caller;
 * destroying the handle marks the core dead and drops its callbacks. Dead cores stay in the lists,
 * so closed streams can still be inspected. The system's mutex is taken before a core's or the
 * journal's. Callbacks run under their core's mutex alone.
 */
#include "platform/audio/scripted.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace parlix::platform::audio {

// Streams share the journal, so one that closes after the system is gone can still write its line.
// Its own mutex lets them do so without the system's.
struct ScriptedAudioSystem::Journal {
  std::mutex mutex;
  std::vector<std::string> lines;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

// The mutex guards the callbacks and the two flags, which change after the stream is built.
// Device, configuration, frame size and journal are set before the core is shared and then stay as
// they are, so they may be read without it.
struct ScriptedAudioSystem::StreamCore {
  std::mutex mutex;
  DataCallback on_data;
  ErrorCallback on_error;
  DeviceInfo device;
  StreamConfig config;
  std::expected<DeliveredFormat, AudioError> delivered;
  std::shared_ptr<Journal> journal;
  std::size_t frame_bytes = 1;
  bool playing = false;
  bool alive = true;
};

struct ScriptedAudioSystem::WatchCore {
  std::mutex mutex;
  GoneCallback on_gone;
  std::uint32_t index = 0;
  bool alive = true;
  bool fired = false;

  // Calls on_gone at most once, and not after the watch is destroyed. The lock is held during the
  // call, so the watch's destructor waits for a running callback; a callback that destroyed its
  // own watch would block on itself.
  void fire() {
    std::lock_guard lock(mutex);
    if (!alive || fired) return;
    fired = true;
    on_gone();
  }
};

namespace {

class ScriptedStream final : public InputStream {
 public:
  ScriptedStream(std::shared_ptr<ScriptedAudioSystem::StreamCore> core,
                 std::optional<AudioError> play_error)
      : core_(std::move(core)), play_error_(std::move(play_error)) {}

  // Taking the core's lock waits for a callback in progress, and none starts afterwards. For the
  // same reason a stream must not be destroyed from its own callback.
  ~ScriptedStream() override {
    {
      std::lock_guard lock(core_->mutex);
      core_->alive = false;
      core_->playing = false;
      core_->on_data = nullptr;
      core_->on_error = nullptr;
    }
    // Written after the core's lock is released, so the two locks are not nested.
    core_->journal->add("close " + core_->device.name);
  }

  std::expected<void, AudioError> play() override {
    // A planted error leaves the stream not playing, so deliver() passes it over. The error was
    // copied when the stream was built; a later fail_play() does not change it.
    if (play_error_) return std::unexpected(*play_error_);
    std::lock_guard lock(core_->mutex);
    core_->playing = true;
    return {};
  }

  std::expected<DeliveredFormat, AudioError> delivered() const override {
    std::lock_guard lock(core_->mutex);
    return core_->delivered;
  }

 private:
  std::shared_ptr<ScriptedAudioSystem::StreamCore> core_;
  std::optional<AudioError> play_error_;
};

class ScriptedWatch final : public DeviceWatch {
 public:
  explicit ScriptedWatch(std::shared_ptr<ScriptedAudioSystem::WatchCore> core)
      : core_(std::move(core)) {}
  ~ScriptedWatch() override {
    std::lock_guard lock(core_->mutex);
    core_->alive = false;
    core_->on_gone = nullptr;
  }

 private:
  std::shared_ptr<ScriptedAudioSystem::WatchCore> core_;
};

}  // namespace

ScriptedAudioSystem::ScriptedAudioSystem() : journal_(std::make_shared<Journal>()) {}

// Replaces the whole list without firing a watch, even if a watched device is no longer in it. Use
// remove_device() to have watches told.
void ScriptedAudioSystem::set_devices(std::vector<DeviceInfo> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void ScriptedAudioSystem::set_default(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  default_ = std::move(name);
}

void ScriptedAudioSystem::set_default_output(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  default_output_ = std::move(name);
}

void ScriptedAudioSystem::set_module_loader(ModuleLoader loader) {
  std::lock_guard lock(mutex_);
  loader_ = std::move(loader);
}

// Puts a module in place as if it had been loaded earlier: it uses up an index, but runs no
// loader, ignores fail_load() and writes no journal line.
std::uint32_t ScriptedAudioSystem::add_loaded_module(std::string name, std::string argument) {
  std::lock_guard lock(mutex_);
  const std::uint32_t index = next_module_++;
  modules_.push_back(ModuleRecord{ModuleInfo{index, std::move(name), std::move(argument)}});
  return index;
}

// Applies to streams built from now on; an empty value brings back the format derived from the
// stream's own configuration.
void ScriptedAudioSystem::set_delivered(std::optional<DeliveredFormat> format) {
  std::lock_guard lock(mutex_);
  delivered_ = std::move(format);
}

// Like the other planted errors, this one is returned on every call until it is replaced or
// cleared with an empty value.
void ScriptedAudioSystem::fail_default_output(std::optional<AudioError> error) {
  std::lock_guard lock(mutex_);
  fail_default_output_ = std::move(error);
}

void ScriptedAudioSystem::fail_load(std::optional<AudioError> error) {
  std::lock_guard lock(mutex_);
  fail_load_ = std::move(error);
}

void ScriptedAudioSystem::fail_unload(std::optional<AudioError> error) {
  std::lock_guard lock(mutex_);
  fail_unload_ = std::move(error);
}

void ScriptedAudioSystem::fail_modules(std::optional<AudioError> error) {
  std::lock_guard lock(mutex_);
  fail_modules_ = std::move(error);
}

void ScriptedAudioSystem::fail_delivered(std::optional<AudioError> error) {
  std::lock_guard lock(mutex_);
  fail_delivered_ = std::move(error);
}

// Includes modules already unloaded, with their count of unload calls, which modules() leaves out.
std::vector<ScriptedAudioSystem::ModuleRecord> ScriptedAudioSystem::module_records() const {
  std::lock_guard lock(mutex_);
  return modules_;
}

std::vector<std::string> ScriptedAudioSystem::journal() const {
  std::lock_guard lock(journal_->mutex);
  return journal_->lines;
}

void ScriptedAudioSystem::set_authorized(bool authorized) {
  std::lock_guard lock(mutex_);
  authorized_ = authorized;
}

void ScriptedAudioSystem::fail_devices(std::optional<AudioError> error) {
  std::lock_guard lock(mutex_);
  fail_devices_ = std::move(error);
}

void ScriptedAudioSystem::fail_default(std::optional<AudioError> error) {
  std::lock_guard lock(mutex_);
  fail_default_ = std::move(error);
}

void ScriptedAudioSystem::fail_build(std::optional<AudioError> error) {
  std::lock_guard lock(mutex_);
  fail_build_ = std::move(error);
}

void ScriptedAudioSystem::fail_play(std::optional<AudioError> error) {
  std::lock_guard lock(mutex_);
  fail_play_ = std::move(error);
}

void ScriptedAudioSystem::fail_watch(std::optional<AudioError> error) {
  std::lock_guard lock(mutex_);
  fail_watch_ = std::move(error);
}

// Lists streams in the order they were opened, closed ones too. The cores are copied first, so the
// system's lock is not held while waiting for a stream that is busy in a callback.
std::vector<ScriptedAudioSystem::StreamRecord> ScriptedAudioSystem::streams() const {
  std::vector<std::shared_ptr<StreamCore>> cores;
  {
    std::lock_guard lock(mutex_);
    cores = streams_;
  }
  std::vector<StreamRecord> out;
  for (const auto& core : cores) {
    std::lock_guard lock(core->mutex);
    out.push_back(StreamRecord{core->device, core->config, core->playing, core->alive});
  }
  return out;
}

// A watch counts until its handle is destroyed, even if it has already fired.
std::size_t ScriptedAudioSystem::watches_alive() const {
  std::vector<std::shared_ptr<WatchCore>> cores;
  {
    std::lock_guard lock(mutex_);
    cores = watches_;
  }
  std::size_t alive = 0;
  for (const auto& core : cores) {
    std::lock_guard lock(core->mutex);
    if (core->alive) ++alive;
  }
  return alive;
}

// Searches from the last opened stream back and returns null if none fits. Both locks are released
// on return, so callers must check the core again under its own lock.
std::shared_ptr<ScriptedAudioSystem::StreamCore> ScriptedAudioSystem::newest_stream(
    bool must_play) const {
  std::lock_guard lock(mutex_);
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    std::lock_guard core_lock((*it)->mutex);
    if ((*it)->alive && (!must_play || (*it)->playing)) return *it;
  }
  return nullptr;
}

bool ScriptedAudioSystem::deliver(std::span<const std::byte> interleaved) {
  auto core = newest_stream(true);
  if (!core) return false;
  std::lock_guard lock(core->mutex);
  if (!core->playing || !core->on_data) return false;
  // The frame count is rounded down: with 4 bytes per frame, 1920 bytes make 480 frames, and so do
  // 1922.
  core->on_data(InputBuffer{interleaved.data(), interleaved.size() / core->frame_bytes});
  return true;
}

bool ScriptedAudioSystem::deliver_paced(std::span<const std::byte> interleaved,
                                        std::size_t chunk_frames,
                                        std::chrono::microseconds period) {
  // The stream is chosen once. If it closes midway the delivery ends with false, even when another
  // one is playing.
  auto core = newest_stream(true);
  if (!core) return false;
  // At least one frame per chunk, since a chunk of zero bytes would keep the loop at the same
  // offset.
  const std::size_t chunk_bytes = std::max<std::size_t>(chunk_frames, 1) * core->frame_bytes;
  auto next = std::chrono::steady_clock::now();
  for (std::size_t offset = 0; offset < interleaved.size(); offset += chunk_bytes) {
    // The last chunk may be shorter: 5000 bytes in chunks of 1920 give 1920, 1920 and 1160.
    const auto chunk =
        interleaved.subspan(offset, std::min(chunk_bytes, interleaved.size() - offset));
    {
      // Locked for each chunk and released before the sleep, so the stream can be closed between
      // two chunks.
      std::lock_guard lock(core->mutex);
      if (!core->playing || !core->on_data) return false;
      core->on_data(InputBuffer{chunk.data(), chunk.size() / core->frame_bytes});
    }
    // Times follow a fixed schedule from the start, so a slow callback does not delay all later
    // chunks; those that are late follow without a pause.
    next += period;
    std::this_thread::sleep_until(next);
  }
  return true;
}

bool ScriptedAudioSystem::deliver_gap(std::size_t frames) {
  auto core = newest_stream(true);
  if (!core) return false;
  std::lock_guard lock(core->mutex);
  if (!core->playing || !core->on_data) return false;
  core->on_data(InputBuffer{nullptr, frames});
  return true;
}

// Also reaches a stream that is not playing yet. Even a fatal kind leaves the stream alive and
// playing here; closing it is up to its owner.
bool ScriptedAudioSystem::report(ErrorKind kind) {
  auto core = newest_stream(false);
  if (!core) return false;
  std::lock_guard lock(core->mutex);
  if (!core->on_error) return false;
  core->on_error(kind);
  return true;
}

void ScriptedAudioSystem::remove_device(std::uint32_t index) {
  remove_devices_where([&](const DeviceInfo& d) { return d.index == index; });
}

// The condition is called with the system's lock held and must not call back into the system.
// Indexes are noted before the devices are erased, and watches fire only after the lock is
// released.
void ScriptedAudioSystem::remove_devices_where(const std::function<bool(const DeviceInfo&)>& pick) {
  std::vector<std::uint32_t> removed;
  std::vector<std::shared_ptr<WatchCore>> watches;
  {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
      if (pick(d)) removed.push_back(d.index);
    }
    std::erase_if(devices_, pick);
    watches = watches_;
  }
  for (const auto& watch : watches) {
    if (std::ranges::find(removed, watch->index) != removed.end()) watch->fire();
  }
}

std::expected<std::vector<DeviceInfo>, AudioError> ScriptedAudioSystem::input_devices() {
  std::lock_guard lock(mutex_);
  if (fail_devices_) return std::unexpected(*fail_devices_);
  return devices_;
}

std::expected<std::optional<std::string>, AudioError> ScriptedAudioSystem::default_input_name() {
  std::lock_guard lock(mutex_);
  if (fail_default_) return std::unexpected(*fail_default_);
  return default_;
}

std::expected<std::optional<std::string>, AudioError> ScriptedAudioSystem::default_output_name() {
  std::lock_guard lock(mutex_);
  if (fail_default_output_) return std::unexpected(*fail_default_output_);
  return default_output_;
}

std::expected<std::uint32_t, AudioError> ScriptedAudioSystem::load_module(
    std::string_view name, std::string_view argument) {
  std::uint32_t index = 0;
  ModuleLoader loader;
  {
    std::lock_guard lock(mutex_);
    if (fail_load_) return std::unexpected(*fail_load_);
    // The number is used up even if the loader then fails, so a failed load leaves a hole in the
    // sequence but no record and no journal line.
    index = next_module_++;
    loader = loader_;
  }
  std::vector<DeviceInfo> added;
  if (loader) {
    // Runs without the lock, so the loader may itself call the system.
    auto made = loader(index, name, argument);
    if (!made) return std::unexpected(made.error());
    added = std::move(*made);
  }
  std::lock_guard lock(mutex_);
  for (auto& device : added) {
    // Overrides whatever the loader set, because unload_module() finds a module's devices by this
    // field.
    device.owner_module = index;
    devices_.push_back(std::move(device));
  }
  modules_.push_back(ModuleRecord{ModuleInfo{index, std::string(name), std::string(argument)}});
  journal_->add("load " + std::string(name) + " #" + std::to_string(index));
  return index;
}

std::expected<void, AudioError> ScriptedAudioSystem::unload_module(std::uint32_t index) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find_if(modules_, [&](const auto& m) { return m.info.index == index; });
    // Counted before the planted failure is checked, so the records show failed attempts as well.
    if (it != modules_.end()) ++it->unload_calls;
    if (fail_unload_) return std::unexpected(*fail_unload_);
    // A second unload fails just like an unknown index, with the kind the sound server's answer
    // maps to.
    if (it == modules_.end() || !it->loaded) {
      return std::unexpected(AudioError{ErrorKind::DeviceNotAvailable, "No such entity"});
    }
    it->loaded = false;
    journal_->add("unload #" + std::to_string(index));
  }
  // Must come after the lock is released, as the call takes it again. Watches on the module's
  // devices fire from here.
  remove_devices_where([&](const DeviceInfo& d) { return d.owner_module == index; });
  return {};
}

std::expected<std::vector<ModuleInfo>, AudioError> ScriptedAudioSystem::modules() {
  std::lock_guard lock(mutex_);
  if (fail_modules_) return std::unexpected(*fail_modules_);
  std::vector<ModuleInfo> out;
  for (const auto& m : modules_) {
    if (m.loaded) out.push_back(m.info);
  }
  return out;
}

std::expected<std::unique_ptr<InputStream>, AudioError> ScriptedAudioSystem::build_input_stream(
    const DeviceInfo& device, const StreamConfig& config, DataCallback on_data,
    ErrorCallback on_error) {
  std::lock_guard lock(mutex_);
  if (fail_build_) return std::unexpected(*fail_build_);
  auto core = std::make_shared<StreamCore>();
  core->on_data = std::move(on_data);
  core->on_error = std::move(on_error);
  core->device = device;
  core->config = config;
  if (fail_delivered_) {
    core->delivered = std::unexpected(*fail_delivered_);
  } else {
    // Without a planted format a fragment is 10 ms of the requested rate: 480 frames at 48000 Hz.
    // Rates below 100 would divide to 0 and are raised to 1.
    core->delivered = delivered_.value_or(
        DeliveredFormat{config, std::max<std::uint32_t>(1, config.sample_rate / 100)});
  }
  core->journal = journal_;
  // Two channels of 2-byte samples give 4. The minimum of 1 keeps a configuration without channels
  // from causing a division by zero in deliver().
  core->frame_bytes = std::max<std::size_t>(1, config.channels * bytes_per_sample(config.format));
  streams_.push_back(core);
  journal_->add("open " + device.name);
  return std::make_unique<ScriptedStream>(std::move(core), fail_play_);
}

std::expected<std::unique_ptr<DeviceWatch>, AudioError> ScriptedAudioSystem::watch_device(
    std::uint32_t index, GoneCallback on_gone) {
  std::shared_ptr<WatchCore> core;
  bool present = false;
  {
    std::lock_guard lock(mutex_);
    if (fail_watch_) return std::unexpected(*fail_watch_);
    core = std::make_shared<WatchCore>();
    core->on_gone = std::move(on_gone);
    core->index = index;
    watches_.push_back(core);
    // Checked under the same lock that adds the watch, so a removal on another thread either shows
    // here or finds the watch in the list.
    present = std::ranges::any_of(devices_, [&](const DeviceInfo& d) { return d.index == index; });
  }
  // The callback then runs on the caller's thread, before it has received the watch.
  if (!present) core->fire();
  return std::make_unique<ScriptedWatch>(std::move(core));
}

bool ScriptedAudioSystem::microphone_authorized() {
  std::lock_guard lock(mutex_);
  return authorized_;
}

// The name comes from the index, so index 3 gives "scripted_input.3" and different indexes give
// different names. Fields not set here keep their defaults.
DeviceInfo scripted_device(std::uint32_t index, std::string description, std::uint16_t channels,
                           std::uint32_t rate, SampleFormat format) {
  DeviceInfo device;
  device.index = index;
  device.name = "scripted_input." + std::to_string(index);
  device.description = std::move(description);
  device.config = StreamConfig{channels, rate, format};
  return device;
}

}  // namespace parlix::platform::audio
