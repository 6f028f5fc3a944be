#pragma once

// The start of a dictation's microphone capture, the microphone's one owner at a time, and
// the teardown; beside them the two small tasks around a running capture: the level loop of
// the record bar's meter and the watch that stops a dictation whose capture broke.
//
// Lock order of a start: "stream handle", then "recording stats session", then one at a time
// "audio capture owner", "capture owner" and "capture starting". "recording state" is always
// taken alone. No lock is held across a wait.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "capture/recording_state.hpp"
#include "capture/session.hpp"
#include "capture/transport.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "settings/types.hpp"
#include "system_audio/system_audio.hpp"

namespace parlix::shell {
class App;
class Channel;
}  // namespace parlix::shell

namespace parlix::commands {
class CommandTable;
}  // namespace parlix::commands

namespace parlix::recording {

inline constexpr std::string_view LOG_TARGET = "parlix_lib::recording";

enum class CaptureStartOutcome : std::uint8_t { Started, AlreadyOwned, Busy, SessionGone };
// "Started", "AlreadyOwned", "Busy", "SessionGone".
std::string_view debug_name(CaptureStartOutcome outcome);

using StartResult = std::expected<CaptureStartOutcome, std::string>;

// Starts the capture for a flow session (both ids given) or for no session. Waits at the start
// gate (at most 5 s per wait) behind a start already under way, then runs
// `start_capture_blocking` on the blocking pool of `state.runtime` and waits for it. Blocks:
// call it from a runtime task.
StartResult ensure_capture_started_once(shell::App& app, app_state::AppState& state,
                                        std::optional<std::uint64_t> session_id,
                                        std::optional<std::uint64_t> generation);

// The start itself, with "capture starting" already set by the caller; every way out clears
// it once and wakes the waiters.
StartResult start_capture_blocking(shell::App& app, app_state::AppState& state,
                                   std::optional<std::uint64_t> session_id,
                                   std::optional<std::uint64_t> generation);

// Lets one start through at a time: empty when the caller may start (it then holds "capture
// starting"), else the outcome to return. Waits at most `limit` for each start under way.
error::Result<std::optional<CaptureStartOutcome>> capture_start_gate_with_timeout(
    app_state::AppState& state, std::optional<std::uint64_t> session_id,
    std::chrono::milliseconds limit);

inline constexpr std::chrono::milliseconds kCaptureStartWaitLimit{5000};

// How the gate waits for a start under way: true when it finished (the gate then looks at the
// flag again), false when `limit` passed first. Tests replace it to run the limit on a fake
// clock; none brings back the real wait.
using CaptureGateWait =
    std::function<error::Result<bool>(app_state::AppState& state, std::chrono::milliseconds limit)>;
void set_capture_gate_wait(CaptureGateWait wait);

// What a capture start (a dictation's or a microphone check's) asks of the system-audio
// ducking.
struct DuckRequest {
  settings::DuckMode mode = settings::DuckMode::Off;
  settings::DuckLevel level = settings::DuckLevel::Medium;
  // The input device to boost; only when "boostMicrophoneVolume" is on.
  std::optional<std::string> boost_device;
  system_audio::DuckOwner owner = system_audio::DuckOwner::Recording;
};
// None when there is nothing to duck or boost; an error text when ducking failed.
using DuckGuardStarter =
    std::function<std::expected<std::unique_ptr<capture::DuckGuard>, std::string>(
        app_state::AppState& state, const DuckRequest& request)>;
// Replaces the ducking of the capture starts (`system_audio::start_duck_guard` for the
// request's owner) process-wide, for tests; none brings the real one back.
void set_duck_guard_starter(DuckGuardStarter starter);
// The ducking of a capture start: the replacement when one is set, else
// `system_audio::start_duck_guard`.
std::expected<std::unique_ptr<capture::DuckGuard>, std::string> start_duck_guard(
    app_state::AppState& state, const DuckRequest& request);
// The ducking a capture start for `owner` asks for under `settings`, started; a failure is
// logged ("system audio duck: …") and the capture goes on without a guard (none).
std::unique_ptr<capture::DuckGuard> duck_for_capture(app_state::AppState& state,
                                                     const settings::Settings& settings,
                                                     system_audio::DuckOwner owner);
// Opens the capture `settings` choose into `recording`: the raw stream exactly when
// "audioBackend" is "raw", else the voice back end. Blocks while the device opens.
std::expected<capture::CaptureSession, capture::CaptureError> start_capture_session(
    const settings::Settings& settings, capture::SharedRecordingState recording);

// Stops and releases the voice capture, whoever started it; a `MicCheck` claim is left alone.
// Never fails: lock failures are logged and their step skipped. The capture is stopped on the
// blocking pool of `state.runtime` (when there is one) and waited for.
void cancel_active_recording(app_state::AppState& state);

// Takes the statistics session of the running capture out of its slot and cancels it.
void cancel_active_stats_session(app_state::AppState& state);

// Sends the recording's level and spectrum on `channel` every 50 ms while a capture delivers
// audio. Ends when capturing stops, when none started within 100 ticks (5 s), when a send
// fails or when the recording state cannot be read. Runs on the blocking pool of `runtime`.
runtime::Task<void> spawn_rms_loop(runtime::Runtime& runtime,
                                   capture::SharedRecordingState recording,
                                   std::shared_ptr<shell::Channel> channel);

// Every 100 ms until the capture is closed: on its first failure stops the dictation of
// `session_id` through the flow controller. Runs on the blocking pool of `app.state().runtime`;
// without a runtime nothing is watched (an empty task).
runtime::Task<void> spawn_capture_failure_watch(shell::App& app, std::uint64_t session_id,
                                                capture::CaptureProbe probe);

// The structured error of a capture error: its kind's code, its display text as fallback.
std::string capture_error_ipc(const capture::CaptureError& error);
// "audio.capture.resource_busy": "Audio capture is busy: currently owned by {owner}".
std::string resource_busy_ipc(AudioCaptureOwner owner);

// The recorded audio of the active flow session when it has `session_id`; null otherwise.
std::expected<std::shared_ptr<const std::vector<float>>, std::string> recorded_audio(
    app_state::AppState& state, std::uint64_t session_id);

// While capturing and more than `start` samples exist: the total count and the samples from
// `start` on. Otherwise (a failed lock included) none.
std::optional<std::pair<std::uint64_t, std::vector<float>>> read_audio_tail(
    app_state::AppState& state, std::uint64_t start);

// Adds "subscribe_audio_level" (synchronous; the channel "onAudioLevel"; answers null).
void register_commands(commands::CommandTable& table);

}  // namespace parlix::recording
