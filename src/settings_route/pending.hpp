#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "settings_route/settings_route.hpp"

// Numbering requests and handing the pending route over. Kept apart from the records so that
// the application state can hold the pending route without including itself.
namespace parlix::settings_route {

// The previous value of the state's route counter plus one: the first request gets 1.
std::uint64_t next_request_id(app_state::AppState& state);
SettingsRoute new_route(app_state::AppState& state, SettingsRouteTarget target,
                        std::optional<std::uint64_t> recovery_session_id);

// Where the route waits for the settings window; at most one is pending.
using PendingRouteSlot = app_state::Slot<std::optional<SettingsRoute>>;

// Replaces whatever was pending. A poisoned slot fails with "Не удалось сохранить маршрут
// настроек: " and the lock error.
std::expected<void, std::string> store_pending_route(PendingRouteSlot& slot, SettingsRoute route);
// Hands the pending route out once and empties the slot; none when nothing is pending. A
// poisoned slot fails with "Не удалось прочитать маршрут настроек: " and the lock error.
std::expected<std::optional<SettingsRoute>, std::string> take_pending_route(PendingRouteSlot& slot);

}  // namespace parlix::settings_route
