#pragma once

// The tray icon "main-tray": created once at start-up, its tooltip and menu rebuilt from a
// configuration snapshot whenever something it shows changes, its clicks dispatched by item id.
//
// Rebuilds and refreshes may run on any thread; the shell applies them on its event loop.

#include <expected>
#include <string>
#include <string_view>

#include "runtime_config/runtime_config.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::tray {

// Loads the snapshot, builds the menu and creates the icon with the default window icon; also
// lets the speech catalog schedule refreshes from then on. Fails with "default window icon not
// found" or the shell's error.
std::expected<void, std::string> build_tray(shell::App& app);

// The tooltip and the whole menu from `snapshot`, when the icon exists. A menu the shell
// refuses is logged ("tray: failed to rebuild menu: …") and the previous one stays; a refused
// tooltip is ignored.
void rebuild_tray_menu(shell::App& app, const runtime_config::RuntimeConfigSnapshot& snapshot);

// Under the configuration-save lock: a fresh snapshot, then rebuild_tray_menu.
void refresh_tray_menu(shell::App& app);
// refresh_tray_menu as a task; returns at once.
void schedule_tray_refresh(shell::App& app);

// What a click on the item `id` does: "settings" opens the settings window at once, every
// other item starts a task (quit, copy, or a tray choice).
void handle_tray_click(shell::App& app, std::string_view id);

}  // namespace parlix::tray
