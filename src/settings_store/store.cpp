/*
 * Finds the per-user data directory and shipped resources, and keeps the cached settings and the
 * front end in step with a saved configuration. A save goes through settings_store first and
 * touches the cache in the application state only on success. It emits nothing itself: the caller
 * announces the change with emit_runtime_config_events. Model paths fall back to the resource
 * search, which starts from the running executable.
 */
#include "settings_store/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "paths.hpp"
#include "platform/shell/app.hpp"
#include "settings_store/settings_store.hpp"

namespace parlix::store {
namespace {

// How many directories up from the executable a resource may sit.
constexpr int kResourceAncestors = 6;

// Follows symbolic links, so a dangling link counts as absent; a directory counts as present.
bool has_metadata(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The link names the real file, so a program started through a symbolic link still searches beside
// its actual location. An unreadable link gives none, and resolve_resource then finds nothing.
std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

}  // namespace

std::expected<std::filesystem::path, std::string> ensure_models_dir(shell::App&) {
  auto dir = paths::app_data_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to get app data dir: {}", dir.error()));
  if (auto made = paths::create_private_dir(*dir); !made) {
    return std::unexpected(fmt::format("Failed to create models directory: {}", made.error()));
  }
  return std::move(*dir);
}

std::optional<std::filesystem::path> resolve_resource(shell::App&,
                                                      const std::filesystem::path& relative) {
  // The shell has no resource directory of its own: resources are found from the executable.
  const auto exe = executable_path();
  if (!exe) return std::nullopt;
  std::filesystem::path dir = *exe;
  // The parent of the root is the root itself, so the last test ends the climb there. For
  // /opt/p/bin/x the directories tried are /opt/p/bin, /opt/p, /opt and /, four of the six
  // allowed.
  for (int i = 0; i < kResourceAncestors && dir.has_parent_path() && dir.parent_path() != dir;
       ++i) {
    dir = dir.parent_path();
    auto candidate = dir / relative;
    // The nearest match wins, so a copy beside the executable hides one higher up.
    if (has_metadata(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string resolve_model_path(shell::App& app, std::string_view path) {
  const std::filesystem::path p(path);
  if (p.is_absolute() && has_metadata(p)) return std::string(path);
  // Joining an absolute path to a directory yields that absolute path, so a missing
  // /no/such/model.gguf is not found under the program either and falls through to the unchanged
  // text.
  if (auto found = resolve_resource(app, p)) return json::utf8_lossy(found->string());
  return std::string(path);
}

std::expected<void, std::string> save_configuration_to_store(
    shell::App& app, const settings::Settings& settings,
    std::span<const scenarios::Scenario> scenarios) {
  auto saved = settings_store::save_configuration_to_store_uncached(app, settings, scenarios);
  if (!saved) return saved;
  cache_saved_settings(app, settings);
  return {};
}

void cache_saved_settings(shell::App& app, const settings::Settings& settings) {
  (void)app.state().settings_cache.write([&](auto& cached) { cached = settings; });
}

void invalidate_settings_cache(shell::App& app) {
  auto& state = app.state();
  (void)state.settings_cache.write([](auto& cached) { cached.reset(); });
  if (auto providers = state.providers_cache.lock()) (*providers)->reset();
}

std::string app_version(shell::App& app) {
  return app_context::to_string(app.context().package_info.version);
}

void emit_runtime_config_events(shell::App& app, const settings::Settings& settings,
                                std::span<const scenarios::Scenario> scenarios) {
  // Built once and sent in two events, so both carry the same list.
  const json::Value list(scenarios::write_scenarios(scenarios));
  json::Value changed = json::Value::object();
  changed["accentColor"] = settings.accent_color;
  changed["appearance"] = settings.appearance;
  (void)app.emit_json(kSettingsChanged, changed);
  (void)app.emit_json(kScenariosChanged, list);

  json::Value config = json::Value::object();
  config["appVersion"] = app_version(app);
  config["scenarios"] = list;
  // Only a model path that is not UTF-8 fails the writer; the event then carries null.
  auto value = settings::settings_to_value(settings);
  config["settings"] = value ? std::move(*value) : json::Value(nullptr);
  (void)app.emit_json(kConfigChanged, config);
}

runtime_config::RuntimeConfigSnapshot load_runtime_config_snapshot(shell::App& app) {
  // Braced initialisers run in order: the settings are loaded before the scenarios.
  return runtime_config::RuntimeConfigSnapshot{
      .settings = settings_store::load_settings_impl(app),
      .scenarios = settings_store::load_scenarios(app),
      .app_version = app_version(app),
  };
}

}  // namespace parlix::store
