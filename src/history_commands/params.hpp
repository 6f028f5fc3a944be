#pragma once

// What ties a stored recognition to the user's speech settings: the parameters it was made
// with, how they differ from the current settings, the settings with them adopted, and the
// installed model file a recorded model id names. Pure functions apart from model_path_for,
// which reads the settings and the installed models; none of them locks or talks to the
// history owner.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/models.hpp"
#include "history/model.hpp"
#include "history_commands/records.hpp"
#include "settings/settings.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::history_commands {

// The parameters of the first recognition with exactly this id that is no longer running;
// else "history.not_found".
std::expected<history::SttParams, std::string> recognition_params(
    std::span<const history::Recognition> recognitions, std::string_view recognition_id);

// At most six rows, in the order model, language, speed, decodeMode (only when one was
// recorded), hints, enhancement; one for each comparison whose texts differ.
std::vector<SettingDiff> defaults_diff_for(const settings::Settings& settings,
                                           const history::SttParams& params);

// Language, speed, decode mode (when recorded), hints and enhancement taken from the
// recognition; the model path and everything else stay.
settings::Settings with_params(settings::Settings settings, const history::SttParams& params);
// "sttModelPath" set to `path`.
settings::Settings with_model(settings::Settings settings, std::filesystem::path path);

// The user's own model file whose file name is `wanted_name`: the first entry of
// "sttCustomModelPaths" of that name, else the configured model when it is not one of the
// installed catalog models. Nothing when another location carries the same name, or when the
// name is empty.
std::optional<std::filesystem::path> resolve_model(
    const settings::Settings& settings,
    std::span<const commands::models::DownloadedSttModel> installed, std::string_view wanted_name);

// The installed model file `model_id` names: a catalog id names the installed model of that id
// only; "custom-" and a file name go through resolve_model.
std::optional<std::filesystem::path> model_path_in(
    const settings::Settings& settings,
    std::span<const commands::models::DownloadedSttModel> installed, std::string_view model_id);

// model_path_in over the current settings and the installed models; a listing that fails
// counts as no installed model.
std::optional<std::filesystem::path> model_path_for(shell::App& app, std::string_view model_id);

}  // namespace parlix::history_commands
