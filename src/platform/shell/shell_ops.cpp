/*
 * Runs one named shell operation for a page and turns its outcome into an Answer. The calling
 * window's right to the operation is checked first, then the arguments are read from the JSON
 * object, and then the App, the log, the login item or the file chooser does the work. Names are
 * matched in sequence: a table of window actions, single comparisons, a table of window state
 * queries, and an error for whatever is left. Opening a file dialog is the one operation that can
 * finish without an immediate answer; its result goes through the caller's callback.
 */
#include "platform/shell/shell_ops.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "logging.hpp"
#include "platform/dialog/file_chooser.hpp"
#include "platform/login_item/login_item.hpp"
#include "platform/shell/bridge.hpp"

namespace parlix::shell {
namespace {

constexpr std::size_t kMaxLocationBytes = 512;

// Serialising can fail as well; the page then gets a failure with the serialiser's message instead
// of a broken text.
Answer ok(const json::Value& value) {
  auto text = json::dump_compact(value);
  if (!text) return AnswerError{json::Value(text.error().message)};
  return AnswerJson{std::move(*text)};
}
Answer ok_null() { return AnswerJson{"null"}; }
Answer fail(std::string text) { return AnswerError{json::Value(std::move(text))}; }

// Maps a Result to an Answer: an error becomes a failure string, a void success becomes JSON null
// and another value is serialised. The choice is made at compile time because a void result has no
// value to convert.
template <class T>
Answer done(const Result<T>& result) {
  if (!result) return fail(result.error());
  if constexpr (std::is_void_v<T>) {
    return ok_null();
  } else {
    return ok(json::Value(*result));
  }
}

// Argument readers: the operation's name goes into the error like a command's argument error.
struct Args {
  std::string_view operation;
  // Only a reference: the JSON value must outlive this object and the pointers that find()
  // returns.
  const json::Value& args;

