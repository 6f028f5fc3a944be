/*
 * Lowers the system outputs and raises a microphone while a capture runs, and puts both back
 * afterwards. Starting a guard claims an owner, snapshots and saves the old volumes, then writes
 * the new ones; the last owner to release triggers the restore. What fails to restore stays in the
 * shared state and is tried again by a background task, which also checks for a while that
 * restored volumes hold. The state is touched only under DuckStateLock, and sync_persisted keeps a
 * file in step with it so that the next start can finish a restore this process could not.
 */
#include "system_audio/system_audio.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app_state.hpp"
#include "capture/device.hpp"
#include "error.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "paths.hpp"
#include "platform/system_volume/os_volume.hpp"
#include "runtime/runtime.hpp"
#include "runtime/saturating.hpp"
#include "runtime/wait.hpp"
#include "stats_file.hpp"
#include "system_audio/persisted.hpp"

namespace parlix::system_audio {

using platform::system_volume::debug_text;

namespace {

constexpr std::string_view kTarget = kLogTarget;
// An input within this of its nominal level still shows our boost.
constexpr float kBoostTolerance = 0.005F;

std::string result_debug(const std::expected<void, std::string>& result) {
  return result ? "Ok(())" : "Err(" + json::debug_quoted(result.error()) + ")";
}

std::string optional_debug(std::optional<std::uint8_t> value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

std::string input_debug(const std::optional<BoostedInput>& input) {
  if (!input) return "None";
  return fmt::format("Some(BoostedInput {{ uid: {}, device_id: {}, volume: {} }})",
                     debug_text(input->uid), input->device_id, input->volume);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// A recent restore counts as well: even when every volume was put back, the background task is
// still needed to verify that the volumes hold.
bool needs_retry(const SystemAudioDuckState& state) {
  return !state.ducked.empty() || state.boosted_input.has_value() ||
         state.recent_restore.has_value();
}

// The persist file: the environment's, else the one in the application-data directory (made
// when `create` is set).
std::expected<std::filesystem::path, std::string> persist_path(const DuckEnvironment& env,
                                                               bool create) {
  // A path given by the environment is used as it is, and its directory is not created here.
  // Callers pass create only when they are about to write, so reading or removing does not make a
  // directory.
  if (env.persist_file) return *env.persist_file;
  auto dir = create ? paths::ensure_app_data_dir() : paths::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kPersistFileName;
}

}  // namespace

// ---- Records ------------------------------------------------------------------------------

std::string_view debug_name(DuckOwner owner) {
  return owner == DuckOwner::Recording ? "Recording" : "MicCheck";
}

// The percentage of the present volume that is kept. From a volume of 80, Light gives 40, Medium
// 20 and Strong 9, as duck_for_recording_with rounds down. A value outside the enum counts as
// Medium.
unsigned duck_factor(DuckLevel level) {
  switch (level) {
    case DuckLevel::Light:
      return 50;
    case DuckLevel::Strong:
      return 12;
    case DuckLevel::Medium:
    default:
      return 25;
  }
}

std::string debug_text(const DuckedOutput& output) {
  return fmt::format("DuckedOutput {{ original: {}, applied: {} }}", debug_text(output.original),
                     output.applied);
}

std::string debug_text(const std::vector<DuckedOutput>& outputs) {
  std::vector<std::string> parts;
  parts.reserve(outputs.size());
  for (const auto& o : outputs) parts.push_back(debug_text(o));
  return fmt::format("[{}]", join(parts, ", "));
}

std::string debug_text(const std::set<DuckOwner>& owners) {
  std::vector<std::string> parts;
  for (DuckOwner o : owners) parts.emplace_back(debug_name(o));
  return fmt::format("{{{}}}", join(parts, ", "));
}

DuckEnvironment os_environment() {
  DuckEnvironment env;
  env.output = std::make_shared<platform::system_volume::OsSystemVolume>();
  env.input = std::make_shared<platform::system_volume::OsSystemInput>();
  env.now = [] { return Clock::now(); };
  env.sleep = [](std::chrono::milliseconds delay, std::stop_token stop) {
    return runtime::sleep_for(delay, std::move(stop));
  };
  env.find_input_device = [](std::string_view name) {
    return capture::device::find_input_device_id(name);
  };
  return env;
}

// ---- Holder and lock ----------------------------------------------------------------------

DuckStateLock::DuckStateLock(DuckStateHolder* holder)
    : holder_(holder), exceptions_(std::uncaught_exceptions()) {}

// Leaves the other lock without a holder, so its destructor does nothing and the mutex is unlocked
// exactly once.
DuckStateLock::DuckStateLock(DuckStateLock&& other) noexcept
    : holder_(std::exchange(other.holder_, nullptr)), exceptions_(other.exceptions_) {}

DuckStateLock::~DuckStateLock() {
  if (holder_ == nullptr) return;
  // More exceptions in flight than at construction means that this lock is being destroyed by
  // unwinding, with the state perhaps half changed. Comparing counts, and not testing for any
  // exception, matters for a guard released during an unrelated unwinding: the count is 1 at both
  // ends and the state stays usable. The mark is set before the unlock, so the next thread to get
  // the mutex sees it.
  if (std::uncaught_exceptions() > exceptions_) {
    holder_->poisoned_.store(true, std::memory_order_release);
  }
  holder_->mutex_.unlock();
}

// Valid only on a lock that still has its holder; after a move holder_ is null.
SystemAudioDuckState& DuckStateLock::operator*() const { return holder_->state_; }
SystemAudioDuckState* DuckStateLock::operator->() const { return &holder_->state_; }

DuckStateHolder::DuckStateHolder(DuckEnvironment environment)
    : environment_(std::move(environment)) {}

// Waits for the mutex first and tests the mark afterwards, because the thread that held it may
// have failed while this one waited. An empty result means that the mutex is not held. Nothing in
// this file clears the mark, so later calls are refused as well.
std::optional<DuckStateLock> DuckStateHolder::lock() {
  mutex_.lock();
  if (poisoned()) {
    mutex_.unlock();
    return std::nullopt;
  }
  return DuckStateLock(this);
}

bool DuckStateHolder::poisoned() const { return poisoned_.load(std::memory_order_acquire); }

void DuckStateHolder::set_runtime(runtime::Runtime* runtime) {
  // Atomic because spawn_restore_retry reads it while force_restore_with may be clearing it
  // without the lock.
  runtime_.store(runtime, std::memory_order_release);
}

runtime::Runtime* DuckStateHolder::runtime() const {
  return runtime_.load(std::memory_order_acquire);
}

SharedDuckState make_shared_duck_state(DuckEnvironment environment) {
  return std::make_shared<DuckStateHolder>(std::move(environment));
}

// ---- Steps --------------------------------------------------------------------------------

std::optional<std::size_t> find_device(const std::vector<OutputVolume>& outputs,
                                       const OutputVolume& wanted) {
  // The id is tried first, but an entry with the same id and a different known uid is another
  // device that took over the number. Looking for id 3 with uid a among {3, b} and {7, a} skips
  // the first and finds the second through its uid below. A missing uid on either side cannot
  // contradict the id, so the id alone decides.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].device_id != wanted.device_id) continue;
    if (!wanted.uid || !outputs[i].uid || outputs[i].uid == wanted.uid) return i;
  }
  if (!wanted.uid) return std::nullopt;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].uid == wanted.uid) return i;
  }
  return std::nullopt;
}

