/*
 * Numbers settings requests and passes the newest one through a locked slot. A route is built with
 * a fresh id, stored over any earlier one, and later taken out once. A lock failure becomes an
 * error text.
 */
#include "settings_route/pending.hpp"

#include <utility>

namespace parlix::settings_route {

std::uint64_t next_request_id(app_state::AppState& state) {
  return state.settings_route_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
}

SettingsRoute new_route(app_state::AppState& state, SettingsRouteTarget target,
                        std::optional<std::uint64_t> recovery_session_id) {
  return SettingsRoute{next_request_id(state), std::move(target), recovery_session_id};
}

std::expected<void, std::string> store_pending_route(PendingRouteSlot& slot, SettingsRoute route) {
  auto guard = slot.lock();
  if (!guard) {
    return std::unexpected("Не удалось сохранить маршрут настроек: " + guard.error().display());
  }
  **guard = std::move(route);
  return {};
}

std::expected<std::optional<SettingsRoute>, std::string> take_pending_route(
    PendingRouteSlot& slot) {
  auto guard = slot.lock();
  if (!guard) {
    return std::unexpected("Не удалось прочитать маршрут настроек: " + guard.error().display());
  }
  // Reading and clearing happen under the same lock, so two takers cannot both get one route.
  return std::exchange(**guard, std::nullopt);
}

}  // namespace parlix::settings_route
