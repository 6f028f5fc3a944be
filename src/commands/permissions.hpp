#pragma once

// The permission commands: whether the program may record, watch the keyboard and post keys,
// and the two requests, which ask on the main thread as the platform's own requests must.
// Every answer is a bare boolean; a failure answers false.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "health/health.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::commands::permissions {

inline constexpr std::string_view kPermissionsLog = "parlix_lib::commands::permissions";
inline constexpr std::string_view kPermissionsAudioLog = "parlix_lib::audio";

bool check_microphone_permission();
// Granted: true at once, nothing scheduled. Otherwise the request runs on the main thread and
// its answer is awaited; a job that cannot be scheduled or ends without answering gives false.
bool request_microphone_permission(shell::App& app);
bool check_accessibility_permission();
bool check_input_monitoring_permission();
// As the microphone request, for listening to the keyboard.
bool request_input_monitoring_permission(shell::App& app);

// What a user can open to grant a permission. The microphone: the desktop's sound settings,
// "gnome-control-center sound" where it is installed, else "pavucontrol", started without
// waiting; neither installed opens nothing. The two keyboard permissions have no settings: on
// X11 they fail only outside an X11 session or on an X server without XInput 2.2 or XTest, so
// nothing is opened. A program found but not started is the error (its "Internal: " text).
std::expected<void, std::string> open_permission_settings(health::PermissionKind permission);

// For each hotkey spec, the parts whose key the current keyboard map lacks (see
// hotkey::unmapped_parts); every list is empty when the map cannot be read, so that nothing is
// reported missing on a guess.
std::vector<std::vector<std::string>> unmapped_hotkey_keys(const std::vector<std::string>& specs);

}  // namespace parlix::commands::permissions
