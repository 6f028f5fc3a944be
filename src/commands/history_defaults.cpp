/*
 * Turns the options of a past recognition into the default settings, in up to two saves. The
 * command looks up the entry and its recognition on the calling thread, then hands the options to
 * a blocking task and waits for it. That task holds the configuration-save lock while it compares
 * the current settings with the rows the caller was shown, saves the model if it differs, and then
 * saves the other options on top of the result.
 */
#include "commands/history_defaults.hpp"

#include <algorithm>
#include <utility>

#include "app_state.hpp"
#include "commands/config.hpp"
#include "history_commands/owner_call.hpp"
#include "history_commands/params.hpp"
#include "runtime/runtime.hpp"
#include "settings_store/store.hpp"

namespace parlix::commands::history_defaults {

namespace {

std::expected<json::OrderedValue, std::string> written_snapshot(
    const runtime_config::RuntimeConfigSnapshot& snapshot) {
  auto written = runtime_config::write_runtime_config_snapshot(snapshot);
  if (!written) return std::unexpected(std::move(written.error().message));
  return std::move(*written);
}

}  // namespace

std::expected<json::OrderedValue, std::string> apply_params_as_defaults(
    shell::App& app, app_state::AppState& state, const history::SttParams& params,
    const std::vector<history_commands::SettingDiff>& expected) {
  // Held until the function returns, so no other holder of this lock can change the settings
  // between the comparison and the last save.
  auto lock = state.config_save_lock.lock();
  const auto snapshot = store::load_runtime_config_snapshot(app);
  const auto rows = history_commands::defaults_diff_for(snapshot.settings, params);
  // The whole lists are compared, so a different order or a missing row counts as stale just as a
  // changed value does.
  if (rows != expected) {
    return std::unexpected(error::err_structured(
        "history.defaults_stale", "Settings changed since the comparison was shown"));
  }
  if (rows.empty()) return written_snapshot(snapshot);

  // What the last save builds on: the loaded snapshot, or the configuration the model save
  // returned.
  runtime_config::RuntimeConfigSnapshot base = snapshot;
  const bool model_row = std::any_of(rows.begin(), rows.end(), [](const auto& row) {
    return row.field == history_commands::SettingField::Model;
  });
  if (model_row) {
    // Resolved before any save, so a model without a path leaves the settings as they were.
    const auto path = history_commands::model_path_for(app, params.modelId);
    if (!path) {
      return std::unexpected(
          error::err_structured("history.model_unavailable", "Model is not installed"));
    }
    // Only the model path is marked dirty here; the remaining options wait for the second save.
    auto first = config::save_configuration_locked(
        app, state,
        config::SaveConfigurationPayload{
            .settings = history_commands::with_model(snapshot.settings, *path),
            .scenarios = snapshot.scenarios,
            .dirty_settings_keys = std::vector<std::string>{"sttModelPath"},
            .scenarios_dirty = false});
    if (!first) return std::unexpected(config::save_configuration_ipc_error(first.error()));
    base = std::move(first->config);
  }
  // Runs for any non-empty list of rows, even when the model is the only difference.
  auto second = config::save_configuration_locked(
      app, state,
      config::SaveConfigurationPayload{
          .settings = history_commands::with_params(base.settings, params),
          .scenarios = base.scenarios,
          .dirty_settings_keys =
              std::vector<std::string>{"sttLanguage", "sttDecodeSpeed", "sttDecodeMode",
                                       "sttHotwordsBiasingEnabled", "speechEnhancement"},
          .scenarios_dirty = false});
  if (!second) return std::unexpected(config::save_configuration_ipc_error(second.error()));
  return written_snapshot(second->config);
}

std::expected<json::OrderedValue, std::string> history_apply_as_defaults(
    shell::App& app, app_state::AppState& state, runtime::Runtime& runtime,
    const std::string& entry_id, const std::string& recognition_id,
    const std::vector<history_commands::SettingDiff>& expected) {
  auto view = history_commands::fetch_entry(state, entry_id);
  if (!view) return std::unexpected(std::move(view.error()));
  auto params = history_commands::recognition_params(view->entry.recognitions, recognition_id);
  if (!params) return std::unexpected(std::move(params.error()));
  // The app, the state and `expected` are captured by reference, which holds only because the join
  // below waits for the task before this function returns.
  auto task = runtime.spawn_blocking([&app, &state, params = std::move(*params), &expected] {
    return apply_params_as_defaults(app, state, params, expected);
  });
  auto result = task.join();
  // Two layers of failure: a task that did not finish becomes an internal error here, while an
  // error the task returned passes through unchanged.
  if (!result) return std::unexpected(AppError::Internal(result.error().message).display());
  return std::move(*result);
}

}  // namespace parlix::commands::history_defaults
