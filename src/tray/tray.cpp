#include "tray/tray.hpp"

#include "logging.hpp"

namespace parlix::tray {

void rebuild_tray_menu(shell::App&, const runtime_config::RuntimeConfigSnapshot& snapshot) {
  PARLIX_LOG_DEBUG("parlix_lib::tray", "tray: menu rebuild requested ({} scenarios); no tray yet",
                   snapshot.scenarios.size());
}

}  // namespace parlix::tray
