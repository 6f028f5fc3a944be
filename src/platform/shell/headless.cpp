/*
 * Stands in for a desktop shell entirely in memory: windows, monitors, the cursor and tray icons
 * are plain records, and requests that succeed mostly just edit a record and append a line to a
 * call log. Most window requests go through one lookup that applies injected failures first, then
 * change state under a single mutex. Listeners and handlers are copied or moved out under that
 * mutex and called after it is released, so they can call back in. Test-side members set up the
 * surroundings, inject errors, play the user's part and read back what was recorded.
 */
#include "platform/shell/headless.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "platform/shell/bridge.hpp"

namespace parlix::shell {

// Starts with one 1280x800 monitor at the origin, so centring and monitor lookups have an answer
// before `set_monitors` is called.
HeadlessApp::HeadlessApp(const app_context::AppContext& context, app_state::AppState& state)
    : context_(context), state_(state) {
  monitors_.push_back(Monitor{"headless", {0, 0, 1280, 800}, {0, 0, 1280, 800}, 1, true});
}

std::vector<std::string> HeadlessApp::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

bool HeadlessApp::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

// Doesn't go through `find`, because the label must not exist yet. It therefore repeats the
// failure and refusal checks itself, and both come before the duplicate check. Nothing is stored
// or logged unless all three pass.
Result<void> HeadlessApp::create_window(const app_context::WindowConfig& config) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  if (auto refused = refusals_.find(config.label, WindowRequest::Create)) {
    return std::unexpected(std::move(*refused));
  }
  if (windows_.contains(config.label)) {
    return std::unexpected(fmt::format("a window labelled `{}` already exists", config.label));
  }
  WindowState s;
  s.label = config.label;
  s.title = config.title;
  s.visible = config.visible;
  // A window created hidden never starts focused, even when its configuration asks for focus.
  s.focused = config.visible && config.focus;
  s.decorated = config.decorations;
  s.resizable = config.resizable;
  s.always_on_top = config.always_on_top;
  s.visible_on_all_workspaces = config.visible_on_all_workspaces;
  s.skip_taskbar = config.skip_taskbar;
  s.size = Size{config.width, config.height};
  s.url = app_context::app_url(config.url);
  s.scale_factor = scale_;
  // Centring needs a monitor. With an empty monitor list even a centred window falls through to
  // the configured x and y, each 0 when absent.
  if (config.center && !monitors_.empty()) {
    const Monitor& primary = monitors_.front();
    s.position = centred_on(primary, s.size);
    // The first monitor is only the fallback; one flagged primary overrides it wherever it stands
    // in the list.
    for (const auto& m : monitors_) {
      if (m.primary) s.position = centred_on(m, s.size);
    }
  } else {
    s.position = Point{config.x.value_or(0), config.y.value_or(0)};
  }
  Window window;
  window.state = std::move(s);
  // The counter only goes up, so the id of a closed window is not handed to a later one.
  window.native_id = next_native_id_++;
  windows_.emplace(config.label, std::move(window));
  calls_.push_back("create " + config.label);
  return {};
}

// The caller must hold `mutex_` and use the returned pointer only while holding it, since it
// points into `windows_`. The order of checks decides which error is seen: the blanket failure
// wins, then a missing window, then a refusal set for this request. A refusal for an unknown label
// thus still reads as not found.
Result<HeadlessApp::Window*> HeadlessApp::find(std::string_view label, WindowRequest request) {
  if (failure_) return std::unexpected(*failure_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(window_not_found(label));
  if (auto refused = refusals_.find(label, request)) return std::unexpected(std::move(*refused));
  return &it->second;
}

// The common path for single-window requests. `change` runs with `mutex_` held, so it must only
// touch the window it is given and not call members that lock. The call is logged after the
// change, so failed requests leave no trace in the log.
Result<void> HeadlessApp::act(std::string_view label, WindowRequest request, std::string call,
                              const std::function<void(Window&)>& change) {
  std::lock_guard lock(mutex_);
  auto window = find(label, request);
  if (!window) return std::unexpected(window.error());
  change(**window);
  calls_.push_back(std::move(call));
  return {};
}

// Copies the listeners under the lock and calls them after it, so a listener may add or remove
// listeners or move windows without deadlocking or invalidating the loop. The price is that a
// listener removed while an event is being delivered can still receive that event. An unknown
// label is ignored.
void HeadlessApp::notify(std::string_view label, const WindowEvent& event) {
  std::vector<WindowListener> listeners;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    for (const auto& [id, listener] : it->second.listeners) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) listener(event);
}

