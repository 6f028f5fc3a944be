/*
 * Takes a configuration sent by the front end from payload to stored and running state, and clears
 * single reasoning-refusal marks. The entry point takes the configuration-save lock and hands over
 * to the locked chain, which builds a complete candidate snapshot before it touches the running
 * program. The stored snapshot read at the start serves as merge base, as the "from" side of the
 * apply and as the target of an undo. Applying comes before writing, so a configuration the
 * program cannot take is not stored. Tray, events and history follow only after a successful
 * write.
 */
#include "commands/config.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "history/handle.hpp"
#include "hotkey_registry/conflicts.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "scenario_runner/scenario_runner.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/normalize.hpp"
#include "settings_store/section_buffer.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "startup/startup.hpp"
#include "tray/tray.hpp"

namespace parlix::commands::config {

namespace {

constexpr std::string_view kConfigSaveLog = "parlix_lib::commands::config";
constexpr std::string_view kSnapToggleReason = "config-snap-toggle";

// Compares the same three fields that make up the HistoryPolicy built in
// save_configuration_locked. A field added to that policy must be added here too, or a change to
// it alone would not reach the history.
bool history_policy_differs(const settings::Settings& a, const settings::Settings& b) {
  return a.history_mode != b.history_mode || a.history_enabled != b.history_enabled ||
         a.history_retention_days != b.history_retention_days;
}

// Step 13's undo: the stored configuration applied back; its own failure changes nothing more.
void apply_back(shell::App& app, app_state::AppState& state, const RuntimeConfigSnapshot& stored,
                const RuntimeConfigSnapshot& next) {
  // The arguments are swapped on purpose: the program counts as being at `next`, so the
  // differences found lead back to `stored`.
  if (auto back = apply_runtime_config(app, state, next, stored); !back) {
    PARLIX_LOG_WARN(kConfigSaveLog, "save_configuration: reverse apply failed: {}",
                    back.error().display());
  }
}

// Returns nothing because it runs after the write: a failure here must not turn a committed save
// into an error.
void persist_snap_toggle(shell::App& app, app_state::AppState& state) {
  auto dir = store::ensure_models_dir(app);
  if (!dir) {
    PARLIX_LOG_WARN(kConfigSaveLog, "[record-bar] persist.failure reason={} retry_pending=true: {}",
                    kSnapToggleReason, dir.error());
    // The controller has not been touched yet, so its candidate stays pending, as the log line
    // says.
    return;
  }
  settings_store::SectionBufferStore placement_store(*dir);
  // The guard lives until the function returns, so the placement lock is held for the whole
  // persist call.
  auto controller = state.record_bar_placement.lock();
  if (!controller) return;
  // A failure keeps the candidate pending for the next save and is logged there.
  (void)record_bar_placement::persist_pending_candidate_with_failure_policy(
      placement_store, **controller, kSnapToggleReason);
}

}  // namespace

error::Result<settings::Settings> merge_settings(
    const settings::Settings& current, const settings::Settings& incoming,
    const std::optional<std::vector<std::string>>& dirty_keys) {
  if (!dirty_keys) return incoming;
  auto merged = settings::settings_to_value(current);
  if (!merged)
    return std::unexpected(AppError::Internal("settings merge: " + merged.error().message));
  auto sent = settings::settings_to_value(incoming);
  if (!sent) return std::unexpected(AppError::Internal("settings merge: " + sent.error().message));
  // Indexing a JSON array or number by a string key throws, so both sides must be objects before
  // the loop.
  if (!merged->is_object() || !sent->is_object()) {
    return std::unexpected(AppError::Internal("settings merge: object expected"));
  }
  // With stored {a: 1, b: 2}, sent {a: 5, b: 9} and dirty keys [a, x], the result is {a: 5, b: 2}:
  // b is not listed, and x is not found in the sent value.
  for (const auto& key : *dirty_keys) {
    // Whole values: an object or list the user changed replaces the stored one, it is never
    // merged member by member.
    if (const auto it = sent->find(key); it != sent->end()) (*merged)[key] = *it;
  }
  auto read = settings::read_settings(*merged);
  if (!read) return std::unexpected(AppError::Internal("settings merge: " + read.error().message));
  return std::move(*read);
}

std::string save_configuration_ipc_error(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::HotkeyConfig:
    case AppError::Kind::Structured:
      return error.text();
    default:
      return error.display();
  }
}

