/*
 * Creates the record bar's window, applies its overlay settings and ties its helpers to a numbered
 * owner. Creation publishes a new owner first, then makes the window, starts the two drag workers
 * and the event listener, and last schedules the native set-up on the event loop. When the window
 * is destroyed, the listener retires the owner, which wakes the workers, and schedules the removal
 * of the observer. The current owner is the state these parts share, so it must be set before
 * anything is started for it.
 */
#include "window/overlay.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app_state.hpp"
#include "logging.hpp"
#include "window/drag.hpp"
#include "window/sizing.hpp"
#include "window/window_log.hpp"

namespace parlix::window {

// The counter only grows in this file, so a late release of an old number cannot match the owner
// of a newer window.
std::atomic<std::uint64_t> NEXT_MAIN_WINDOW_OWNER{1};
std::atomic<std::uint64_t> CURRENT_MAIN_WINDOW_OWNER{0};

namespace {

// Moved: the controller tells the program's own moves from the user's; Destroyed: the owner
// retires and its observer goes.
void on_main_window_event(shell::App& app, std::uint64_t owner, const shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::Moved: {
      // The event carries a logical position and its own scale factor, while the controller keeps
      // physical pixels, so the conversion comes before the controller sees the point.
      const std::int32_t x = physical_i32(event.position.x, event.scale_factor);
      const std::int32_t y = physical_i32(event.position.y, event.scale_factor);
      auto controller = app.state().record_bar_placement.lock();
      if (!controller) {
        PARLIX_LOG_ERROR(kWindowLog, "[record-bar] moved lock failure: {}",
                         controller.error().display());
        return;
      }
      // True means that the controller took the move for the user's, false that it recognised one
      // the program had asked for.
      const bool observed =
          (*controller)->on_window_moved_at(x, y, std::chrono::steady_clock::now());
      PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] move origin={} point=({}, {})",
                       observed ? "observed" : "programmatic", x, y);
      return;
    }
    case shell::WindowEvent::Kind::Destroyed:
      // The owner is retired at once, while the observer goes later in a task on the event loop.
      // The task holds the number by value, so it still names this owner if a new window has been
      // created by then.
      release_main_window_owner(owner);
      (void)app.run_on_main([&app, owner] { remove_drag_end_observer_on_main_thread(app, owner); });
      return;
    case shell::WindowEvent::Kind::PrimaryButtonReleased:
      return;
  }
}

}  // namespace

app_context::WindowConfig main_window_config() {
  app_context::WindowConfig config;
  config.label = std::string(kMainWindow);
  // Assigned as a string, not a literal: GCC 12 at -O3 warns (-Wrestrict) on the inlined
  // literal assignment into a fresh std::string, a known false positive of its string code.
  config.url = std::string("/");
  config.title = "Parlix";
  config.width = 375;
  config.height = 90;
  config.create = false;
  config.visible = false;
  config.resizable = false;
  config.maximizable = false;
  config.minimizable = false;
  config.transparent = true;
  // Composited: the CPU path draws each change over the translucent panel's last picture (the
  // reveal of a title left its arrow at every width it passed). On software GL the first show
  // of a session would wait for the shaders to compile, so the page is drawn once unseen at
  // start-up (see "Record-bar window" in ARCHITECTURE.md).
  config.hardware_acceleration = true;
  config.warm_up = true;
  config.decorations = false;
  config.shadow = false;
  config.always_on_top = true;
  config.visible_on_all_workspaces = true;
  config.skip_taskbar = true;
  config.focus = false;
  config.focusable = false;
  config.accept_first_mouse = true;
  return config;
}

std::expected<void, std::string> create_main_overlay_window(shell::App& app) {
  // An existing window keeps its owner, its workers and its listener; starting them again would
  // give it a second pair of workers.
  if (app.has_window(kMainWindow)) return configure_overlay_window(app, kMainWindow);
  const std::uint64_t owner = NEXT_MAIN_WINDOW_OWNER.fetch_add(1);
  // Stored before the window is made, so that workers of an older owner find themselves out of
  // date when woken on the next line, and the new ones find their own number current when they
  // start.
  CURRENT_MAIN_WINDOW_OWNER.store(owner);
  wake_drag_workers();
  reset_quiet_drag_state(owner);
  // A refusal returns before any worker or listener has been started for the new owner.
  if (auto made = app.create_window(main_window_config()); !made) {
    return std::unexpected(fmt::format("Не удалось создать overlay-окно Parlix: {}", made.error()));
  }
  spawn_cursor_drag_worker(app, owner);
  spawn_quiet_drag_worker(app, owner);
  // A refused listener is only logged: the window stays and is configured, but its moves do not
  // reach the controller through this handler.
  if (auto handler = app.add_window_listener(kMainWindow,
                                             [&app, owner](const shell::WindowEvent& event) {
                                               on_main_window_event(app, owner, event);
                                             });
      !handler) {
    PARLIX_LOG_WARN(kWindowLog, "[record-bar] window events unavailable owner={}: {}", owner,
                    handler.error());
  }
  return configure_overlay_window(app, kMainWindow);
}