// Also undoes a minimize. The focused flag is left as it was; `focus_window` sets it.
Result<void> HeadlessApp::show_window(std::string_view label) {
  return act(label, WindowRequest::Show, fmt::format("show {}", label), [](Window& w) {
    w.state.visible = true;
    w.state.minimized = false;
  });
}

Result<void> HeadlessApp::hide_window(std::string_view label) {
  return act(label, WindowRequest::Hide, fmt::format("hide {}", label), [](Window& w) {
    w.state.visible = false;
    w.state.focused = false;
  });
}

// Doesn't use `act`, because focus is exclusive and other windows' records change too.
Result<void> HeadlessApp::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto window = find(label, WindowRequest::Focus);
  if (!window) return std::unexpected(window.error());
  // Clears the flag everywhere, the target included, so it has to come before the target's flag is
  // set.
  for (auto& [other, w] : windows_) w.state.focused = false;
  (*window)->state.focused = true;
  calls_.push_back(fmt::format("focus {}", label));
  return {};
}

// Checked as a Hide request, so refusing Hide for a label also refuses minimizing and closing it.
// The visible flag stays set; only minimized and focused change.
Result<void> HeadlessApp::minimize_window(std::string_view label) {
  return act(label, WindowRequest::Hide, fmt::format("minimize {}", label), [](Window& w) {
    w.state.minimized = true;
    w.state.focused = false;
  });
}

// The listeners are moved out before the record is erased, since erasing would destroy them and
// they still have to hear Destroyed. They are called once the lock is gone, and by then
// `has_window` is already false for this label.
Result<void> HeadlessApp::close_window(std::string_view label) {
  std::map<ListenerId, WindowListener> listeners;
  {
    std::lock_guard lock(mutex_);
    auto window = find(label, WindowRequest::Hide);
    if (!window) return std::unexpected(window.error());
    calls_.push_back(fmt::format("close {}", label));
    listeners = std::move((*window)->listeners);
    // From here the pointer returned by `find` dangles and must not be used.
    windows_.erase(windows_.find(label));
  }
  const WindowEvent destroyed{WindowEvent::Kind::Destroyed, {}, 1};
  for (const auto& [id, listener] : listeners) listener(destroyed);
  return {};
}

Result<void> HeadlessApp::center_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto window = find(label, WindowRequest::Move);
  if (!window) return std::unexpected(window.error());
  WindowState& s = (*window)->state;
  // The window's middle, not its corner, picks the monitor. On the default 1280x800 monitor, a
  // 400x300 window at 1200,100 has its middle at 1400,250, which is on no monitor, so the first
  // one in the list is used.
  const Point middle{s.position.x + s.size.width / 2, s.position.y + s.size.height / 2};
  auto monitor = monitor_at_locked(middle);
  if (!monitor && !monitors_.empty()) monitor = monitors_.front();
  // With no monitors at all the position stays as it is, and the request still succeeds and is
  // logged.
  if (monitor) s.position = centred_on(*monitor, s.size);
  calls_.push_back(fmt::format("center {}", label));
  return {};
}

// Shared by program moves and user moves, which differ in the request they are checked against and
// the line they log. `act` runs the lambda before it returns, so capturing locals by reference is
// sound. The event has to wait until `act` has released the mutex, because `notify` takes it
// again.
Result<void> HeadlessApp::move_to(std::string_view label, Point position, WindowRequest request,
                                  std::string call) {
  bool moved = false;
  double scale = 1;
  auto done = act(label, request, std::move(call), [&](Window& w) {
    moved = w.state.position != position;
    w.state.position = position;
    scale = w.state.scale_factor;
  });
  // Moving to the current position is logged but sends no event.
  if (done && moved) notify(label, WindowEvent{WindowEvent::Kind::Moved, position, scale});
  return done;
}

Result<void> HeadlessApp::set_window_position(std::string_view label, Point position) {
  return move_to(label, position, WindowRequest::Move,
                 fmt::format("move {} {},{}", label, position.x, position.y));
}

// Plays a drag by the user. It is checked as State rather than Move, so a test can refuse the
// program's own moves while the user's still go through.
Result<void> HeadlessApp::move_by_user(std::string_view label, Point position) {
  return move_to(label, position, WindowRequest::State,
                 fmt::format("user-move {} {},{}", label, position.x, position.y));
}

