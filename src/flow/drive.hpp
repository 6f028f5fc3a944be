#pragma once

// The drive task: one short task per step of a stopped dictation. The task that finds the
// session transcribing stops the capture, has the samples transcribed and hands the transcript
// to the session, then starts a second task, which runs the scenario's steps and delivers the
// result. Each task reads the session's generation when it starts and ends quietly once that
// session or generation is no longer current. Every failure becomes the session's error state
// with the checkpoint a retry starts from.

#include <cstdint>
#include <expected>
#include <string>

#include "flow/state.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::adapters {
class PlatformLike;
class TextOutputSink;
}  // namespace parlix::adapters

namespace parlix::flow {

// Starts the drive task for the session on the blocking pool of `app.state().runtime` (it
// blocks on the worker, the steps and the delivery) and returns at once.
void spawn_drive_flow(shell::App& app, std::uint64_t session_id);

// The task's body for that session and generation: transcription when the session is
// transcribing, the scenario and its delivery when it is running, nothing otherwise.
std::expected<void, std::string> drive_flow(shell::App& app, app_state::AppState& state,
                                            std::uint64_t session_id, std::uint64_t generation);

// Inserts the session's raw transcript instead of its running steps' result (the recording
// hotkey during the steps): a new generation refuses the steps' results, and the transcript is
// delivered with the warning "user_bypassed_processing". The current view, or an error.
std::expected<FlowView, std::string> drive_bypass_output(shell::App& app,
                                                         app_state::AppState& state,
                                                         const adapters::PlatformLike& platform,
                                                         const adapters::TextOutputSink& sink,
                                                         std::uint64_t session_id);

// The front application and the text output deliveries use: those set on the state, else the
// desktop's own.
const adapters::PlatformLike& output_platform(app_state::AppState& state);
const adapters::TextOutputSink& text_output(app_state::AppState& state);

}  // namespace parlix::flow