// Follows the rule of find_device for inputs: the id counts unless both uids are known and differ,
// and after that the uid alone finds a device that came back under a new id.
std::optional<std::size_t> find_input(const std::vector<InputVolume>& inputs,
                                      const std::optional<std::string>& uid,
                                      std::uint32_t device_id) {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].device_id != device_id) continue;
    if (!uid || !inputs[i].uid || inputs[i].uid == uid) return i;
  }
  if (!uid) return std::nullopt;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].uid == uid) return i;
  }
  return std::nullopt;
}

// Computes the plan without writing anything. The returned records keep the original volume next
// to the one to apply, which the restore needs to tell our value from one set by the user.
std::vector<DuckedOutput> duck_for_recording_with(const std::vector<OutputVolume>& outputs,
                                                  DuckMode mode, DuckLevel level) {
  std::vector<DuckedOutput> ducked;
  if (mode == DuckMode::Off) return ducked;
  const unsigned factor = duck_factor(level);
  for (const auto& output : outputs) {
    // Calculated as unsigned, since 50 * 255 would not fit a byte. The division rounds down:
    // Medium turns 80 into 20 and 3 into 0.
    const unsigned target =
        mode == DuckMode::Mute ? 0U : std::min(255U, factor * output.volume / 100U);
    // Only outputs that would get quieter are taken. One already at 0 is left out even in Mute
    // mode, so it is neither written now nor restored later.
    if (target < output.volume) {
      ducked.push_back(DuckedOutput{output, static_cast<std::uint8_t>(target)});
    }
  }
  return ducked;
}

