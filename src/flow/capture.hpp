#pragma once

// The work that runs beside a starting dictation session: the early capture of the microphone
// (one retry after 300 ms for the codes a second attempt can cure), the live transcription it
// starts, the preload of the local language model the scenario's first local step needs, and
// the front application a voice flow records into. Each task reads the session's generation
// when it starts and does nothing once that session or generation is no longer current.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "flow/state.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::adapters {
class PlatformLike;
}  // namespace parlix::adapters

namespace parlix::flow {

// Makes background recognition yield the worker, then starts the capture task of the session.
void spawn_capture_for_session(shell::App& app, std::uint64_t session_id);

// Starts the local engine with the model of the scenario's first local step, if it has one.
void spawn_local_engine_preload(shell::App& app, std::uint64_t session_id);

// The front application with an empty selection; "flow.frontmost_unknown" without one.
std::expected<FlowSelectionSnapshot, std::string> prepare_recording_snapshot(
    const adapters::PlatformLike& platform);

// Starts the live transcription of the session when its decode mode is segmented and a speech
// model is configured: the pump, the stream and the segment applier on the runtime.
void spawn_live_stream_for_session(shell::App& app, std::uint64_t session_id,
                                   std::uint64_t generation);

// Replaces the session's live segment texts while that generation records or transcribes, and
// emits "flow-changed" when they changed.
std::expected<void, std::string> set_flow_live_segment_texts(shell::App& app,
                                                             app_state::AppState& state,
                                                             std::uint64_t session_id,
                                                             std::uint64_t generation,
                                                             const std::vector<std::string>& texts);

}  // namespace parlix::flow
