#pragma once

// Showing and hiding the record bar and the settings window. The bar appears above the
// application the user works in without taking its focus, since the recognised text is later
// typed or pasted there: it is shown without activation, hidden before text is delivered (which
// also ends a running drag and saves the placement), the delivery waits until this program is no
// longer in front, and the bar is shown again afterwards. While the bar is shown, Escape closes
// it. The settings window is an ordinary focused window; each change of its visibility is told
// to the front end with "settings-visibility".
//
// Log lines: target "parlix_lib::window", tag "[record-bar]" where the text says so.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "flow/seam.hpp"
#include "platform/shell/app.hpp"

namespace parlix::adapters {
class PlatformLike;
}  // namespace parlix::adapters

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::window {

// Configures the bar as an overlay, registers Escape-to-close and schedules the show without
// activation. The caller positions it first.
std::expected<void, std::string> show_overlay_window(shell::App& app, std::string_view label);
// The same show after delivery, without configuring again; nothing without "main".
std::expected<void, std::string> show_overlay_window_after_delivery(shell::App& app);
// On the event loop: maps or raises the bar without activating it and logs the states the
// window server reports back ("main overlay: shown level=… behavior=… on_active_space=…").
void order_front_without_activation_on_main_thread(shell::App& app, std::string_view label);
// Releases Escape, ends a running drag, saves the placement ("hide-output") and hides "main".
std::expected<void, std::string> hide_main_window_for_output(shell::App& app,
                                                             app_state::AppState& state);

// Whether the front application (`_NET_ACTIVE_WINDOW`'s process) is this process.
bool overlay_is_frontmost(const adapters::PlatformLike& platform);
// Returns once another application is in front; after 200 ms (5 ms steps) with a warning.
// Blocks: never on the event-loop thread.
void await_overlay_focus_release(const adapters::PlatformLike& platform);

// Shows and focuses "settings" with its taskbar entry; failures are only logged.
// "settings-visibility" true goes out only after the show was sent.
void open_settings_window(shell::App& app);
// Winds the settings screen down, applies "hideFromDock" to the taskbar entry, then hides the
// window and says so. "Не удалось скрыть окно настроек: …" when the hide cannot be sent.
std::expected<void, std::string> close_settings(shell::App& app, app_state::AppState& state);
// Stops a hotkey capture, resumes the hotkeys, releases the microphone check and asks the
// history owner to quiesce its jobs, in this order.
void quiesce_settings(shell::App& app, app_state::AppState& state);
void emit_settings_visibility(shell::App& app, bool visible);

// What the settings screen may have left running, as quiesce_settings winds it down.
class SettingsActivities {
 public:
  virtual ~SettingsActivities() = default;
  virtual void stop_hotkey_capture() = 0;
  virtual std::expected<void, std::string> resume_hotkeys(shell::App& app,
                                                          app_state::AppState& state) = 0;
  virtual void release_mic_monitor(app_state::AppState& state) = 0;
  virtual void quiesce_history_jobs(app_state::AppState& state) = 0;
};
// Replaces the process-wide activities (tests); nullptr brings the program's back.
void install_settings_activities(std::shared_ptr<SettingsActivities> activities);

// The record bar as the flow reaches it (`AppState::record_bar`). The front-application checks
// go through `platform` (the X session's unless another is given).
class OverlayRecordBar final : public flow::RecordBarWindow {
 public:
  OverlayRecordBar();
  explicit OverlayRecordBar(std::shared_ptr<const adapters::PlatformLike> platform);

  std::expected<void, std::string> show_overlay_window(shell::App& app) override;
  void position_main_window(shell::App& app) override;
  std::expected<void, std::string> hide_main_window_for_output(shell::App& app,
                                                               app_state::AppState& state) override;
  std::expected<void, std::string> show_overlay_window_after_delivery(shell::App& app) override;
  void await_overlay_focus_release(shell::App& app) override;
  bool overlay_is_frontmost(shell::App& app) override;
  void open_settings_window(shell::App& app) override;

 private:
  std::shared_ptr<const adapters::PlatformLike> platform_;
};

}  // namespace parlix::window
