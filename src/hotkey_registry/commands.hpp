#pragma once

namespace parlix::commands {
class CommandTable;
}  // namespace parlix::commands

namespace parlix::hotkey_registry {

// "reregister_hotkeys" (null, never fails) and "detect_hotkey_conflicts_cmd" ({"scenarios",
// "settings" optional}: the conflicts as [hotkey, first action, conflicting action] triples,
// among the scenarios alone without settings, of the whole configuration with them).
void register_commands(commands::CommandTable& table);

}  // namespace parlix::hotkey_registry
