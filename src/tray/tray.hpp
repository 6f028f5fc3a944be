#pragma once

// The tray icon "main-tray" and its menu.

#include "runtime_config/runtime_config.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::tray {

// Sets the tooltip of "main-tray" and rebuilds its menu from `snapshot` and the installed
// models, when the icon exists; a failure is logged as a warning. No tray icon is built yet:
// the call only notes at debug level that it was asked.
void rebuild_tray_menu(shell::App& app, const runtime_config::RuntimeConfigSnapshot& snapshot);

}  // namespace parlix::tray
