#pragma once

// What the user does to the one flow session from the record bar: retry a failed session,
// cancel it, dismiss a notice, or leave for the settings window. Each takes the "flow
// controller" lock for short sections, never across a window call, a recording call, an event
// or a task start; between two sections another operation may have changed the session, which
// the later section checks again.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "flow/state.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::flow {

// Restarts the failed session from its checkpoint under a new generation (the old work is
// cancelled) and starts the capture or drive task. An error that is not retryable is restarted
// only with `force`, after the user fixed its cause.
std::expected<FlowView, std::string> retry_active_flow(shell::App& app, app_state::AppState& state,
                                                       std::optional<std::uint64_t> session_id,
                                                       bool force);

// Cancels the session and hides the bar; while its output is typed only tells the typing to
// stop, and while a paste runs refuses with "Rejected(AlreadyDispatching)". Without a session
// only hides the bar. The view after it.
std::expected<FlowView, std::string> cancel_flow_session(shell::App& app,
                                                         app_state::AppState& state,
                                                         std::optional<std::uint64_t> session_id);

// Hides the bar showing a notice; a notice belongs to no session, so during one nothing happens.
std::expected<void, std::string> dismiss_flow_notice(shell::App& app, app_state::AppState& state);

// Cancels the recording, ends the session (or hides the idle bar) and opens the settings window.
std::expected<void, std::string> transition_to_settings(shell::App& app,
                                                        app_state::AppState& state);

}  // namespace parlix::flow
