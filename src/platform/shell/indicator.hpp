#pragma once

// The tray icon on Linux: an AppIndicator (StatusNotifierItem with a dbusmenu), its image
// written as a PNG for the host to read by icon-theme path and name, its tooltip as the
// indicator's title, its menu a GtkMenu. Event-loop thread only.

#include <memory>
#include <string>

#include "platform/shell/app.hpp"
#include "platform/shell/tray.hpp"

namespace parlix::shell {

class Indicator {
 public:
  // No StatusNotifier host, or no session bus, is no error: the indicator exists anyway and
  // registers when a host appears; the fact is logged.
  static Result<std::unique_ptr<Indicator>> create(const TrayIconSpec& spec,
                                                   TrayClickHandler on_click);
  ~Indicator();
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  void set_title(const std::string& title);
  Result<void> set_menu(const Menu& menu);

  struct Impl;

 private:
  explicit Indicator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlix::shell
