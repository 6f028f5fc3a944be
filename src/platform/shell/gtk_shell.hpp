#pragma once

// The desktop shell on GTK 3 and WebKitGTK: one web view per window, the pages served from the
// application's own URI scheme, commands and shell operations over the script message handler,
// events and channels back by script evaluation, and the application log mirrored into the
// pages that listen to "log://log".
//
// The thread that creates the shell owns GTK: it runs the event loop and is the only thread
// that touches a window. Every App member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "assets/serve.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/invoke.hpp"
#include "platform/shell/opener.hpp"
#include "platform/shell/run_event.hpp"
#include "platform/shell/tray.hpp"

namespace parlix::shell {

struct ShellOptions {
  using Serve =
      std::function<std::expected<assets::AssetResponse, assets::AssetError>(std::string_view)>;
  // Answers the web view's requests for paths of the application origin. Empty: the context's
  // embedded files under the configured policy.
  Serve serve;
  // Receives the addresses the URL opener lets through.
  std::string opener_program = std::string(kDefaultOpener);
  // Mirror the application log (LogStream) into the pages.
  bool log_stream = true;
  // Where the web views keep their storage; none: nothing is kept beyond the process.
  std::optional<std::filesystem::path> web_data_dir;
};

// WebKit paints the pages' content on the CPU and composites the layers with GL. Painting with
// Skia on GL compiles a shader program for every new kind of drawing, and on a machine without
// a GPU (Mesa's software GL) that compile is the user's wait: a new user's first record bar
// and first recording drew 0.1-0.3 s later than the shows after them. Sets the web process's
// choice in the environment it inherits unless the user's environment already makes one; call
// it before any other thread starts. `GtkShell::create` calls it as well, for programs that
// have only the shell.
void prefer_cpu_painting();

class GtkShell final : public App, public TrayShell {
 public:
  // Opens the X display and sets GTK up on the calling thread. `context` and `state` must
  // outlive the shell.
  static Result<std::unique_ptr<GtkShell>> create(const app_context::AppContext& context,
                                                  app_state::AppState& state,
                                                  ShellOptions options = {});
  // On the event-loop thread: closes every window.
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Receives every command call of every page; set it before the pages load. Without one,
  // every command is answered with the command-not-found error.
  void set_invoke_handler(InvokeHandler handler);
  // The configuration's windows that are created at start (hidden and centred as configured).
  Result<void> create_configured_windows();

  // Runs the event loop until exit(); returns the exit code. Signals are not the shell's: the
  // process's exit path owns them.
  int run();
  // Runs the event loop until `done` holds or `timeout` passed; true when `done` held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Loads any address in the window's web view (pages of other origins reach no command).
  Result<void> navigate(std::string_view label, std::string_view uri);
  // Evaluates `script` in the window's page; `done` gets the result as text, on the loop.
  void evaluate(std::string_view label, std::string script,
                std::function<void(Result<std::string>)> done);
  // A PNG of what the window shows now, read back from the X server.
  Result<void> save_screenshot(std::string_view label, const std::filesystem::path& png);
  // Messages refused because they did not come from a page of the application's origin, or
  // came from a frame of one without the page's key (a frame of another origin).
  std::uint64_t refused_messages() const;

  const app_context::AppContext& context() const override;
  app_state::AppState& state() const override;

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
  // An X connection of the reader's own.
  std::unique_ptr<PointerReader> open_pointer_reader() override;

  // One request refused with `error` (none: it works again), for tests of the callers'
  // failure paths.
  void refuse_requests(std::string_view label, WindowRequest request,
                       std::optional<std::string> error);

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

  struct Impl;

 private:
  explicit GtkShell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace parlix::shell
