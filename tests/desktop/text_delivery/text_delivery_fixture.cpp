/*
 * Reads and changes keyboard and selection state over an X connection of its own, so the tests
 * check the server itself and not what the code under test reports. Every method uses the display
 * opened by the constructor without checking it, so ok() has to hold first. The methods that
 * change something end with XSync, which returns once the server has handled the requests.
 */
#include "text_delivery_fixture.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>

namespace parlix::testing::text_delivery_desktop {
namespace {

Display* as_display(void* display) { return static_cast<Display*>(display); }

}  // namespace

// A null name means the display in DISPLAY, so the private session must be up before a probe is
// made.
XProbe::XProbe() : display_(XOpenDisplay(nullptr)) {}

XProbe::~XProbe() {
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

std::vector<unsigned long> XProbe::keyboard_mapping() {
  Display* display = as_display(display_);
  XSync(display, False);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(display, &min, &max);
  // The range includes both ends, hence the + 1: codes 8 to 255 with 7 keysyms each give 248 rows,
  // 1736 entries.
  KeySym* keysyms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<unsigned long> table(keysyms, keysyms + (max - min + 1) * per);
  XFree(keysyms);
  return table;
}

int XProbe::keys_down() {
  char keys[32] = {};
  XQueryKeymap(as_display(display_), keys);
  int down = 0;
  // Each key is one bit. Without the cast a signed char 0x80 would widen to 0xFFFFFF80 and count
  // as 25 keys instead of 1.
  for (char byte : keys) down += __builtin_popcount(static_cast<unsigned char>(byte));
  return down;
}

int XProbe::group() {
  XkbStateRec state{};
  XkbGetState(as_display(display_), XkbUseCoreKbd, &state);
  return state.group;
}

void XProbe::lock_group(int group) {
  XkbLockGroup(as_display(display_), XkbUseCoreKbd, static_cast<unsigned>(group));
  XSync(as_display(display_), False);
}

unsigned long XProbe::selection_owner(const char* selection) {
  Display* display = as_display(display_);
  return XGetSelectionOwner(display, XInternAtom(display, selection, False));
}

unsigned long XProbe::create_own_window() {
  Display* display = as_display(display_);
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
  // Xlib takes 32-bit property data as an array of long, even where long has 64 bits, so an int
  // would not do.
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(display, window);
  XSync(display, False);
  return window;
}

std::vector<int> XProbe::fill_spare_codes() {
  Display* display = as_display(display_);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(display, &min, &max);
  KeySym* keysyms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<int> codes;
  for (int x = min; x <= max; ++x) {
    // Rows lie one after another from `min`: with min 8 and 7 per code, code 10 starts at entry
    // 14.
    const KeySym* row = keysyms + (x - min) * per;
    if (std::all_of(row, row + per, [](KeySym k) { return k == NoSymbol; })) codes.push_back(x);
  }
  XFree(keysyms);
  std::vector<KeySym> filled(static_cast<std::size_t>(per), XK_F35);
  for (const int x : codes) XChangeKeyboardMapping(display, x, per, filled.data(), 1);
  XSync(display, False);
  return codes;
}

void XProbe::clear_codes(const std::vector<int>& codes) {
  Display* display = as_display(display_);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(display, &min, &max);
  // Called only for `per`, the current row width; the keysyms themselves are dropped.
  XFree(XGetKeyboardMapping(display, static_cast<KeyCode>(min), 1, &per));
  std::vector<KeySym> none(static_cast<std::size_t>(per), NoSymbol);
  // Erases whatever the codes hold, so pass only those that fill_spare_codes returned.
  for (const int x : codes) XChangeKeyboardMapping(display, x, per, none.data(), 1);
  XSync(display, False);
}

}  // namespace parlix::testing::text_delivery_desktop
