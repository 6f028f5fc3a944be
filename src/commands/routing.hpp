#pragma once

// One window of the front end opening or steering another: the settings window at a place
// (keeping a failed dictation open for recovery), the end of onboarding, the update window, and
// the resume or discard of the dictation kept for recovery.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "settings_route/settings_route.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::commands::routing {

// "open_settings_with_route": leaves the record bar and opens the settings window; a failed
// session of `recovery_session_id` stays open (recording cancelled, Escape released, bar
// hidden), any other session is ended. A provider id that is not configured is dropped. The
// route waits for `take_settings_route` and goes out as "settings-route" while the settings
// window exists.
std::expected<void, std::string> open_settings_with_route(
    shell::App& app, app_state::AppState& state, settings_route::SettingsRouteTarget target,
    std::optional<std::uint64_t> recovery_session_id);

// "complete_onboarding": writes true into the onboarding section, then sets the flag and emits
// "onboarding-completed". A failed write answers "Store error: onboarding: …" and leaves the
// flag as it was.
std::expected<void, std::string> complete_onboarding(shell::App& app);

// "open_update_window": the taskbar entry shown, then the update window shown and focused;
// every failure is only logged.
void open_update_window(shell::App& app);

// "resume_flow_recovery": hides the settings window, checks the session is still the active
// one, shows the bar at its placement without focus and retries the session after the fix.
std::expected<void, std::string> resume_flow_recovery(shell::App& app, app_state::AppState& state,
                                                      std::uint64_t session_id);

// "discard_flow_recovery": ends the active session of that id as cancelled and hides the bar;
// a stale id changes nothing.
std::expected<void, std::string> discard_flow_recovery(shell::App& app, app_state::AppState& state,
                                                       std::uint64_t session_id);

}  // namespace parlix::commands::routing