// Sets the size whatever the resizable flag says, keeps the position and sends no event.
Result<void> HeadlessApp::set_window_size(std::string_view label, Size size) {
  return act(label, WindowRequest::Resize,
             fmt::format("resize {} {}x{}", label, size.width, size.height),
             [&](Window& w) { w.state.size = size; });
}

Result<void> HeadlessApp::set_window_resizable(std::string_view label, bool resizable) {
  return act(label, WindowRequest::Resize, fmt::format("resizable {} {}", label, resizable),
             [&](Window& w) { w.state.resizable = resizable; });
}

Result<void> HeadlessApp::set_always_on_top(std::string_view label, bool on_top) {
  return act(label, WindowRequest::AlwaysOnTop, fmt::format("always-on-top {} {}", label, on_top),
             [&](Window& w) { w.state.always_on_top = on_top; });
}

Result<void> HeadlessApp::set_visible_on_all_workspaces(std::string_view label, bool all) {
  return act(label, WindowRequest::AllWorkspaces, fmt::format("all-workspaces {} {}", label, all),
             [&](Window& w) { w.state.visible_on_all_workspaces = all; });
}

// Taskbar and pager are set together, so `overlay_state` reports the same value for both.
Result<void> HeadlessApp::set_skip_taskbar(std::string_view label, bool skip) {
  return act(label, WindowRequest::SkipTaskbar, fmt::format("skip-taskbar {} {}", label, skip),
             [&](Window& w) {
               w.state.skip_taskbar = skip;
               w.skip_pager = skip;
             });
}

// Only logs the request; the position doesn't change until `move_by_user` supplies the movement.
Result<void> HeadlessApp::start_dragging(std::string_view label) {
  return act(label, WindowRequest::Move, fmt::format("drag {}", label), [](Window&) {});
}

// Returns a snapshot; later changes to the window don't show in it.
Result<WindowState> HeadlessApp::window_state(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto window = find(label, WindowRequest::State);
  if (!window) return std::unexpected(window.error());
  return (*window)->state;
}

Result<std::vector<Monitor>> HeadlessApp::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

// The first monitor flagged primary, else the first in the list. Having no monitors is a success
// with an empty optional, not an error.
Result<std::optional<Monitor>> HeadlessApp::primary_monitor() {
  std::lock_guard lock(mutex_);
  for (const auto& m : monitors_) {
    if (m.primary) return m;
  }
  if (monitors_.empty()) return std::optional<Monitor>();
  return monitors_.front();
}

// The caller holds `mutex_`. The left and top edges belong to a monitor, the right and bottom ones
// don't: on a monitor 1280 wide at x 0, 1279 is inside and 1280 falls to a neighbour starting
// there. This way a point on a shared edge matches one monitor, and where monitors overlap the
// earlier in the list wins.
std::optional<Monitor> HeadlessApp::monitor_at_locked(Point p) const {
  for (const auto& m : monitors_) {
    const Rect& g = m.geometry;
    if (p.x >= g.x && p.x < g.x + g.width && p.y >= g.y && p.y < g.y + g.height) return m;
  }
  return std::nullopt;
}

Result<std::optional<Monitor>> HeadlessApp::monitor_at_cursor() {
  std::lock_guard lock(mutex_);
  return monitor_at_locked(cursor_);
}

Result<std::optional<Monitor>> HeadlessApp::monitor_at(Point point) {
  std::lock_guard lock(mutex_);
  return monitor_at_locked(point);
}

Result<std::optional<Monitor>> HeadlessApp::window_monitor(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto window = find(label, WindowRequest::State);
  if (!window) return std::unexpected(window.error());
  const WindowState& s = (*window)->state;
  return monitor_at_locked(
      Point{s.position.x + s.size.width / 2, s.position.y + s.size.height / 2});
}

// Depends on the Cursor refusal alone; the blanket window failure doesn't affect it.
Result<Point> HeadlessApp::cursor_position() {
  std::lock_guard lock(mutex_);
  if (auto refused = refusals_.find("", WindowRequest::Cursor)) {
    return std::unexpected(std::move(*refused));
  }
  return cursor_;
}

Result<std::uint64_t> HeadlessApp::native_window_id(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto window = find(label, WindowRequest::State);
  if (!window) return std::unexpected(window.error());
  return (*window)->native_id;
}

