/*
 * Compares and combines the parameters stored with a recognition and the user's current settings,
 * and finds the model file a recorded id stands for. Recorded ids come in two forms: a plain id is
 * looked up among the installed models, while one with the custom prefix carries a file name that
 * is searched among the user's own paths. That search gives up when the name fits two locations,
 * so a recognition is not tied to the wrong file. Settings are passed by value and returned
 * changed, which leaves the caller's object as it was.
 */
#include "history_commands/params.hpp"

#include <algorithm>
#include <utility>

#include "history_commands/owner_call.hpp"
#include "models_manifest/manifest.hpp"
#include "settings_store/settings_store.hpp"

namespace parlix::history_commands {

namespace {

constexpr std::string_view kCustomModelPrefix = "custom-";

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// The recorded mode wins over the flag. Without a mode the flag decides, so a recognition with the
// flag set and no mode counts as "on" and differs from a current "auto".
std::string recorded_enhancement(const history::SttParams& params) {
  if (params.enhancementMode) return *params.enhancementMode;
  return params.enhancement ? "on" : "off";
}

}  // namespace

std::expected<history::SttParams, std::string> recognition_params(
    std::span<const history::Recognition> recognitions, std::string_view recognition_id) {
  for (const auto& recognition : recognitions) {
    // Both conditions belong to the same test: a running recognition with the wanted id is skipped
    // and the search goes on to a later one with that id.
    if (recognition.id == recognition_id &&
        recognition.status != history::RecognitionStatus::Running) {
      return recognition.params;
    }
  }
  return std::unexpected(entry_not_found());
}

std::vector<SettingDiff> defaults_diff_for(const settings::Settings& settings,
                                           const history::SttParams& params) {
  std::vector<SettingDiff> out;
  // `from` is the current setting and `to` the recorded value. The order of the calls below is the
  // order of the rows.
  const auto compare = [&out](SettingField field, std::string from, std::string to) {
    if (from != to) out.push_back({field, std::move(from), std::move(to)});
  };
  // The settings side gives a bare file name for a custom model, so the prefix has to go before
  // comparing: "custom-ggml-large.bin" becomes "ggml-large.bin". The view points into `params`,
  // which outlives it.
  std::string_view recorded_model = params.modelId;
  if (recorded_model.starts_with(kCustomModelPrefix)) {
    recorded_model.remove_prefix(kCustomModelPrefix.size());
  }
  compare(SettingField::Model, settings.active_model_id(), std::string(recorded_model));
  compare(SettingField::Language, settings.stt_language, params.language);
  compare(SettingField::Speed, std::to_string(settings.stt_decode_speed),
          std::to_string(params.decodeSpeed));
  // Without a recorded mode there is nothing to compare with, so a row would be misleading.
  if (params.decodeMode) {
    compare(SettingField::DecodeMode, std::string(settings::json_text(settings.stt_decode_mode)),
            std::string(settings::json_text(*params.decodeMode)));
  }
  compare(SettingField::Hints, std::string(bool_text(settings.stt_hotwords_biasing_enabled)),
          std::string(bool_text(params.hints)));
  compare(SettingField::Enhancement, settings.speech_enhancement, recorded_enhancement(params));
  return out;
}

settings::Settings with_params(settings::Settings settings, const history::SttParams& params) {
  settings.stt_language = params.language;
  settings.stt_decode_speed = params.decodeSpeed;
  // A missing mode keeps the current one, matching defaults_diff_for, which then gives no row for
  // it.
  if (params.decodeMode) settings.stt_decode_mode = *params.decodeMode;
  settings.stt_hotwords_biasing_enabled = params.hints;
  settings.speech_enhancement = recorded_enhancement(params);
  return settings;
}

settings::Settings with_model(settings::Settings settings, std::filesystem::path path) {
  settings.stt_model_path = settings::SttModelSelection::Configured(std::move(path));
  return settings;
}

std::optional<std::filesystem::path> resolve_model(
    const settings::Settings& settings,
    std::span<const commands::models::DownloadedSttModel> installed, std::string_view wanted_name) {
  // An id that is just "custom-" arrives here as an empty name.
  if (wanted_name.empty()) return std::nullopt;
  const auto named = [wanted_name](const std::filesystem::path& path) {
    return models_manifest::path_file_name(path) == wanted_name;
  };
  // The configured model counts only when it is a file of the user's, not a catalog model.
  std::optional<std::filesystem::path> configured;
  if (const auto& path = settings.stt_model_path.configured_path()) {
    // Paths are compared with same_model_path rather than by text, so another spelling of an
    // installed model's path is still recognised as a catalog model.
    const bool catalog = std::any_of(installed.begin(), installed.end(), [&](const auto& model) {
      return commands::models::same_model_path(model.path, *path);
    });
    if (!catalog) configured = *path;
  }
  const auto& custom = settings.stt_custom_model_paths;
  const auto first = std::find_if(custom.begin(), custom.end(), named);
  if (first == custom.end()) {
    // No listed file has the name, so the configured file is the one candidate left and cannot be
    // ambiguous.
    if (configured && named(*configured)) return configured;
    return std::nullopt;
  }
  // Same name at a different path. A second spelling of the path in `first` does not count, so a
  // file listed twice still resolves.
  const auto elsewhere = [&](const std::filesystem::path& other) {
    return named(other) && !commands::models::same_model_path(other, *first);
  };
  // Entries before `first` do not carry the name, so the search can begin after it. With /a/x.bin
  // and /b/x.bin listed, the second makes the name ambiguous and the result is empty.
  if (std::any_of(std::next(first), custom.end(), elsewhere)) return std::nullopt;
  if (configured && elsewhere(*configured)) return std::nullopt;
  return *first;
}

std::optional<std::filesystem::path> model_path_in(
    const settings::Settings& settings,
    std::span<const commands::models::DownloadedSttModel> installed, std::string_view model_id) {
  // The prefix is tested first, so an id that starts with it is not looked up among the installed
  // models.
  if (model_id.starts_with(kCustomModelPrefix)) {
    return resolve_model(settings, installed, model_id.substr(kCustomModelPrefix.size()));
  }
  for (const auto& model : installed) {
    if (model.id == model_id) return std::filesystem::path(model.path);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> model_path_for(shell::App& app, std::string_view model_id) {
  const settings::Settings settings = settings_store::load_settings_impl(app);
  auto installed = commands::models::downloaded_stt_models(app);
  // With an empty list plain ids find nothing, but custom names can still resolve from the
  // settings.
  if (!installed) return model_path_in(settings, {}, model_id);
  return model_path_in(settings, *installed, model_id);
}

}  // namespace parlix::history_commands
