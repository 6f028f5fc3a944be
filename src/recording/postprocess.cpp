/*
 * Turns recognised text into the final text of a dictation. Spoken Russian numbers become digits
 * first, if the setting or the model's capability allows it; then the user's term entries are
 * applied, and last the given words are checked against the result. The order matters, because
 * each step works on the text the one before it left.
 */
#include "recording/postprocess.hpp"

#include "commands/models.hpp"
#include "itn_ru/itn_ru.hpp"
#include "json/json.hpp"
#include "model_capabilities/model_capabilities.hpp"
#include "settings_store/store.hpp"
#include "term_restore/term_restore.hpp"

namespace parlix::recording {

namespace {

using model_capabilities::CapabilityState;

// The selected model's "digit_normalization"; none without a model path.
std::optional<CapabilityState> digit_normalization(shell::App& app,
                                                   const settings::Settings& settings) {
  // Without a configured path there is no capability to ask for, and in `Auto` that means no
  // conversion.
  const auto& configured = settings.stt_model_path.configured_path();
  if (!configured) return std::nullopt;
  const std::string model_path =
      store::resolve_model_path(app, json::utf8_lossy(configured->string()));
  const auto capabilities =
      commands::models::model_capabilities_and_boost_for_path(app, model_path).capabilities;
  const auto it = capabilities.find("digit_normalization");
  // The map always names it; were it missing, nothing is known against converting.
  return it != capabilities.end() ? it->second : CapabilityState::Unverified;
}

}  // namespace

namespace detail {

bool converts_numbers(settings::SttAutoMode mode,
                      std::optional<CapabilityState> digit_normalization) {
  switch (mode) {
    case settings::SttAutoMode::On:
      return true;
    case settings::SttAutoMode::Off:
      return false;
    case settings::SttAutoMode::Auto:
      // `Auto` converts unless the model is known not to support it: `Unverified` gives true,
      // while `Unsupported` and no model give false.
      return digit_normalization && *digit_normalization != CapabilityState::Unsupported;
  }
  return false;
}

}  // namespace detail

PostprocessResult postprocess(shell::App& app, app_state::AppState& /*state*/,
                              const settings::Settings& settings, std::string_view text,
                              std::span<const std::string> words) {
  PostprocessResult out;
  // The model is looked at only when the mode leaves the choice to it.
  out.itn_applied = detail::converts_numbers(settings.stt_itn_mode,
                                             settings.stt_itn_mode == settings::SttAutoMode::Auto
                                                 ? digit_normalization(app, settings)
                                                 : std::nullopt);
  out.text = out.itn_applied ? itn_ru::digits_from_russian(text) : std::string(text);

  // An empty entry list counts as not applied even with the dictionary enabled.
  out.dictionary_applied =
      settings.stt_term_dictionary_enabled && !settings.stt_term_entries.empty();
  if (out.dictionary_applied) {
    out.text = term_restore::apply_term_entries(out.text, settings.stt_term_entries);
  }
  // Checked against the final text, so a word that the earlier steps changed is judged as it now
  // stands.
  out.surviving_words = term_restore::surviving_words(out.text, words);
  return out;
}

}  // namespace parlix::recording