// Writes one volume and reads it back for the log. The result is that of the write alone: a failed
// readback or a different value is logged as a warning and does not turn a successful write into
// an error.
std::expected<void, std::string> set_output_volume_logged(SystemVolume& volume,
                                                          std::uint32_t device_id,
                                                          std::uint8_t requested,
                                                          std::string_view phase) {
  auto result = volume.set_output_volume(device_id, requested);
  PARLIX_LOG_INFO(kTarget, "system audio write: phase={} device={} requested={} result={}", phase,
                  device_id, requested, result_debug(result));
  auto outputs = volume.output_volumes();
  if (!outputs) {
    PARLIX_LOG_WARN(kTarget,
                    "system audio readback failed: phase={} device={} requested={} error={}", phase,
                    device_id, requested, outputs.error());
    return result;
  }
  // Stays empty when the device is no longer listed. An empty value differs from any requested
  // volume, so that case is logged as a mismatch too.
  std::optional<std::uint8_t> actual;
  for (const auto& o : *outputs) {
    if (o.device_id == device_id) {
      actual = o.volume;
      break;
    }
  }
  PARLIX_LOG_INFO(kTarget,
                  "system audio immediate readback: phase={} device={} requested={} actual={}",
                  phase, device_id, requested, optional_debug(actual));
  if (actual != requested) {
    PARLIX_LOG_WARN(kTarget,
                    "system audio readback mismatch: phase={} device={} requested={} outputs={}",
                    phase, device_id, requested, debug_text(*outputs));
  }
  return result;
}

// Puts the lowered outputs back and leaves in state.ducked just those that failed. The first
// restore writes regardless of the present volume and reads the devices anew before each write. A
// retry reads them once and respects volumes changed in the meantime. One failing device does not
// stop the others; their errors are joined into one text.
std::expected<void, std::string> restore_outputs_with(SystemAudioDuckState& state,
                                                      const DuckEnvironment& env, bool retry) {
  if (state.ducked.empty()) return {};
  std::vector<OutputVolume> read_once;
  if (retry) {
    auto outputs = env.output->output_volumes();
    // Returns before anything is taken out of the state, so the whole list remains for the next
    // attempt.
    if (!outputs) return std::unexpected(outputs.error());
    read_once = std::move(*outputs);
  }
  const std::string_view phase = retry ? "restore-retry" : "restore";
  std::vector<DuckedOutput> pending;
  std::vector<DuckedOutput> restored;
  std::vector<std::string> errors;
  // The list is emptied here and each entry then goes to pending, to restored, or is dropped
  // because the user has set another volume.
  for (auto& ducked : std::exchange(state.ducked, {})) {
    std::vector<OutputVolume> fresh;
    if (!retry) {
      auto outputs = env.output->output_volumes();
      if (!outputs) {
        errors.push_back(fmt::format("device {}: {}", ducked.original.device_id, outputs.error()));
        pending.push_back(std::move(ducked));
        continue;
      }
      fresh = std::move(*outputs);
    }
    const auto& outputs = retry ? read_once : fresh;
    const auto at = find_device(outputs, ducked.original);
    if (!at) {
      errors.push_back(fmt::format("device {} not found", ducked.original.device_id));
      pending.push_back(std::move(ducked));
      continue;
    }
    const OutputVolume& current = outputs[*at];
    // With 80 lowered to 20, a reading of 20 is still our value and is put back to 80. A reading
    // of 55 was set by someone else, so the entry is dropped without a write and is not tried
    // again.
    if (retry && current.volume != ducked.applied) {
      PARLIX_LOG_INFO(
          kTarget,
          "system audio restore retry: keeping manual volume device={} actual={} applied={}",
          current.device_id, current.volume, ducked.applied);
      continue;
    }
    // The id found now: a device that came back has a new one.
    const std::uint32_t device_id = current.device_id;
    auto written = set_output_volume_logged(*env.output, device_id, ducked.original.volume, phase);
    if (written) {
      // The present id is stored so that the later verification finds the device under it.
      ducked.original.device_id = device_id;
      restored.push_back(std::move(ducked));
    } else {
      errors.push_back(fmt::format("device {}: {}", device_id, written.error()));
      pending.push_back(std::move(ducked));
    }
  }
  state.ducked = std::move(pending);
  // From now on restore_with treats the leftovers as a retry and no longer overwrites a manual
  // volume.
  state.restore_pending = !state.ducked.empty();
  if (!restored.empty()) {
    const auto until = env.now() + kVerifyWindow;
    // Outputs restored by a later attempt join the list that is already being verified. The window
    // then starts again for the whole list, while the reapplied count is kept.
    if (!state.recent_restore) {
      state.recent_restore = RecentRestore{std::move(restored), until, 0};
    } else {
      auto& list = state.recent_restore->outputs;
      list.insert(list.end(), std::make_move_iterator(restored.begin()),
                  std::make_move_iterator(restored.end()));
      state.recent_restore->verify_until = until;
    }
  }
  if (!errors.empty()) return std::unexpected("output restore failed for " + join(errors, "; "));
  return {};
}

