// The speech-model steps of the configuration save: registered model folders and the
// per-model language and decode speed.

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands/config.hpp"
#include "commands/models.hpp"
#include "error.hpp"
#include "model-layout/gguf.hpp"

namespace parlix::commands::config {

namespace {

namespace fs = std::filesystem;

// Compared exactly; "auto" besides.
constexpr std::array<std::string_view, 28> kNemotronLanguages = {
    "ar", "bg", "cs", "da", "de", "en", "es", "et", "fi", "fr", "hi", "hr", "hu", "it",
    "ja", "ko", "nb", "nl", "pl", "pt", "ro", "ru", "sk", "sv", "tr", "uk", "vi", "zh",
};

// The folder name a model is known by; none when the path names no folder.
std::optional<std::string> model_folder_name(const fs::path& path) {
  std::string name = settings::model_id_of_path(path);
  if (name.empty()) return std::nullopt;
  return name;
}

// Two selections are equal when neither is configured or when both name the same path. Past the
// first check both have the same state, so dereferencing the two paths is valid whenever `a` is
// configured.
bool same_model_selection(const settings::SttModelSelection& a,
                          const settings::SttModelSelection& b) {
  if (a.is_configured() != b.is_configured()) return false;
  return !a.is_configured() || models::same_model_path(*a.configured_path(), *b.configured_path());
}

// Order counts: the same paths in another order are a change. The sizes are compared first because
// this form of std::equal would read past the end of a shorter `b`.
bool same_path_lists(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](const auto& x, const auto& y) { return models::same_model_path(x, y); });
}

bool contains_path(const std::vector<fs::path>& list, const fs::path& path) {
  return std::any_of(list.begin(), list.end(),
                     [&](const fs::path& p) { return models::same_model_path(p, path); });
}

// Compares the exact text, unlike contains_path: "/m/a/" is not found when "/m/a" is installed.
bool installed_at(const std::vector<fs::path>& installed, const fs::path& path) {
  return std::any_of(installed.begin(), installed.end(),
                     [&](const fs::path& p) { return p.native() == path.native(); });
}

bool nemotron_language(std::string_view language) {
  return language == "auto" || std::find(kNemotronLanguages.begin(), kNemotronLanguages.end(),
                                         language) != kNemotronLanguages.end();
}

settings::SttModelProfile current_profile(const settings::Settings& s) {
  return settings::SttModelProfile{.language = s.stt_language, .speed = s.stt_decode_speed};
}

}  // namespace

