#include "tray/tray.hpp"

#include <utility>

#include "app_state.hpp"
#include "lifecycle/shutdown.hpp"
#include "logging.hpp"
#include "models_manifest/resolve.hpp"
#include "platform/shell/app.hpp"
#include "settings_store/store.hpp"
#include "supervisor/clip.hpp"
#include "tray/menu.hpp"
#include "tray/selection.hpp"
#include "tray/strings.hpp"
#include "window/visibility.hpp"

namespace parlix::tray {

namespace {

constexpr std::string_view kTrayLog = "parlix_lib::tray";

// Tasks that block (locks, files, the sound server, dialogs) go to the blocking pool; without a
// runtime (some tests) they run on the calling thread.
template <class F>
void tray_spawn(shell::App& app, F&& work) {
  if (auto* runtime = app.state().runtime) {
    (void)runtime->spawn_blocking(std::forward<F>(work));
  } else {
    work();
  }
}

void tray_quit(shell::App& app) {
  auto ready = lifecycle::prepare_shutdown(app);
  if (!ready) {
    PARLIX_LOG_WARN(kTrayLog, "tray quit rejected: {}", ready.error());
  } else if (!*ready) {
    PARLIX_LOG_INFO(kTrayLog, "tray quit cancelled by user");
  } else {
    app.exit(0);
  }
}

}  // namespace

std::expected<void, std::string> build_tray(shell::App& app) {
  const auto snapshot = store::load_runtime_config_snapshot(app);
  const std::string tooltip = tray_string("tooltip", snapshot);
  shell::Menu menu = build_tray_menu(app, snapshot);
  const auto& icon = app.context().default_window_icon;
  if (!icon) return std::unexpected(std::string("default window icon not found"));
  auto dir = supervisor::exchange_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  shell::TrayIconSpec spec{.id = std::string(kTrayId),
                           .icon = *icon,
                           .icon_dir = *dir / "tray",
                           .tooltip = tooltip,
                           .menu = std::move(menu)};
  auto* shell = shell::tray_shell(app);
  if (shell == nullptr) return std::unexpected(std::string("this shell has no tray"));
  if (auto made = shell->create_tray_icon(
          std::move(spec), [&app](std::string_view id) { handle_tray_click(app, id); });
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  models_manifest::set_tray_refresh([](shell::App& target) { schedule_tray_refresh(target); });
  return {};
}

void rebuild_tray_menu(shell::App& app, const runtime_config::RuntimeConfigSnapshot& snapshot) {
  const std::string tooltip = tray_string("tooltip", snapshot);
  auto* shell = shell::tray_shell(app);
  if (shell == nullptr || !shell->has_tray_icon(kTrayId)) return;
  (void)shell->set_tray_tooltip(kTrayId, tooltip);
  if (auto set = shell->set_tray_menu(kTrayId, build_tray_menu(app, snapshot)); !set) {
    PARLIX_LOG_WARN(kTrayLog, "tray: failed to rebuild menu: {}", set.error());
  }
}

void refresh_tray_menu(shell::App& app) {
  auto lock = app.state().config_save_lock.lock();
  rebuild_tray_menu(app, store::load_runtime_config_snapshot(app));
}

void schedule_tray_refresh(shell::App& app) {
  tray_spawn(app, [&app] { refresh_tray_menu(app); });
}

void handle_tray_click(shell::App& app, std::string_view id) {
  if (id == kSettingsItem) {
    window::open_settings_window(app);
  } else if (id == kQuitItem) {
    tray_spawn(app, [&app] { tray_quit(app); });
  } else if (id == kCopyItem) {
    tray_spawn(app, [&app] { copy_last_message(app); });
  } else {
    tray_spawn(app, [&app, id = std::string(id)] { save_tray_selection(app, id); });
  }
}

}  // namespace parlix::tray
