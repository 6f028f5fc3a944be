#pragma once

// The tray icon of the shell, over a plain menu model: the tray code builds the model, the
// shell turns it into its native menu and reports clicks by the item's identifier.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/app_context.hpp"

namespace parlix::shell {

struct MenuItem {
  enum class Kind : std::uint8_t { Action, Check, Submenu, Separator };

  Kind kind = Kind::Action;
  // What a click reports; empty for submenus and separators.
  std::string id;
  std::string label;
  bool enabled = true;
  // Check items only.
  bool checked = false;
  // Submenus only.
  std::vector<MenuItem> items;

  static MenuItem action(std::string id, std::string label, bool enabled = true);
  static MenuItem check(std::string id, std::string label, bool checked);
  static MenuItem submenu(std::string label, std::vector<MenuItem> items, bool enabled);
  static MenuItem separator();

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};
using Menu = std::vector<MenuItem>;

// Every item whose id is `id`, depth first; null when there is none.
const MenuItem* find_menu_item(const Menu& menu, std::string_view id);

struct TrayIconSpec {
  std::string id;
  app_context::Icon icon;
  // Where the shell may write the icon's image for the tray host to read.
  std::filesystem::path icon_dir;
  std::string tooltip;
  Menu menu;
};

// Called on the event-loop thread with the identifier of the clicked item.
using TrayClickHandler = std::function<void(std::string_view id)>;

template <class T>
using TrayResult = std::expected<T, std::string>;

// What a shell with a tray offers besides App. Both shells are one; any thread.
class TrayShell {
 public:
  virtual ~TrayShell() = default;
  // A tray icon that stays for the life of the shell; fails when one with that id exists.
  // `on_click` hears every click of the menus it is given from then on.
  virtual TrayResult<void> create_tray_icon(TrayIconSpec spec, TrayClickHandler on_click) = 0;
  virtual bool has_tray_icon(std::string_view id) = 0;
  virtual TrayResult<void> set_tray_tooltip(std::string_view id, std::string tooltip) = 0;
  // Replaces the whole menu; on failure the previous menu stays.
  virtual TrayResult<void> set_tray_menu(std::string_view id, Menu menu) = 0;
};

class App;
// The application's tray side; null for a shell without one.
TrayShell* tray_shell(App& app);

}  // namespace parlix::shell
