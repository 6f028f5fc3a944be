/*
 * Closes the record bar on Escape by two routes. The accelerator route keeps its registration in a
 * slot of the application state and runs close_bar_on_escape through spawn_task; the tap route
 * installs a callback that acts on a running session alone. Both cancel the recording before they
 * finish the session.
 */
#include "hotkey_registry/escape.hpp"

#include <memory>
#include <utility>

#include "app_state.hpp"
#include "flow/seam.hpp"
#include "flow/session.hpp"
#include "hotkey/macos_tap.hpp"
#include "hotkey/shortcut.hpp"
#include "hotkey_registry/host.hpp"
#include "hotkey_registry/registry.hpp"
#include "logging.hpp"
#include "platform/global_shortcut/global_shortcut.hpp"
#include "platform/shell/app.hpp"

namespace parlix::hotkey_registry {
namespace {

namespace gs = platform::global_shortcut;

hotkey::Shortcut escape_shortcut() {
  // The table always has Escape; its accelerator has no modifiers.
  return *hotkey::parse_shortcut("Escape");
}

}  // namespace

void register_escape_to_close(shell::App& app, app_state::AppState& state) {
  {
    // The lock is held for this check only and is released before the plugin is called. A slot
    // that cannot be locked ends the call with nothing registered.
    auto slot = state.escape_shortcut.lock();
    if (!slot || **slot) return;
  }
  const auto shortcut = escape_shortcut();
  // The handler keeps this pointer after the function returns, so the app must outlive the
  // registration.
  shell::App* handle = &app;
  auto registered =
      gs::plugin()->register_shortcut(shortcut, [handle](const gs::ShortcutEvent& event) {
        // The plugin reports releases too; without this test one keystroke would close the bar
        // twice.
        if (event.state == gs::ShortcutState::Pressed) {
          spawn_task([handle] { close_bar_on_escape(*handle); });
        }
      });
  if (!registered) {
    PARLIX_LOG_ERROR(kLogTarget, "escape: не удалось зарегистрировать перехват Escape: {}",
                     registered.error());
    return;
  }
  // Filled only after the plugin accepted the shortcut, so a refused registration can be tried
  // again.
  if (auto slot = state.escape_shortcut.lock()) {
    **slot = shortcut;
  }
}

void unregister_escape_to_close(shell::App&, app_state::AppState& state) {
  auto slot = state.escape_shortcut.lock();
  if (!slot) return;
  // The exchange empties the slot as it reads it, so a second call finds nothing and does not
  // unregister twice.
  if (const auto shortcut = std::exchange(**slot, std::nullopt)) {
    (void)gs::plugin()->unregister(*shortcut);
  }
}

void close_bar_on_escape(shell::App& app) {
  auto& state = app.state();
  auto& flow = flow::flow_seam(state);
  flow.cancel_active_recording(state);
  std::optional<std::uint64_t> session;
  // A failed lookup counts as no session, and the bar is then simply hidden.
  if (auto active = flow::active_flow_session_id(state)) {
    session = *active;
  }
  const auto closed = session
                          ? flow.finish_flow_session_cancelled(app, state, session)
                          : flow::record_bar_window(state).hide_main_window_for_output(app, state);
  if (!closed) {
    PARLIX_LOG_ERROR(kLogTarget, "escape: не удалось скрыть рекорд-бар: {}", closed.error());
  }
}

void register_escape_tap(shell::App& app) {
  auto callback =
      std::make_shared<const std::function<void(hotkey::AppHandle)>>([](hotkey::AppHandle handle) {
        if (handle == nullptr) return;
        auto& state = handle->state();
        auto active = flow::active_flow_session_id(state);
        // Returns both when the lookup failed and when no session is active. Unlike
        // close_bar_on_escape, this route leaves an idle bar on screen.
        if (!active || !*active) return;
        auto& flow = flow::flow_seam(state);
        flow.cancel_active_recording(state);
        (void)flow.finish_flow_session_cancelled(*handle, state, *active);
      });
  hotkey::macos_tap::register_escape(&app, std::move(callback));
}

}  // namespace parlix::hotkey_registry
