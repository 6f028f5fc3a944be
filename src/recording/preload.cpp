/*
 * Turns the settings and what is known of the selected model into the request that tells the
 * speech worker what to load and how to decode, and sends it ahead of time. build_preload_request
 * resolves the model path, looks up the model's capabilities and boost, and has preload_options
 * fit the decoding options to them. spawn_stt_preload builds the request on the caller's thread
 * and passes it to a blocking task that runs prewarm. That function holds the supervisor's lease
 * throughout, lets preload_or_reset judge the result and kills the worker only when told to reset.
 * No state is kept here between calls; what is shared is the supervisor.
 */
#include "recording/preload.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/models.hpp"
#include "error.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "settings_store/store.hpp"
#include "supervisor/supervisor.hpp"

namespace parlix::recording {

namespace {

// The tests filter log lines by these targets, so both texts must stay as they are.
constexpr std::string_view kPreloadLog = "parlix_lib::recording";
constexpr std::string_view kStoreLogTarget = "parlix_lib::store";

using model_capabilities::CapabilityState;

// A name missing from the map matches no state. The caller therefore decides what unknown means by
// the state it asks for: decode_speed asks for Unsupported, so unknown keeps beam search, while
// long_audio_chunking asks for Supported, so unknown leaves chunking off.
bool capability_is(const model_capabilities::CapabilityMap& map, std::string_view name,
                   CapabilityState state) {
  const auto it = map.find(name);
  return it != map.end() && it->second == state;
}

// A float as a debug rendering shows it: always with a fraction or an exponent ("4.0").
std::string float_debug(float v) {
  // fmt writes 4.0f as "4", which gets ".0" added; "2.5" and "1e+20" already qualify. The "n" in
  // the search set keeps "nan" and "inf" as they are.
  std::string text = fmt::format("{}", v);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string decode_label(const msg::SttDecodeStrategy& strategy) {
  if (const auto* beam = strategy.get_if<msg::SttDecodeStrategy::BeamSearch>()) {
    return fmt::format("beam_search(beam={})", beam->beam_size);
  }
  return "greedy";
}

msg::EnhancementMode enhancement_mode(std::string_view setting) {
  if (setting == "auto") return msg::EnhancementMode::Auto;
  if (setting == "on") return msg::EnhancementMode::On;
  return msg::EnhancementMode::Off;
}

// Copies what does not depend on the model's capabilities. Hotwords stay empty and the boost stays
// at its default until preload_options replaces them.
msg::SttTranscribeOptions build_transcribe_options(const settings::Settings& settings,
                                                   msg::SttDecodeStrategy strategy) {
  msg::SttTranscribeOptions options;
  options.provider = settings.stt_provider;
  options.hotwords.clear();
  options.language = settings.stt_language;
  options.decode_strategy = std::move(strategy);
  // The VAD parameters come from the profile of the selected model, so they change with
  // stt_model_path.
  options.vad = settings.active_vad_params();
  options.threads = settings.stt_threads;
  options.whisper_tail_paddings = settings.stt_whisper_tail_paddings;
  options.blank_penalty = settings.stt_blank_penalty;
  options.hotwords_boost = kDefaultHotwordsBoost;
  return options;
}

PreloadOptions preload_options(const settings::Settings& settings,
                               const model_capabilities::CapabilityMap& capabilities,
                               std::optional<float> boost) {
  // Stored settings are clamped on load; a stray value still means the slowest speed.
  int speed = std::min<int>(settings.stt_decode_speed, 3);
  // Only a stated Unsupported falls back to greedy; an absent or unverified capability keeps the
  // chosen speed.
  if (speed != 0 && capability_is(capabilities, "decode_speed", CapabilityState::Unsupported)) {
    speed = 0;
  }
  // Speeds 1, 2 and 3 become beam sizes 2, 3 and 4; speed 0 is greedy.
  auto strategy = speed == 0 ? msg::parse_decode_strategy("greedy", 1)
                             : msg::parse_decode_strategy("beam_search", speed + 1);

  PreloadOptions out;
  out.options = build_transcribe_options(settings, std::move(strategy));
  // Takes the speed after the fallback above. A model set to speed 3 that cannot beam-search is
  // thus asked whether hints work with greedy decoding, which is how it will run.
  if (model_capabilities::term_hints_apply(capabilities, speed > 0) &&
      settings.stt_hotwords_biasing_enabled) {
    // With the dictionary switched off the list stays empty, and so do the hotwords, even though
    // biasing is on.
    std::vector<msg::TermForms> entries;
    if (settings.stt_term_dictionary_enabled) {
      entries.reserve(settings.stt_term_entries.size());
      for (const auto& entry : settings.stt_term_entries) {
        entries.push_back({entry.display, entry.heard_forms});
      }
    }
    auto hotwords = msg::build_inline_hotwords(entries);
    // Refused forms are only counted and logged; the valid ones are still sent.
    if (hotwords.refused > 0) {
      PARLIX_LOG_WARN(kPreloadLog, "STT hotwords snapshot: dropped {} invalid form(s) defensively",
                      hotwords.refused);
    }
    out.options.hotwords = std::move(hotwords.text);
  }
  // Applied whether or not there are hotwords, so a model's own boost always replaces the default.
  if (boost) out.options.hotwords_boost = *boost;

  // On and Off overrule the model; Auto chunks only when support is stated.
  switch (settings.stt_chunk_long_audio_mode) {
    case settings::SttAutoMode::On:
      out.chunk_long_audio = true;
      break;
    case settings::SttAutoMode::Off:
      out.chunk_long_audio = false;
      break;
    case settings::SttAutoMode::Auto:
      out.chunk_long_audio =
          capability_is(capabilities, "long_audio_chunking", CapabilityState::Supported);
      break;
  }
  return out;
}

namespace detail {

std::expected<msg::PreloadRequest, std::string> build_preload_request(
    shell::App& app, const settings::Settings& settings,
    const std::optional<std::filesystem::path>& vad_model) {
  const auto& configured = settings.stt_model_path.configured_path();
  if (!configured) {
    return std::unexpected(error::err_structured(
        "scenario.unavailable",
        "Модель распознавания речи не настроена. Откройте Settings → Models."));
  }
  // The resolved path serves both the capability lookup and the request, so the options fit the
  // model that the worker loads.
  const std::string model_path =
      store::resolve_model_path(app, json::utf8_lossy(configured->string()));

  // A missing VAD model is no failure: the request goes on without vad_path.
  if (!vad_model) {
    PARLIX_LOG_WARN(kStoreLogTarget, "VAD model not found (resource relative path {})",
                    kVadResource);
  }

  const auto capabilities =
      commands::models::model_capabilities_and_boost_for_path(app, model_path);
  auto built = preload_options(settings, capabilities.capabilities, capabilities.boost);
  // Reads the boost back from the finished options, so the log shows the value in force, such as
  // "4.0 (source: default)".
  PARLIX_LOG_INFO(kPreloadLog, "STT term hints boost: {} (source: {})",
                  float_debug(built.options.hotwords_boost),
                  capabilities.boost ? "catalog" : "default");

  msg::PreloadRequest request;
  request.model_path = model_path;
  if (settings.stt_vad_enabled && vad_model) {
    request.vad_path = json::utf8_lossy(vad_model->string());
  }
  request.enhancement = enhancement_mode(settings.speech_enhancement);
  request.auto_level = false;
  // Compared exactly: any backend text other than "raw" counts as processed by the platform.
  request.post_platform = settings.audio_backend != "raw";
  request.options = std::move(built.options);
  request.chunk_long_audio = built.chunk_long_audio;
  return request;
}

}  // namespace detail

std::expected<msg::PreloadRequest, std::string> build_preload_request(
    shell::App& app, const settings::Settings& settings) {
  // Without a model the inner function fails before it looks at the VAD argument, so the resource
  // lookup can be left out.
  if (!settings.stt_model_path.is_configured()) {
    return detail::build_preload_request(app, settings, std::nullopt);
  }
  return detail::build_preload_request(app, settings,
                                       store::resolve_resource(app, std::string(kVadResource)));
}

// Works on its own copy, so a caller that passes an lvalue keeps the first request.
msg::PreloadRequest fail_open_retry_config(msg::PreloadRequest request) {
  request.options.provider = "cpu";
  // Warns only when there is something to drop, and before the reset, because the message quotes
  // the old values.
  if (request.enhancement != msg::EnhancementMode::Off || request.vad_path) {
    PARLIX_LOG_WARN(
        kPreloadLog,
        "voice-worker fail-open retry: dropping optional stages (enhancement={}, vad={})",
        msg::debug_text(request.enhancement), request.vad_path.has_value());
    request.enhancement = msg::EnhancementMode::Off;
    request.vad_path.reset();
  }
  return request;
}

// Only classifies and has no side effects; prewarm logs the outcome and does the killing.
PreloadOutcome preload_or_reset(const std::expected<void, supervisor::WorkerError>& result,
                                std::string_view provider, bool not_a_fresh_worker) {
  using Kind = supervisor::WorkerError::Kind;
  if (result) return {PreloadOutcome::Kind::Done, {}};
  const auto& error = result.error();
  if (error.kind == Kind::Timeout) {
    // A worker that was already running may be busy with someone else's request, and a kill would
    // lose that work.
    if (!not_a_fresh_worker) {
      return {PreloadOutcome::Kind::Reset, "voice-worker preload timed out; resetting worker"};
    }
    return {PreloadOutcome::Kind::Failed,
            "voice-worker preload timed out; worker busy with another request, no reset"};
  }
  // Every provider but "cpu" counts as a GPU configuration here, "auto" included. With "cpu" there
  // is no other configuration left, so an open breaker ends as Failed below.
  if (error.kind == Kind::BreakerOpen && provider != "cpu") {
    return {PreloadOutcome::Kind::Skipped,
            "voice-worker preload skipped: breaker open for GPU config; the pass uses CPU config"};
  }
  return {PreloadOutcome::Kind::Failed,
          fmt::format("voice-worker preload failed: {}", error.display())};
}

PreloadOutcome prewarm(supervisor::VoiceWorkerSupervisor& supervisor,
                       const msg::PreloadRequest& request) {
  auto lease = supervisor.lease();
  const std::string provider = request.options.provider;
  // This supervisor advances its generation when a worker goes, not when one starts: a worker
  // that this preload started is told by its new process id.
  const auto before = supervisor.worker_pid();
  const auto result = supervisor.preload(request);
  const auto after = supervisor.worker_pid();
  // No process before and one after, or two different ids, means this preload started the worker.
  // If none is left afterwards this is false, and a time-out then ends as Failed without a kill.
  const bool started_here = after.has_value() && after != before;
  auto outcome = preload_or_reset(result, provider, !started_here);
  switch (outcome.kind) {
    case PreloadOutcome::Kind::Done:
      break;
    case PreloadOutcome::Kind::Reset:
      PARLIX_LOG_WARN(kPreloadLog, "{}", outcome.message);
      // The lease is still held here, so the hung process is dealt with before the next holder
      // gets its turn.
      supervisor.kill_process();
      break;
    case PreloadOutcome::Kind::Skipped:
      PARLIX_LOG_INFO(kPreloadLog, "{}", outcome.message);
      break;
    case PreloadOutcome::Kind::Failed:
      PARLIX_LOG_WARN(kPreloadLog, "{}", outcome.message);
      break;
  }
  lease.release();
  return outcome;
}

void spawn_stt_preload(shell::App& app, app_state::AppState& state,
                       const settings::Settings& settings) {
  // Built before the task starts, so the task needs no reference to `app` or `settings`, which may
  // be gone when it runs.
  auto request = build_preload_request(app, settings);
  if (!request) {
    PARLIX_LOG_WARN(kPreloadLog, "STT preload skipped: {}", request.error());
    return;
  }
  // Both are needed: the runtime to run the task and the supervisor to preload through.
  if (state.runtime == nullptr || !state.supervisor) {
    PARLIX_LOG_WARN(kPreloadLog, "STT preload skipped: {}", "no runtime to run it on");
    return;
  }
  // The task gets its own copy of the handle and does not touch `state` after this function
  // returns.
  auto supervisor = state.supervisor;
  // Detached: the task ends by itself, bounded by the supervisor's reply time-out.
  (void)state.runtime->spawn_blocking(
      [supervisor = std::move(supervisor), request = std::move(*request)] {
        (void)prewarm(*supervisor, request);
      });
}

}  // namespace parlix::recording
