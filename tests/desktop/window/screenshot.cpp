// The screen as the X server shows it, for the record-bar window tests' pictures.
#include <gtk/gtk.h>

#include "window_desktop_fixture.hpp"

namespace parlix::window::desktop {
namespace screenshot {

bool all_black(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const guchar* p = pixels + row * stride + column * channels;
      if (p[0] != 0 || p[1] != 0 || p[2] != 0) return false;
    }
  }
  return true;
}

}  // namespace screenshot

using screenshot::all_black;

void WindowOnX::screenshot(std::string_view name, int x, int y, int width, int height) {
  const fs::path dir = fs::path(PARLIX_SCREENSHOT_DIR) / "window";
  fs::create_directories(dir);
  const fs::path png = dir / fmt::format("{}.png", name);
  // Whatever was drawn last reaches the server first; a web page may need a while more to be
  // drawn at all, so an all-black picture is taken again, for up to five seconds.
  GdkPixbuf* pixbuf = nullptr;
  const auto limit = std::chrono::steady_clock::now() + 5s;
  do {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    pump(300ms);
    pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
  } while (pixbuf != nullptr && all_black(pixbuf) && std::chrono::steady_clock::now() < limit);
  ASSERT_NE(pixbuf, nullptr) << name;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  ASSERT_TRUE(saved) << (error != nullptr ? error->message : "not saved");
}

}  // namespace parlix::window::desktop
