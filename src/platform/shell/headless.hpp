#pragma once

// A shell without a display for unit tests: windows are records in memory, events are recorded,
// the URL opener records what it would open, and run_on_main runs the task at once. Window
// listeners run on the thread whose call caused the event, outside the double's lock; the
// pointer is scripted (set_cursor, press_primary_button, release_primary_button).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app.hpp"
#include "platform/shell/run_event.hpp"
#include "platform/shell/tray.hpp"

namespace parlix::shell {

class HeadlessApp final : public App, public TrayShell {
 public:
  // Both must outlive the double. One monitor of 1280 x 800 at scale 1 to begin with.
  HeadlessApp(const app_context::AppContext& context, app_state::AppState& state);

  const app_context::AppContext& context() const override { return context_; }
  app_state::AppState& state() const override { return state_; }

  std::vector<std::string> window_labels() const override;
  bool has_window(std::string_view label) const override;
  Result<void> create_window(const app_context::WindowConfig& config) override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> minimize_window(std::string_view label) override;
  Result<void> close_window(std::string_view label) override;
  Result<void> center_window(std::string_view label) override;
  Result<void> set_window_position(std::string_view label, Point position) override;
  Result<void> set_window_size(std::string_view label, Size size) override;
  Result<void> set_window_resizable(std::string_view label, bool resizable) override;
  Result<void> set_always_on_top(std::string_view label, bool on_top) override;
  Result<void> set_visible_on_all_workspaces(std::string_view label, bool all) override;
  Result<void> set_skip_taskbar(std::string_view label, bool skip) override;
  Result<void> start_dragging(std::string_view label) override;
  Result<WindowState> window_state(std::string_view label) override;

  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::optional<Monitor>> monitor_at_cursor() override;
  Result<std::optional<Monitor>> monitor_at(Point point) override;
  Result<std::optional<Monitor>> window_monitor(std::string_view label) override;
  Result<Point> cursor_position() override;

  Result<std::uint64_t> native_window_id(std::string_view label) override;
  Result<void> set_overlay(std::string_view label) override;
  Result<void> show_without_activation(std::string_view label) override;
  Result<OverlayState> overlay_state(std::string_view label) override;
  Result<void> set_corner_radius(std::string_view label, double radius) override;
  Result<void> set_window_panels(std::string_view label, std::vector<RoundedRect> panels) override;
  Result<ListenerId> add_window_listener(std::string_view label, WindowListener listener) override;
  void remove_window_listener(ListenerId id) override;
  std::unique_ptr<PointerReader> open_pointer_reader() override;

  Result<void> create_tray_icon(TrayIconSpec spec, TrayClickHandler on_click) override;
  bool has_tray_icon(std::string_view id) override;
  Result<void> set_tray_tooltip(std::string_view id, std::string tooltip) override;
  Result<void> set_tray_menu(std::string_view id, Menu menu) override;

  Result<void> open_url(std::string_view url) override;
  Result<void> run_on_main(std::function<void()> task) override;
  // The run-event handler hears ExitRequested first and may hold the exit back.
  void exit(int code) override;
  // Reports the Reopen run event (on the event-loop thread).
  void request_reopen();
  // Receives the run events from then on; set it before the loop runs.
  void set_run_event_handler(RunEventHandler handler);

  std::expected<void, std::string> emit_json(std::string_view event,
                                             const json::Value& payload) override;
  std::expected<void, std::string> emit_json_to(std::string_view window, std::string_view event,
                                                const json::Value& payload) override;

  // Creates every configured window whose `create` is set, as the real shell does at start.
  Result<void> create_configured_windows();

  // What happened, in order: "create settings", "show settings", "move main 10,20", ...
  std::vector<std::string> calls() const;
  const RecordingEmitter& events() const { return events_; }
  RecordingEmitter& events() { return events_; }
  std::vector<std::string> opened_urls() const;
  // The status of the last exit() the run-event handler let through.
  std::optional<int> exit_code() const;

  // The tray icon as last set; none when there is no icon of that id.
  std::optional<TrayIconSpec> tray_icon(std::string_view id) const;
  // How many menus the icon was given, the first one included.
  std::size_t tray_menu_count(std::string_view id) const;
  // The user clicks the item: its handler runs on the calling thread. Fails when the icon or
  // an item with that id is not in its current menu.
  Result<void> click_tray_item(std::string_view icon, std::string_view item);
  // Every later tray creation and menu change fails with `error` (none: they work again).
  void fail_trays_with(std::optional<std::string> error);

  void set_monitors(std::vector<Monitor> monitors);
  void set_cursor(Point cursor);
  // Every later window action and query fails with `error` (none: they work again).
  void fail_windows_with(std::optional<std::string> error);
  // One request refused with `error` (none: it works again).
  void refuse_requests(std::string_view label, WindowRequest request,
                       std::optional<std::string> error);
  // The scale factor of every window and of the pointer's coordinates (1 to begin with).
  void set_scale_factor(double scale);
  // The user (or the window manager) moves the window: its Moved event follows.
  Result<void> move_by_user(std::string_view label, Point position);
  void press_primary_button();
  // The button goes up; `label`'s window, which held the press, hears of it.
  void release_primary_button(std::string_view label);
  // The radius of the last set_corner_radius, 0 before any.
  double corner_radius(std::string_view label) const;
  // The panels of the last set_window_panels, none before any.
  std::vector<RoundedRect> window_panels(std::string_view label) const;
  // Every native id handed out so far is different.
  std::optional<std::uint64_t> known_native_id(std::string_view label) const;
  std::size_t listener_count(std::string_view label) const;
  // Reads of the pointer through every reader opened so far: each is a round trip to the X
  // server in the real shell.
  std::uint64_t pointer_reads() const;

 private:
  struct Window {
    WindowState state;
    std::uint64_t native_id = 0;
    bool skip_pager = false;
    double corner_radius = 0;
    std::vector<RoundedRect> panels;
    std::map<ListenerId, WindowListener> listeners;
  };
  Result<Window*> find(std::string_view label, WindowRequest request);
  std::optional<Monitor> monitor_at_locked(Point point) const;
  Result<void> act(std::string_view label, WindowRequest request, std::string call,
                   const std::function<void(Window&)>& change);
  // Runs the window's listeners with `event`; called without the lock.
  void notify(std::string_view label, const WindowEvent& event);
  Result<void> move_to(std::string_view label, Point position, WindowRequest request,
                       std::string call);

  const app_context::AppContext& context_;
  app_state::AppState& state_;
  RecordingEmitter events_;

  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
  std::vector<std::string> calls_;
  std::vector<std::string> opened_;
  std::vector<Monitor> monitors_;
  Point cursor_;
  std::optional<std::string> failure_;
  std::optional<int> exit_code_;
  std::shared_ptr<const RunEventHandler> run_event_handler_;
  RequestRefusals refusals_;
  double scale_ = 1;
  bool primary_down_ = false;
  std::uint64_t pointer_reads_ = 0;
  std::uint64_t next_native_id_ = 0x1200001;
  ListenerId next_listener_ = 0;
  struct Tray {
    TrayIconSpec spec;
    std::shared_ptr<const TrayClickHandler> on_click;
    std::size_t menus = 1;
  };
  std::map<std::string, Tray, std::less<>> trays_;
  std::optional<std::string> tray_failure_;
};

}  // namespace parlix::shell
