/*
 * Reads the active window, its owner and the held keys from the X server, and posts key chords
 * through XTest. Every query and chord takes the connection's lock and gets the display from
 * display_locked(), which opens it on first use and again after a loss. A lost connection makes
 * reads look merely empty, so several calls check the dead flag before trusting a result. A chord
 * first waits for the user's keys to be released, then presses, holds and releases its own under
 * that same lock.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "logging.hpp"
#include "platform/front_app/front_app.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "platform/keyboard/synthetic.hpp"
#include "platform/keyboard/x11_display.hpp"

namespace parlix::platform::front_app {
namespace {

constexpr std::string_view kTarget = "parlix_lib::platform::front_app";
constexpr auto kLetGoWait = std::chrono::milliseconds(1500);
// With the limit above this makes at most about 150 queries before the wait gives up.
constexpr auto kLetGoPoll = std::chrono::milliseconds(10);

struct XFreer {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};

// The one connection of the queries and the posted keys. Reached only under `mutex`.
struct Connection {
  std::mutex mutex;
  // On the heap because open_display() is given its address, which must stay valid when ownership
  // moves.
  std::unique_ptr<std::atomic<bool>> dead;
  keyboard::DisplayPtr display;
};

Connection& connection() {
  // Never destroyed, so a thread still running during static destruction finds the lock intact.
  static auto* c = new Connection();
  return *c;
}

// Separate from the connection's lock, so the hook can be changed while a chord is being posted.
std::mutex& hook_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::function<bool(std::size_t, bool)>& post_hook() {
  static auto* hook = new std::function<bool(std::size_t, bool)>();
  return *hook;
}

// The open display, opened again after a lost connection. Call under the connection's lock.
std::expected<Display*, std::string> display_locked(Connection& c) {
  if (c.display && !c.dead->load()) return c.display.get();
  // A lost display is never closed (see abandon_display); its flag lives on with it.
  if (c.display) {
    keyboard::abandon_display(std::move(c.display));
    static auto* flags = new std::vector<std::unique_ptr<std::atomic<bool>>>();
    flags->push_back(std::move(c.dead));
  }
  // If opening fails, the display stays null and the next call tries again with a fresh flag.
  c.dead = std::make_unique<std::atomic<bool>>(false);
  c.display = keyboard::open_display(c.dead.get());
  if (!c.display) {
    return std::unexpected(fmt::format("cannot open X display \"{}\"", keyboard::display_name()));
  }
  return c.display.get();
}

std::optional<std::uint64_t> window_property(Display* display, Window window, const char* name,
                                             Atom type) {
  // With True the atom is looked up but not created; a name the server does not know cannot be set
  // on any window.
  const Atom property = XInternAtom(display, name, True);
  if (property == None) return std::nullopt;
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* raw = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actual,
                                        &format, &items, &after, &raw);
  // Xlib allocated the data, and this frees it on every return below.
  std::unique_ptr<unsigned char, XFreer> owned(raw);
  if (status != Success || actual != type || format != 32 || items < 1 || raw == nullptr) {
    return std::nullopt;
  }
  // Xlib hands out 32-bit items as unsigned longs, 8 bytes each on 64-bit Linux, so reading them
  // as 32-bit integers would be wrong for arrays.
  return static_cast<std::uint64_t>(*reinterpret_cast<unsigned long*>(raw));
}

std::optional<std::string> string_property(Display* display, Window window, const char* name) {
  const Atom property = XInternAtom(display, name, True);
  if (property == None) return std::nullopt;
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* raw = nullptr;
  // The length counts 4-byte units, so at most 4096 bytes are read and a longer value is cut. Any
  // type is accepted, since text may be STRING or UTF8_STRING.
  const int status = XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType,
                                        &actual, &format, &items, &after, &raw);
  std::unique_ptr<unsigned char, XFreer> owned(raw);
  if (status != Success || actual == None || format != 8 || raw == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(raw), items);
}

std::optional<std::int32_t> window_pid(Display* display, Window window) {
  auto pid = window_property(display, window, "_NET_WM_PID", XA_CARDINAL);
  // Zero is no client's pid, and a larger value would turn negative in the cast.
  if (!pid || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
  return static_cast<std::int32_t>(*pid);
}

std::string process_command(std::int32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string command;
  // If the process is already gone the file does not open and the command stays empty.
  std::getline(in, command);
  return command;
}

// The client part of an X resource id: every window one client creates shares it.
XID client_base(Display* display, XID id) {
  // Xlib's public mirror of its display record names the resource-id mask `private4` (after
  // the base, before the allocator's current id).
  const XID mask = reinterpret_cast<_XPrivDisplay>(display)->private4;
  // With a mask of 0x1fffff, id 0x3a00007 gives 0x3a00000, as does every other id of that client.
  return id & ~mask;
}

bool inside(Display* display, Window window, Window ancestor) {
  const Window root = DefaultRootWindow(display);
  // Climbs from the window through its parents; reaching the root means it is not inside. The
  // depth limit bounds the round trips to the server.
  for (int depth = 0; window != None && window != root && depth < 64; ++depth) {
    if (window == ancestor) return true;
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root_return, &parent, &children, &count)) return false;
    // Only the parent is wanted, but Xlib allocates the child list too.
    if (children != nullptr) XFree(children);
    window = parent;
  }
  return false;
}

// A layout without Latin letters (a Cyrillic one alone, say) has no key for "c" or "v": the
// keys where a standard keyboard has them are what applications take for the shortcuts then.
KeyCode standard_key_code(std::uint32_t keysym) {
  switch (keysym) {
    case XK_c:
      return 54;
    case XK_v:
      return 55;
    case XK_Insert:
      return 118;
    case XK_Control_L:
      return 37;
    case XK_Shift_L:
      return 50;
    default:
      // No X key code is below 8, so 0 can mean that there is no such key.
      return 0;
  }
}

}  // namespace

std::expected<std::optional<FrontWindow>, std::string> front_window() {
  auto& c = connection();
  std::lock_guard lock(c.mutex);
  auto display = display_locked(c);
  if (!display) return std::unexpected(display.error());
  Display* d = *display;
  const auto active = window_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // Without this check a lost connection would be reported as no window being active.
  if (c.dead->load())
    return std::unexpected(std::string("the connection to the X server was lost"));
  if (!active || *active == 0) return std::optional<FrontWindow>{};

  FrontWindow front;
  front.window = *active;
  front.pid = window_pid(d, *active);
  XClassHint hint{};
  if (XGetClassHint(d, *active, &hint)) {
    if (hint.res_name != nullptr) front.instance = hint.res_name;
    if (hint.res_class != nullptr) front.wm_class = hint.res_class;
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  front.application_id = string_property(d, *active, "_GTK_APPLICATION_ID");
  // An empty id counts as not set, so callers need only test for presence.
  if (front.application_id && front.application_id->empty()) front.application_id.reset();
  if (front.pid) front.command = process_command(*front.pid);
  // Checked again because the reads above leave fields blank when the connection breaks midway.
  if (c.dead->load())
    return std::unexpected(std::string("the connection to the X server was lost"));
  return std::optional<FrontWindow>{std::move(front)};
}

bool belongs_to(std::uint64_t window, const FrontWindow& front) {
  // Zero is no window; letting it through could match on a missing value.
  if (window == 0 || front.window == 0) return false;
  if (window == front.window) return true;
  auto& c = connection();
  std::lock_guard lock(c.mutex);
  auto display = display_locked(c);
  if (!display) return false;
  Display* d = *display;
  // The tests go from cheap to costly: this one is arithmetic on the ids, the pid takes a property
  // read, and the climb takes one query per level.
  if (client_base(d, window) == client_base(d, front.window)) return true;
  if (front.pid && window_pid(d, window) == front.pid) return true;
  return inside(d, window, front.window);
}

std::expected<std::vector<std::uint32_t>, std::string> keys_down() {
  auto& c = connection();
  std::lock_guard lock(c.mutex);
  auto display = display_locked(c);
  if (!display) return std::unexpected(display.error());
  // One bit per key code, 32 bytes for 256 codes: code 54 is bit 6 of byte 6.
  char keys[32] = {};
  XQueryKeymap(*display, keys);
  if (c.dead->load())
    return std::unexpected(std::string("the connection to the X server was lost"));
  std::vector<std::uint32_t> down;
  for (std::uint32_t code = 8; code < 256; ++code) {
    if (keys[code / 8] & (1 << (code % 8))) down.push_back(code);
  }
  return down;
}

std::uint64_t modifier_flags() {
  auto& c = connection();
  std::lock_guard lock(c.mutex);
  auto display = display_locked(c);
  if (!display) return 0;
  char keys[32] = {};
  XQueryKeymap(*display, keys);
  XModifierKeymap* map = XGetModifierMapping(*display);
  if (map == nullptr) return 0;
  constexpr std::array<std::pair<int, std::uint64_t>, 4> kinds{{
      {ShiftMapIndex, keyboard::kFlagShift},
      {ControlMapIndex, keyboard::kFlagControl},
      {Mod1MapIndex, keyboard::kFlagOption},
      {Mod4MapIndex, keyboard::kFlagCommand},
  }};
  std::uint64_t flags = 0;
  for (const auto& [index, flag] : kinds) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      // The map is a flat table with max_keypermod slots per modifier. With 4 slots, Control
      // (index 2) occupies entries 8 to 11; unused slots hold 0.
      const KeyCode code = map->modifiermap[index * map->max_keypermod + k];
      if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) flags |= flag;
    }
  }
  XFreeModifiermap(map);
  return flags;
}

void wait_until_keys_released(const KeysDownQuery& held) {
  // Posted at once, a paste became Ctrl+Alt+V or went to the shortcut's grab (the result was
  // lost, and the clipboard then restored), and typing lost its first characters to the grab
  // of a hotkey letter released after its modifiers.
  const auto deadline = std::chrono::steady_clock::now() + kLetGoWait;
  for (;;) {
    // The keys are queried before the deadline is looked at, so a release during the last sleep
    // still counts.
    const auto down = held();
    if (!down || down->empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      PARLIX_LOG_INFO(kTarget, "front app: {} key(s) still held after {} ms, sending the keys",
                      down->size(), kLetGoWait.count());
      return;
    }
    std::this_thread::sleep_for(kLetGoPoll);
  }
}

std::expected<void, std::string> post_chord(std::span<const std::uint32_t> keysyms,
                                            std::chrono::milliseconds hold) {
  // Has to come before the lock: keys_down() takes the same mutex, which is not recursive.
  wait_until_keys_released();
  auto& c = connection();
  std::lock_guard lock(c.mutex);
  auto opened = display_locked(c);
  if (!opened) return std::unexpected(opened.error());
  Display* d = *opened;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    return std::unexpected(std::string("the X server has no XTest extension"));
  }
  std::vector<KeyCode> codes;
  // All keysyms are resolved before the first press, so an unknown one returns with nothing held
  // down.
  for (auto keysym : keysyms) {
    KeyCode code = XKeysymToKeycode(d, keysym);
    if (code == 0) code = standard_key_code(keysym);
    if (code == 0) {
      return std::unexpected(fmt::format("no key produces {}", XKeysymToString(keysym) != nullptr
                                                                   ? XKeysymToString(keysym)
                                                                   : "the keysym"));
    }
    codes.push_back(code);
  }

  std::function<bool(std::size_t, bool)> hook;
  {
    std::lock_guard hook_lock(hook_mutex());
    // The hook is copied and runs without its own lock, so it may call set_post_hook(). The
    // connection's lock is still held then, so it must not call the queries here.
    hook = post_hook();
  }
  std::size_t index = 0;
  auto send = [&](KeyCode code, bool press) -> bool {
    // Presses and releases share one count: for Control+V, 0 and 1 are the presses of Control and
    // V, 2 releases V and 3 releases Control. An event the hook refuses uses up its number too.
    const std::size_t number = index++;
    if (hook && !hook(number, press)) return false;
    keyboard::synthetic_ledger().expect(code, press);
    if (!XTestFakeKeyEvent(d, code, press ? True : False, CurrentTime)) return false;
    // Without the flush the press could sit in Xlib's buffer through the whole hold.
    XFlush(d);
    return !c.dead->load();
  };

  std::vector<KeyCode> pressed;
  std::optional<std::string> failure;
  for (KeyCode code : codes) {
    if (!send(code, true)) {
      failure = fmt::format("the key press of {} could not be sent", code);
      break;
    }
    // Only presses that were sent are listed, so the loop below releases just those.
    pressed.push_back(code);
  }
  // The connection's lock stays held during this sleep, so other queries wait for the chord to
  // end.
  if (!failure) std::this_thread::sleep_for(hold);
  // Releases go out whatever happened, last pressed first: a key left down repeats, and a
  // stuck Control corrupts whatever is typed next.
  while (!pressed.empty()) {
    const KeyCode code = pressed.back();
    pressed.pop_back();
    if (!send(code, false)) {
      // Tried once more past the hook, so that a failed release still leaves nothing down.
      keyboard::synthetic_ledger().expect(code, false);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
      XFlush(d);
      // The first failure is the one reported. A release that needed the second try still makes
      // the chord fail.
      if (!failure) failure = fmt::format("the key release of {} could not be sent", code);
    }
  }
  // Waits until the server has handled every event, so a connection lost on the way shows in the
  // check below.
  XSync(d, False);
  if (c.dead->load())
    return std::unexpected(std::string("the connection to the X server was lost"));
  if (failure) {
    PARLIX_LOG_WARN(kTarget, "shortcut keys: {}", *failure);
    return std::unexpected(*failure);
  }
  return {};
}

namespace detail {
void set_post_hook(std::function<bool(std::size_t index, bool press)> hook) {
  std::lock_guard lock(hook_mutex());
  // A chord already under way keeps the copy it took; the change applies from the next one.
  post_hook() = std::move(hook);
}
}  // namespace detail

}  // namespace parlix::platform::front_app
