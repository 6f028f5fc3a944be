#include "platform/shell/headless.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "platform/shell/bridge.hpp"

namespace parlix::shell {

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

Result<void> HeadlessApp::create_window(const app_context::WindowConfig& config) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  if (windows_.contains(config.label)) {
    return std::unexpected(fmt::format("a window labelled `{}` already exists", config.label));
  }
  WindowState s;
  s.label = config.label;
  s.title = config.title;
  s.visible = config.visible;
  s.focused = config.visible && config.focus;
  s.decorated = config.decorations;
  s.resizable = config.resizable;
  s.always_on_top = config.always_on_top;
  s.visible_on_all_workspaces = config.visible_on_all_workspaces;
  s.skip_taskbar = config.skip_taskbar;
  s.size = Size{config.width, config.height};
  s.url = app_context::app_url(config.url);
  if (config.center && !monitors_.empty()) {
    const Monitor& primary = monitors_.front();
    s.position = centred_on(primary, s.size);
    for (const auto& m : monitors_) {
      if (m.primary) s.position = centred_on(m, s.size);
    }
  } else {
    s.position = Point{config.x.value_or(0), config.y.value_or(0)};
  }
  windows_.emplace(config.label, Window{std::move(s)});
  calls_.push_back("create " + config.label);
  return {};
}

Result<HeadlessApp::Window*> HeadlessApp::find(std::string_view label) {
  if (failure_) return std::unexpected(*failure_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(window_not_found(label));
  return &it->second;
}

Result<void> HeadlessApp::act(std::string_view label, std::string call,
                              const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(mutex_);
  auto window = find(label);
  if (!window) return std::unexpected(window.error());
  change((*window)->state);
  calls_.push_back(std::move(call));
  return {};
}

Result<void> HeadlessApp::show_window(std::string_view label) {
  return act(label, fmt::format("show {}", label), [](WindowState& s) {
    s.visible = true;
    s.minimized = false;
  });
}

Result<void> HeadlessApp::hide_window(std::string_view label) {
  return act(label, fmt::format("hide {}", label), [](WindowState& s) {
    s.visible = false;
    s.focused = false;
  });
}

Result<void> HeadlessApp::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto window = find(label);
  if (!window) return std::unexpected(window.error());
  for (auto& [other, w] : windows_) w.state.focused = false;
  (*window)->state.focused = true;
  calls_.push_back(fmt::format("focus {}", label));
  return {};
}

Result<void> HeadlessApp::minimize_window(std::string_view label) {
  return act(label, fmt::format("minimize {}", label), [](WindowState& s) {
    s.minimized = true;
    s.focused = false;
  });
}

Result<void> HeadlessApp::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto window = find(label);
  if (!window) return std::unexpected(window.error());
  calls_.push_back(fmt::format("close {}", label));
  windows_.erase(windows_.find(label));
  return {};
}

Result<void> HeadlessApp::center_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto window = find(label);
  if (!window) return std::unexpected(window.error());
  WindowState& s = (*window)->state;
  const Point middle{s.position.x + s.size.width / 2, s.position.y + s.size.height / 2};
  auto monitor = monitor_at_locked(middle);
  if (!monitor && !monitors_.empty()) monitor = monitors_.front();
  if (monitor) s.position = centred_on(*monitor, s.size);
  calls_.push_back(fmt::format("center {}", label));
  return {};
}

Result<void> HeadlessApp::set_window_position(std::string_view label, Point position) {
  return act(label, fmt::format("move {} {},{}", label, position.x, position.y),
             [&](WindowState& s) { s.position = position; });
}

Result<void> HeadlessApp::set_window_size(std::string_view label, Size size) {
  return act(label, fmt::format("resize {} {}x{}", label, size.width, size.height),
             [&](WindowState& s) { s.size = size; });
}

Result<void> HeadlessApp::set_window_resizable(std::string_view label, bool resizable) {
  return act(label, fmt::format("resizable {} {}", label, resizable),
             [&](WindowState& s) { s.resizable = resizable; });
}

Result<void> HeadlessApp::set_always_on_top(std::string_view label, bool on_top) {
  return act(label, fmt::format("always-on-top {} {}", label, on_top),
             [&](WindowState& s) { s.always_on_top = on_top; });
}

Result<void> HeadlessApp::set_visible_on_all_workspaces(std::string_view label, bool all) {
  return act(label, fmt::format("all-workspaces {} {}", label, all),
             [&](WindowState& s) { s.visible_on_all_workspaces = all; });
}

Result<void> HeadlessApp::set_skip_taskbar(std::string_view label, bool skip) {
  return act(label, fmt::format("skip-taskbar {} {}", label, skip),
             [&](WindowState& s) { s.skip_taskbar = skip; });
}

Result<void> HeadlessApp::start_dragging(std::string_view label) {
  return act(label, fmt::format("drag {}", label), [](WindowState&) {});
}

Result<WindowState> HeadlessApp::window_state(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto window = find(label);
  if (!window) return std::unexpected(window.error());
  return (*window)->state;
}

Result<std::vector<Monitor>> HeadlessApp::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

Result<std::optional<Monitor>> HeadlessApp::primary_monitor() {
  std::lock_guard lock(mutex_);
  for (const auto& m : monitors_) {
    if (m.primary) return m;
  }
  if (monitors_.empty()) return std::optional<Monitor>();
  return monitors_.front();
}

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
  auto window = find(label);
  if (!window) return std::unexpected(window.error());
  const WindowState& s = (*window)->state;
  return monitor_at_locked(
      Point{s.position.x + s.size.width / 2, s.position.y + s.size.height / 2});
}

Result<Point> HeadlessApp::cursor_position() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

Result<void> HeadlessApp::open_url(std::string_view url) {
  if (auto checked = bridge::check_open_url(url); !checked) return checked;
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  calls_.push_back(fmt::format("open {}", url));
  return {};
}

Result<void> HeadlessApp::run_on_main(std::function<void()> task) {
  if (task) task();
  return {};
}

void HeadlessApp::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
  calls_.push_back(fmt::format("exit {}", code));
}

std::expected<void, std::string> HeadlessApp::emit_json(std::string_view event,
                                                        const json::Value& payload) {
  return events_.emit_json(event, payload);
}

std::expected<void, std::string> HeadlessApp::emit_json_to(std::string_view window,
                                                           std::string_view event,
                                                           const json::Value& payload) {
  if (!has_window(window)) return std::unexpected(window_not_found(window));
  return events_.emit_json_to(window, event, payload);
}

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

void HeadlessApp::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void HeadlessApp::set_cursor(Point cursor) {
  std::lock_guard lock(mutex_);
  cursor_ = cursor;
}

void HeadlessApp::fail_windows_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

}  // namespace parlix::shell