error::Result<ConfigApplyResult> save_configuration_locked(
    shell::App& app, app_state::AppState& state, const SaveConfigurationPayload& payload) {
  // Must be read before anything is applied, since both failure paths below return the program to
  // this snapshot.
  const RuntimeConfigSnapshot stored = store::load_runtime_config_snapshot(app);

  auto merged = merge_settings(stored.settings, payload.settings, payload.dirty_settings_keys);
  if (!merged) return std::unexpected(std::move(merged.error()));
  settings::Settings next = std::move(*merged);

  next.normalize_hotkeys();
  // Only the problems count; the stored list is normalised when it is read back.
  if (const auto terms = settings::normalize_term_entries(next.stt_term_entries);
      !terms.issues.empty()) {
    // Only the first problem is reported; the list is known to be non-empty here.
    return std::unexpected(AppError::Internal("Словарь терминов: " + terms.issues.front()));
  }
  next.clamp_runtime_ranges();
  if (auto prepared = prepare_custom_model_paths(app, stored.settings, next); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  // Owned by the back end: whatever the front end holds of them is older than the store.
  next.stt_model_profiles = stored.settings.stt_model_profiles;
  next.llm_reasoning_refusals = stored.settings.llm_reasoning_refusals;
  // Has to follow the copy of the stored profiles: copying afterwards would overwrite what this
  // call saves for the model being left.
  transfer_model_profile(stored.settings, next);

  // Only a value equal to false keeps the stored list, and then the payload's scenarios are
  // ignored. Otherwise the payload's list is taken, normalised.
  std::vector<scenarios::Scenario> scenario_list =
      payload.scenarios_dirty == false ? stored.scenarios
                                       : scenarios::normalize_scenarios(payload.scenarios);
  // `next` and `scenario_list` are moved from here; later steps must read `snapshot`, which no
  // longer changes.
  const RuntimeConfigSnapshot snapshot{
      .settings = std::move(next),
      .scenarios = std::move(scenario_list),
      .app_version = store::app_version(app),
  };

  // A kept stored list is checked as well. The first invalid scenario ends the save, with nothing
  // applied yet and so nothing to undo.
  for (const auto& scenario : snapshot.scenarios) {
    if (auto valid = scenario.pipeline.validate(); !valid) {
      return std::unexpected(
          AppError::Internal(fmt::format("Сценарий «{}»: {}", scenario.title, valid.error())));
    }
  }
  // Needs the final settings and scenarios together, so it can only run once the snapshot is
  // complete.
  if (auto valid = hotkey_registry::validate_hotkey_config(snapshot.settings, snapshot.scenarios);
      !valid) {
    return std::unexpected(AppError::HotkeyConfig(valid.error().to_ipc_error()));
  }

  auto applied = apply_runtime_config(app, state, stored, snapshot);
  if (!applied) {
    // No toggle rollback is needed on this path: a failed apply has already undone its staged
    // toggle.
    apply_back(app, state, stored, snapshot);
    return std::unexpected(std::move(applied.error()));
  }

  if (auto written = store::save_configuration_to_store(app, snapshot.settings, snapshot.scenarios);
      !written) {
    // The apply succeeded, so its staged toggle is still in the controller and has to be withdrawn
    // here. The guard ends with the inner block, which releases the placement lock before
    // apply_back runs.
    if (applied->staged_snap_toggle) {
      if (auto controller = state.record_bar_placement.lock()) {
        rollback_staged_snap_toggle(**controller, std::move(*applied->staged_snap_toggle));
        PARLIX_LOG_DEBUG(kConfigSaveLog, "[record-bar] snap.toggle rollback reason=config-save");
      }
    }
    apply_back(app, state, stored, snapshot);
    return std::unexpected(AppError::Store(std::move(written.error())));
  }

  // Committed: from here on nothing is undone and nothing fails the answer.
  logging::set_level(startup::runtime_log_level(snapshot.settings.log_level));
  if (history_policy_differs(stored.settings, snapshot.settings)) {
    const history::HistoryPolicy policy{.enabled = snapshot.settings.history_enabled,
                                        .mode = snapshot.settings.history_mode,
                                        .retention_days = snapshot.settings.history_retention_days};
    PARLIX_LOG_INFO(kConfigSaveLog,
                    "save_configuration: history policy changed: retention_days={} mode={} "
                    "enabled={}",
                    policy.retention_days, settings::json_text(policy.mode), policy.enabled);
    state.history.policy_changed(policy.word());
  }
  // Waits for the settings write, so a save that fails leaves no free placement on disk from this
  // toggle.
  if (applied->staged_snap_toggle) persist_snap_toggle(app, state);
  if (tray_rebuild_required(stored, snapshot)) tray::rebuild_tray_menu(app, snapshot);
  // Sent on every committed save, even when the new snapshot equals the stored one.
  store::emit_runtime_config_events(app, snapshot.settings, snapshot.scenarios);

  return ConfigApplyResult{.config = snapshot, .hotkey_report = std::move(applied->hotkey_report)};
}

std::expected<json::OrderedValue, std::string> save_configuration(
    shell::App& app, app_state::AppState& state, const SaveConfigurationPayload& payload) {
  auto lock = state.config_save_lock.lock();
  auto result = save_configuration_locked(app, state, payload);
  // The result is an own value, so building the error text or the JSON answer does not need to
  // hold up other saves.
  lock.unlock();
  if (!result) return std::unexpected(save_configuration_ipc_error(result.error()));
  auto written = runtime_config::write_config_apply_result(*result);
  if (!written) return std::unexpected(std::move(written.error().message));
  return std::move(*written);
}

error::Result<void> retry_llm_reasoning(shell::App& app, std::string_view provider_id,
                                        std::string_view model) {
  const std::string key = scenario_runner::reasoning_refusal_key(provider_id, model);
  // The callback's answer says whether anything changed: erase gives 1 for a mark that exists, so
  // true, and 0 for a missing one, so false.
  auto removed = settings_store::update_settings_under_save_lock(
      app,
      [&](settings::Settings& settings) { return settings.llm_reasoning_refusals.erase(key) > 0; });
  // Two layers: an empty `removed` is a failed update, while a contained false means there was no
  // mark, which counts as success without an event.
  if (!removed) return std::unexpected(AppError::Internal(std::move(removed.error())));
  if (*removed)
    scenario_runner::emit_reasoning_refusal_changed(app, provider_id, model, std::nullopt);
  return {};
}

}  // namespace parlix::commands::config