// Each early error return leaves boosted_input set, so a later attempt can try again; it is
// cleared only after the write has succeeded. Without a boosted microphone this does nothing and
// succeeds.
std::expected<void, std::string> restore_microphone_after_recording_with(
    SystemAudioDuckState& state, const DuckEnvironment& env) {
  if (!state.boosted_input) return {};
  const BoostedInput saved = *state.boosted_input;
  auto inputs = env.input->input_volumes();
  if (!inputs) return std::unexpected(inputs.error());
  const auto at = find_input(*inputs, saved.uid, saved.device_id);
  if (!at) {
    return std::unexpected(
        fmt::format("input device {} (uid {}) not found in current input devices", saved.device_id,
                    debug_text(saved.uid)));
  }
  const std::uint32_t device_id = (*inputs)[*at].device_id;
  // The saved value may come from the persist file, so it is forced into 0 to 1. Finiteness is
  // tested separately because std::clamp passes a NaN through; such a value becomes 0.
  const float volume = std::isfinite(saved.volume) ? std::clamp(saved.volume, 0.0F, 1.0F) : 0.0F;
  auto written = env.input->set_input_volume(device_id, volume);
  if (!written) return std::unexpected(written.error());
  PARLIX_LOG_INFO(kTarget, "system microphone restored: device={} volume={}", device_id, volume);
  state.boosted_input.reset();
  return {};
}

// The caller holds the lock. Errors are only logged, since what failed remains in the state, where
// needs_retry finds it. The pending flag selects the mode: after a first failed restore, further
// ones must keep volumes changed by the user.
void restore_with(SystemAudioDuckState& state, const DuckEnvironment& env) {
  if (state.restore_pending || !state.ducked.empty()) {
    if (auto restored = restore_outputs_with(state, env, state.restore_pending); !restored) {
      PARLIX_LOG_ERROR(kTarget, "system audio restore: {}", restored.error());
    }
  }
  if (auto restored = restore_microphone_after_recording_with(state, env); !restored) {
    PARLIX_LOG_ERROR(kTarget, "system microphone restore: {}", restored.error());
  }
  PARLIX_LOG_INFO(kTarget, "system audio restore finished: pending={}", state.restore_pending);
}

// One round of the background task. True tells it to stop because nothing is left to restore or to
// verify; false asks for another round after the next delay.
bool retry_restore_attempt(SystemAudioDuckState& state, const DuckEnvironment& env,
                           Clock::time_point now) {
  // While a capture is running the lowered volumes are wanted, so nothing is written. If volumes
  // are held the answer is false and the task goes on, ready for the moment the owner releases
  // them.
  if (!state.owners.empty()) return state.ducked.empty() && !state.boosted_input;
  if (!state.ducked.empty() || state.boosted_input) {
    if (auto restored = restore_outputs_with(state, env, true); !restored) {
      PARLIX_LOG_WARN(kTarget, "system audio restore retry: {}", restored.error());
    }
    if (auto restored = restore_microphone_after_recording_with(state, env); !restored) {
      PARLIX_LOG_WARN(kTarget, "system microphone restore retry: {}", restored.error());
    }
  }
  if (state.recent_restore) {
    RecentRestore& recent = *state.recent_restore;
    // The window stays open after a successful restore because a device may fall back to the
    // lowered volume. Until it closes recent_restore is kept, which makes the result false and
    // keeps the rounds coming.
    if (now < recent.verify_until) {
      auto outputs = env.output->output_volumes();
      if (!outputs) {
        PARLIX_LOG_WARN(kTarget, "system audio verify: read failed: {}", outputs.error());
      } else {
        for (const auto& output : recent.outputs) {
          const auto at = find_device(*outputs, output.original);
          if (!at) continue;
          const OutputVolume& current = (*outputs)[*at];
          // Only a reading equal to the lowered volume counts as a fallback: for 80 lowered to 20,
          // 20 is corrected while 80 or 55 is left alone. If both values are equal, a reading says
          // nothing and there is nothing to correct.
          if (current.volume != output.applied || output.applied == output.original.volume) {
            continue;
          }
          PARLIX_LOG_WARN(kTarget,
                          "system audio reverted after restore: device={} actual={} expected={}",
                          current.device_id, current.volume, output.original.volume);
          if (set_output_volume_logged(*env.output, current.device_id, output.original.volume,
                                       "reverify")) {
            runtime::saturating_increment(recent.reapplied);
          }
        }
      }
    } else {
      PARLIX_LOG_INFO(kTarget, "system audio verify window closed: reapplied={}", recent.reapplied);
      state.recent_restore.reset();
    }
  }
  return state.ducked.empty() && !state.boosted_input && !state.recent_restore;
}

// Callers in this file hold the state lock at this point. The task sleeps before it asks for the
// lock and then waits until the caller has let go. With no runtime, as after force_restore_with, a
// warning is logged and the state stays as it is.
void spawn_restore_retry(const SharedDuckState& holder) {
  runtime::Runtime* runtime = holder->runtime();
  if (runtime == nullptr) {
    PARLIX_LOG_WARN(kTarget, "system audio restore retry: no runtime, no retry scheduled");
    return;
  }
  // Detached: the task holds its own reference to the state.
  runtime->spawn_blocking(
      [holder](std::stop_token stop) { run_restore_retry(holder, std::move(stop)); });
}

