#pragma once

// The permission commands: whether the program may record, watch the keyboard and post keys,
// and the two requests, which ask on the main thread as the platform's own requests must.
// Every answer is a bare boolean; a failure answers false.

#include <string_view>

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

}  // namespace parlix::commands::permissions
