/*
 * Puts one recording's level figures and the recognition options that follow from the settings
 * into a single line of key=value pairs. The output levels are measured here from the samples,
 * while the input levels are handed in and may be absent. The options come from preload_options,
 * fed with the model's capabilities, so the line shows resolved values such as the decode strategy
 * and not just raw settings. Logging is a thin wrapper that builds the text only when it will be
 * written.
 */
#include "recording/diagnostics.hpp"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "capture/pcm_stats.hpp"
#include "commands/models.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "recording/preload.hpp"
#include "settings_store/store.hpp"

namespace parlix::recording {

namespace {

constexpr std::string_view kDiagnosticsLog = "parlix_lib::recording";

// Gives the id of a downloaded model. A path that is not one of those, or no path at all, gives
// "custom", so the user's own folder names stay out of the line.
std::string model_label(shell::App& app, const settings::Settings& settings) {
  const auto& configured = settings.stt_model_path.configured_path();
  if (!configured) return "custom";
  auto model = commands::models::downloaded_stt_model_at(app, *configured);
  return model ? std::move(model->id) : "custom";
}

}  // namespace

std::string recording_diagnostics_line(shell::App& app, std::span<const float> samples,
                                       const std::optional<InputStats>& input,
                                       const settings::Settings& settings) {
  const auto out = capture::pcm_stats(samples);
  // Samples are at 16 kHz. Multiplying first keeps the precision: 8000 samples give 8000000 /
  // 16000 = 500 ms, and the rest is cut off.
  const std::uint64_t duration_ms = static_cast<std::uint64_t>(samples.size()) * 1000 / 16000;
  std::string stage = "unknown";
  std::string input_fields = "input_peak=unknown input_rms=unknown input_clipped_ratio=unknown";
  if (input) {
    stage = input->stage == InputStats::Stage::PostPlatform ? "post_platform" : "device";
    input_fields = fmt::format("input_peak={:.3f} input_rms={:.3f} input_clipped_ratio={:.4f}",
                               input->peak, input->rms, input->clipped_ratio);
  }

  // Stays empty when no model is configured; the capabilities are looked up all the same.
  std::string model_path;
  if (const auto& configured = settings.stt_model_path.configured_path()) {
    model_path = store::resolve_model_path(app, json::utf8_lossy(configured->string()));
  }
  const auto capabilities =
      commands::models::model_capabilities_and_boost_for_path(app, model_path);
  const auto options = preload_options(settings, capabilities.capabilities, capabilities.boost);

  return fmt::format(
      "[stt] recording diag: duration_ms={} stage={} {} out_samples={} out_peak={:.3f} "
      "out_rms={:.3f} out_clipped_ratio={:.4f} snr_db={:.1f} high_band_db={:.1f} model={} "
      "provider={} decode={} enhancement={} chunking={} hotwords={}",
      duration_ms, stage, input_fields, samples.size(), out.peak, out.rms, out.clipped_ratio,
      out.snr_db, out.high_band_db, model_label(app, settings), settings.stt_provider,
      decode_label(options.options.decode_strategy), settings.speech_enhancement,
      options.chunk_long_audio, !options.options.hotwords.empty());
}

void log_recording_diagnostics(shell::App& app, std::span<const float> samples,
                               const std::optional<InputStats>& input,
                               const settings::Settings& settings) {
  // Checked first because building the line scans every sample and looks up the model.
  if (!logging::would_log(logging::Level::Debug, kDiagnosticsLog)) return;
  PARLIX_LOG_DEBUG(kDiagnosticsLog, "{}",
                   recording_diagnostics_line(app, samples, input, settings));
}

}  // namespace parlix::recording
