#include "commands/command_table.hpp"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/audio.hpp"
#include "commands/config.hpp"
#include "commands/error_report.hpp"
#include "commands/history_defaults.hpp"
#include "commands/llm.hpp"
#include "commands/logs.hpp"
#include "commands/model_catalog_commands.hpp"
#include "commands/models.hpp"
#include "commands/permissions.hpp"
#include "commands/providers.hpp"
#include "commands/reset.hpp"
#include "commands/routing.hpp"
#include "commands/term_coverage.hpp"
#include "commands/updates.hpp"
#include "download/catalog_entries.hpp"
#include "download/llm_download.hpp"
#include "engine_memory/engine_memory.hpp"
#include "flow/drive.hpp"
#include "flow/operations.hpp"
#include "flow/picker.hpp"
#include "flow/session.hpp"
#include "health/health.hpp"
#include "history_commands/commands.hpp"
#include "history_commands/records.hpp"
#include "hotkey_capture/session.hpp"
#include "hotkey_registry/commands.hpp"
#include "llm_stats/llm_stats.hpp"
#include "local_engine/verify.hpp"
#include "logging.hpp"
#include "models_manifest/resolve.hpp"
#include "platform/shell/invoke.hpp"
#include "recording/start.hpp"
#include "recording_stats/recording_stats.hpp"
#include "runtime/runtime.hpp"
#include "runtime_config/runtime_config.hpp"
#include "scenario_usage_stats/scenario_usage_stats.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/settings.hpp"
#include "settings_route/pending.hpp"
#include "settings_route/settings_route.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "sso/sso.hpp"
#include "sso/verify.hpp"
#include "startup/startup.hpp"
#include "stt/status.hpp"
#include "window/drag.hpp"
#include "window/overlay.hpp"
#include "window/sizing.hpp"
#include "window/visibility.hpp"

