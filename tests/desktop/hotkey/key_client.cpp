// A window that takes the keyboard focus and writes every key it receives to a file, one line
// per event: "press <keysym>" or "release <keysym>". Writes "ready" once it has the focus.
//
//   parlix_hotkey_key_client <output-file>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace {

// A focus request that races the window manager fails with BadMatch; it is simply made again.
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output-file>\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  Display* display = XOpenDisplay(nullptr);
  if (out == nullptr || display == nullptr) {
    return 1;
  }
  XSetErrorHandler(ignore_error);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 300, 200,
                                            0, 0, WhitePixel(display, 0));
  XSelectInput(display, window, KeyPressMask | KeyReleaseMask | ExposureMask | FocusChangeMask);
  XStoreName(display, window, "parlix key client");
  XMapWindow(display, window);
  bool ready = false;
  for (;;) {
    // A map request that reaches a window manager while it is still starting can get lost:
    // without an exposure for a while, the window asks again.
    if (!ready && XPending(display) == 0) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      if (poll(&fd, 1, 500) == 0) {
        XMapWindow(display, window);
        XFlush(display);
        continue;
      }
    }
    XEvent event;
    XNextEvent(display, &event);
    // Exposed means viewable, and only a viewable window can take the focus.
    if (event.type == Expose && !ready) {
      XSetInputFocus(display, window, RevertToParent, CurrentTime);
      XSync(display, False);
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(display, &focus, &revert);
      if (focus == window) {
        ready = true;
        std::fputs("ready\n", out);
      } else {
        // Ask for another exposure to try again a little later.
        usleep(10000);
        XClearArea(display, window, 0, 0, 1, 1, True);
      }
    } else if (event.type == FocusOut && event.xfocus.mode == NotifyNormal) {
      XSetInputFocus(display, window, RevertToParent, CurrentTime);
    } else if (event.type == KeyPress || event.type == KeyRelease) {
      const KeySym keysym = XLookupKeysym(&event.xkey, 0);
      const char* name = XKeysymToString(keysym);
      std::fprintf(out, "%s %s\n", event.type == KeyPress ? "press" : "release",
                   name != nullptr ? name : "NoSymbol");
    }
    std::fflush(out);
  }
}