// Sets in one step the flags that `overlay_state` reads back, and drops the decorations.
// Visibility is untouched, so the window still has to be shown.
Result<void> HeadlessApp::set_overlay(std::string_view label) {
  return act(label, WindowRequest::Overlay, fmt::format("overlay {}", label), [](Window& w) {
    w.state.decorated = false;
    w.state.always_on_top = true;
    w.state.visible_on_all_workspaces = true;
    w.state.skip_taskbar = true;
    w.skip_pager = true;
  });
}

// Changes the same flags as `show_window`; the logged line is what tells the two apart.
Result<void> HeadlessApp::show_without_activation(std::string_view label) {
  return act(label, WindowRequest::Show, fmt::format("show-inactive {}", label), [](Window& w) {
    w.state.visible = true;
    w.state.minimized = false;
  });
}

Result<OverlayState> HeadlessApp::overlay_state(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto window = find(label, WindowRequest::State);
  if (!window) return std::unexpected(window.error());
  const Window& w = **window;
  // The last field is a constant true, as no state kept here backs it.
  return OverlayState{
      w.state.visible,      w.state.always_on_top, w.state.visible_on_all_workspaces,
      w.state.skip_taskbar, w.skip_pager,          true};
}

// Anything not above zero, NaN included, is stored as 0, but the log keeps the value as passed: a
// radius of -3 logs -3 and reads back as 0.
Result<void> HeadlessApp::set_corner_radius(std::string_view label, double radius) {
  return act(label, WindowRequest::Shape, fmt::format("round {} {}", label, radius),
             [&](Window& w) { w.corner_radius = radius > 0 ? radius : 0; });
}

// The count for the log is taken before `act` runs, while the list is still intact; the move
// happens inside the lambda, and only if the request is accepted.
Result<void> HeadlessApp::set_window_panels(std::string_view label,
                                            std::vector<RoundedRect> panels) {
  return act(label, WindowRequest::Shape, fmt::format("panels {} {}", label, panels.size()),
             [&](Window& w) { w.panels = std::move(panels); });
}

Result<ListenerId> HeadlessApp::add_window_listener(std::string_view label,
                                                    WindowListener listener) {
  std::lock_guard lock(mutex_);
  auto window = find(label, WindowRequest::State);
  if (!window) return std::unexpected(window.error());
  // One counter serves all windows, which is why `remove_window_listener` needs no label.
  const ListenerId id = ++next_listener_;
  (*window)->listeners.emplace(id, std::move(listener));
  return id;
}

// Tries each window, because the id doesn't say which one holds it. An unknown or already removed
// id does nothing.
void HeadlessApp::remove_window_listener(ListenerId id) {
  std::lock_guard lock(mutex_);
  for (auto& [label, window] : windows_) window.listeners.erase(id);
}

namespace {

// Adapts a callable to the reader interface, keeping the reader free of any knowledge of the app's
// internals.
class HeadlessPointer final : public PointerReader {
 public:
  explicit HeadlessPointer(std::function<std::optional<Sample>()> read) : read_(std::move(read)) {}
  std::optional<Sample> read() override { return read_(); }

 private:
  std::function<std::optional<Sample>()> read_;
};

}  // namespace

// The reader captures this object, so it must not be used after the app is gone. Each read takes
// the lock and sees the cursor, button and scale as they are at that moment.
std::unique_ptr<PointerReader> HeadlessApp::open_pointer_reader() {
  return std::make_unique<HeadlessPointer>([this]() -> std::optional<PointerReader::Sample> {
    std::lock_guard lock(mutex_);
    // Counted before the refusal check, so failed reads count as well.
    ++pointer_reads_;
    if (refusals_.find("", WindowRequest::Cursor)) return std::nullopt;
    // The cursor is kept in logical units and reported in physical pixels. Rounding goes to the
    // nearest integer, halves away from zero: a physical 12.5 becomes 13 and -12.5 becomes -13.
    return PointerReader::Sample{
        primary_down_, static_cast<std::int32_t>(std::lround(to_physical(cursor_.x, scale_))),
        static_cast<std::int32_t>(std::lround(to_physical(cursor_.y, scale_)))};
  });
}

std::uint64_t HeadlessApp::pointer_reads() const {
  std::lock_guard lock(mutex_);
  return pointer_reads_;
}

