// The parlix desktop program: logging, the application state, the application context (built on
// a thread with a large stack), then the shell with its windows and the command dispatcher on
// the GTK event loop of the main thread until the user or a signal ends it.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatch.hpp"
#include "download/registry.hpp"
#include "flow/seam.hpp"
#include "health/health.hpp"
#include "llm_stats/llm_stats.hpp"
#include "local_engine/local_engine.hpp"
#include "logging.hpp"
#include "paths.hpp"
#include "platform/keyring/secret_service.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/log_stream.hpp"
#include "recording/mic_check.hpp"
#include "runtime/runtime.hpp"
#include "scenario_usage_stats/scenario_usage_stats.hpp"
#include "settings_store/provider_store.hpp"
#include "settings_store/section_buffer.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "supervisor/supervisor.hpp"
#include "window/overlay.hpp"
#include "window/sizing.hpp"
#include "window/visibility.hpp"

namespace {
constexpr std::string_view kLogTarget = "parlix_lib::startup";
// The exit status of a start-up that could not build its context.
constexpr int kContextFailure = 101;
}  // namespace

int main() {
  using namespace parlix;
  const auto log_dir = paths::ensure_log_dir();
  if (!log_dir) {
    std::fprintf(stderr, "parlix: %s\n", log_dir.error().c_str());
    return 1;
  }
  logging::Config config;
  config.log_dir = *log_dir;
  // Every record also goes to the pages that mirror the log into their console.
  config.observer = [](logging::Level level, std::string_view, std::string_view line) {
    shell::LogStream::instance().push(level, line);
  };
  if (auto logs = logging::init(config); !logs) {
    std::fprintf(stderr, "parlix: %s\n", logs.error().c_str());
    return 1;
  }
  PARLIX_LOG_INFO(kLogTarget, "Parlix started; logs in {}", log_dir->string());

  AppState state;
  state.provider_store = std::make_shared<settings_store::ProviderStore>(
      std::make_shared<keyring::SecretServiceKeyring>(), state);
  state.flow_seam = std::make_shared<flow::FlowControllerSeam>();
  state.record_bar = std::make_shared<window::OverlayRecordBar>();
  state.local_engine = state.local_engine_owner;
  runtime::Runtime runtime;
  state.runtime = &runtime;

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
      logging::shutdown();
      return kContextFailure;
    }
    failure = built.error().message;
  }
  if (!context) {
    std::fprintf(stderr, "parlix: the generated application context panicked during creation: %s\n",
                 failure.c_str());
    logging::shutdown();
    return kContextFailure;
  }

  shell::ShellOptions options;
  if (auto data = paths::ensure_app_data_dir()) options.web_data_dir = *data / "webview";
  auto shell = shell::GtkShell::create(*context, state, std::move(options));
  if (!shell) {
    std::fprintf(stderr, "parlix: error while building the application: %s\n",
                 shell.error().c_str());
    logging::shutdown();
    return 1;
  }
  {
    // The shell outlives the supervisor's use of it: the worker is shut down before it goes.
    supervisor::AppHandle handle;
    handle.emitter = std::shared_ptr<shell::EmitterLike>(shell->get(), [](shell::EmitterLike*) {});
    handle.resource_dir = store::resolve_resource(**shell, "resources");
    if (auto cache = paths::app_cache_dir()) handle.cache_dir = *cache;
    state.supervisor->set_app_handle(std::move(handle));
  }
  state.local_engine_owner->attach(**shell);
  // Before the first command: every later settings read is served from the cache it fills.
  if (auto settings = settings_store::init(**shell); !settings) {
    PARLIX_LOG_ERROR(kLogTarget, "settings store unavailable: {}", settings.error());
  }
  // A server an earlier run left behind, before anything could start one of ours.
  local_engine::reap_orphan(**shell);
  // Scenario usage of this run adds to what earlier runs counted.
  if (auto data_dir = paths::app_data_dir()) {
    // Language-model calls of this run are added to those of earlier runs.
    if (auto corruption = llm_stats::init(*data_dir)) {
      health::set_stats_corruption(**shell, state, std::move(corruption));
    }
    if (auto corruption = scenario_usage_stats::init(*data_dir)) {
      health::set_stats_corruption(**shell, state, std::move(corruption));
    }
  }
  // Volumes a killed earlier run left lowered; the sound server may be slow to answer, and the
  // event loop must not wait for it.
  (void)runtime.spawn_blocking([&state] { system_audio::restore_persisted(state); });
  const commands::Dispatcher dispatcher(commands::build_command_table(), runtime, &state);
  (*shell)->set_invoke_handler(dispatcher.invoke_handler());
  if (auto windows = (*shell)->create_configured_windows(); !windows) {
    std::fprintf(stderr, "parlix: error while building the application: %s\n",
                 windows.error().c_str());
    logging::shutdown();
    return 1;
  }
  // The stored placement first: the record bar is placed from it whenever it is shown.
  if (auto placement = settings_store::load_or_reset_record_bar_placement(**shell)) {
    if (auto controller = state.record_bar_placement.lock()) (*controller)->initialize(*placement);
  } else {
    PARLIX_LOG_ERROR(kLogTarget, "record bar placement unavailable: {}",
                     placement.error().display());
  }
  if (auto bar = window::create_main_overlay_window(**shell); !bar) {
    PARLIX_LOG_ERROR(kLogTarget, "{}", bar.error());
  }
  if (auto dock = window::apply_dock_visibility(
          **shell, !settings_store::load_settings_impl(**shell).hide_from_dock);
      !dock) {
    PARLIX_LOG_WARN(kLogTarget, "{}", dock.error());
  }

  const int code = (*shell)->run();
  PARLIX_LOG_INFO(kLogTarget, "Parlix closing");
  // Running downloads end as cancelled and remove what they wrote.
  if (auto cancelled = download::cancel_all_download_operations(state); !cancelled) {
    PARLIX_LOG_WARN(kLogTarget, "downloads not cancelled: {}", cancelled.error());
  }
  // The worker goes first: its status events go through the shell.
  state.supervisor->shutdown();
  state.local_engine_owner->quit();
  // A microphone check left running lets go of its device and its ducking first.
  recording::release_mic_monitor(state);
  system_audio::force_restore_after_recording(state);
  // Where the bar was left, if a move is not saved yet.
  if (auto flushed = window::flush_record_bar_candidate(**shell, state, "flush"); !flushed) {
    PARLIX_LOG_WARN(kLogTarget, "[record-bar] flush failed: {}", flushed.error());
  }
  // Commands still running may use the shell: they end before it goes.
  runtime.shutdown();
  shell->reset();
  logging::shutdown();
  return code;
}
