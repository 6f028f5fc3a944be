#pragma once

// The microphone check of the settings screen: its own capture ("mic monitor stream") into its
// own recording state ("mic monitor state"), numbered by "mic monitor meta", with a monitor
// task that streams diagnostic frames to the front end and ends the check when the device
// stalls, the check runs too long or the front end goes away. Only the microphone claim
// ("audio capture owner", as `MicCheck`) and the system-audio duck are shared with dictation.
//
// Locks: "mic monitor stream" may be held while "mic monitor meta", "mic monitor state" and
// "audio capture owner" are taken in that order (release of the current check); every other
// operation holds one of them at a time. No lock is held across the capture's start.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "mic_preview/mic_preview.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/worker_error.hpp"

namespace parlix::shell {
class App;
class Channel;
}  // namespace parlix::shell

namespace parlix::recording {

// The monitor's pace and limits.
struct MicMonitorTiming {
  // Sleep before each frame.
  std::chrono::milliseconds frame_period{50};
  // `capturedMs` unchanged this long ends the check as a disconnected device.
  std::chrono::milliseconds stall_limit{3000};
  // A check running this long is ended.
  std::chrono::milliseconds wall_clock_cap{600000};
};
// Replaces the timing of monitors started from now on, process-wide, for tests; none brings
// the real values back.
void set_mic_monitor_timing(std::optional<MicMonitorTiming> timing);

// Starts a check: releases any earlier one, claims the microphone as `MicCheck`, ducks the
// system audio as the settings say, opens the capture (blocking while the device opens) and
// spawns the monitor task on `state.runtime`, which sends `MicDiagnosticFrame`s on `on_frame`.
// Errors: the busy error while a dictation holds the microphone, the structured capture
// error, or a lock's `AppError` text; every failed start leaves the microphone unclaimed by
// the check and the system audio restored.
std::expected<void, std::string> start_mic_diagnostics_internal(
    shell::App& app, app_state::AppState& state, std::shared_ptr<shell::Channel> on_frame);

// Stops any check capture (its samples are dropped), resets the live levels and frees a
// `MicCheck` claim. Never fails: lock failures are logged or skipped.
void release_mic_monitor(app_state::AppState& state);

// The same, only while `session_id` is still the current check; a newer check is never
// touched.
void release_mic_monitor_if_current(app_state::AppState& state, std::uint64_t session_id);

// The first step of a start: releases any check and empties the check's recording state.
std::expected<void, std::string> reset_mic_monitor_for_start(app_state::AppState& state);

// Ends the check and analyses what it recorded: none when nothing was recorded (the earlier
// clip then stays), else the preview, whose samples also become "mic check clip". A capture
// error is returned as the structured capture error. Frees a `MicCheck` claim. Blocks while
// the capture stops: run it on a blocking thread.
std::expected<std::optional<mic_preview::MicPreviewResult>, std::string> stop_mic_monitor_internal(
    app_state::AppState& state);

// The blocking part of the stop command: the stop for the application's state.
std::expected<std::optional<mic_preview::MicPreviewResult>, std::string> stop_mic_monitor_blocking(
    shell::App& app);

// The blocking part of the enhance command: the clip through the worker's noise suppression.
// Blocks until the worker answers.
std::expected<std::vector<float>, supervisor::WorkerError> enhance_mic_check_blocking(
    const std::shared_ptr<supervisor::VoiceWorkerSupervisor>& supervisor,
    std::span<const float> samples);

}  // namespace parlix::recording
