/*
 * Puts the record bar on screen, takes it off and brings it back around a text delivery, and opens
 * and closes the settings window. A show sets things up on the calling thread and queues the
 * ordering to the front on the event loop, while a hide stores the bar's placement before the
 * window goes. Closing the settings first winds down what that screen started, through a
 * replaceable object behind a mutex. OverlayRecordBar hands the flow's calls to the free functions
 * and supplies the platform for the focus queries.
 */
#include "window/visibility.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapters/adapters.hpp"
#include "app_state.hpp"
#include "history/handle.hpp"
#include "hotkey_capture/session.hpp"
#include "hotkey_registry/escape.hpp"
#include "hotkey_registry/pause.hpp"
#include "logging.hpp"
#include "recording/mic_check.hpp"
#include "settings_store/settings_store.hpp"
#include "window/overlay.hpp"
#include "window/sizing.hpp"
#include "window/window_log.hpp"

namespace parlix::window {
namespace {

constexpr auto kFocusReleaseLimit = std::chrono::milliseconds(200);
constexpr auto kFocusReleaseStep = std::chrono::milliseconds(5);

// AppKit's pop-up menu level, for keep-above.
constexpr int kOverlayLevel = 101;
// All spaces (1) and full-screen auxiliary (256) for sticky; ignores cycle (64) for
// skip-taskbar; transient (8) for skip-pager: 329 with all three.
constexpr int kBehaviorSticky = 1 + 256;
constexpr int kBehaviorSkipTaskbar = 64;
constexpr int kBehaviorSkipPager = 8;

class ProgramSettingsActivities final : public SettingsActivities {
 public:
  void stop_hotkey_capture() override { hotkey_capture::stop(); }
  std::expected<void, std::string> resume_hotkeys(shell::App& app,
                                                  app_state::AppState& state) override {
    hotkey_registry::resume_hotkeys_internal(app, state);
    return {};
  }
  void release_mic_monitor(app_state::AppState& state) override {
    recording::release_mic_monitor(state);
  }
  void quiesce_history_jobs(app_state::AppState& state) override {
    (void)state.history.send(history::HistoryCommand{history::HistoryCommand::QuiesceJobs{}});
  }
};

std::mutex g_activities_mutex;
std::shared_ptr<SettingsActivities> g_activities;

// Creates the program's activities on first use, or on the next use after nullptr was installed.
// Returning a shared_ptr by value keeps the object alive for the caller even if another one is
// installed meanwhile.
std::shared_ptr<SettingsActivities> settings_activities() {
  std::lock_guard lock(g_activities_mutex);
  if (!g_activities) g_activities = std::make_shared<ProgramSettingsActivities>();
  return g_activities;
}

// Success means the task was accepted, not that the bar is visible: the task returns nothing and
// logs its own failures. It holds app by reference, so app must outlive it.
std::expected<void, std::string> schedule_order_front(shell::App& app) {
  if (auto scheduled = app.run_on_main(
          [&app] { order_front_without_activation_on_main_thread(app, kMainWindow); });
      !scheduled) {
    return std::unexpected(fmt::format("Не удалось запланировать показ native NSWindow Parlix: {}",
                                       scheduled.error()));
  }
  return {};
}

// A front target without a pid counts as another application, so await_overlay_focus_release
// returns at once instead of waiting out its limit.
bool front_is_this_process(const adapters::PlatformLike& platform) {
  const auto front = platform.get_frontmost_target();
  return front.pid && *front.pid == static_cast<std::int32_t>(::getpid());
}

}  // namespace

std::expected<void, std::string> show_overlay_window(shell::App& app, std::string_view label) {
  // A refused policy or configuration returns before Escape is registered and before a show is
  // queued.
  if (auto policy = apply_overlay_activation_policy(app); !policy) return policy;
  if (auto configured = configure_overlay_window(app, label); !configured) return configured;
  hotkey_registry::register_escape_to_close(app, app.state());
  return schedule_order_front(app);
}

std::expected<void, std::string> show_overlay_window_after_delivery(shell::App& app) {
  // Leaving before the registration matters: Escape must not be claimed for a bar that does not
  // exist.
  if (!app.has_window(kMainWindow)) return {};
  hotkey_registry::register_escape_to_close(app, app.state());
  return schedule_order_front(app);
}

void order_front_without_activation_on_main_thread(shell::App& app, std::string_view label) {
  if (!app.native_window_id(label)) {
    PARLIX_LOG_DEBUG(kWindowLog, "overlay: не удалось получить native NSWindow для показа Parlix");
    return;
  }
  if (!app.show_without_activation(label)) {
    PARLIX_LOG_DEBUG(kWindowLog, "overlay: native NSWindow для показа Parlix не найден");
    return;
  }
  // These values feed the log line and nothing else; a missing state reads as a default
  // OverlayState. Each flag has bits of its own, so the sum stays readable: skip_taskbar alone
  // gives 64, with skip_pager 72.
  const auto state = app.overlay_state(label);
  const shell::OverlayState held = state ? *state : shell::OverlayState{};
  const int level = held.above ? kOverlayLevel : 0;
  const int behavior = (held.sticky ? kBehaviorSticky : 0) +
                       (held.skip_taskbar ? kBehaviorSkipTaskbar : 0) +
                       (held.skip_pager ? kBehaviorSkipPager : 0);
  PARLIX_LOG_INFO(kWindowLog, "main overlay: shown level={} behavior={} on_active_space={}", level,
                  behavior, held.on_current_desktop.value_or(false));
}

std::expected<void, std::string> hide_main_window_for_output(shell::App& app,
                                                             app_state::AppState& state) {
  hotkey_registry::unregister_escape_to_close(app, state);
  // The controller's lock lasts to the end of this if/else and is gone before the flush runs.
  // on_hidden comes first, since it can produce the candidate that the flush stores. Failures of
  // either are logged, and the hide still goes ahead.
  if (auto controller = state.record_bar_placement.lock()) {
    const bool candidate = (*controller)->on_hidden().has_value();
    PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] hidden candidate_present={}", candidate);
  } else {
    PARLIX_LOG_ERROR(kWindowLog, "[record-bar] hidden lock failure: {}",
                     controller.error().display());
  }
  if (auto flushed = flush_record_bar_candidate(app, state, "hide-output"); !flushed) {
    PARLIX_LOG_WARN(kWindowLog, "[record-bar] hide flush failed: {}", flushed.error());
  }
  if (app.has_window(kMainWindow)) {
    if (auto hidden = app.hide_window(kMainWindow); !hidden) {
      return std::unexpected(fmt::format("Не удалось скрыть окно Parlix: {}", hidden.error()));
    }
  }
  return {};
}

