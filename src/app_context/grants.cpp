/*
 * Decides which window may call which operation of the shell. A compact table lists operations by
 * module with a bit mask of windows; shipped_grants() expands it, one capability set after the
 * other, into a map keyed by "module.operation". GrantTable::check() looks an operation up there,
 * takes the first grant that fits the caller and the window, and hands back that grant's scope,
 * whose allows() then judges a single argument value. What no row lists is refused.
 */
#include "app_context/grants.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace parlix::app_context {
namespace {

// Iterative matching with one backtrack point: linear in practice, never recursive.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::optional<std::size_t> star;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers where the star stands and where its run begins in the text; the run starts out
      // empty. A later star replaces an earlier one as the point to return to.
      star = p++;
      star_text = t;
    } else if (star) {
      // On a mismatch the last star takes one more byte and the rest of the pattern is tried
      // again. For "a*c" on "abbc" the star first takes nothing, then "b", then "bb", after which
      // "c" matches and both end together.
      p = *star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// One bit per window, so that a row can name several and be tested with a single "and".
enum Windows : unsigned {
  kMain = 1,
  kSettings = 2,
  kUpdate = 4,
  kAll = kMain | kSettings | kUpdate
};

// The operation list only refers to its elements. They last because the rows sit in a
// namespace-scope array; a Row kept from a local initializer would be left pointing at dead ones.
struct Row {
  std::string_view module;
  std::initializer_list<std::string_view> operations;
  unsigned windows;
  // Operations of the row carry the URL opener's HTTPS-only scope.
  bool https_scope = false;
};

// The grants by module, as the capability sets resolve them. The rows marked for all three
// windows are the shell's default sets plus show, hide and start dragging.
const Row kRows[] = {
    {"app",
     {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
      "remove_listener", "supports_multiple_windows"},
     kAll},
    {"event", {"emit", "emit_to", "listen", "unlisten"}, kAll},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, kAll},
    {"log", {"log"}, kAll},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_app",
      "set_as_window_menu",
      "set_as_windows_menu_for_app",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"},
     kAll},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"},
     kAll},
    {"resources", {"close"}, kAll},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"},
     kAll},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"}, kAll},
    {"webview", {"create_webview_window"}, kMain},
    {"window",
     {"get_all_windows",    "scale_factor",    "inner_position",
      "outer_position",     "inner_size",      "outer_size",
      "is_fullscreen",      "is_minimized",    "is_maximized",
      "is_focused",         "is_decorated",    "is_resizable",
      "is_maximizable",     "is_minimizable",  "is_closable",
      "is_visible",         "is_enabled",      "title",
      "current_monitor",    "primary_monitor", "monitor_from_point",
      "available_monitors", "cursor_position", "theme",
      "is_always_on_top",   "activity_name",   "scene_identifier",
      "toggle_maximize"},
     kAll},
    {"window", {"show", "hide", "start_dragging"}, kAll},
    {"window", {"set_focus", "set_size"}, kMain | kSettings},
    {"window", {"close"}, kSettings | kUpdate},
    {"window", {"minimize"}, kSettings | kUpdate},
    {"window", {"set_shadow"}, kSettings},
    {"window", {"center", "set_position", "set_resizable", "set_panels"}, kMain},
    {"global_shortcut", {"is_registered", "register", "unregister"}, kMain | kSettings},
    {"updater", {"check"}, kMain | kSettings},
    {"autostart", {"enable", "disable", "is_enabled"}, kSettings},
    {"dialog", {"open"}, kSettings},
    {"opener", {"open_url"}, kSettings | kUpdate, true},
};

}  // namespace

bool Glob::matches(std::string_view text) const { return glob_match(pattern_, text); }

bool Scope::allows(std::string_view key, std::string_view value) const {
  // Deny values come first, so they win over any allow value. A key that no allow value names is
  // refused, and so is everything when the allow list is empty.
  for (const auto& d : deny) {
    if (d.key == key && d.pattern.matches(value)) return false;
  }
  for (const auto& a : allow) {
    if (a.key == key && a.pattern.matches(value)) return true;
  }
  return false;
}

std::string unknown_operation(std::string_view operation) {
  return fmt::format("shell operation {} is not allowed: no grant names it", operation);
}

std::string operation_not_allowed(std::string_view operation, std::string_view window) {
  return fmt::format("shell operation {} is not allowed in window \"{}\"", operation, window);
}

std::expected<const Scope*, std::string> GrantTable::check(std::string_view operation,
                                                           std::string_view window,
                                                           ExecutionContext caller) const {
  // Keys are full names such as "window.show". An operation missing here gets a different refusal
  // text from one that exists but is not granted to this window.
  const auto found = grants.find(operation);
  if (found == grants.end()) return std::unexpected(unknown_operation(operation));
  for (const Grant& grant : found->second) {
    if (grant.context != caller) continue;
    bool window_matches = false;
    for (const Glob& pattern : grant.windows)
      window_matches = window_matches || pattern.matches(window);
    if (!window_matches) continue;
    // Success with nullptr means permitted without restriction, so callers must tell it apart from
    // the error case before they use the pointer.
    if (!grant.scope) return nullptr;
    const auto scope = scopes.find(*grant.scope);
    // A grant naming a scope that is not in the table would run unrestricted: refuse instead.
    if (scope == scopes.end()) break;
    // Points into this table's map, so it is valid only while the table lives and keeps the entry.
    // The first fitting grant decides; later ones are not looked at.
    return &scope->second;
  }
  return std::unexpected(operation_not_allowed(operation, window));
}

std::size_t GrantTable::grant_count() const {
  std::size_t n = 0;
  for (const auto& [operation, list] : grants) n += list.size();
  return n;
}

std::size_t GrantTable::grant_count(std::string_view window) const {
  std::size_t n = 0;
  for (const auto& [operation, list] : grants) {
    for (const Grant& grant : list) {
      for (const Glob& pattern : grant.windows) {
        if (pattern.matches(window)) {
          ++n;
          // Counts a grant once, even when several of its patterns match the window.
          break;
        }
      }
    }
  }
  return n;
}

GrantTable shipped_grants() {
  GrantTable table;
  std::uint32_t next_scope = 1;
  // Read with the same index as kCapabilitySets, so both must keep the same order and length; a
  // new set needs its bit here.
  const unsigned bits[] = {kMain, kSettings, kUpdate};
  // Capability set by capability set, so every operation lists "main" first and scope ids
  // follow the order of the sets.
  for (std::size_t set = 0; set < std::size(kCapabilitySets); ++set) {
    for (const Row& row : kRows) {
      if ((row.windows & bits[set]) == 0) continue;
      std::optional<std::uint32_t> scope;
      if (row.https_scope) {
        // Each window gets its own scope for a scoped row, shared by the row's operations. The
        // opener row skips "main", so "settings" receives id 1 and "update" id 2.
        scope = next_scope++;
        table.scopes[*scope] = Scope{{ScopeValue{"url", Glob("https://*")}}, {}};
      }
      for (std::string_view operation : row.operations) {
        // An operation granted to three windows ends up with three grants under one key, each
        // naming a single window.
        table.grants[fmt::format("{}.{}", row.module, operation)].push_back(Grant{
            ExecutionContext::Local, {Glob(std::string(kCapabilitySets[set].window))}, {}, scope});
      }
    }
  }
  return table;
}

}  // namespace parlix::app_context
