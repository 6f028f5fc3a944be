#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime_config/runtime_config.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/settings.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

// The per-user directories and resources, the settings cache of the application state and
// the events that tell the front end about a saved configuration.
namespace parlix::store {

// The application-data directory ($XDG_DATA_HOME/com.parlix), created (mode 0700) when
// missing: the root of the section files and of the model, history and statistics folders.
// "Failed to get app data dir: {}" or "Failed to create models directory: {}".
std::expected<std::filesystem::path, std::string> ensure_models_dir(shell::App& app);

// A shipped resource: `relative` beside the executable or in one of its five directories
// above (so a development build finds it up its build tree); none when nothing is there.
std::optional<std::filesystem::path> resolve_resource(shell::App& app,
                                                      const std::filesystem::path& relative);
// An existing absolute path unchanged, else the resource of that name, else the text unchanged.
std::string resolve_model_path(shell::App& app, std::string_view path);

// ---- Settings cache --------------------------------------------------------------------

// The configuration save, then the record given (not re-read) into the cache; a failed save
// leaves the cache as it was.
std::expected<void, std::string> save_configuration_to_store(
    shell::App& app, const settings::Settings& settings,
    std::span<const scenarios::Scenario> scenarios);

// A poisoned cache is left alone, silently.
void cache_saved_settings(shell::App& app, const settings::Settings& settings);

// Empties the settings cache and the provider cache, each unless poisoned.
void invalidate_settings_cache(shell::App& app);

// ---- Events ----------------------------------------------------------------------------

inline constexpr std::string_view kSettingsChanged = "settings-changed";
inline constexpr std::string_view kScenariosChanged = "scenarios-changed";
inline constexpr std::string_view kConfigChanged = "config-changed";

// "settings-changed" {accentColor, appearance}, "scenarios-changed" (the list) and
// "config-changed" {appVersion, scenarios, settings}, in this order, to every window; a failed
// emit is ignored.
void emit_runtime_config_events(shell::App& app, const settings::Settings& settings,
                                std::span<const scenarios::Scenario> scenarios);

// The stored configuration as the settings window loads it.
runtime_config::RuntimeConfigSnapshot load_runtime_config_snapshot(shell::App& app);

// The running version, as the package information gives it.
std::string app_version(shell::App& app);

}  // namespace parlix::store
