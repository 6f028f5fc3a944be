#include "commands/command_table.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "health/health.hpp"
#include "hotkey_capture/session.hpp"
#include "hotkey_registry/commands.hpp"
#include "recording/start.hpp"
#include "stt/status.hpp"

namespace parlix::commands {

CommandTable build_command_table() {
  CommandTable table;
  table.add_sync(
      "get_health_snapshot",
      [](app_state::AppState& state) -> std::expected<json::OrderedValue, std::string> {
        auto snapshot = health::get_health_snapshot(state);
        if (!snapshot) return std::unexpected(snapshot.error().display());
        return health::to_json(*snapshot);
      },
      arg::state());
  table.add_sync("get_required_permissions", [] {
    std::vector<std::string> names;
    for (const auto kind : health::required_permissions()) {
      names.emplace_back(health::json_text(kind));
    }
    return names;
  });
  stt::register_commands(table);
  hotkey_registry::register_commands(table);
  hotkey_capture::register_commands(table);
  recording::register_commands(table);
  return table;
}

}  // namespace parlix::commands