std::expected<void, std::string> configure_overlay_window(shell::App& app, std::string_view label) {
  // This step ends the set-up when refused, unlike keep-above below, which only warns and lets the
  // native set-up follow.
  if (auto all = app.set_visible_on_all_workspaces(label, true); !all) {
    return std::unexpected(
        fmt::format("Не удалось включить показ Parlix на всех рабочих столах: {}", all.error()));
  }
  if (auto above = app.set_always_on_top(label, true); !above) {
    PARLIX_LOG_WARN(kWindowLog, "overlay: не удалось включить always-on-top: {}", above.error());
  }
  // The label is copied into the task because the caller's string_view may be gone when the task
  // runs. Success here means only that the task was accepted; what fails inside it goes to the
  // debug log.
  if (auto scheduled = app.run_on_main([&app, label = std::string(label)] {
        configure_native_overlay_window_on_main_thread(app, label);
      });
      !scheduled) {
    return std::unexpected(fmt::format(
        "Не удалось запланировать настройку native NSWindow Parlix: {}", scheduled.error()));
  }
  return {};
}

void configure_native_overlay_window_on_main_thread(shell::App& app, std::string_view label) {
  // The window can have been closed between the scheduling and this run, so a missing native id
  // ends the task quietly.
  const auto native = app.native_window_id(label);
  if (!native) {
    PARLIX_LOG_DEBUG(kWindowLog, "overlay: не удалось получить native NSWindow для Parlix");
    return;
  }
  if (!app.set_overlay(label)) {
    PARLIX_LOG_DEBUG(kWindowLog, "overlay: native NSWindow для Parlix не найден");
    return;
  }
  // The owner is read when the task runs, not when it was scheduled, so the observer belongs to
  // the owner current at that moment.
  install_drag_end_observer(app, CURRENT_MAIN_WINDOW_OWNER.load(), *native);
}

std::expected<void, std::string> round_window_corners(shell::App& app, std::string_view label,
                                                      double radius) {
  if (auto scheduled = app.run_on_main([&app, label = std::string(label), radius] {
        round_window_corners_on_main_thread(app, label, radius);
      });
      !scheduled) {
    return std::unexpected(
        fmt::format("Не удалось запланировать скругление окна: {}", scheduled.error()));
  }
  return {};
}

void round_window_corners_on_main_thread(shell::App& app, std::string_view label, double radius) {
  if (!app.native_window_id(label)) {
    PARLIX_LOG_DEBUG(kWindowLog, "round_window_corners: не удалось получить native NSWindow");
    return;
  }
  // NaN, infinity and negative values all become 0, the plain rectangle: 12 is passed on as 12, -3
  // as 0.
  if (!app.set_corner_radius(label, std::isfinite(radius) && radius > 0 ? radius : 0)) {
    PARLIX_LOG_DEBUG(kWindowLog, "round_window_corners: native NSWindow не найден");
  }
}

std::expected<void, std::string> apply_overlay_activation_policy(shell::App&) { return {}; }

std::expected<void, std::string> apply_dock_visibility(shell::App& app, bool visible) {
  if (!app.has_window(kSettingsWindow)) return {};
  // The flag is the inverse of the visibility: hiding the entry (`visible` false) sets
  // skip-taskbar to true.
  if (auto set = app.set_skip_taskbar(kSettingsWindow, !visible); !set) {
    return std::unexpected(fmt::format("Не удалось применить видимость Dock: {}", set.error()));
  }
  return {};
}

void release_main_window_owner(std::uint64_t owner) {
  clear_quiet_drag_state(owner);
  // A failed exchange writes the value it found into its first argument, so a local copy is
  // passed. With owner 1 retiring while 2 is current, the exchange fails and 2 stays.
  std::uint64_t expected = owner;
  CURRENT_MAIN_WINDOW_OWNER.compare_exchange_strong(expected, 0);
  // Comes after the exchange, so that the woken workers already see that their owner is no longer
  // current and can end.
  wake_drag_workers();
}

}  // namespace parlix::window