  // A missing key, an explicit null and arguments that are not an object all give a null pointer,
  // so a page may send null for an optional argument as if it had left it out.
  const json::Value* find(std::string_view key) const {
    if (!args.is_object()) return nullptr;
    const auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
  }
  std::string error(std::string_view key, std::string_view message) const {
    return fmt::format("invalid argument `{}` of shell operation {}: {}", key, operation, message);
  }
  Result<std::string> text(std::string_view key) const {
    const json::Value* v = find(key);
    if (v == nullptr) return std::unexpected(error(key, json::missing_field(key).message));
    auto s = json::read<std::string>(*v);
    if (!s) return std::unexpected(error(key, s.error().message));
    return std::move(*s);
  }
  Result<double> number(std::string_view key) const {
    const json::Value* v = find(key);
    if (v == nullptr) return std::unexpected(error(key, json::missing_field(key).message));
    auto d = json::read<double>(*v);
    if (!d) return std::unexpected(error(key, d.error().message));
    // NaN would slip through later range checks, since a comparison such as NaN <= 0 is false.
    if (!std::isfinite(*d)) return std::unexpected(error(key, "not a finite number"));
    return *d;
  }
  Result<bool> flag(std::string_view key) const {
    const json::Value* v = find(key);
    if (v == nullptr) return std::unexpected(error(key, json::missing_field(key).message));
    auto b = json::read<bool>(*v);
    if (!b) return std::unexpected(error(key, b.error().message));
    return *b;
  }
  // An event sent without a payload goes out with JSON null, so the payload is never an argument
  // error.
  json::Value payload() const {
    const json::Value* v = find("payload");
    return v == nullptr ? json::Value(nullptr) : *v;
  }
};

// The panels a page draws: at most kMaxPanels of {x, y, width, height, radius}, in the
// window's logical pixels; a panel of no area is left out.
constexpr std::size_t kMaxPanels = 32;

// Reads the panel list and stops at the first bad entry, so the window gets either the whole list
// or no change. An empty array is valid and gives an empty list.
Result<std::vector<RoundedRect>> read_panels(const Args& a) {
  const json::Value* list = a.find("panels");
  if (list == nullptr)
    return std::unexpected(a.error("panels", json::missing_field("panels").message));
  if (!list->is_array()) return std::unexpected(a.error("panels", "expected an array"));
  // Counts the entries as sent, before those without area are dropped: 33 entries are refused even
  // if some have zero width.
  if (list->size() > kMaxPanels) {
    return std::unexpected(a.error("panels", fmt::format("more than {} panels", kMaxPanels)));
  }
  std::vector<RoundedRect> panels;
  for (const json::Value& item : *list) {
    // Each entry gets its own reader under the same operation name, so a missing width is reported
    // as argument `width` of window.set_panels. An entry that is not an object fails as missing
    // its x.
    const Args panel{a.operation, item};
    double field[5] = {};
    const std::string_view names[5] = {"x", "y", "width", "height", "radius"};
    for (int i = 0; i < 5; ++i) {
      auto number = panel.number(names[i]);
      if (!number) return std::unexpected(number.error());
      field[i] = *number;
    }
    // Skipped only after all five numbers were read, so a flat panel with an unreadable radius is
    // still an error.
    if (field[2] <= 0 || field[3] <= 0) continue;
    // A negative radius is taken as square corners: -4 becomes 0.
    panels.push_back({Rect{field[0], field[1], field[2], field[3]}, std::max(0.0, field[4])});
  }
  return panels;
}

json::Value to_value(const Point& p) { return {{"x", p.x}, {"y", p.y}}; }
json::Value to_value(const Size& s) { return {{"width", s.width}, {"height", s.height}}; }
json::Value to_value(const Monitor& m) {
  return {{"name", m.name},
          {"position", to_value(Point{m.geometry.x, m.geometry.y})},
          {"size", to_value(Size{m.geometry.width, m.geometry.height})},
          {"workArea",
           {{"position", to_value(Point{m.work_area.x, m.work_area.y})},
            {"size", to_value(Size{m.work_area.width, m.work_area.height})}}},
          {"scaleFactor", m.scale_factor},
          {"primary", m.primary}};
}
// Tells three outcomes apart: a failed lookup is an error, a lookup that found no monitor answers
// null, and a found monitor answers its description.
Answer monitor_answer(const Result<std::optional<Monitor>>& m) {
  if (!m) return fail(m.error());
  return *m ? ok(to_value(**m)) : ok_null();
}

// The match is exact and case-sensitive, so "warn" is found and "Warn" gives no level.
std::optional<logging::Level> parse_level(std::string_view name) {
  static const std::map<std::string_view, logging::Level> kLevels = {
      {"error", logging::Level::Error}, {"warn", logging::Level::Warn},
      {"info", logging::Level::Info},   {"debug", logging::Level::Debug},
      {"trace", logging::Level::Trace},
  };
  const auto it = kLevels.find(name);
  if (it == kLevels.end()) return std::nullopt;
  return it->second;
}

// Writes a page's log message. Level, message and location are all checked before the write, so a
// bad argument leaves no partial record.
Answer write_log(const Args& a) {
  auto level_name = a.text("level");
  if (!level_name) return fail(level_name.error());
  const auto level = parse_level(*level_name);
  if (!level)
    return fail(a.error("level", fmt::format("unknown level {}", json::debug_quoted(*level_name))));
  auto message = a.text("message");
  if (!message) return fail(message.error());
  std::string target = "webview";
  if (const json::Value* location = a.find("location"); location != nullptr) {
    auto where = json::read<std::string>(*location);
    if (!where) return fail(a.error("location", where.error().message));
    // A location "app.js:10" gives the target "webview:app.js:10"; without one the target stays
    // "webview". The cut at 512 bytes keeps a page from growing the target without bound.
    target += ':';
    target += where->substr(0, kMaxLocationBytes);
  }
  logging::write(*level, target, *message);
  return ok_null();
}

Answer run_login_item(std::string_view operation) {
  const auto item = platform::login_item::login_item();
  if (operation == "autostart.is_enabled") return done(item->is_enabled());
  if (operation == "autostart.enable") return done(item->enable());
  if (operation == "autostart.disable") return done(item->disable());
  // Reached by a name that has the autostart prefix but is none of the three above.
  return fail(operation_not_available(operation));
}

// Absent or null gives no value, a string gives its text, and another type is an error and not
// treated as absent.
Result<std::optional<std::string>> optional_text(const Args& a, std::string_view key) {
  if (a.find(key) == nullptr) return std::nullopt;
  auto text = a.text(key);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

// Absent and null count as false; a value that is present must still read as a boolean.
Result<bool> optional_flag(const Args& a, std::string_view key) {
  if (a.find(key) == nullptr) return false;
  return a.flag(key);
}

// Reads the dialog's file filters. No list means no filters; a filter may lack a name but must
// have an extensions array, which may be empty. One malformed entry fails the whole list.
Result<std::vector<platform::dialog::FileFilter>> read_filters(const Args& a) {
  std::vector<platform::dialog::FileFilter> filters;
  const json::Value* list = a.find("filters");
  if (list == nullptr) return filters;
  const auto bad = [&](std::string_view why) { return std::unexpected(a.error("filters", why)); };
  if (!list->is_array()) return bad("expected a list of {name, extensions}");
  for (const auto& item : *list) {
    if (!item.is_object()) return bad("expected a list of {name, extensions}");
    platform::dialog::FileFilter filter;
    const auto name = item.find("name");
    if (name != item.end() && !name->is_null()) {
      if (!name->is_string()) return bad("a filter's name must be a string");
      filter.name = name->get<std::string>();
    }
    const auto extensions = item.find("extensions");
    if (extensions == item.end() || !extensions->is_array()) {
      return bad("a filter's extensions must be a list of strings");
    }
    for (const auto& extension : *extensions) {
      if (!extension.is_string()) return bad("a filter's extensions must be a list of strings");
      filter.extensions.push_back(extension.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// Collects the dialog's options, all of them optional, and fills the choice only once every one
// has been read. With several bad arguments the page learns of the first in reading order:
// directory, multiple, title, defaultPath, filters.
Result<platform::dialog::FileChoice> read_file_choice(const Args& a) {
  platform::dialog::FileChoice choice;
  auto directory = optional_flag(a, "directory");
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto multiple = optional_flag(a, "multiple");
  if (!multiple) return std::unexpected(std::move(multiple.error()));
  auto title = optional_text(a, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  auto start = optional_text(a, "defaultPath");
  if (!start) return std::unexpected(std::move(start.error()));
  auto filters = read_filters(a);
  if (!filters) return std::unexpected(std::move(filters.error()));
  choice.directory = *directory;
  choice.multiple = *multiple;
  // A missing title becomes an empty string, while a missing default path stays unset.
  choice.title = title->value_or("");
  choice.default_path = std::move(*start);
  choice.filters = std::move(*filters);
  return choice;
}

// Shapes the chooser's result for the page: an error is a failure and no choice is null. The form
// follows the request, not the number of paths, so one chosen "/a" is answered as ["/a"] with
// `multiple` and as "/a" without.
Answer chosen_answer(const std::expected<platform::dialog::ChosenPaths, std::string>& chosen,
                     bool multiple) {
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return ok_null();
  if (multiple) return ok(json::Value(**chosen));
  // Needs at least one path in a result that is set, since front() on an empty list is undefined.
  return ok(json::Value((*chosen)->front()));
}

using WindowAction = Result<void> (App::*)(std::string_view);

}  // namespace

// One wording for an unknown name and for a dialog request whose caller cannot take a late answer,
// so a page sees the same error in both cases.
std::string operation_not_available(std::string_view operation) {
  return fmt::format("shell operation {} is not available", operation);
}

std::optional<Answer> run_shell_operation(App& app, const PageCaller& caller,
                                          std::string_view operation, const json::Value& args) {
  const auto& context = app.context();
  // Comes before any argument is read, so a window without the grant gets the refusal and not an
  // argument error. The scope it returns may be null and is used only when opening an address.
  auto granted =
      context.authority.check(operation, caller.window, app_context::ExecutionContext::Local);
  if (!granted) return fail(std::move(granted.error()));
  const app_context::Scope* scope = *granted;
  const Args a{operation, args};

  // Window operations act on the calling window unless the page names another one. A label of the
  // wrong type fails every operation, even one that does not use a label.
  std::string label = caller.window;
  if (const json::Value* named = a.find("label"); named != nullptr) {
    auto text = json::read<std::string>(*named);
    if (!text) return fail(a.error("label", text.error().message));
    label = std::move(*text);
  }

  // Operations that need nothing but the window's label share one signature, so a further one of
  // this kind is just a new row. Both tables in this function are built once, on first use.
  static const std::map<std::string_view, WindowAction> kActions = {
      {"window.show", &App::show_window},
      {"window.hide", &App::hide_window},
      {"window.set_focus", &App::focus_window},
      {"window.minimize", &App::minimize_window},
      {"window.close", &App::close_window},
      {"window.center", &App::center_window},
      {"window.start_dragging", &App::start_dragging},
  };
  if (const auto action = kActions.find(operation); action != kActions.end()) {
    return done((app.*(action->second))(label));
  }

  if (operation == "app.version") return ok(json::Value(context.config.version));
  if (operation == "app.name") return ok(json::Value(context.config.product_name));
  if (operation == "app.identifier") return ok(json::Value(context.config.identifier));
  if (operation == "app.shell_version") return ok(json::Value(std::string(kShellVersion)));
  if (operation == "app.supports_multiple_windows") return ok(json::Value(true));

  if (operation == "event.emit" || operation == "event.emit_to" || operation == "event.listen" ||
      operation == "event.unlisten") {
    auto event = a.text("event");
    if (!event) return fail(event.error());
    // Checked for all four event operations before any of them acts, so an invalid name is neither
    // emitted nor registered.
    if (!valid_event_name(*event)) {
      return fail(
          a.error("event", fmt::format("invalid event name {}", json::debug_quoted(*event))));
    }
    if (operation == "event.emit") return done(app.emit_json(*event, a.payload()));
    if (operation == "event.emit_to") {
      auto target = a.text("target");
      if (!target) return fail(target.error());
      return done(app.emit_json_to(*target, *event, a.payload()));
    }
    const auto& hook = operation == "event.listen" ? caller.listen : caller.unlisten;
    // The caller may supply no hook; the page is then still answered null, as if the listener had
    // been noted.
    if (hook) hook(*event);
    return ok_null();
  }

  if (operation == "log.log") return write_log(a);

  if (operation == "window.set_size") {
    auto width = a.number("width");
    if (!width) return fail(width.error());
    auto height = a.number("height");
    if (!height) return fail(height.error());
    // Zero is refused as well as a negative side, so 0 by 300 never reaches the window.
    if (*width <= 0 || *height <= 0) return fail(a.error("width", "the size must be positive"));
    return done(app.set_window_size(label, Size{*width, *height}));
  }
  if (operation == "window.set_position") {
    auto x = a.number("x");
    if (!x) return fail(x.error());
    auto y = a.number("y");
    if (!y) return fail(y.error());
    return done(app.set_window_position(label, Point{*x, *y}));
  }
  if (operation == "window.set_resizable") {
    auto resizable = a.flag("resizable");
    if (!resizable) return fail(resizable.error());
    return done(app.set_window_resizable(label, *resizable));
  }
  if (operation == "window.set_panels") {
    auto panels = read_panels(a);
    if (!panels) return fail(panels.error());
    return done(app.set_window_panels(label, std::move(*panels)));
  }
  // Undecorated X11 windows have no shadow of the window manager's to switch.
  if (operation == "window.set_shadow") return ok_null();

  if (operation == "window.get_all_windows") return ok(json::Value(app.window_labels()));
  if (operation == "window.available_monitors") {
    auto monitors = app.monitors();
    if (!monitors) return fail(monitors.error());
    // Starts as an array because a default JSON value is null; with no monitors the page gets an
    // empty list.
    json::Value list = json::Value::array();
    for (const auto& m : *monitors) list.push_back(to_value(m));
    return ok(list);
  }
  if (operation == "window.primary_monitor") return monitor_answer(app.primary_monitor());
  if (operation == "window.monitor_from_point") {
    auto x = a.number("x");
    if (!x) return fail(x.error());
    auto y = a.number("y");
    if (!y) return fail(y.error());
    return monitor_answer(app.monitor_at(Point{*x, *y}));
  }
  if (operation == "window.cursor_position") {
    auto p = app.cursor_position();
    if (!p) return fail(p.error());
    return ok(to_value(*p));
  }

  static const std::map<std::string_view, std::function<json::Value(const WindowState&)>> kQueries =
      {
          {"window.is_visible", [](const WindowState& s) { return json::Value(s.visible); }},
          {"window.is_focused", [](const WindowState& s) { return json::Value(s.focused); }},
          {"window.is_minimized", [](const WindowState& s) { return json::Value(s.minimized); }},
          {"window.is_decorated", [](const WindowState& s) { return json::Value(s.decorated); }},
          {"window.is_resizable", [](const WindowState& s) { return json::Value(s.resizable); }},
          {"window.is_always_on_top",
           [](const WindowState& s) { return json::Value(s.always_on_top); }},
          {"window.title", [](const WindowState& s) { return json::Value(s.title); }},
          {"window.scale_factor", [](const WindowState& s) { return json::Value(s.scale_factor); }},
          {"window.inner_size", [](const WindowState& s) { return to_value(s.size); }},
          {"window.outer_position", [](const WindowState& s) { return to_value(s.position); }},
      };
  // The state is fetched only after the name has matched, and one fetched state serves the answer.
  if (const auto query = kQueries.find(operation); query != kQueries.end()) {
    auto state = app.window_state(label);
    if (!state) return fail(state.error());
    return ok(query->second(*state));
  }
  if (operation == "window.current_monitor") return monitor_answer(app.window_monitor(label));

  if (operation.starts_with("autostart.")) return run_login_item(operation);
  if (operation == "dialog.open") {
    // Arguments are checked before the callback, so a malformed request gets its argument error
    // even where no late answer is possible.
    auto choice = read_file_choice(a);
    if (!choice) return fail(choice.error());
    if (!caller.answer_later) return fail(operation_not_available(operation));
    // Read out beforehand because the choice is moved in the same call that builds the callback,
    // and the order of those two is not fixed.
    const bool multiple = choice->multiple;
    // The dialog is opened for the calling window, even if the page gave another label. The
    // callback holds copies of answer_later and the flag, so it does not depend on references that
    // end with this call.
    platform::dialog::file_chooser()->choose(
        app, caller.window, std::move(*choice),
        [answer = caller.answer_later,
         multiple](std::expected<platform::dialog::ChosenPaths, std::string> chosen) {
          answer(chosen_answer(chosen, multiple));
        });
    // No value tells the caller that the answer will come through answer_later.
    return std::nullopt;
  }

  if (operation == "opener.open_url") {
    auto url = a.text("url");
    if (!url) return fail(url.error());
    // A grant without a scope permits no address at all; otherwise the scope must allow this one.
    if (scope == nullptr || !scope->allows("url", *url)) {
      // The refused address is quoted and cut to 200 bytes, which keeps the error short however
      // long the input was.
      return fail(fmt::format("shell operation {} is not allowed to open {}", operation,
                              json::debug_quoted(url->substr(0, 200))));
    }
    return done(app.open_url(*url));
  }

  return fail(operation_not_available(operation));
}

}  // namespace parlix::shell