bool overlay_is_frontmost(const adapters::PlatformLike& platform) {
  return front_is_this_process(platform);
}

// The front application is queried before the deadline is tested, so a release during the last
// sleep still ends the wait without a warning, and another application already in front costs one
// query and no sleep.
void await_overlay_focus_release(const adapters::PlatformLike& platform) {
  const auto deadline = std::chrono::steady_clock::now() + kFocusReleaseLimit;
  while (front_is_this_process(platform)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The blanks are those of the line this warning has always had.
      PARLIX_LOG_WARN(kWindowLog,
                      "overlay still frontmost after {} ms;                  dispatching paste "
                      "anyway",
                      kFocusReleaseLimit.count());
      return;
    }
    std::this_thread::sleep_for(kFocusReleaseStep);
  }
}

void open_settings_window(shell::App& app) {
  PARLIX_LOG_INFO(kWindowLog, "open_settings_window: opening settings");
  // Shows the taskbar entry whatever hideFromDock says; close_settings applies the setting again.
  if (auto dock = apply_dock_visibility(app, true); !dock) {
    PARLIX_LOG_WARN(kWindowLog, "open_settings_window: apply_dock_visibility failed: {}",
                    dock.error());
  }
  if (!app.has_window(kSettingsWindow)) {
    PARLIX_LOG_ERROR(kWindowLog, "open_settings_window: settings window not found");
    return;
  }
  // Told to the front end only once the show was sent: a window that did not open is not open.
  if (auto shown = app.show_window(kSettingsWindow); !shown) {
    PARLIX_LOG_ERROR(kWindowLog, "open_settings_window: show failed: {}", shown.error());
  } else {
    emit_settings_visibility(app, true);
  }
  if (auto focused = app.focus_window(kSettingsWindow); !focused) {
    PARLIX_LOG_ERROR(kWindowLog, "open_settings_window: set_focus failed: {}", focused.error());
  }
}