void run_restore_retry(const SharedDuckState& holder, std::stop_token stop) {
  const DuckEnvironment& env = holder->environment();
  // The lock is taken anew in each round and released before the next sleep, so a capture can
  // start or end between two attempts.
  for (const auto delay : kRetryDelays) {
    // A false result means that the sleep was stopped; the task then leaves without another
    // attempt, and the persist file still holds what is pending.
    if (!env.sleep(delay, stop)) return;
    auto lock = holder->lock();
    if (!lock) {
      PARLIX_LOG_ERROR(kTarget, "system audio restore retry: duck state lock poisoned");
      return;
    }
    const bool done = retry_restore_attempt(**lock, env, env.now());
    // Also run after an unsuccessful round, because some devices may have been restored or dropped
    // and must leave the file.
    sync_persisted(*lock);
    if (done) return;
  }
  auto lock = holder->lock();
  if (!lock) return;
  const SystemAudioDuckState& state = **lock;
  // With an owner present the volumes are lowered on purpose, and the release of that owner will
  // start a new restore, so only an unowned leftover is an error.
  if (state.owners.empty() && (!state.ducked.empty() || state.boosted_input)) {
    PARLIX_LOG_ERROR(kTarget,
                     "system audio restore retry: exhausted attempts, volume may stay ducked until "
                     "the next recording or app restart: pending={}",
                     debug_text(state.ducked));
  }
}

// ---- Persist file -------------------------------------------------------------------------

void sync_persisted(DuckStateLock& lock) {
  DuckStateHolder& holder = lock.holder();
  const SystemAudioDuckState& state = *lock;
  const DuckEnvironment& env = holder.environment();
  // Empty means that no file should exist.
  std::optional<std::string> wanted;
  if (!state.ducked.empty() || state.boosted_input) {
    auto text = persisted::to_text(persisted::Saved{state.ducked, state.boosted_input});
    if (!text) {
      PARLIX_LOG_WARN(kTarget, "system audio duck: pre-duck volumes not saved: {}",
                      text.error().message);
      return;
    }
    wanted = std::move(*text);
  }
  // Avoids disk work when nothing changed. It also leaves alone a file from an earlier run that
  // has not been loaded yet, as both sides are empty then.
  if (wanted == holder.persisted_) return;
  auto path = persist_path(env, wanted.has_value());
  if (!path) {
    PARLIX_LOG_WARN(kTarget, "system audio duck: pre-duck volumes not saved: {}", path.error());
    return;
  }
  if (!wanted) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    // A file that is already gone is the wanted result, so it does not count as a failure.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      PARLIX_LOG_WARN(kTarget, "system audio duck: saved volumes not removed: {}: {}",
                      path->string(), error::io_error_text(ec));
      return;
    }
    holder.persisted_.reset();
    return;
  }
  // Replaced atomically, so a process killed during the write does not leave a half-written file
  // that the strict reader would refuse.
  if (auto written = stats_file::write_text_atomically(*path, *wanted); !written) {
    PARLIX_LOG_WARN(kTarget, "system audio duck: pre-duck volumes not saved: {}", written.error());
    return;
  }
  holder.persisted_ = std::move(wanted);
}

// ---- Entry points -------------------------------------------------------------------------

DuckGuard::DuckGuard(SharedDuckState holder, DuckOwner owner)
    : holder_(std::move(holder)), owner_(owner) {}

// Gives up the claim of the owner. While another owner remains the volumes stay lowered; the last
// one restores them and schedules the background task for leftovers and verification. The body is
// inside a try because an exception leaving a destructor would end the process.
DuckGuard::~DuckGuard() {
  if (!holder_) return;
  try {
    auto lock = holder_->lock();
    if (!lock) {
      PARLIX_LOG_ERROR(kTarget, "system audio restore: duck state lock poisoned");
      return;
    }
    SystemAudioDuckState& state = **lock;
    state.owners.erase(owner_);
    PARLIX_LOG_INFO(kTarget, "system audio release: owner={} owners={} pending={}",
                    debug_name(owner_), debug_text(state.owners), debug_text(state.ducked));
    if (state.owners.empty()) {
      restore_with(state, holder_->environment());
      if (needs_retry(state)) spawn_restore_retry(holder_);
    }
    // Comes after the restore, so the file lists only what is still to be put back, or is removed.
    sync_persisted(*lock);
  } catch (...) {
    // Only memory exhaustion gets here; the lock (if held) was marked failed on the way out.
  }
}

