#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model_capabilities/model_capabilities.hpp"
#include "settings/settings.hpp"
#include "supervisor/worker_error.hpp"
#include "voice-protocol/msg.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::supervisor {
class VoiceWorkerSupervisor;
}  // namespace parlix::supervisor

// The one description of a recognition that the speech worker gets (model, VAD model, stages,
// decoding options), its CPU-only retry form, and the warm-up preload at a dictation's start.
namespace parlix::recording {

inline constexpr std::string_view kVadResource = "resources/vad/ggml-silero-v6.2.0.bin";
inline constexpr float kDefaultHotwordsBoost = 4.0f;

struct PreloadOptions {
  msg::SttTranscribeOptions options;
  bool chunk_long_audio = false;
};

// Fails with the structured "scenario.unavailable" text when no model is configured.
std::expected<msg::PreloadRequest, std::string> build_preload_request(
    shell::App& app, const settings::Settings& settings);

PreloadOptions preload_options(const settings::Settings& settings,
                               const model_capabilities::CapabilityMap& capabilities,
                               std::optional<float> boost);

namespace detail {
// build_preload_request with the VAD model already looked up (none: not found).
std::expected<msg::PreloadRequest, std::string> build_preload_request(
    shell::App& app, const settings::Settings& settings,
    const std::optional<std::filesystem::path>& vad_model);
}  // namespace detail

msg::SttTranscribeOptions build_transcribe_options(const settings::Settings& settings,
                                                   msg::SttDecodeStrategy strategy);

// "greedy" or "beam_search(beam=N)", as logs and history records name the strategy.
std::string decode_label(const msg::SttDecodeStrategy& strategy);

// "auto" → Auto, "on" → On, any other text (also "On") → Off.
msg::EnhancementMode enhancement_mode(std::string_view setting);

// Provider "cpu", enhancement off and no VAD model; the rest unchanged.
msg::PreloadRequest fail_open_retry_config(msg::PreloadRequest request);

// Builds the request and warms the worker up on a task of `state.runtime`; returns at once.
void spawn_stt_preload(shell::App& app, app_state::AppState& state,
                       const settings::Settings& settings);

struct PreloadOutcome {
  enum class Kind : std::uint8_t { Done, Reset, Skipped, Failed };
  Kind kind = Kind::Done;
  std::string message;
  friend bool operator==(const PreloadOutcome&, const PreloadOutcome&) = default;
};

// The warm-up itself, blocking: under the permit, preloads `request`, resets a fresh worker
// that hung, and logs what went wrong; what it did.
PreloadOutcome prewarm(supervisor::VoiceWorkerSupervisor& supervisor,
                       const msg::PreloadRequest& request);

// `not_a_fresh_worker`: the worker that answered (or timed out) was not started by this preload;
// only a freshly started worker that hangs is reset.
PreloadOutcome preload_or_reset(const std::expected<void, supervisor::WorkerError>& result,
                                std::string_view provider, bool not_a_fresh_worker);

}  // namespace parlix::recording
