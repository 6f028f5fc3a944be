#pragma once

// The application handle of the desktop shell: windows, monitors, events, the URL opener and
// the event loop. Every member may be called from any thread. Window actions are applied on
// the event-loop thread (at once when called there); queries from other threads wait for the
// loop's answer.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/emitter.hpp"

namespace parlix::app_context {
struct AppContext;
struct WindowConfig;
}  // namespace parlix::app_context

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::shell {

template <class T>
using Result = std::expected<T, std::string>;

// The version of this shell, as "app.shell_version" answers it.
inline constexpr std::string_view kShellVersion = "1.0.0";

// Logical pixels (device pixels divided by the monitor's scale factor), in the screen's
// coordinate space.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A rectangle with round corners of `radius`, in a window's own logical pixels.
struct RoundedRect {
  Rect rect;
  double radius = 0;
  friend bool operator==(const RoundedRect&, const RoundedRect&) = default;
};

struct Monitor {
  std::string name;
  Rect geometry;
  // The geometry less panels and docks.
  Rect work_area;
  double scale_factor = 1;
  bool primary = false;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct WindowState {
  std::string label;
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  // Top-left corner of the frame.
  Point position;
  // The content.
  Size size;
  double scale_factor = 1;
  // The address the web view shows.
  std::string url;
};

// The one conversion between the shell's logical pixels and the physical pixels of the screen
// (X root coordinates): a length times the scale factor of its window or monitor, and back. A
// scale that is not a positive finite number counts as 1. Rounding is the caller's.
double to_physical(double logical, double scale);
double to_logical(double physical, double scale);

// A request the shell can be told to refuse (`refuse_requests` of both shells), so callers'
// failure paths can be tried: the window requests by the label they name, `MainTask` for
// run_on_main whatever the label.
enum class WindowRequest : std::uint8_t {
  Create,
  Show,
  Hide,
  Focus,
  Move,
  Resize,
  AlwaysOnTop,
  AllWorkspaces,
  SkipTaskbar,
  Overlay,
  Shape,
  State,
  Cursor,
  MainTask,
};

// The refusals a shell was told of; any thread.
class RequestRefusals {
 public:
  // `error` none: the request works again.
  void set(std::string_view label, WindowRequest request, std::optional<std::string> error);
  std::optional<std::string> find(std::string_view label, WindowRequest request) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, WindowRequest>, std::string, std::less<>> refused_;
};

// What happened to a window, reported on the event-loop thread.
struct WindowEvent {
  enum class Kind : std::uint8_t {
    // The frame's top-left changed: `position` (logical) at `scale_factor`.
    Moved,
    // The window is gone; its listeners hear nothing after this.
    Destroyed,
    // The primary button went up over the window, or anywhere while a press on it holds the
    // pointer's implicit grab.
    PrimaryButtonReleased,
  };
  Kind kind = Kind::Moved;
  Point position;
  double scale_factor = 1;
};
using WindowListener = std::function<void(const WindowEvent&)>;
using ListenerId = std::uint64_t;

// What the window server holds of a window's overlay state, read back from it.
struct OverlayState {
  bool mapped = false;
  bool above = false;
  bool sticky = false;
  bool skip_taskbar = false;
  bool skip_pager = false;
  // Its desktop is every desktop or the current one; none when either cannot be read.
  std::optional<bool> on_current_desktop;
};

// The pointer as one thread reads it, on a connection of the reader's own, never through the
// event loop. Physical root coordinates.
class PointerReader {
 public:
  struct Sample {
    bool primary_down = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Sample&, const Sample&) = default;
  };
  virtual ~PointerReader() = default;
  // None when the pointer cannot be read now (a lost connection is opened again next time).
  virtual std::optional<Sample> read() = 0;
};

// The centred position of a window of `size` on `monitor`, rounded down to whole pixels; a
// window larger than the monitor starts at its edge.
Point centred_on(const Monitor& monitor, Size size);

// "window `x` not found"
std::string window_not_found(std::string_view label);

class App : public EmitterLike {
 public:
  virtual const app_context::AppContext& context() const = 0;
  virtual app_state::AppState& state() const = 0;

  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // A web-view window loading the configuration's route; shown only when `visible` is set.
  // Fails when a window with that label exists.
  virtual Result<void> create_window(const app_context::WindowConfig& config) = 0;

  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> minimize_window(std::string_view label) = 0;
  // Destroys the window and its page.
  virtual Result<void> close_window(std::string_view label) = 0;
  // On the monitor the window is on, else the primary one.
  virtual Result<void> center_window(std::string_view label) = 0;
  virtual Result<void> set_window_position(std::string_view label, Point position) = 0;
  virtual Result<void> set_window_size(std::string_view label, Size size) = 0;
  virtual Result<void> set_window_resizable(std::string_view label, bool resizable) = 0;
  virtual Result<void> set_always_on_top(std::string_view label, bool on_top) = 0;
  virtual Result<void> set_visible_on_all_workspaces(std::string_view label, bool all) = 0;
  virtual Result<void> set_skip_taskbar(std::string_view label, bool skip) = 0;
  // Lets the window manager move the window with the pointer, as a title-bar press would.
  virtual Result<void> start_dragging(std::string_view label) = 0;
  virtual Result<WindowState> window_state(std::string_view label) = 0;

  virtual Result<std::vector<Monitor>> monitors() = 0;
  // The primary monitor, or the first one when none is marked primary.
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::optional<Monitor>> monitor_at_cursor() = 0;
  virtual Result<std::optional<Monitor>> monitor_at(Point point) = 0;
  // The monitor the window is on: once shown, the one it overlaps most (else the nearest);
  // before that, the one under its centre. None when no monitor holds it.
  virtual Result<std::optional<Monitor>> window_monitor(std::string_view label) = 0;
  virtual Result<Point> cursor_position() = 0;

  // ---- Overlay windows ---------------------------------------------------------------------

  // The window's native id (its X window), the window being realised first when needed.
  virtual Result<std::uint64_t> native_window_id(std::string_view label) = 0;
  // Makes the window an overlay that never takes the focus: undecorated, kept above, on every
  // desktop, out of the taskbar and the pager, a utility window, refusing input focus, with a
  // user time of 0 so the window manager does not focus it when it maps.
  virtual Result<void> set_overlay(std::string_view label) = 0;
  // Maps the window (or raises it when mapped) without activating it: no present, no focus.
  virtual Result<void> show_without_activation(std::string_view label) = 0;
  virtual Result<OverlayState> overlay_state(std::string_view label) = 0;
  // Rounds the window's corners with its shape (logical pixels), following later size
  // changes; 0 or less gives the plain rectangle back.
  virtual Result<void> set_corner_radius(std::string_view label, double radius) = 0;
  // The parts of a transparent window that its page draws. While no compositing manager runs,
  // nobody blends the rest of the window away and it would show black: the window is then
  // shaped to these parts, and its page's root element reads data-composited="false" (else
  // "true") so that it can draw them opaque. An empty list gives the window its whole shape.
  virtual Result<void> set_window_panels(std::string_view label,
                                         std::vector<RoundedRect> panels) = 0;
  // Reports the window's events on the event-loop thread until removed or the window goes.
  virtual Result<ListenerId> add_window_listener(std::string_view label,
                                                 WindowListener listener) = 0;
  // Unknown ids are ignored.
  virtual void remove_window_listener(ListenerId id) = 0;
  // A new reader for one thread.
  virtual std::unique_ptr<PointerReader> open_pointer_reader() = 0;

  // Opens an "https://" address in the user's browser; anything else is refused.
  virtual Result<void> open_url(std::string_view url) = 0;

  // Runs `task` on the event-loop thread: at once when called there, else posted.
  virtual Result<void> run_on_main(std::function<void()> task) = 0;
  // Ends the event loop; the program then exits with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace parlix::shell
