/*
 * Connects the command table to the hotkey registry: one command registers the hotkeys again from
 * the app state, the other compares the hotkeys it is given and answers with the clashes as plain
 * string lists.
 */
#include "hotkey_registry/commands.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/dispatch.hpp"
#include "hotkey_registry/conflicts.hpp"
#include "hotkey_registry/pause.hpp"
#include "platform/shell/app.hpp"

namespace parlix::hotkey_registry {

void register_commands(commands::CommandTable& table) {
  namespace arg = commands::arg;
  // Async: registering may wait for the keyboard tap to start.
  table.add_async(
      "reregister_hotkeys",
      [](shell::App& app, app_state::AppState& state) { reregister_hotkeys(app, state); },
      arg::app(), arg::state());
  table.add_sync(
      "detect_hotkey_conflicts_cmd",
      [](std::vector<scenarios::Scenario> scenarios, std::optional<settings::Settings> settings) {
        // Missing or null settings leave the optional empty, and the scenarios are then compared
        // only with each other.
        const auto conflicts = settings ? detect_hotkey_conflicts_for_config(*settings, scenarios)
                                        : detect_hotkey_conflicts(scenarios);
        std::vector<std::vector<std::string>> triples;
        for (const auto& conflict : conflicts) {
          // The position gives each string its meaning, so callers depend on this order.
          triples.push_back({conflict.hotkey, conflict.first_action, conflict.conflicting_action});
        }
        return triples;
      },
      arg::required("scenarios", "list of Scenario", &scenarios::read_scenarios),
      arg::optional("settings", "Settings", &settings::read_settings));
}

}  // namespace parlix::hotkey_registry
