/*
 * Moves the user between the settings window, the update window and the record bar, and settles
 * what becomes of a failed dictation on the way. Opening the settings either keeps the failed
 * session or lets it end, then stores a route and also sends it as an event. A session kept this
 * way is later retried or cancelled by its id, which is checked again because another session may
 * be active by then. Most failures return as display text; the update window's are logged instead.
 */
#include "commands/routing.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "flow/operations.hpp"
#include "flow/output.hpp"
#include "flow/session.hpp"
#include "hotkey_registry/escape.hpp"
#include "logging.hpp"
#include "recording/start.hpp"
#include "scenario_usage_stats/scenario_usage_stats.hpp"
#include "settings_route/pending.hpp"
#include "settings_store/section.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "window/overlay.hpp"
#include "window/sizing.hpp"
#include "window/visibility.hpp"

namespace parlix::commands::routing {

namespace {

constexpr std::string_view kRoutingLog = "parlix_lib::commands::routing";
constexpr std::string_view kSettingsLabel = "settings";

// Whether the active session has this id and failed; the lock is held only for the look.
std::expected<bool, std::string> failed_session_is_active(app_state::AppState& state,
                                                          std::uint64_t session_id) {
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(flow.error().display());
  const auto& active = (*flow)->active;
  // No active session, another id and a phase other than Error all give false; an error is
  // returned just for a lock that could not be taken.
  return active && active->session_id == session_id && active->phase() == flow::FlowPhase::Error;
}

}  // namespace

std::expected<void, std::string> open_settings_with_route(
    shell::App& app, app_state::AppState& state, settings_route::SettingsRouteTarget target,
    std::optional<std::uint64_t> recovery_session_id) {
  const auto snapshot = store::load_runtime_config_snapshot(app);
  // Taken before the steps that can fail, so a call that fails later still uses up its number.
  const std::uint64_t request_id = settings_route::next_request_id(state);

  // Holds the id only if that session is active and has failed. For a session 9 that is still
  // recording it stays empty, so the session is ended and the route carries no recovery id.
  std::optional<std::uint64_t> kept;
  if (recovery_session_id) {
    auto failed = failed_session_is_active(state, *recovery_session_id);
    if (!failed) return std::unexpected(std::move(failed.error()));
    if (*failed) kept = recovery_session_id;
  }
  // The ordinary transition would end the session, so the kept one gets its steps singly: stop the
  // recording, release Escape, hide the bar, open the settings. If hiding fails, the settings stay
  // unopened and no route is stored.
  if (kept) {
    recording::cancel_active_recording(state);
    hotkey_registry::unregister_escape_to_close(app, state);
    if (auto hidden = window::hide_main_window_for_output(app, state); !hidden) return hidden;
    window::open_settings_window(app);
  } else if (auto moved = flow::transition_to_settings(app, state); !moved) {
    return moved;
  }

  if (target.kind == settings_route::SettingsRouteTarget::Kind::Provider && target.provider_id) {
    const auto& providers = snapshot.settings.providers;
    const bool known = std::any_of(providers.begin(), providers.end(),
                                   [&](const auto& p) { return p.id == *target.provider_id; });
    // The route keeps its kind and loses just the id: "gone" arrives as a provider route with a
    // null providerId.
    if (!known) target.provider_id.reset();
  }
  settings_route::SettingsRoute route{
      .request_id = request_id, .target = std::move(target), .recovery_session_id = kept};
  // Built before the route is moved into the pending slot below, after which it may no longer be
  // read.
  const json::Value payload(settings_route::write_settings_route(route));
  if (auto stored =
          settings_route::store_pending_route(state.pending_settings_route, std::move(route));
      !stored) {
    return stored;
  }
  // The route is already stored, so a missing window or a failed event does not lose it, and the
  // failure is merely logged.
  if (app.has_window(kSettingsLabel)) {
    if (auto sent = app.emit_json("settings-route", payload); !sent) {
      PARLIX_LOG_WARN(kRoutingLog, "emit settings-route failed: {}", sent.error());
    }
  }
  return {};
}

std::expected<void, std::string> complete_onboarding(shell::App& app) {
  auto dir = store::ensure_models_dir(app);
  if (!dir) return std::unexpected(AppError::Store(std::move(dir.error())).display());
  if (auto saved = settings_store::save_section(*dir, settings_store::kOnboardingSection, true);
      !saved) {
    return std::unexpected(AppError::Store("onboarding: " + saved.error().debug()).display());
  }
  // Set after the write has succeeded, so the flag does not claim more than the disk holds.
  settings_store::ONBOARDING_DONE = true;
  // The result is dropped because onboarding is already saved by now.
  if (app.has_window(kSettingsLabel)) (void)app.emit_json("onboarding-completed", nullptr);
  return {};
}

void open_update_window(shell::App& app) {
  PARLIX_LOG_INFO(kRoutingLog, "open_update_window: opening update");
  if (auto shown = window::apply_dock_visibility(app, true); !shown) {
    PARLIX_LOG_WARN(kRoutingLog, "open_update_window: apply_dock_visibility failed: {}",
                    shown.error());
  }
  if (!app.has_window("update")) {
    PARLIX_LOG_ERROR(kRoutingLog, "open_update_window: update window not found");
    return;
  }
  // A failed show does not return; the focus is still tried.
  if (auto shown = app.show_window("update"); !shown) {
    PARLIX_LOG_ERROR(kRoutingLog, "open_update_window: show failed: {}", shown.error());
  }
  if (auto focused = app.focus_window("update"); !focused) {
    PARLIX_LOG_ERROR(kRoutingLog, "open_update_window: set_focus failed: {}", focused.error());
  }
}

std::expected<void, std::string> resume_flow_recovery(shell::App& app, app_state::AppState& state,
                                                      std::uint64_t session_id) {
  // Comes before the session check, so the settings window is hidden even when the id turns out to
  // be stale.
  if (auto closed = window::close_settings(app, state); !closed) return closed;
  if (auto active = flow::ensure_flow_session_active(state, session_id, "resume_flow_recovery");
      !active) {
    return active;
  }
  if (!app.has_window("main")) return std::unexpected("Главное окно Parlix не найдено");
  // Placed before it is shown, so the bar does not appear at an old position first.
  window::position_main_window(app);
  if (auto shown = window::show_overlay_window(app, "main"); !shown) return shown;
  if (auto retried = flow::retry_active_flow(app, state, session_id, true); !retried) {
    return std::unexpected(std::move(retried.error()));
  }
  return {};
}

std::expected<void, std::string> discard_flow_recovery(shell::App& app, app_state::AppState& state,
                                                       std::uint64_t session_id) {
  // The id is copied out in a block of its own, so the flow lock is released before the session is
  // finished below.
  std::optional<std::uint64_t> active;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    active = flow::active_id((*flow)->active);
  }
  // An empty optional equals no id, so having no active session also counts as success.
  if (active != session_id) return {};
  return window::finish_flow_session(app, state, session_id,
                                     scenario_usage_stats::ScenarioUsageOutcome::Cancelled, true);
}

}  // namespace parlix::commands::routing
