#include "tray/tray.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "audio/devices.hpp"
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

// The input devices of an application's menu. The sound server is asked on the blocking pool,
// one listing at a time (a stalled server holds one thread, not one per rebuild), and the menu
// keeps the devices it shows until the listing's answer arrives. `version` is raised by every
// rebuild: a menu built for an older one is never set over a newer one.
struct TrayDevices {
  std::mutex mutex;
  std::vector<audio::AudioDeviceInfo> devices;
  std::optional<runtime_config::RuntimeConfigSnapshot> latest;
  std::uint64_t version = 0;
  bool listing = false;
  bool again = false;
  // Held from the version check to the shell's answer.
  std::mutex apply;
};

std::mutex g_tray_devices_mutex;
std::map<const shell::App*, std::shared_ptr<TrayDevices>> g_tray_devices;

std::shared_ptr<TrayDevices> tray_devices(shell::App& app, bool fresh = false) {
  std::lock_guard lock(g_tray_devices_mutex);
  auto& slot = g_tray_devices[&app];
  if (!slot || fresh) slot = std::make_shared<TrayDevices>();
  return slot;
}

// Sets the menu built for `version`, unless a later rebuild came meanwhile.
void apply_tray_menu(shell::App& app, TrayDevices& state, std::uint64_t version,
                     const runtime_config::RuntimeConfigSnapshot& snapshot,
                     std::vector<audio::AudioDeviceInfo> devices) {
  auto* shell = shell::tray_shell(app);
  if (shell == nullptr || !shell->has_tray_icon(kTrayId)) return;
  shell::Menu menu = build_tray_menu(app, snapshot, std::move(devices));
  std::lock_guard applying(state.apply);
  {
    std::lock_guard lock(state.mutex);
    if (state.version != version) return;
  }
  if (auto set = shell->set_tray_menu(kTrayId, std::move(menu)); !set) {
    PARLIX_LOG_WARN(kTrayLog, "tray: failed to rebuild menu: {}", set.error());
  }
}

void list_tray_devices(shell::App& app, const std::shared_ptr<TrayDevices>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->listing) {
      state->again = true;
      return;
    }
    state->listing = true;
  }
  tray_spawn(app, [&app, state] {
    for (;;) {
      auto listed = audio::list_input_devices();
      std::uint64_t version = 0;
      std::optional<runtime_config::RuntimeConfigSnapshot> snapshot;
      bool changed = false;
      {
        std::lock_guard lock(state->mutex);
        changed = listed != state->devices;
        state->devices = listed;
        // A new list makes a new version: a rebuild that read the old list at the same version
        // must not set its menu after this one.
        version = changed ? ++state->version : state->version;
        snapshot = state->latest;
      }
      if (changed && snapshot) apply_tray_menu(app, *state, version, *snapshot, std::move(listed));
      std::lock_guard lock(state->mutex);
      if (!state->again) {
        state->listing = false;
        return;
      }
      state->again = false;
    }
  });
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
  const auto devices = tray_devices(app, true);
  {
    std::lock_guard lock(devices->mutex);
    devices->latest = snapshot;
  }
  shell::Menu menu = build_tray_menu(app, snapshot, {});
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
  list_tray_devices(app, devices);
  return {};
}

void rebuild_tray_menu(shell::App& app, const runtime_config::RuntimeConfigSnapshot& snapshot) {
  const std::string tooltip = tray_string("tooltip", snapshot);
  auto* shell = shell::tray_shell(app);
  if (shell == nullptr || !shell->has_tray_icon(kTrayId)) return;
  (void)shell->set_tray_tooltip(kTrayId, tooltip);
  const auto state = tray_devices(app);
  std::uint64_t version = 0;
  std::vector<audio::AudioDeviceInfo> devices;
  {
    std::lock_guard lock(state->mutex);
    version = ++state->version;
    state->latest = snapshot;
    devices = state->devices;
  }
  apply_tray_menu(app, *state, version, snapshot, std::move(devices));
  list_tray_devices(app, state);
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