// Every command has its row from the start, with its real parameters, so the front end and the
// argument checks never change when an operation lands: a row whose operation has not landed
// answers not_available, and the operation replaces only its body.
namespace parlix::commands {

namespace {

constexpr std::string_view kCommandTableLog = "parlix_lib::commands::command_table";

// The record bar's session commands; each calls one operation of the flow controller.
void register_flow_rows(CommandTable& table) {
  table.add_sync("get_flow_view", &flow::current_flow_view, arg::state());
  table.add_sync(
      "advance_flow_hotkey",
      [](shell::App& app, app_state::AppState& state, std::optional<std::uint64_t> session_id,
         const std::string&) { return flow::advance_flow_hotkey_internal(app, state, session_id); },
      arg::app(), arg::state(), arg::optional<std::uint64_t>("sessionId"),
      // Required although its value changes nothing: the bar always sends one.
      arg::required<std::string>("source"));
  table.add_sync("confirm_flow_scenario", &flow::confirm_flow_scenario, arg::app(), arg::state(),
                 arg::required<std::uint64_t>("rosterRevision"),
                 arg::optional<std::string>("scenarioId"),
                 arg::optional<std::uint64_t>("sessionId"));
  table.add_sync("browse_flow_scenario", &flow::browse_flow_scenario, arg::app(), arg::state(),
                 arg::required<std::int32_t>("direction"),
                 arg::optional("scenarioKind", "ScenarioKind", &scenarios::read_scenario_kind),
                 arg::optional<std::uint64_t>("sessionId"));
  table.add_sync("cancel_flow_session", &flow::cancel_flow_session, arg::app(), arg::state(),
                 arg::optional<std::uint64_t>("sessionId"));
  table.add_sync("dismiss_flow_notice", &flow::dismiss_flow_notice, arg::app(), arg::state());
  table.add_sync(
      "retry_flow_scenario",
      [](shell::App& app, app_state::AppState& state, std::optional<std::uint64_t> session_id) {
        return flow::retry_active_flow(app, state, session_id, false);
      },
      arg::app(), arg::state(), arg::optional<std::uint64_t>("sessionId"));
  table.add_sync("open_settings", &flow::transition_to_settings, arg::app(), arg::state());
  // Delivery types into the front window and may wait on it: a task, not the caller's thread.
  table.add_async(
      "insert_transcription_without_processing",
      [](shell::App& app, app_state::AppState& state, std::uint64_t session_id) {
        return flow::drive_bypass_output(app, state, flow::output_platform(state),
                                         flow::text_output(state), session_id);
      },
      arg::app(), arg::state(), arg::required<std::uint64_t>("sessionId"));
}

// The windows' own geometry and visibility.
void register_window_rows(CommandTable& table) {
  table.add_sync("close_settings", &window::close_settings, arg::app(), arg::state());
  table.add_sync("resize_bar_window", &window::resize_bar_window, arg::app(),
                 arg::required<double>("contentWidth"), arg::required<double>("contentHeight"),
                 arg::optional<double>("barWindowHeight"), arg::optional<double>("barCenter"));
  table.add_sync(
      "round_window_corners",
      [](const CallingWindow& window, double radius) -> std::expected<void, std::string> {
        if (window.app == nullptr) {
          return std::unexpected(
              "Не удалось запланировать скругление окна: the shell is unavailable");
        }
        return window::round_window_corners(*window.app, window.label, radius);
      },
      arg::window(), arg::required<double>("radius"));
  table.add_sync("begin_record_bar_drag", &window::begin_record_bar_drag, arg::app());
}

// Settings routing, onboarding, recovery, error reports, logs and the whole configuration.
void register_configuration_rows(CommandTable& table) {
  table.add_sync(
      "get_configuration_snapshot",
      [](shell::App& app) -> std::expected<json::OrderedValue, std::string> {
        // Only a stored model path that is not UTF-8 can fail the writer.
        auto written =
            runtime_config::write_runtime_config_snapshot(store::load_runtime_config_snapshot(app));
        if (!written) return std::unexpected(std::move(written.error().message));
        return std::move(*written);
      },
      arg::app());
  // The application handle is taken but the flag is all there is to read.
  table.add_sync(
      "is_onboarding_done_cmd", [](shell::App&) { return settings_store::ONBOARDING_DONE.load(); },
      arg::app());
  table.add_sync("complete_onboarding", &routing::complete_onboarding, arg::app());
  table.add_sync(
      "take_settings_route",
      [](app_state::AppState& state) -> std::expected<json::OrderedValue, std::string> {
        auto route = settings_route::take_pending_route(state.pending_settings_route);
        if (!route) return std::unexpected(std::move(route.error()));
        return settings_route::write_pending_route(*route);
      },
      arg::state());
  table.add_sync(
      "open_settings_with_route", &routing::open_settings_with_route, arg::app(), arg::state(),
      arg::required("target", "SettingsRouteTarget", &settings_route::read_settings_route_target),
      arg::optional<std::uint64_t>("recoverySessionId"));
  table.add_sync(
      "open_update_window",
      [](shell::App& app) -> std::expected<void, std::string> {
        routing::open_update_window(app);
        return {};
      },
      arg::app());
  table.add_sync("resume_flow_recovery", &routing::resume_flow_recovery, arg::app(), arg::state(),
                 arg::required<std::uint64_t>("sessionId"));
  table.add_sync("discard_flow_recovery", &routing::discard_flow_recovery, arg::app(), arg::state(),
                 arg::required<std::uint64_t>("sessionId"));
  table.add_sync("build_error_report", &error_report::build_error_report, arg::app(),
                 arg::required("report", "ErrorReport", &error_report::read_error_report));
  table.add_sync(
      "copy_error_report",
      [](shell::App& app, const error_report::ErrorReport& report) {
        return error_report::copy_error_report(app, report);
      },
      arg::app(), arg::required("report", "ErrorReport", &error_report::read_error_report));
  table.add_sync(
      "open_logs_folder",
      [](shell::App& app) -> std::expected<void, std::string> {
        if (auto opened = logs::open_logs_folder(app); !opened) {
          return std::unexpected(opened.error().display());
        }
        return {};
      },
      arg::app());
  // The chain blocks on files, the secret store, the X server and the speech worker, and waits
  // for the configuration-save lock: all of it on the blocking pool.
  table.add_async(
      "save_configuration",
      [](shell::App& app, app_state::AppState& state, runtime::Runtime& runtime,
         runtime_config::SaveConfigurationPayload payload)
          -> std::expected<json::OrderedValue, std::string> {
        auto task = runtime.spawn_blocking([&app, &state, payload = std::move(payload)] {
          return config::save_configuration(app, state, payload);
        });
        auto result = task.join();
        if (!result) return std::unexpected(AppError::Internal(result.error().message).display());
        return std::move(*result);
      },
      arg::app(), arg::state(), arg::runtime(),
      arg::required("payload", "SaveConfigurationPayload",
                    &runtime_config::read_save_configuration_payload));
  // Files, the secret store, the account service and the speech worker: the blocking pool.
  table.add_async(
      "reset_all_settings",
      [](shell::App& app, app_state::AppState& state,
         runtime::Runtime& runtime) -> std::expected<json::OrderedValue, std::string> {
        auto task = runtime.spawn_blocking(
            [&app, &state] { return reset::reset_all_settings(app, state); });
        auto result = task.join();
        if (!result) return std::unexpected(AppError::Internal(result.error().message).display());
        return std::move(*result);
      },
      arg::app(), arg::state(), arg::runtime());
}

// Status and usage statistics; every reader degrades to an empty value instead of failing.
void register_status_rows(CommandTable& table) {
  table.add_sync(
      "get_health_snapshot",
      [](app_state::AppState& state) -> std::expected<json::OrderedValue, std::string> {
        // A poisoned slot is reported, not hidden behind an empty snapshot.
        auto snapshot = health::get_health_snapshot(state);
        if (!snapshot) return std::unexpected(snapshot.error().display());
        return health::to_json(*snapshot);
      },
      arg::state());
  table.add_sync("get_os_locale", [] { return startup::get_os_locale(); });
  table.add_sync("get_recording_stats", [] { return recording_stats::get_recording_stats(); });
  table.add_sync("get_llm_stats", [] { return llm_stats::get_llm_stats(); });
  // May write the file: completions whose write failed earlier are retried first.
  table.add_sync("get_scenario_usage_stats", [] { return scenario_usage_stats::get_snapshot(); });
}

void register_permission_rows(CommandTable& table) {
  table.add_sync("get_required_permissions", [] {
    std::vector<std::string> names;
    for (const auto kind : health::required_permissions()) {
      names.emplace_back(health::json_text(kind));
    }
    return names;
  });
  // The trust check without a prompt: the pane that grants it is open_permission_settings'.
  table.add_sync("request_accessibility_permission",
                 [] { return permissions::check_accessibility_permission(); });
  // The sound settings for the microphone; nothing for the keyboard permissions.
  table.add_sync("open_permission_settings", &permissions::open_permission_settings,
                 arg::required("permission", "PermissionKind", &health::read_permission_kind));
  // Reads the keyboard map from the display: a blocking call, so a task.
  table.add_async("get_unmapped_hotkey_keys", &permissions::unmapped_hotkey_keys,
                  arg::required<std::vector<std::string>>("hotkeys"));
  // The checks ask the sound server or the display: blocking calls, so they run as tasks.
  table.add_async("check_microphone_permission",
                  [] { return permissions::check_microphone_permission(); });
  table.add_async("request_microphone_permission", &permissions::request_microphone_permission,
                  arg::app());
  table.add_async("check_accessibility_permission",
                  [] { return permissions::check_accessibility_permission(); });
  table.add_async("check_input_monitoring_permission",
                  [] { return permissions::check_input_monitoring_permission(); });
  table.add_async("request_input_monitoring_permission",
                  &permissions::request_input_monitoring_permission, arg::app());
}

// The subscription sign-in and the language-model providers.
void register_provider_rows(CommandTable& table) {
  // The process-wide sign-in service; its errors are texts already and pass through.
  table.add_sync("sso_status",
                 [] { return sso::write_sso_status(sso::OpenAiSso::prod()->status()); });
  table.add_sync(
      "sso_start_authorize",
      [](shell::App& app) { return sso::OpenAiSso::prod()->start_authorize(app); }, arg::app());
  table.add_sync("sso_cancel_authorize", []() -> std::expected<void, std::string> {
    sso::OpenAiSso::prod()->cancel_authorize();
    return {};
  });
  // The account-side sign-out goes on in the background; its outcome is not reported.
  table.add_sync("sso_revoke", [] { return sso::OpenAiSso::prod()->revoke(); });
  // Network and secret store: each on the blocking pool, awaited.
  table.add_async(
      "verify_and_save_provider",
      [](shell::App& app, runtime::Runtime& runtime, llm_providers::VerifyProviderInput input) {
        return join_blocking_answer(runtime, [&app, input = std::move(input)] {
          return llm_providers::verify_and_save_provider(app, input);
        });
      },
      arg::app(), arg::runtime(),
      arg::required("input", "VerifyProviderInput", &llm_providers::read_verify_provider_input));
  table.add_async(
      "verify_model_and_save",
      [](shell::App& app, runtime::Runtime& runtime, llm_providers::VerifyProviderInput input,
         std::string model) {
        return join_blocking_answer(
            runtime, [&app, input = std::move(input), model = std::move(model)] {
              return llm_providers::verify_model_and_save(app, input, model);
            });
      },
      arg::app(), arg::runtime(),
      arg::required("input", "VerifyProviderInput", &llm_providers::read_verify_provider_input),
      arg::required<std::string>("model"));
  table.add_async(
      "get_saved_provider_models",
      [](shell::App& app, runtime::Runtime& runtime, std::string provider_id,
         std::optional<std::string> cursor) {
        return join_blocking_answer(
            runtime,
            [&app, provider_id = std::move(provider_id),
             cursor = std::move(cursor)]() -> std::expected<json::OrderedValue, std::string> {
              auto page = llm_providers::get_saved_provider_models(app, provider_id, cursor,
                                                                   sso::OpenAiSso::prod());
              if (!page) return std::unexpected(std::move(page.error()));
              return llm_providers::write_model_page(*page);
            });
      },
      arg::app(), arg::runtime(), arg::required<std::string>("providerId"),
      arg::optional<std::string>("cursor"));
  // The Secret Service blocks on the bus: the blocking pool.
  table.add_async("provider_delete_api_key", &llm_providers::delete_api_key_blocking, arg::app(),
                  arg::runtime(), arg::required<std::string>("id"));
  // May wait on the public model catalogue for a subscription provider.
  table.add_async(
      "get_reasoning_levels",
      [](shell::App& app, const std::string& provider_id, const std::string& model) {
        return llm_providers::reasoning_levels(settings_store::load_settings_impl(app), provider_id,
                                               model, *sso::OpenAiSso::prod());
      },
      arg::app(), arg::required<std::string>("providerId"), arg::required<std::string>("model"));
  table.add_async(
      "get_llm_guard_default_cmd",
      [](shell::App& app, const std::string& provider_id, const std::string& model) {
        return providers::write_llm_guard_profile(
            llm_providers::guard_default(app, provider_id, model));
      },
      arg::app(), arg::required<std::string>("providerId"), arg::required<std::string>("model"));
  table.add_async(
      "retry_llm_reasoning_cmd",
      [](shell::App& app, runtime::Runtime& runtime, std::string provider_id,
         std::string model) -> std::expected<void, std::string> {
        auto task = runtime.spawn_blocking(
            [&app, provider_id = std::move(provider_id), model = std::move(model)] {
              return error::into_ipc(config::retry_llm_reasoning(app, provider_id, model));
            });
        auto result = task.join();
        if (!result) {
          return std::unexpected(AppError::Internal(fmt::format("reasoning retry task failed: {}",
                                                                result.error().message))
                                     .display());
        }
        return std::move(*result);
      },
      arg::app(), arg::runtime(), arg::required<std::string>("providerId"),
      arg::required<std::string>("model"));
}

// Speech and language models: catalogs, installed models, downloads, checks and the local
// engine.
void register_model_rows(CommandTable& table) {
  table.add_async(
      "get_stt_downloaded_models_cmd",
      [](shell::App& app) { return error::into_ipc(models::installed_stt_models(app)); },
      arg::app());
  // The catalogs answer at once (cached, else shipped) and refresh in the background.
  table.add_async(
      "get_stt_models_cmd",
      [](shell::App& app) {
        return download::write_stt_models(models_manifest::resolve_models_immediate_sync(app));
      },
      arg::app());
  // Reads model files: the blocking pool.
  table.add_async("get_stt_model_capabilities_cmd", &models::stt_model_capability_report,
                  arg::app(), arg::runtime());
  table.add_async(
      "get_stt_model_replacement_cmd",
      [](shell::App& app, const std::string& model_path) {
        return models::stt_model_replacement(app, model_path);
      },
      arg::app(), arg::required<std::string>("modelPath"));
  // Waits for the background permit and the worker: the blocking pool.
  table.add_async(
      "check_stt_term_coverage_cmd",
      [](shell::App& app,
         runtime::Runtime& runtime) -> std::expected<json::OrderedValue, std::string> {
        auto checked =
            join_blocking_answer(runtime, [&app] { return models::check_stt_term_coverage(app); });
        if (!checked) return std::unexpected(std::move(checked.error()));
        return settings::write_stt_term_coverage(*checked);
      },
      arg::app(), arg::runtime());
  // Both may wait for a validation in the worker (up to its two-minute limit): async, so that no
  // window freezes meanwhile.
  table.add_async(
      "test_stt_model",
      [](shell::App& app, runtime::Runtime& runtime, settings::Settings settings) {
        return join_blocking_answer(runtime, [&app, settings = std::move(settings)] {
          return models::test_stt_model(app, settings);
        });
      },
      arg::app(), arg::runtime(), arg::required("settings", "Settings", &settings::read_settings));
  table.add_async(
      "validate_stt_model_path_cmd",
      [](shell::App& app, runtime::Runtime& runtime, std::string model_path) {
        return join_blocking_answer(runtime, [&app, model_path = std::move(model_path)] {
          return models::validate_stt_model_path(app, model_path);
        });
      },
      arg::app(), arg::runtime(), arg::required<std::string>("modelPath"));
  table.add_async(
      "download_stt_model_cmd",
      [](shell::App& app, runtime::Runtime& runtime, std::string model_id) {
        return join_blocking_answer(
            runtime, [&app, model_id = std::move(model_id)](std::stop_token stop) {
              return models::download_stt_model_cmd(app, model_id, std::move(stop));
            });
      },
      arg::app(), arg::runtime(), arg::required<std::string>("modelId"));
  table.add_async(
      "open_models_dir_cmd",
      [](shell::App& app, runtime::Runtime& runtime, models::ModelsDirKind kind) {
        return models::open_models_dir(app, runtime, kind);
      },
      arg::app(), arg::runtime(),
      arg::required("kind", "ModelsDirKind", &models::read_models_dir_kind));
  table.add_async(
      "get_llm_models_cmd",
      [](shell::App& app) {
        return download::write_llm_models(models_manifest::resolve_llm_models(app));
      },
      arg::app());
  table.add_async(
      "get_llm_downloaded_models_cmd",
      [](shell::App& app) { return error::into_ipc(models::downloaded_llm_models(app)); },
      arg::app());
  // Reads /proc and the model's metadata: the blocking pool.
  table.add_async("get_engine_memory_cmd", &engine_memory::get_engine_memory_cmd, arg::app(),
                  arg::runtime());
}

// Applying a history entry's recognition options as the defaults; the other history rows are
// the history commands' own.
void register_history_rows(CommandTable& table) {
  table.add_async(
      "history_apply_as_defaults", &history_defaults::history_apply_as_defaults, arg::app(),
      arg::state(), arg::runtime(), arg::required<std::string>("entryId"),
      arg::required<std::string>("recognitionId"),
      arg::required("expected", "list of SettingDiff", &history_commands::read_setting_diffs));
}

// The update feed, its changelog, the installation and the relaunch after it.
void register_update_rows(CommandTable& table) {
  table.add_async("check_for_app_update", &updates::check_for_app_update, arg::app());
  table.add_async("get_update_changelog", &updates::get_update_changelog, arg::app());
  table.add_async("install_app_update", &updates::install_app_update, arg::app(),
                  arg::required<std::string>("expectedVersion"),
                  arg::channel("onProgress", "UpdateInstallProgress"));
  table.add_async("relaunch_after_update", &updates::relaunch_after_update, arg::app());
}

}  // namespace

CommandTable build_command_table() {
  CommandTable table;
  register_flow_rows(table);
  register_window_rows(table);
  register_configuration_rows(table);
  register_status_rows(table);
  stt::register_commands(table);
  register_permission_rows(table);
  hotkey_registry::register_commands(table);
  hotkey_capture::register_commands(table);
  recording::register_commands(table);
  audio::register_commands(table);
  register_provider_rows(table);
  sso::register_commands(table);
  register_model_rows(table);
  download::register_commands(table);
  local_engine::register_commands(table);
  history_commands::register_commands(table);
  register_history_rows(table);
  register_update_rows(table);
  return table;
}

}  // namespace parlix::commands