std::expected<void, std::string> close_settings(shell::App& app, app_state::AppState& state) {
  // Runs before the steps that can return early, so the wind-down happens even when the taskbar
  // change or the hide is refused.
  quiesce_settings(app, state);
  const settings::Settings settings = settings_store::load_settings_impl(app);
  // The argument is visibility, hence the negation: hide_from_dock true passes false. An error
  // here leaves the window open and sends no event.
  if (auto dock = apply_dock_visibility(app, !settings.hide_from_dock); !dock) return dock;
  if (!app.has_window(kSettingsWindow)) return {};
  if (auto hidden = app.hide_window(kSettingsWindow); !hidden) {
    return std::unexpected(fmt::format("Не удалось скрыть окно настроек: {}", hidden.error()));
  }
  emit_settings_visibility(app, false);
  return {};
}

void quiesce_settings(shell::App& app, app_state::AppState& state) {
  const auto activities = settings_activities();
  activities->stop_hotkey_capture();
  // An error is logged and not returned, so the microphone and the history jobs are still wound
  // down.
  if (auto resumed = activities->resume_hotkeys(app, state); !resumed) {
    PARLIX_LOG_ERROR(kWindowLog, "quiesce_settings: resume_hotkeys failed: {}", resumed.error());
  }
  activities->release_mic_monitor(state);
  activities->quiesce_history_jobs(state);
}

void emit_settings_visibility(shell::App& app, bool visible) {
  if (auto sent = app.emit_json("settings-visibility", json::Value(visible)); !sent) {
    PARLIX_LOG_WARN(kWindowLog, "emit settings-visibility({}) failed: {}", visible, sent.error());
  }
}

// After nullptr, the next settings_activities call builds the program's object again. The replaced
// object may be destroyed while the mutex is held, so its destructor must not call back into these
// functions.
void install_settings_activities(std::shared_ptr<SettingsActivities> activities) {
  std::lock_guard lock(g_activities_mutex);
  g_activities = std::move(activities);
}

OverlayRecordBar::OverlayRecordBar()
    : OverlayRecordBar(std::make_shared<const adapters::ShellPlatform>()) {}

// platform must not be null: the focus queries dereference it without a check.
OverlayRecordBar::OverlayRecordBar(std::shared_ptr<const adapters::PlatformLike> platform)
    : platform_(std::move(platform)) {}

std::expected<void, std::string> OverlayRecordBar::show_overlay_window(shell::App& app) {
  return window::show_overlay_window(app, kMainWindow);
}

// The window:: qualifier is needed: inside the class the plain name finds this member, which would
// call itself without end.
void OverlayRecordBar::position_main_window(shell::App& app) { window::position_main_window(app); }

std::expected<void, std::string> OverlayRecordBar::hide_main_window_for_output(
    shell::App& app, app_state::AppState& state) {
  return window::hide_main_window_for_output(app, state);
}

std::expected<void, std::string> OverlayRecordBar::show_overlay_window_after_delivery(
    shell::App& app) {
  return window::show_overlay_window_after_delivery(app);
}

void OverlayRecordBar::await_overlay_focus_release(shell::App&) {
  window::await_overlay_focus_release(*platform_);
}

bool OverlayRecordBar::overlay_is_frontmost(shell::App&) {
  return window::overlay_is_frontmost(*platform_);
}

void OverlayRecordBar::open_settings_window(shell::App& app) { window::open_settings_window(app); }

}  // namespace parlix::window
