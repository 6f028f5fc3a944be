#include "startup/startup.hpp"

#include "startup/idle_unloader.hpp"
#include "startup/stt_warmup.hpp"

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatch.hpp"
#include "commands/reset.hpp"
#include "flow/seam.hpp"
#include "health/health.hpp"
#include "hotkey_registry/escape.hpp"
#include "hotkey_registry/host.hpp"
#include "hotkey_registry/registry.hpp"
#include "lifecycle/relaunch.hpp"
#include "lifecycle/shutdown.hpp"
#include "lifecycle/signals.hpp"
#include "llm_stats/llm_stats.hpp"
#include "local_engine/local_engine.hpp"
#include "paths.hpp"
#include "platform/keyring/secret_service.hpp"
#include "platform/login_item/login_item.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/log_stream.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "recording_stats/recording_stats.hpp"
#include "runtime/runtime.hpp"
#include "scenario_usage_stats/scenario_usage_stats.hpp"
#include "settings_store/provider_store.hpp"
#include "settings_store/section_buffer.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "supervisor/supervisor.hpp"
#include "system_audio/system_audio.hpp"
#include "tray/tray.hpp"
#include "window/overlay.hpp"
#include "window/visibility.hpp"

namespace parlix::startup {

namespace {

constexpr std::string_view kStartupLog = "parlix_lib::startup";
// The exit status of a start whose application context could not be built.
constexpr int kStartupContextFailure = 101;

void startup_load_placement(shell::App& app, AppState& state) {
  namespace rbp = record_bar_placement;
  rbp::RecordBarPlacement placement = rbp::RecordBarPlacement::bottom_default();
  if (auto loaded = settings_store::load_or_reset_record_bar_placement(app)) {
    placement = *loaded;
    if (logging::would_log(logging::Level::Debug, kStartupLog)) {
      const std::optional<std::string> hint =
          placement.monitor ? placement.monitor->name : std::nullopt;
      PARLIX_LOG_DEBUG(kStartupLog,
                       "[record-bar] placement load reason=startup-load mode={} "
                       "monitor_hint={}",
                       rbp::debug_name(placement.mode),
                       hint ? fmt::format("Some(\"{}\")", *hint) : std::string("None"));
    }
  } else {
    PARLIX_LOG_WARN(kStartupLog,
                    "[record-bar] placement load reason=startup-load-failed fallback=bottom "
                    "error={}",
                    loaded.error().display());
  }
  auto controller = state.record_bar_placement.lock();
  if (!controller) {
    PARLIX_LOG_ERROR(kStartupLog,
                     "[record-bar] placement load reason=state-unavailable "
                     "fallback=controller-default");
    return;
  }
  (*controller)->initialize(placement);
}

// The statistics files of earlier runs; the first corruption in this order reaches the health
// snapshot.
void startup_init_statistics(shell::App& app, AppState& state, const std::filesystem::path& root) {
  std::optional<stats_file::StatsCorruption> first = llm_stats::init(root);
  auto recording = recording_stats::init(root);
  if (!first) first = std::move(recording);
  auto usage = scenario_usage_stats::init(root);
  if (!first) first = std::move(usage);
  if (first) health::set_stats_corruption(app, state, std::move(first));
}

// An enabled launch at login is registered again, so it starts the program where it is now.
// The autostart entry is rewritten in place (written beside, then renamed over): removing it
// first would lose the user's launch at login whenever the new one cannot be written.
void startup_refresh_login_item() {
  const auto item = platform::login_item::login_item();
  const auto enabled = item->is_enabled();
  if (!enabled) {
    PARLIX_LOG_WARN(kStartupLog, "autostart: не удалось прочитать состояние: {}", enabled.error());
    return;
  }
  if (!*enabled) return;
  if (auto refreshed = item->enable(); !refreshed) {
    PARLIX_LOG_WARN(kStartupLog, "autostart: не удалось обновить путь запуска: {}",
                    refreshed.error());
  }
}

// Earlier versions left history folders and log files readable to other users; the tree is
// closed before anything else reads or writes it. Nothing is removed on the way.
void tighten_data_tree(const std::filesystem::path& data_dir) {
  const auto report = paths::tighten_private_tree(data_dir);
  if (report.tightened > 0) {
    PARLIX_LOG_INFO(kStartupLog, "data folder: {} entries made private to the user",
                    report.tightened);
  }
  if (!report.failures.empty()) {
    PARLIX_LOG_WARN(kStartupLog, "data folder: {} entries could not be made private, first: {}",
                    report.failures.size(), report.failures.front());
  }
}

// The one instance of this user, or none when it cannot be claimed (the start goes on). A
// second start hands over to the running one and ends here.
std::shared_ptr<platform::single_instance::Instance> startup_claim_instance() {
  namespace si = platform::single_instance;
  // A start by the relaunch waits for the exiting process instead of handing over to it.
  const bool relaunched = std::getenv(lifecycle::kRelaunchedVariable.data()) != nullptr;
  ::unsetenv(lifecycle::kRelaunchedVariable.data());
  const auto data = paths::ensure_app_data_dir();
  const auto dir = si::runtime_dir(data ? *data : std::filesystem::path("/tmp"));
  auto claimed = si::claim(dir, relaunched ? std::chrono::seconds(10) : std::chrono::seconds(0));
  if (!claimed) {
    PARLIX_LOG_WARN(kStartupLog, "single instance: {}", claimed.error());
    return nullptr;
  }
  if (claimed->start == si::Start::HandedOver) {
    PARLIX_LOG_INFO(kStartupLog, "Parlix is already running; asked it to open its settings");
    lifecycle::exit_now(0);
  }
  return claimed->instance;
}

}  // namespace

logging::Level runtime_log_level(settings::LogLevel level) {
  switch (level) {
    case settings::LogLevel::Error:
      return logging::Level::Warn;
    case settings::LogLevel::Info:
      return logging::Level::Info;
    case settings::LogLevel::Debug:
      return logging::Level::Debug;
    case settings::LogLevel::Trace:
      return logging::Level::Trace;
  }
  return logging::Level::Info;
}

void start_history(shell::App& app, const std::filesystem::path& root,
                   const history::HistoryPolicy& policy, history::OwnerOptions options) {
  options.app_version = store::app_version(app);
  app.state().history.start(
      root, policy.word(),
      [&app](const std::optional<history::EntryId>& id) {
        json::Value payload = json::Value::object();
        payload["entryId"] = id ? json::Value(id->text()) : json::Value(nullptr);
        if (auto emitted = app.emit_json("history-changed", payload); !emitted) {
          PARLIX_LOG_DEBUG(kStartupLog, "[history] emit failed: {}", emitted.error());
        }
      },
      std::move(options));
}

std::expected<void, std::string> setup(shell::App& app) {
  AppState& state = app.state();
  lifecycle::register_app_handle(app);
  if (auto settings = settings_store::init(app); !settings) {
    PARLIX_LOG_ERROR(kStartupLog, "settings_store: init failed: {}", settings.error());
  }
  {
    // The shell outlives the supervisor's use of it: the worker is shut down before it goes.
    supervisor::AppHandle handle;
    handle.emitter = std::shared_ptr<shell::EmitterLike>(&app, [](shell::EmitterLike*) {});
    handle.resource_dir = store::resolve_resource(app, "resources");
    if (auto cache = paths::app_cache_dir()) handle.cache_dir = *cache;
    state.supervisor->set_app_handle(std::move(handle));
  }
  if (!settings_store::ONBOARDING_DONE.load(std::memory_order_acquire)) {
    window::open_settings_window(app);
  }
  const settings::Settings settings = settings_store::load_settings_impl(app);
  logging::set_level(runtime_log_level(settings.log_level));
  startup_load_placement(app, state);
  (void)window::apply_dock_visibility(app, !settings.hide_from_dock);
  (void)window::apply_overlay_activation_policy(app);
  (void)window::create_main_overlay_window(app);
  startup_refresh_login_item();
  local_engine::reap_orphan(app);
  spawn_stt_idle_unloader(app);
  if (auto root = store::ensure_models_dir(app)) {
    for (const auto& dir : {*root, *root / "llm", *root / "stt"}) recover_model_dir(dir);
    startup_init_statistics(app, state, *root);
    start_history(app, *root / "history",
                  history::HistoryPolicy{.enabled = settings.history_enabled,
                                         .mode = settings.history_mode,
                                         .retention_days = settings.history_retention_days});
  }
  // After the recovery above: an interrupted install may still be putting the model back.
  spawn_stt_startup_preload(app, settings);
  lifecycle::register_exit_hook();
  // A factory reset restarts the program; a development build keeps running (false).
  commands::reset::install_relaunch(
      [](shell::App& owner, std::string_view reason) -> std::expected<void, std::string> {
        auto relaunched = lifecycle::relaunch_app_internal(owner, reason);
        if (!relaunched) return std::unexpected(relaunched.error().display());
        return {};
      });
  // Volumes a killed earlier run left lowered, before a hotkey can start a recording that
  // lowers them again; the sound server may be slow to answer, and the loop must not wait.
  if (state.runtime != nullptr) {
    (void)state.runtime->spawn_blocking([&state] { system_audio::restore_persisted(state); });
  }
  if (auto hotkeys = hotkey_registry::register_config_hotkeys(app, state, settings,
                                                              settings_store::load_scenarios(app));
      !hotkeys) {
    PARLIX_LOG_ERROR(kStartupLog, "{}", hotkeys.error());
  }
  hotkey_registry::register_escape_tap(app);
  if (auto tray = tray::build_tray(app); !tray) return std::unexpected(std::move(tray.error()));
  PARLIX_LOG_INFO(kStartupLog, "start-up done");
  return {};
}

void run() {
  // Before the first thread: it changes the environment.
  shell::prefer_cpu_painting();
  lifecycle::init();
  lifecycle::remember_program_path();
  // The log lives in the data directory: the move into a missing one comes first.
  std::optional<LegacyDataMove> legacy_move;
  if (auto data_dir = paths::app_data_dir()) legacy_move = migrate_legacy_data_dir(*data_dir);
  const auto log_dir = paths::ensure_log_dir();
  if (!log_dir) {
    std::fprintf(stderr, "parlix: %s\n", log_dir.error().c_str());
    lifecycle::exit_now(1);
  }
  logging::Config config;
  config.log_dir = *log_dir;
  // Every record also goes to the pages that mirror the log into their console.
  config.observer = [](logging::Level level, std::string_view, std::string_view line) {
    shell::LogStream::instance().push(level, line);
  };
  if (auto logs = logging::init(config); !logs) {
    std::fprintf(stderr, "parlix: %s\n", logs.error().c_str());
    lifecycle::exit_now(1);
  }
  PARLIX_LOG_INFO(kStartupLog, "Parlix started; logs in {}", log_dir->string());
  log_legacy_data_move(legacy_move);
  tighten_data_tree(log_dir->parent_path());
  const auto instance = startup_claim_instance();

  // Never destroyed: the exit paths end the process with `_exit` while threads still use it.
  auto& state = *new AppState;
  state.provider_store = std::make_shared<settings_store::ProviderStore>(
      std::make_shared<keyring::SecretServiceKeyring>(), state);
  state.flow_seam = std::make_shared<flow::FlowControllerSeam>();
  state.record_bar = std::make_shared<window::OverlayRecordBar>();
  state.local_engine = state.local_engine_owner;
  auto& runtime = *new runtime::Runtime;
  state.runtime = &runtime;
  hotkey_registry::Host host;
  host.runtime = &runtime;
  hotkey_registry::install_host(std::move(host));

  std::optional<app_context::AppContext> context;
  std::string failure;
  auto built = app_context::run_on_thread_with_stack(app_context::kContextStackBytes, [&] {
    auto made = app_context::build_app_context(assets::frontend_assets());
    if (made) {
      context = std::move(*made);
    } else {
      failure = std::move(made.error());
    }
  });
  if (!built) {
    if (built.error().kind == app_context::ThreadFailure::Kind::Spawn) {
      std::fprintf(stderr, "parlix: %s\n", built.error().message.c_str());
      logging::flush();
      std::abort();
    }
    failure = built.error().message;
  }
  if (!context) {
    std::fprintf(stderr, "parlix: the generated application context panicked during creation: %s\n",
                 failure.c_str());
    lifecycle::exit_now(kStartupContextFailure);
  }

  shell::ShellOptions options;
  if (auto data = paths::ensure_app_data_dir()) options.web_data_dir = *data / "webview";
  auto shell = shell::GtkShell::create(*context, state, std::move(options));
  if (!shell) {
    // Also into the log: a program started from the menu or at login has no terminal.
    PARLIX_LOG_ERROR(kStartupLog, "{}", shell.error());
    std::fprintf(stderr, "parlix: error while building the application: %s\n",
                 shell.error().c_str());
    lifecycle::exit_now(1);
  }
  if (instance) {
    platform::single_instance::set_reopen_handler(*instance,
                                                  [app = shell->get()] { app->request_reopen(); });
  }
  state.local_engine_owner->attach(**shell);
  const commands::Dispatcher dispatcher(commands::build_command_table(), runtime, &state);
  (*shell)->set_invoke_handler(dispatcher.invoke_handler());
  if (auto windows = (*shell)->create_configured_windows(); !windows) {
    std::fprintf(stderr, "parlix: error while building the application: %s\n",
                 windows.error().c_str());
    lifecycle::exit_now(1);
  }
  (*shell)->set_run_event_handler([limits = lifecycle::shutdown_limits_from(
                                       std::getenv(lifecycle::kQuitConfirmationVariable.data()))](
                                      shell::App& app, shell::RunEvent& event) {
    lifecycle::handle_run_event(app, event, limits);
  });
  if (auto ready = setup(**shell); !ready) {
    std::fprintf(stderr, "parlix: error while building the application: %s\n",
                 ready.error().c_str());
    lifecycle::exit_now(1);
  }

  const int code = (*shell)->run();
  // The staged shutdown ends the process itself; the loop ends here only when nothing held an
  // exit back.
  lifecycle::release_app_handle();
  lifecycle::exit_now(code);
}

}  // namespace parlix::startup