// The tray failure is reported ahead of a duplicate id, and a failed call leaves neither an icon
// nor a log line.
Result<void> HeadlessApp::create_tray_icon(TrayIconSpec spec, TrayClickHandler on_click) {
  std::lock_guard lock(mutex_);
  if (tray_failure_) return std::unexpected(*tray_failure_);
  if (trays_.contains(spec.id)) {
    return std::unexpected(fmt::format("tray icon `{}` already exists", spec.id));
  }
  calls_.push_back(fmt::format("tray create {}", spec.id));
  // The key is copied first because the spec that holds it is moved from in the same `emplace`
  // call.
  std::string id = spec.id;
  // The handler sits behind a shared pointer so that a click can keep it alive after releasing the
  // lock. The menu count starts at 1, for the menu that came with the spec.
  trays_.emplace(std::move(id),
                 Tray{.spec = std::move(spec),
                      .on_click = std::make_shared<const TrayClickHandler>(std::move(on_click)),
                      .menus = 1});
  return {};
}

bool HeadlessApp::has_tray_icon(std::string_view id) {
  std::lock_guard lock(mutex_);
  return trays_.contains(id);
}

// Unlike `set_tray_menu`, this ignores the injected tray failure and writes nothing to the log.
Result<void> HeadlessApp::set_tray_tooltip(std::string_view id, std::string tooltip) {
  std::lock_guard lock(mutex_);
  const auto tray = trays_.find(id);
  if (tray == trays_.end()) return std::unexpected(fmt::format("tray icon `{}` not found", id));
  tray->second.spec.tooltip = std::move(tooltip);
  return {};
}

// Replaces the whole menu and counts the replacement: creating an icon and setting its menu twice
// gives a count of 3.
Result<void> HeadlessApp::set_tray_menu(std::string_view id, Menu menu) {
  std::lock_guard lock(mutex_);
  if (tray_failure_) return std::unexpected(*tray_failure_);
  const auto tray = trays_.find(id);
  if (tray == trays_.end()) return std::unexpected(fmt::format("tray icon `{}` not found", id));
  tray->second.spec.menu = std::move(menu);
  ++tray->second.menus;
  calls_.push_back(fmt::format("tray menu {}", id));
  return {};
}

// A copy of the spec with the latest tooltip and menu, not the ones it was created with.
std::optional<TrayIconSpec> HeadlessApp::tray_icon(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto tray = trays_.find(id);
  if (tray == trays_.end()) return std::nullopt;
  return tray->second.spec;
}

std::size_t HeadlessApp::tray_menu_count(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto tray = trays_.find(id);
  return tray == trays_.end() ? 0 : tray->second.menus;
}

// Looks the item up in the current menu, so an item dropped by a later `set_tray_menu` can't be
// clicked. The handler runs on the calling thread, outside the lock, because it may well update
// the tray itself.
Result<void> HeadlessApp::click_tray_item(std::string_view icon, std::string_view item) {
  std::shared_ptr<const TrayClickHandler> handler;
  {
    std::lock_guard lock(mutex_);
    const auto tray = trays_.find(icon);
    if (tray == trays_.end()) return std::unexpected(fmt::format("tray icon `{}` not found", icon));
    if (find_menu_item(tray->second.spec.menu, item) == nullptr) {
      return std::unexpected(fmt::format("tray item `{}` not found", item));
    }
    handler = tray->second.on_click;
  }
  // An icon may have been created with an empty handler, and calling an empty `std::function`
  // would throw. The click then succeeds with no effect.
  if (handler && *handler) (*handler)(item);
  return {};
}

// Stays in force until called with none. Icons that already exist are kept and can still be
// clicked.
void HeadlessApp::fail_trays_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  tray_failure_ = std::move(error);
}

// The address is checked before anything is recorded, so a rejected one appears neither among the
// opened addresses nor in the log.
Result<void> HeadlessApp::open_url(std::string_view url) {
  if (auto checked = bridge::check_open_url(url); !checked) return checked;
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  calls_.push_back(fmt::format("open {}", url));
  return {};
}

// Runs the task at once on the calling thread, so it has finished when this returns. `mutex_` is
// not held, which lets the task call other members. An empty task counts as success.
Result<void> HeadlessApp::run_on_main(std::function<void()> task) {
  if (auto refused = refusals_.find("", WindowRequest::MainTask)) {
    return std::unexpected(std::move(*refused));
  }
  if (task) task();
  return {};
}

