/*
 * Reads the pointer's root position and Button1 state over an X connection that is opened at the
 * first read and kept for later ones. Connection pairs the display with a flag that tells when it
 * was lost. Each read() goes through open(), which hands back the live display or replaces a lost
 * one.
 */
#include "platform/shell/x11_pointer.hpp"

#include <atomic>

#include "platform/keyboard/x11_display.hpp"

namespace parlix::shell {

namespace keyboard = platform::keyboard;

struct X11PointerReader::Connection {
  // Heap-held: a lost display is abandoned, never closed, and its flag must live on with it.
  std::unique_ptr<std::atomic<bool>> dead;
  // Declared after `dead` so it is destroyed first, while the flag it was opened with still
  // exists.
  keyboard::DisplayPtr display;

  Display* open() {
    if (display && !dead->load()) return display.get();
    if (display) {
      keyboard::abandon_display(std::move(display));
      (void)dead.release();
    }
    dead = std::make_unique<std::atomic<bool>>(false);
    display = keyboard::open_display(dead.get());
    return display.get();
  }
};

X11PointerReader::X11PointerReader() : connection_(std::make_unique<Connection>()) {}

X11PointerReader::~X11PointerReader() {
  if (connection_->display && connection_->dead && connection_->dead->load()) {
    keyboard::abandon_display(std::move(connection_->display));
    (void)connection_->dead.release();
  }
}

std::optional<PointerReader::Sample> X11PointerReader::read() {
  Display* display = connection_->open();
  if (display == nullptr) return std::nullopt;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  // The flag is checked after the query because the connection can be lost during it.
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y,
                     &mask) ||
      connection_->dead->load()) {
    return std::nullopt;
  }
  return Sample{(mask & Button1Mask) != 0, root_x, root_y};
}

}  // namespace parlix::shell