// Refuses a save that would register two different folders under one name, since the name is the
// id by which profiles are kept. On a model change it then adds the old and the new selection to
// the custom paths. `next` is modified only after the checks have passed, so an error leaves it as
// it was.
error::Result<void> prepare_custom_model_paths(shell::App& app, const settings::Settings& stored,
                                               settings::Settings& next) {
  const bool model_changed = !same_model_selection(stored.stt_model_path, next.stt_model_path);
  // With neither the selection nor the list changed there is nothing to check, and the installed
  // models are not listed.
  if (!model_changed &&
      same_path_lists(stored.stt_custom_model_paths, next.stt_custom_model_paths)) {
    return {};
  }

  std::vector<fs::path> installed;
  // A listing that fails counts as nothing installed: those folders then count only through
  // the custom and active paths.
  if (auto listed = models::downloaded_stt_models(app)) {
    for (const auto& model : *listed) installed.emplace_back(model.path);
  }

  // What was known before this save: the stored custom paths, the installed folders and the stored
  // selection.
  std::vector<fs::path> registered = stored.stt_custom_model_paths;
  registered.insert(registered.end(), installed.begin(), installed.end());
  if (const auto& path = stored.stt_model_path.configured_path()) registered.push_back(*path);

  // What the save asks for: its custom paths, then its selection. A selection that is also a
  // custom path appears twice here, which the check against `seen` allows.
  std::vector<fs::path> candidates = next.stt_custom_model_paths;
  if (const auto& path = next.stt_model_path.configured_path()) candidates.push_back(*path);

  std::map<std::string, fs::path> seen;
  for (const auto& candidate : candidates) {
    // A folder that is already known cannot bring a new conflict, even if its name is shared.
    if (installed_at(installed, candidate) || contains_path(registered, candidate)) continue;
    const auto name = model_folder_name(candidate);
    if (!name) continue;
    // The candidate is not among the registered paths at this point, so an equal name means a
    // different folder. With "/a/parakeet" registered, a new "/b/parakeet" is refused.
    const bool taken = std::any_of(registered.begin(), registered.end(),
                                   [&](const fs::path& p) { return model_folder_name(p) == name; });
    // Catches two new folders of one name within the same save, which the registered list cannot
    // show. The same folder written twice is not a conflict.
    const auto earlier = seen.find(*name);
    if (taken || (earlier != seen.end() && !models::same_model_path(earlier->second, candidate))) {
      return std::unexpected(AppError::Structured(error::err_structured_params(
          "stt.model_path_conflict", {{"name", *name}},
          fmt::format("Модели с именем каталога «{}» уже зарегистрированы в двух папках", *name))));
    }
    seen.emplace(*name, candidate);
  }

  // Keeps both selections reachable after the switch. From "/x/a" to "/y/b" with an empty custom
  // list, the list becomes "/x/a", "/y/b"; installed folders and paths already listed are left
  // out.
  if (model_changed) {
    // Copied first: `next` grows in the loop.
    const std::array<std::optional<fs::path>, 2> chosen{stored.stt_model_path.configured_path(),
                                                        next.stt_model_path.configured_path()};
    for (const auto& path : chosen) {
      if (!path || installed_at(installed, *path) ||
          contains_path(next.stt_custom_model_paths, *path)) {
        continue;
      }
      next.stt_custom_model_paths.push_back(*path);
    }
  }
  return {};
}

// Moves the language and decode speed between the settings in effect and the per-model profiles
// when the model changes. `next` holds the values in effect on entry and those of the new model on
// return.
void transfer_model_profile(const settings::Settings& stored, settings::Settings& next) {
  const std::string old_id = stored.active_model_id();
  const std::string new_id = next.active_model_id();
  // A model selected for the first time gets a default profile here; an existing one is left
  // alone.
  if (!new_id.empty() && !next.stt_vad_profiles.contains(new_id)) {
    next.stt_vad_profiles.emplace(new_id, settings::SttVadProfile{});
  }
  // Same model: the values being saved become its profile. Without a model id there is no key to
  // store them under.
  if (old_id == new_id) {
    if (!new_id.empty()) next.stt_model_profiles[new_id] = current_profile(next);
    return;
  }

  // Must come before the lookup below, which overwrites language and speed. The values are taken
  // from `next`, so an edit made in the same save as the switch is kept under the old model.
  if (!old_id.empty()) next.stt_model_profiles[old_id] = current_profile(next);
  // A known model brings back its own values, and a new one starts with those in effect. With an
  // empty id neither branch runs and the values stay.
  if (const auto it = next.stt_model_profiles.find(new_id);
      !new_id.empty() && it != next.stt_model_profiles.end()) {
    next.stt_language = it->second.language;
    next.stt_decode_speed = it->second.speed;
  } else if (!new_id.empty()) {
    next.stt_model_profiles[new_id] = current_profile(next);
  }

  // Only on a model change: a language the user sets later for the same model stays his.
  const auto& path = next.stt_model_path.configured_path();
  if (!path) return;
  // The check applies to the Nemotron backend alone. When no backend can be told from the path,
  // the language stays as it is.
  const auto backend = voice_model_layout::gguf::stt_backend(*path);
  if (!backend || *backend != voice_model_layout::gguf::SttBackend::Nemotron ||
      nemotron_language(next.stt_language)) {
    return;
  }
  // A language outside the list, "be" for example, becomes "auto". The profile is rewritten too,
  // because it still holds the refused language and would bring it back later.
  next.stt_language = "auto";
  next.stt_model_profiles[new_id] =
      settings::SttModelProfile{.language = "auto", .speed = next.stt_decode_speed};
}

}  // namespace parlix::commands::config