std::expected<std::unique_ptr<DuckGuard>, std::string> start_duck_guard(
    app_state::AppState& state, DuckMode mode, DuckLevel level, DuckOwner owner,
    std::optional<std::string> boost_device) {
  return start_duck_guard_with(state.system_audio_duck_state, state.runtime, mode, level, owner,
                               std::move(boost_device));
}

// Starts in a fixed order: find the microphone, lock, finish an old restore, claim the owner,
// lower the outputs, raise the microphone. A failure to lower the outputs undoes the claim and is
// returned, while a microphone failure is only logged. The returned guard has to be kept for the
// length of the capture, as destroying it releases the claim.
std::expected<std::unique_ptr<DuckGuard>, std::string> start_duck_guard_with(
    const SharedDuckState& holder, runtime::Runtime* runtime, DuckMode mode, DuckLevel level,
    DuckOwner owner, std::optional<std::string> boost_device) try {
  PARLIX_LOG_INFO(kTarget, "system audio start: owner={} mode={} level={} boost={}",
                  debug_name(owner), settings::log_text(mode), settings::log_text(level),
                  boost_device.has_value());
  // With nothing to do the result is a null guard, which is a success and not an error; no owner
  // is claimed.
  if (mode == DuckMode::Off && !boost_device) return std::unique_ptr<DuckGuard>();
  holder->set_runtime(runtime);
  const DuckEnvironment& env = holder->environment();

  // Looked up before the lock is taken, so a slow device search does not hold up others. A device
  // that is not found only cancels the boost.
  std::optional<std::uint32_t> boost_id;
  if (boost_device) {
    auto id = env.find_input_device(*boost_device);
    if (id) {
      boost_id = *id;
    } else {
      PARLIX_LOG_WARN(kTarget, "system microphone boost skipped: {}", id.error());
    }
  }

  auto lock = holder->lock();
  if (!lock) return std::unexpected("system audio duck state lock poisoned");
  SystemAudioDuckState& state = **lock;

  // Undoes a start after the claim, in the way the destructor of a guard would, since no guard
  // exists yet. If another owner is active nothing is restored, because its capture still needs
  // the lowered volumes.
  auto fail = [&](std::string error) -> std::expected<std::unique_ptr<DuckGuard>, std::string> {
    PARLIX_LOG_WARN(kTarget, "system audio start failed: owner={} error={}", debug_name(owner),
                    error);
    state.owners.erase(owner);
    PARLIX_LOG_INFO(kTarget, "system audio release: owner={} owners={} pending={}",
                    debug_name(owner), debug_text(state.owners), debug_text(state.ducked));
    if (state.owners.empty()) {
      restore_with(state, env);
      if (needs_retry(state)) spawn_restore_retry(holder);
    }
    sync_persisted(*lock);
    return std::unexpected(std::move(error));
  };

  // Leftovers of the last capture are settled first. Otherwise state.ducked would not be empty and
  // the snapshot below would be skipped.
  if (state.restore_pending) {
    if (auto restored = restore_outputs_with(state, env, true); !restored) {
      PARLIX_LOG_WARN(kTarget, "system audio pending restore before new capture: {}",
                      restored.error());
    }
    if (state.restore_pending) spawn_restore_retry(holder);
  }

  // Claimed before the first volume is written, so the background task leaves the volumes alone
  // from here on.
  state.owners.insert(owner);
  PARLIX_LOG_INFO(kTarget, "system audio claim: owner={} owners={}", debug_name(owner),
                  debug_text(state.owners));

  // A second owner shares the existing snapshot. Taking a new one would save lowered volumes as
  // originals: 80 lowered to 20 would be recorded as 20, lowered again to 5 and finally restored
  // to 20.
  if (mode != DuckMode::Off && state.ducked.empty()) {
    auto outputs = env.output->output_volumes();
    if (!outputs) return fail(outputs.error());
    // A volume that still shows the last duck is never taken as the volume to restore later.
    auto recent = std::exchange(state.recent_restore, std::nullopt);
    // If an output restored from 20 to 80 still reads 20 within the window, the snapshot takes it
    // as 80. Medium then yields 20 again, and 80 is what gets restored at the end. Afterwards a
    // reading of 20 is believed.
    if (recent && env.now() < recent->verify_until) {
      for (const auto& restored : recent->outputs) {
        const auto at = find_device(*outputs, restored.original);
        if (!at) continue;
        OutputVolume& current = (*outputs)[*at];
        if (current.volume == restored.applied && restored.applied != restored.original.volume) {
          PARLIX_LOG_WARN(kTarget, "system audio snapshot healed: device={} current={} restored={}",
                          current.device_id, current.volume, restored.original.volume);
          current.volume = restored.original.volume;
        }
      }
    }
    auto ducked = duck_for_recording_with(*outputs, mode, level);
    PARLIX_LOG_INFO(kTarget, "system audio snapshot: mode={} level={} outputs={}",
                    settings::log_text(mode), settings::log_text(level), debug_text(ducked));
    // Copied and not moved, because the loop below reads ducked while a failure replaces
    // state.ducked.
    state.ducked = ducked;
    // Saved before the first write: a process killed in the middle still finds them.
    sync_persisted(*lock);
    for (std::size_t i = 0; i < ducked.size(); ++i) {
      auto written = set_output_volume_logged(*env.output, ducked[i].original.device_id,
                                              ducked[i].applied, "duck");
      if (written) continue;
      std::vector<DuckedOutput> kept;
      // Only the entries before i were lowered; the write of i failed and those after it were not
      // tried. If the third of four writes fails, the first two are put back. An entry whose
      // rollback fails is kept, so that the restore in fail, or a later one, can still reach it.
      for (std::size_t j = 0; j < i; ++j) {
        auto back = set_output_volume_logged(*env.output, ducked[j].original.device_id,
                                             ducked[j].original.volume, "rollback");
        if (!back) {
          PARLIX_LOG_ERROR(kTarget, "system audio duck rollback: device {} restore failed: {}",
                           ducked[j].original.device_id, back.error());
          kept.push_back(ducked[j]);
        }
      }
      state.ducked = std::move(kept);
      return fail(written.error());
    }
  } else {
    PARLIX_LOG_INFO(kTarget, "system audio duck skipped: mode={} pending={}",
                    settings::log_text(mode), debug_text(state.ducked));
  }

  // There is room for one raised microphone. Raising another would overwrite the saved volume of
  // the first, which could then not be restored.
  if (boost_id && !state.boosted_input) {
    auto boosted = [&]() -> std::expected<void, std::string> {
      auto inputs = env.input->input_volumes();
      if (!inputs) return std::unexpected(inputs.error());
      auto it = std::find_if(inputs->begin(), inputs->end(),
                             [&](const InputVolume& i) { return i.device_id == *boost_id; });
      if (it == inputs->end()) {
        return std::unexpected(
            fmt::format("input device {} has no adjustable input volume", *boost_id));
      }
      // Already at (or amplified past) the nominal level: raising it to 1.0 would lower it.
      if (it->volume >= 1.0F - kBoostTolerance) {
        PARLIX_LOG_INFO(kTarget, "system microphone boost: device={} already at volume={}",
                        it->device_id, it->volume);
        return {};
      }
      // Recorded and saved before the write, as with the outputs, so a process killed in between
      // can still put the microphone back.
      state.boosted_input = BoostedInput{it->uid, it->device_id, it->volume};
      sync_persisted(*lock);
      if (auto written = env.input->set_input_volume(it->device_id, 1.0F); !written) {
        // Nothing was raised, so nothing must be restored; the sync at the end takes the entry out
        // of the file again.
        state.boosted_input.reset();
        return std::unexpected(written.error());
      }
      PARLIX_LOG_INFO(kTarget, "system microphone boost: device={} previous={}", it->device_id,
                      it->volume);
      return {};
    }();
    if (!boosted) {
      PARLIX_LOG_WARN(kTarget, "system microphone boost failed: owner={} error={}",
                      debug_name(owner), boosted.error());
    }
  }
  sync_persisted(*lock);
  return std::make_unique<DuckGuard>(holder, owner);
} catch (const std::bad_alloc&) {
  // The handlers of a function try block run after the locals are destroyed, so a lock held at the
  // throw has by now been marked failed and released.
  return std::unexpected("out of memory");
} catch (const std::exception& e) {
  return std::unexpected(std::string(e.what()));
}

