/*
 * Builds the items a tray menu is made of and finds an item again by its identifier; the tray side
 * of an App is reached by a run-time cast.
 */
#include "platform/shell/tray.hpp"

#include <utility>

#include "platform/shell/app.hpp"

namespace parlix::shell {

MenuItem MenuItem::action(std::string id, std::string label, bool enabled) {
  MenuItem item;
  item.kind = Kind::Action;
  item.id = std::move(id);
  item.label = std::move(label);
  item.enabled = enabled;
  return item;
}

MenuItem MenuItem::check(std::string id, std::string label, bool checked) {
  MenuItem item;
  item.kind = Kind::Check;
  item.id = std::move(id);
  item.label = std::move(label);
  item.checked = checked;
  return item;
}

MenuItem MenuItem::submenu(std::string label, std::vector<MenuItem> items, bool enabled) {
  MenuItem item;
  item.kind = Kind::Submenu;
  item.label = std::move(label);
  item.items = std::move(items);
  item.enabled = enabled;
  return item;
}

MenuItem MenuItem::separator() {
  MenuItem item;
  item.kind = Kind::Separator;
  return item;
}

// The cast gives null when the app's class does not also derive from TrayShell.
TrayShell* tray_shell(App& app) { return dynamic_cast<TrayShell*>(&app); }

const MenuItem* find_menu_item(const Menu& menu, std::string_view id) {
  for (const auto& item : menu) {
    // Submenus are searched but not matched themselves, and an empty id matches nothing. With
    // duplicate ids the first in menu order wins.
    if (item.kind == MenuItem::Kind::Submenu) {
      if (const auto* found = find_menu_item(item.items, id)) return found;
    } else if (!item.id.empty() && item.id == id) {
      return &item;
    }
  }
  return nullptr;
}

}  // namespace parlix::shell
