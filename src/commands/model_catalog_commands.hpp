#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/models.hpp"
#include "json/json.hpp"
#include "platform/shell/opener.hpp"
#include "settings/settings.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::runtime {
class Runtime;
}  // namespace parlix::runtime

// The bodies of the model screens' commands that need more than one call: the capability
// report, the replacement of an outdated speech model and the models folder. Each moves its
// file work onto the blocking pool of the runtime it is given.
namespace parlix::commands::models {

// The paths whose capabilities the speech-model screen shows: the custom paths in order, then
// the configured model unless a custom path names the same file (see same_model_path), so a
// path written twice, once with a trailing separator, is resolved once.
std::vector<std::string> capability_model_paths(const settings::Settings& settings);

// The speech catalog answered at once (it may start a refresh) and the stored settings, then
// stt_model_capabilities over capability_model_paths on the blocking pool, written as JSON.
// "Internal: capability task failed: …" when that task does not complete.
std::expected<json::OrderedValue, std::string> stt_model_capability_report(
    shell::App& app, runtime::Runtime& runtime);

// The catalog id that replaces the outdated speech model `model_path` names, none for a model
// that is current or has no replacement. Reads the catalog answered at once.
std::optional<std::string> stt_model_replacement(shell::App& app, std::string_view model_path);

// Shows the folder of `kind` in the file manager: the folder is found and created on the
// blocking pool (ensure_models_dir_of), the opener (xdg-open) is started here and never waited
// for (its bad end is logged). Every failure is an Internal display text: the folder's own
// error, "Models directory task failed: …" or "Failed to open models directory: …" (the opener
// did not start). Blocks on the folder task: call it from a task, never from the GTK thread.
std::expected<void, std::string> open_models_dir(shell::App& app, runtime::Runtime& runtime,
                                                 ModelsDirKind kind,
                                                 std::string_view opener = shell::kDefaultOpener);

}  // namespace parlix::commands::models
