// The screen as the X server shows it, for the record-bar window tests' pictures.
#include <gtk/gtk.h>

#include "window_desktop_fixture.hpp"

namespace parlix::window::desktop {

void WindowOnX::screenshot(std::string_view name, int x, int y, int width, int height) {
  const fs::path dir = fs::path(PARLIX_SCREENSHOT_DIR) / "window";
  fs::create_directories(dir);
  const fs::path png = dir / fmt::format("{}.png", name);
  // Whatever was drawn last reaches the server first.
  pump(300ms);
  GdkPixbuf* pixbuf =
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
  ASSERT_NE(pixbuf, nullptr) << name;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  ASSERT_TRUE(saved) << (error != nullptr ? error->message : "not saved");
}

}  // namespace parlix::window::desktop
