#pragma once

// System-audio ducking: while a recording or a microphone check runs, every output device is
// lowered ("duck") or silenced ("mute") so other programs' sound does not leak into the
// dictation, the chosen microphone may be raised to its nominal level ("boost"), and all of
// it is put back when the last holder lets go. Restored volumes are watched for three seconds
// and re-written when something puts the ducked value back; a failed restore is retried on a
// fixed back-off. Every write is read back and logged with its phase.
//
// While anything is ducked, the volumes from before are also kept in
// "system-audio-duck.json" in the application-data directory, so that a process that dies
// (a crash, SIGKILL) does not leave the user's output lowered for good: the next start puts
// them back (`restore_persisted`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "capture/session.hpp"
#include "platform/system_volume/system_volume.hpp"
#include "settings/types.hpp"

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state
namespace parlix::runtime {
class Runtime;
}  // namespace parlix::runtime

namespace parlix::system_audio {

using platform::system_volume::InputVolume;
using platform::system_volume::kSystemOutputDevice;
using platform::system_volume::OutputVolume;
using platform::system_volume::SystemInput;
using platform::system_volume::SystemVolume;
using settings::DuckLevel;
using settings::DuckMode;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kLogTarget = "parlix_lib::system_audio";
inline constexpr std::string_view kDuckStateLabel = "system audio duck state";
inline constexpr std::string_view kPersistFileName = "system-audio-duck.json";
// How long restored volumes are watched.
inline constexpr std::chrono::seconds kVerifyWindow{3};
// The restore-retry task's sleeps before each attempt: attempts at 0.5, 1, 2, 4, 8, 16, 32 s.
inline constexpr std::chrono::milliseconds kRetryDelays[] = {
    std::chrono::milliseconds(500),  std::chrono::milliseconds(500),
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(4000), std::chrono::milliseconds(8000),
    std::chrono::milliseconds(16000)};

enum class DuckOwner : std::uint8_t { Recording, MicCheck };
// "Recording", "MicCheck".
std::string_view debug_name(DuckOwner owner);

// Per cent of the current volume that each level keeps: light 50, medium 25, strong 12.
unsigned duck_factor(DuckLevel level);

// One output written down: as it was before, and what was written.
struct DuckedOutput {
  OutputVolume original;
  std::uint8_t applied = 0;

  friend bool operator==(const DuckedOutput&, const DuckedOutput&) = default;
};

// Outputs restored lately, watched until `verify_until`.
struct RecentRestore {
  std::vector<DuckedOutput> outputs;
  Clock::time_point verify_until;
  // Re-writes made during the window.
  std::uint32_t reapplied = 0;
};

// The microphone raised by the boost, with the volume it had before.
struct BoostedInput {
  std::optional<std::string> uid;
  std::uint32_t device_id = 0;
  float volume = 0.0F;

  friend bool operator==(const BoostedInput&, const BoostedInput&) = default;
};

struct SystemAudioDuckState {
  // Still to be restored.
  std::vector<DuckedOutput> ducked;
  std::optional<RecentRestore> recent_restore;
  std::optional<BoostedInput> boosted_input;
  // The same owner counts once.
  std::set<DuckOwner> owners;
  // True while some output failed to restore.
  bool restore_pending = false;
};

// "DuckedOutput { original: OutputVolume { … }, applied: 20 }" and lists of them; "{Recording,
// MicCheck}" for the owners.
std::string debug_text(const DuckedOutput& output);
std::string debug_text(const std::vector<DuckedOutput>& outputs);
std::string debug_text(const std::set<DuckOwner>& owners);

// What the ducking works on. The production one (`os_environment`) is the libpulse layer, the
// steady clock, sleeps that wake on the runtime's shutdown, the capture code's device look-up
// and the application-data directory; tests give their own.
struct DuckEnvironment {
  std::shared_ptr<SystemVolume> output;
  std::shared_ptr<SystemInput> input;
  std::function<Clock::time_point()> now;
  // Waits `delay` before a retry attempt; false when `stop` fired first.
  std::function<bool(std::chrono::milliseconds delay, std::stop_token stop)> sleep;
  // The server index of the input device with this display name (empty: the default input).
  std::function<std::expected<std::uint32_t, std::string>(std::string_view name)> find_input_device;
  // Where the pre-duck volumes are kept; none: kPersistFileName in the application-data
  // directory, resolved at each write.
  std::optional<std::filesystem::path> persist_file;
};
DuckEnvironment os_environment();

class DuckStateHolder;
class DuckStateLock;
void sync_persisted(DuckStateLock& lock);
void restore_persisted_with(const std::shared_ptr<DuckStateHolder>& holder,
                            runtime::Runtime* runtime);

// The duck state locked. Moving keeps the lock; an exception escaping while it is held poisons
// the holder, and every later lock fails.
class DuckStateLock {
 public:
  DuckStateLock(DuckStateLock&& other) noexcept;
  DuckStateLock& operator=(DuckStateLock&&) = delete;
  DuckStateLock(const DuckStateLock&) = delete;
  DuckStateLock& operator=(const DuckStateLock&) = delete;
  ~DuckStateLock();

  SystemAudioDuckState& operator*() const;
  SystemAudioDuckState* operator->() const;
  DuckStateHolder& holder() const { return *holder_; }

 private:
  friend class DuckStateHolder;
  explicit DuckStateLock(DuckStateHolder* holder);

