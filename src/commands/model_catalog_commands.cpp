/*
 * Gathers what the model screens need from the catalog, the settings and the file system, and
 * turns failures into display texts. The capability report collects its inputs on the calling
 * thread, then computes on the blocking pool and joins the task. Opening a models folder likewise
 * joins a pool task that makes the folder, and only then starts the opener. Both joins block the
 * caller, which also keeps the captured app reference valid for the task.
 */
#include "commands/model_catalog_commands.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "models_manifest/resolve.hpp"
#include "platform/shell/app.hpp"
#include "runtime/runtime.hpp"
#include "settings_store/settings_store.hpp"

namespace parlix::commands::models {

namespace fs = std::filesystem;

std::vector<std::string> capability_model_paths(const settings::Settings& settings) {
  std::vector<std::string> paths;
  paths.reserve(settings.stt_custom_model_paths.size() + 1);
  for (const auto& custom : settings.stt_custom_model_paths) paths.push_back(custom.string());
  const auto& configured = settings.stt_model_path.configured_path();
  if (!configured) return paths;
  // The custom spelling wins: with custom "/m/a/" and configured "/m/a" the result is only
  // "/m/a/". Custom paths are not compared with each other, so their count and order stay as
  // stored.
  for (const auto& custom : settings.stt_custom_model_paths) {
    if (same_model_path(custom, *configured)) return paths;
  }
  paths.push_back(configured->string());
  return paths;
}

std::expected<json::OrderedValue, std::string> stt_model_capability_report(
    shell::App& app, runtime::Runtime& runtime) {
  auto catalog = models_manifest::resolve_models_immediate_sync(app);
  auto paths = capability_model_paths(settings_store::load_settings_impl(app));
  // The catalog and the paths are moved into the task, which therefore owns them; only the app is
  // shared by reference.
  auto task =
      runtime.spawn_blocking([&app, catalog = std::move(catalog), paths = std::move(paths)] {
        return stt_model_capabilities(app, catalog, paths);
      });
  auto report = task.join();
  if (!report) {
    return std::unexpected(
        AppError::Internal(fmt::format("capability task failed: {}", report.error().message))
            .display());
  }
  return to_json(*report);
}

std::optional<std::string> stt_model_replacement(shell::App& app, std::string_view model_path) {
  return models_manifest::outdated_stt_model_replacement(
      models_manifest::resolve_models_immediate_sync(app), fs::path(model_path));
}

std::expected<void, std::string> open_models_dir(shell::App& app, runtime::Runtime& runtime,
                                                 ModelsDirKind kind, std::string_view opener) {
  const auto internal = [](std::string message) {
    return std::unexpected(AppError::Internal(std::move(message)).display());
  };
  // The result has two layers: the outer error means the task did not complete, the inner one is
  // the folder's own failure. The outer must be checked before the inner is read.
  auto found =
      runtime.spawn_blocking([&app, kind] { return ensure_models_dir_of(app, kind); }).join();
  if (!found)
    return internal(fmt::format("Models directory task failed: {}", found.error().message));
  if (!*found) return internal(std::move(found->error()));
  std::error_code ec;
  // The opener gets an absolute path, so the folder it shows does not depend on its working
  // directory. The error code overload reports a failure here instead of throwing.
  const fs::path dir = fs::absolute(fs::path(json::utf8_lossy((*found)->string())), ec);
  if (ec) return internal("Failed to open models directory: " + error::io_error_text(ec));

  // The opener is started and reaped in the background, so this task never waits on it.
  if (auto started = shell::open_folder_with(std::string(opener), dir, "open_models_dir_cmd");
      !started) {
    return internal("Failed to open models directory: " + started.error());
  }
  return {};
}

}  // namespace parlix::commands::models