void force_restore_after_recording(app_state::AppState& state) {
  force_restore_with(state.system_audio_duck_state);
}

void force_restore_with(const SharedDuckState& holder) try {
  // The process is about to end: no task is started that would outlive the runtime.
  holder->set_runtime(nullptr);
  auto lock = holder->lock();
  if (!lock) {
    PARLIX_LOG_ERROR(kTarget, "{}",
                     AppError::StateLock(fmt::format("недоступно {}", kDuckStateLabel)).display());
    return;
  }
  SystemAudioDuckState& state = **lock;
  PARLIX_LOG_INFO(kTarget, "system audio force restore: owners={} pending={}",
                  debug_text(state.owners), debug_text(state.ducked));
  // Guards may still be destroyed after this. They find their owner gone and the volumes already
  // handled, so they do not lower or claim anything.
  state.owners.clear();
  restore_with(state, holder->environment());
  sync_persisted(*lock);
} catch (...) {
  // Only memory exhaustion gets here, on the way out of the process; the persist file (if
  // written) still lets the next start put the volumes back.
}

void restore_persisted(app_state::AppState& state) {
  restore_persisted_with(state.system_audio_duck_state, state.runtime);
}

// Finishes the restore of a process that ended while volumes were changed. The saved entries are
// merged into the state and then go through the ordinary retry functions, so failures are handled
// by the same background task.
void restore_persisted_with(const SharedDuckState& holder, runtime::Runtime* runtime) try {
  holder->set_runtime(runtime);
  const DuckEnvironment& env = holder->environment();
  auto path = persist_path(env, false);
  if (!path) return;
  auto bytes = stats_file::read_file_bytes(*path);
  if (!bytes) {
    // The usual case: the last run restored its volumes and removed the file.
    if (bytes.error() == std::errc::no_such_file_or_directory) return;
    PARLIX_LOG_WARN(kTarget, "system audio duck: saved volumes unreadable: {}: {}", path->string(),
                    error::io_error_text(bytes.error()));
    return;
  }
  auto saved = persisted::from_text(*bytes);
  if (!saved) {
    std::error_code ec;
    // Removed so that the same damaged file is not met again at each start.
    std::filesystem::remove(*path, ec);
    PARLIX_LOG_WARN(kTarget, "system audio duck: saved volumes damaged, removed {}: {}",
                    path->string(), saved.error().message);
    return;
  }

  auto lock = holder->lock();
  if (!lock) {
    PARLIX_LOG_ERROR(kTarget, "{}",
                     AppError::StateLock(fmt::format("недоступно {}", kDuckStateLabel)).display());
    return;
  }
  SystemAudioDuckState& state = **lock;
  PARLIX_LOG_INFO(kTarget, "system audio restore after restart: outputs={} input={}",
                  debug_text(saved->outputs), input_debug(saved->input));
  // The file is ours from now on: it is rewritten or removed below.
  holder->persisted_ = std::move(*bytes);

  // A volume changed since the duck (by the user, or by a restore that did happen) is kept:
  // only a device still at the value we wrote is put back.
  for (auto& output : saved->outputs) {
    // A capture may have begun before this runs and may hold the same entry; an equal record is
    // not added twice.
    if (std::find(state.ducked.begin(), state.ducked.end(), output) == state.ducked.end()) {
      state.ducked.push_back(std::move(output));
    }
  }
  if (!state.ducked.empty()) {
    // Set before the attempt: if reading the outputs fails, the flag remains and the next capture
    // or release still handles these entries as a retry.
    state.restore_pending = true;
    if (auto restored = restore_outputs_with(state, env, true); !restored) {
      PARLIX_LOG_WARN(kTarget, "system audio restore after restart: {}", restored.error());
    }
  }

  // A microphone raised by a capture that is already running takes precedence, since its saved
  // volume is the newer one.
  if (saved->input && !state.boosted_input) {
    const BoostedInput& input = *saved->input;
    auto inputs = env.input->input_volumes();
    // Empty both when the inputs cannot be read and when the device is missing; the log text below
    // tells the two apart.
    const auto at = inputs ? find_input(*inputs, input.uid, input.device_id) : std::nullopt;
    if (!at) {
      // Not there yet: kept, and retried with the outputs.
      state.boosted_input = input;
      PARLIX_LOG_WARN(kTarget, "system microphone restore after restart: {}",
                      inputs ? fmt::format("input device {} (uid {}) not found in current input "
                                           "devices",
                                           input.device_id, debug_text(input.uid))
                             : inputs.error());
    } else if (std::fabs((*inputs)[*at].volume - 1.0F) > kBoostTolerance) {
      // Here the volume is more than 0.005 away from 1.0, so it is no longer our boost: 0.6 is
      // kept and the saved value dropped, while 0.997 would go on to the restore below.
      PARLIX_LOG_INFO(kTarget,
                      "system microphone restore after restart: keeping manual volume device={} "
                      "actual={}",
                      (*inputs)[*at].device_id, (*inputs)[*at].volume);
    } else {
      // Put into the state first because the restore function works from there; it clears the
      // entry on success and leaves it for the retry on failure.
      state.boosted_input = input;
      if (auto restored = restore_microphone_after_recording_with(state, env); !restored) {
        PARLIX_LOG_WARN(kTarget, "system microphone restore after restart: {}", restored.error());
      }
    }
  }
  // Rewrites the file with what is still pending, or removes it. This works only because
  // persisted_ was set to the loaded text above; with both sides empty the sync would return
  // early.
  sync_persisted(*lock);
  if (needs_retry(state)) spawn_restore_retry(holder);
} catch (...) {
  // Only memory exhaustion gets here; the file stays for the next start.
}

// Asks pactl for the volume of the default output, independent of the ducking state and its lock.
std::expected<std::uint8_t, std::string> apple_script_output_volume() {
  return platform::system_volume::pactl::default_output_volume();
}

}  // namespace parlix::system_audio