  DuckStateHolder* holder_;
  int exceptions_;
};

// The one duck state of the application with what it works on, shared by the application
// state, every guard and every retry task. All of its state is guarded by its one mutex; the
// volume calls of a start, a restore and a retry attempt are made while it is held, so they
// never interleave.
class DuckStateHolder {
 public:
  explicit DuckStateHolder(DuckEnvironment environment);
  DuckStateHolder(const DuckStateHolder&) = delete;
  DuckStateHolder& operator=(const DuckStateHolder&) = delete;

  // None when a holder failed while it held the lock.
  std::optional<DuckStateLock> lock();
  bool poisoned() const;
  const DuckEnvironment& environment() const { return environment_; }

  // The runtime retry tasks are spawned on; none: no task is started.
  void set_runtime(runtime::Runtime* runtime);
  runtime::Runtime* runtime() const;

 private:
  friend class DuckStateLock;
  friend void sync_persisted(DuckStateLock& lock);
  friend void restore_persisted_with(const std::shared_ptr<DuckStateHolder>& holder,
                                     runtime::Runtime* runtime);

  DuckEnvironment environment_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::atomic<runtime::Runtime*> runtime_{nullptr};
  // Guarded by mutex_.
  SystemAudioDuckState state_;
  // What this process last wrote to the persist file; none: the file is not ours (absent, or
  // left by an earlier process).
  std::optional<std::string> persisted_;
};

using SharedDuckState = std::shared_ptr<DuckStateHolder>;
SharedDuckState make_shared_duck_state(DuckEnvironment environment = os_environment());

// Keeps the duck alive for its owner; destroying it releases the owner and restores when it
// was the last. May be destroyed on any thread; never waits for a retry task.
class DuckGuard final : public capture::DuckGuard {
 public:
  DuckGuard(SharedDuckState holder, DuckOwner owner);
  ~DuckGuard() override;
  DuckGuard(const DuckGuard&) = delete;
  DuckGuard& operator=(const DuckGuard&) = delete;

  DuckOwner owner() const { return owner_; }

 private:
  SharedDuckState holder_;
  DuckOwner owner_;
};

// ---- Entry points ------------------------------------------------------------------------

// Claims the duck for `owner`: the first owner lowers every output by the level (or mutes it)
// and raises `boost_device` (a display name) to its nominal level. None when the mode is off
// and there is nothing to boost. Fails when the lock is poisoned or the outputs cannot be
// lowered (read failed, or a write failed and was rolled back); a failed boost is only logged.
std::expected<std::unique_ptr<DuckGuard>, std::string> start_duck_guard(
    app_state::AppState& state, DuckMode mode, DuckLevel level, DuckOwner owner,
    std::optional<std::string> boost_device);
std::expected<std::unique_ptr<DuckGuard>, std::string> start_duck_guard_with(
    const SharedDuckState& holder, runtime::Runtime* runtime, DuckMode mode, DuckLevel level,
    DuckOwner owner, std::optional<std::string> boost_device);

// For quit and the signal exit path: drops every owner and restores at once. No retry task is
// started from now on (the process is about to end) until the next start of a duck.
void force_restore_after_recording(app_state::AppState& state);
void force_restore_with(const SharedDuckState& holder);

// At start-up: puts back what a process that ended without restoring left lowered (the
// persist file), except where the volume was changed since; then removes the file. A damaged
// file is logged and removed.
void restore_persisted(app_state::AppState& state);
void restore_persisted_with(const SharedDuckState& holder, runtime::Runtime* runtime);

// ---- The steps, on the locked state -----------------------------------------------------

// The index of `wanted` in `outputs`: without a UID the first with its device id; with one, the
// first with its device id whose UID is absent or equal, else the first with an equal UID.
std::optional<std::size_t> find_device(const std::vector<OutputVolume>& outputs,
                                       const OutputVolume& wanted);
// The same rule for inputs.
std::optional<std::size_t> find_input(const std::vector<InputVolume>& inputs,
                                      const std::optional<std::string>& uid,
                                      std::uint32_t device_id);

// The outputs to lower, in list order, with their targets: 0 to mute, else the level's share
// of the current volume (rounded down); an output whose target is not below its volume is left
// out.
std::vector<DuckedOutput> duck_for_recording_with(const std::vector<OutputVolume>& outputs,
                                                  DuckMode mode, DuckLevel level);

// Writes, reads back and logs; the result is the write's alone.
std::expected<void, std::string> set_output_volume_logged(SystemVolume& volume,
                                                          std::uint32_t device_id,
                                                          std::uint8_t requested,
                                                          std::string_view phase);

std::expected<void, std::string> restore_outputs_with(SystemAudioDuckState& state,
                                                      const DuckEnvironment& env, bool retry);
std::expected<void, std::string> restore_microphone_after_recording_with(
    SystemAudioDuckState& state, const DuckEnvironment& env);
void restore_with(SystemAudioDuckState& state, const DuckEnvironment& env);
// True when nothing is left to do: nothing ducked, no boosted input, the watch window closed.
bool retry_restore_attempt(SystemAudioDuckState& state, const DuckEnvironment& env,
                           Clock::time_point now);

// Starts the retry task on the holder's runtime; without one it logs and runs nothing.
void spawn_restore_retry(const SharedDuckState& holder);
// The task's body: up to seven attempts after the delays of kRetryDelays, each under the lock.
void run_restore_retry(const SharedDuckState& holder, std::stop_token stop);

// Writes the persist file when what must be restored changed, removes it when nothing is.
// A failure is logged; the ducking goes on without it.
void sync_persisted(DuckStateLock& lock);

// The pactl reading of the default output: a volume per cent or an error text.
std::expected<std::uint8_t, std::string> apple_script_output_volume();

}  // namespace parlix::system_audio