// Doesn't end anything: it logs the request, asks the handler and keeps the code for `exit_code`.
// The log line is written even when the handler holds the exit back.
void HeadlessApp::exit(int code) {
  std::shared_ptr<const RunEventHandler> handler;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("exit {}", code));
    handler = run_event_handler_;
  }
  // The handler runs outside the lock: it may call the double again.
  RunEvent event{.kind = RunEvent::Kind::ExitRequested, .code = code, .prevent_exit = false};
  if (handler && *handler) (*handler)(*this, event);
  // A prevented exit leaves the stored code as it was, so `exit_code` tells a held exit from one
  // that went through.
  if (event.prevent_exit) return;
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

// Reopen can't be held back, so the event isn't looked at after the handler returns.
void HeadlessApp::request_reopen() {
  std::shared_ptr<const RunEventHandler> handler;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("reopen");
    handler = run_event_handler_;
  }
  RunEvent event{.kind = RunEvent::Kind::Reopen, .code = 0, .prevent_exit = false};
  if (handler && *handler) (*handler)(*this, event);
}

// Swaps the pointer rather than the function behind it, so a handler being called at that moment
// stays alive until it returns.
void HeadlessApp::set_run_event_handler(RunEventHandler handler) {
  std::lock_guard lock(mutex_);
  run_event_handler_ = std::make_shared<const RunEventHandler>(std::move(handler));
}

std::expected<void, std::string> HeadlessApp::emit_json(std::string_view event,
                                                        const json::Value& payload) {
  return events_.emit_json(event, payload);
}

// A window that doesn't exist is an error here, and nothing reaches `events_`.
std::expected<void, std::string> HeadlessApp::emit_json_to(std::string_view window,
                                                           std::string_view event,
                                                           const json::Value& payload) {
  if (!has_window(window)) return std::unexpected(window_not_found(window));
  return events_.emit_json_to(window, event, payload);
}

// Stops at the first failure and leaves the windows made before it in place. Calling it again
// fails on the first window that already exists.
Result<void> HeadlessApp::create_configured_windows() {
  for (const auto& config : context_.config.windows) {
    if (!config.create) continue;
    if (auto made = create_window(config); !made) return made;
  }
  return {};
}

std::vector<std::string> HeadlessApp::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> HeadlessApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// Existing windows keep their positions, even if those are now on no monitor.
void HeadlessApp::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void HeadlessApp::set_cursor(Point cursor) {
  std::lock_guard lock(mutex_);
  cursor_ = cursor;
}

// Fails creation and every request that goes through `find` until cleared with none. Reads that
// look in `windows_` directly, such as `has_window` and `known_native_id`, keep working.
void HeadlessApp::fail_windows_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void HeadlessApp::refuse_requests(std::string_view label, WindowRequest request,
                                  std::optional<std::string> error) {
  refusals_.set(label, request, std::move(error));
}

// Kept for windows created later as well as applied to existing ones. Positions and sizes don't
// change, but pointer samples do, as they are converted with this factor.
void HeadlessApp::set_scale_factor(double scale) {
  std::lock_guard lock(mutex_);
  scale_ = scale;
  for (auto& [label, window] : windows_) window.state.scale_factor = scale;
}

void HeadlessApp::press_primary_button() {
  std::lock_guard lock(mutex_);
  primary_down_ = true;
}

// The button state is one flag for the whole app, while the event goes only to the named window.
// The flag is cleared first, so a listener that reads the pointer already sees the button up.
void HeadlessApp::release_primary_button(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    primary_down_ = false;
  }
  notify(label, WindowEvent{WindowEvent::Kind::PrimaryButtonReleased, {}, 1});
}

// An unknown window gives 0, the same as one with square corners.
double HeadlessApp::corner_radius(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? 0 : it->second.corner_radius;
}

std::vector<RoundedRect> HeadlessApp::window_panels(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? std::vector<RoundedRect>{} : it->second.panels;
}

// Skips `find`, so a test can learn the id even while window requests are set to fail.
std::optional<std::uint64_t> HeadlessApp::known_native_id(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.native_id;
}

// Gives 0 once the window is closed, because its listeners go with it.
std::size_t HeadlessApp::listener_count(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? 0 : it->second.listeners.size();
}

}  // namespace parlix::shell
