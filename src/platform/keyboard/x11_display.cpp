#include "platform/keyboard/x11_display.hpp"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "logging.hpp"

namespace parlix::platform::keyboard {
namespace {

constexpr std::string_view kX11DisplayLog = "parlix_lib::platform::keyboard";

std::mutex& displays_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::vector<Display*>& our_displays() {
  static auto* displays = new std::vector<Display*>();
  return *displays;
}

bool is_ours(Display* display) {
  std::lock_guard lock(displays_mutex());
  const auto& displays = our_displays();
  return std::find(displays.begin(), displays.end(), display) != displays.end();
}

XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_error_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  if (is_ours(display)) {
    PARLIX_LOG_DEBUG(kX11DisplayLog, "X error {} on request {}.{}",
                     static_cast<int>(event->error_code), static_cast<int>(event->request_code),
                     static_cast<int>(event->minor_code));
    return 0;
  }
  return previous_error_handler != nullptr ? previous_error_handler(display, event) : 0;
}

// Xlib's own handler ends the process; a lost server must only end our taps.
int on_io_error(Display* display) {
  if (is_ours(display)) {
    return 0;
  }
  return previous_io_error_handler != nullptr ? previous_io_error_handler(display) : 0;
}

// Called after the handler above; returning keeps the process alive and the display dead.
void on_io_error_exit(Display*, void* dead) { static_cast<std::atomic<bool>*>(dead)->store(true); }

void on_closing_io_error_exit(Display*, void*) {}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
  // XCloseDisplay still talks to the server, so a server that goes away meanwhile reports
  // through the I/O error handler; the connection must count as ours until it has closed,
  // or Xlib's own handler ends the process. Its owner's flag may already be gone by then.
  XSetIOErrorExitHandler(display, on_closing_io_error_exit, nullptr);
  XCloseDisplay(display);
  // One entry only: a connection opened on another thread meanwhile may have been given the
  // same address and added its own.
  std::lock_guard lock(displays_mutex());
  auto& displays = our_displays();
  if (const auto at = std::find(displays.begin(), displays.end(), display); at != displays.end()) {
    displays.erase(at);
  }
}

namespace {

Display* open_ours(std::atomic<bool>* dead) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return nullptr;
  }
  {
    std::lock_guard lock(displays_mutex());
    our_displays().push_back(display);
  }
  XSetIOErrorExitHandler(display, on_io_error_exit, dead);
  return display;
}

// libXi and libXtst (and libXext's generic-event code under them) make their process-wide
// list of connections on the first connection's first call, without a lock, and free it when
// the last connection on it closes. Our layers open and close connections on threads of their
// own, so one thread freed that list while another was adding to it, and the process crashed
// in libXext. A connection that has made both calls is kept open for the rest of the process:
// the lists are made once, before any other connection of ours exists, and never freed.
// Tried again at the next open while no server could be reached.
void keep_extension_records() {
  static std::mutex mutex;
  static bool kept = false;
  static std::atomic<bool> keeper_dead{false};
  std::lock_guard lock(mutex);
  if (kept) return;
  Display* keeper = open_ours(&keeper_dead);
  if (keeper == nullptr) return;
  (void)xinput2_opcode(keeper);
  (void)has_xtest(keeper);
  kept = true;
}

}  // namespace

// `dead` must outlive the display.
DisplayPtr open_display(std::atomic<bool>* dead) {
  static std::once_flag handler_once;
  std::call_once(handler_once, [] {
    previous_error_handler = XSetErrorHandler(on_x_error);
    previous_io_error_handler = XSetIOErrorHandler(on_io_error);
  });
  keep_extension_records();
  return DisplayPtr(open_ours(dead));
}

void abandon_display(DisplayPtr display) {
  static auto* abandoned = new std::vector<Display*>();
  std::lock_guard lock(displays_mutex());
  if (display) abandoned->push_back(display.release());
}

std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  return name != nullptr ? name : "";
}

std::optional<int> xinput2_opcode(Display* display) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
    return std::nullopt;
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2 ||
      (major == 2 && minor < 2)) {
    return std::nullopt;
  }
  return opcode;
}

bool has_xtest(Display* display) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(display, &event, &error, &major, &minor) == True;
}

}  // namespace parlix::platform::keyboard
