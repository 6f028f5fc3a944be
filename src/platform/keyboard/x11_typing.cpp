/*
 * Types characters through borrowed key codes and watches the user's own input. A typing source
 * claims unused codes when it opens, writes the wanted keysym into the server's keymap, and posts
 * presses and releases on that code. The caller asks key_event for an event and hands it to post.
 * Between the last event on a code and its next keymap change stands settle, which waits for the
 * client to catch up. The input watch shares nothing with this: it has its own connection and
 * turns raw presses into handler calls while run_for runs. Neither class locks, so calls on one
 * object must not overlap.
 */
#include "platform/keyboard/x11_typing.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "logging.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "platform/keyboard/synthetic.hpp"
#include "platform/keyboard/x11_display.hpp"

namespace parlix::platform::keyboard {
namespace {

constexpr std::string_view kX11TypingLog = "parlix_lib::platform::keyboard";
constexpr std::size_t kMaxSpareCodes = 8;
// How long the front client may take to answer a ping before it is taken as not answering.
constexpr std::chrono::milliseconds kPingLimit{1000};
// Without an answering client: how long a code keeps its character after its last event, so
// that a client reading the keymap late still finds it.
constexpr std::chrono::milliseconds kFallbackSettle{300};

std::string lost() { return "the connection to the X server was lost"; }

// Each slot is one borrowed key code. A slot that is down is never remapped, so the release finds
// the same code as its press.
class X11TypingSource final : public TypingSource {
 public:
  static std::expected<std::unique_ptr<X11TypingSource>, std::string> open() {
    auto source = std::unique_ptr<X11TypingSource>(new X11TypingSource());
    if (auto opened = source->init(); !opened) return std::unexpected(opened.error());
    return source;
  }

  // The order matters: held keys are released, every code gets time to be read, and only then are
  // the old keysyms written back. Restoring sooner could make the client read the last characters
  // as nothing.
  ~X11TypingSource() override {
    if (display_ && !dead_) {
      for (auto& slot : slots_) {
        if (slot.down) {
          synthetic_ledger().expect(slot.x_keycode, false);
          XTestFakeKeyEvent(display_.get(), slot.x_keycode, False, CurrentTime);
          slot.down = false;
          // The release is one more event the client has to read, so the settle below must wait
          // for it too.
          slot.unread = true;
          slot.last_post = std::chrono::steady_clock::now();
        }
      }
      XSync(display_.get(), False);
      const bool remapped =
          std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.remapped; });
      if (remapped) {
        // The first answered ping clears `unread` on all slots, so the remaining calls return at
        // once. One answer serves all the codes.
        for (auto& slot : slots_) settle(slot);
        for (auto& slot : slots_) {
          if (slot.remapped) {
            XChangeKeyboardMapping(display_.get(), static_cast<int>(slot.x_keycode), per_key_,
                                   slot.original.data(), 1);
          }
        }
        XSync(display_.get(), False);
      }
    }
    // Comes after the restore, so a code is not given up while its keymap row is still being
    // written. It also runs when the connection was lost.
    for (const auto& slot : slots_) detail::release_typing_keycode(slot.x_keycode);
  }

  // Chooses the code but posts nothing. A press should be posted before the next one is asked for:
  // until post runs, the slot does not count as down and could be remapped for another character.
  std::expected<UnicodeKeyEvent, std::string> key_event(char32_t character, bool press) override {
    if (dead_) return std::unexpected(lost());
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [&](const Slot& s) { return s.character == character; });
    if (!press) {
      if (it == slots_.end()) return std::unexpected("typing: keyboard event not created");
      return UnicodeKeyEvent{it->x_keycode, character, false};
    }
    if (it == slots_.end()) {
      // The code used longest ago: its last character has had the most time to arrive.
      it = std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
        // Codes that are up sort before codes that are down, then the smallest `used` wins. With
        // the first slot down at 1, the second up at 3 and the third up at 2, the third is picked.
        if (a.down != b.down) return !a.down;
        return a.used < b.used;
      });
      // If even the smallest is down, all are down, and none can take a new character before a
      // release.
      if (it->down) return std::unexpected("typing: keyboard event not created");
      // Must come before map: the events already sent on this code still need its old character.
      settle(*it);
      if (auto mapped = map(*it, character); !mapped) return std::unexpected(mapped.error());
    }
    // Counted on reuse as well, so a character typed often keeps its code and the remapping falls
    // on the others.
    it->used = ++clock_;
    return UnicodeKeyEvent{it->x_keycode, character, true};
  }

  std::expected<void, std::string> post(const UnicodeKeyEvent& event) override {
    if (dead_) return std::unexpected(lost());
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [&](const Slot& s) { return s.x_keycode == event.x_keycode; });
    if (it == slots_.end()) return std::unexpected("typing: key code not held by this source");
    synthetic_ledger().expect(event.x_keycode, event.press);
    XTestFakeKeyEvent(display_.get(), event.x_keycode, event.press ? True : False, CurrentTime);
    XFlush(display_.get());
    if (dead_) return std::unexpected(lost());
    // Recorded so that key_event leaves a held code alone and the destructor knows which keys to
    // release.
    it->down = event.press;
    it->unread = true;
    it->last_post = std::chrono::steady_clock::now();
    return {};
  }

 private:
  struct Slot {
    std::uint32_t x_keycode = 0;
    // The keysyms found at start-up, all NoSymbol because only spare codes are taken; the
    // destructor writes them back.
    std::vector<KeySym> original;
    // Empty until a remap is confirmed, and again after one fails, so such a slot matches no
    // character.
    std::optional<char32_t> character;
    // The value of `clock_` at the last press; 0 means never used, so fresh codes go first. Eight
    // different characters fill eight slots without a wait, and the ninth takes over the oldest.
    std::uint64_t used = 0;
    bool down = false;
    bool remapped = false;
    // Posted since the front client last showed that it has read its events.
    bool unread = false;
    std::chrono::steady_clock::time_point last_post{};
  };

  X11TypingSource() = default;

  std::expected<void, std::string> init() {
    display_ = open_display(&dead_);
    if (!display_) return std::unexpected("CGEventSource unavailable");
    Display* display = display_.get();
    if (!has_xtest(display)) return std::unexpected("the X server has no XTest extension");
    int min_keycode = 0, max_keycode = 0;
    XDisplayKeycodes(display, &min_keycode, &max_keycode);
    // Key codes in the X protocol run from 8 to 255.
    min_keycode = std::max(min_keycode, 8);
    max_keycode = std::min(max_keycode, 255);
    KeySym* keysyms = max_keycode >= min_keycode
                          ? XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode),
                                                max_keycode - min_keycode + 1, &per_key_)
                          : nullptr;
    if (keysyms == nullptr || per_key_ <= 0) {
      if (keysyms != nullptr) XFree(keysyms);
      return std::unexpected("the X server gave no keyboard mapping");
    }
    for (int x = max_keycode; x >= min_keycode && slots_.size() < kMaxSpareCodes; --x) {
      // The mapping is one flat array with per_key_ keysyms for each code. With min_keycode 8 and
      // per_key_ 7, code 10 starts at index 14.
      const KeySym* row = keysyms + static_cast<std::ptrdiff_t>(x - min_keycode) * per_key_;
      const bool spare = std::all_of(row, row + per_key_, [](KeySym k) { return k == NoSymbol; });
      // The claim is tried only for a spare code, so a code that carries keysyms is never claimed.
      if (!spare || !detail::claim_typing_keycode(static_cast<std::uint32_t>(x))) continue;
      slots_.push_back(Slot{static_cast<std::uint32_t>(x), std::vector<KeySym>(row, row + per_key_),
                            std::nullopt, 0, false, false});
    }
    XFree(keysyms);
    if (slots_.empty()) return std::unexpected("no spare key code is free for typing");
    find_ping_window();
    return {};
  }

  // A client translates a key code when it reads the event, with the keymap of that moment:
  // a code must keep its character until the client has read every event sent on it. A client
  // that answers the window manager's ping (_NET_WM_PING) has read everything sent before the
  // ping once it answers; otherwise the code keeps its character for a while.
  void settle(Slot& slot) {
    // A code with nothing outstanding, such as a fresh one, costs no wait.
    if (!slot.unread) return;
    if (sync_with_front()) return;
    // Counts from the last event, not from now: 250 ms after it, 50 ms remain. After an unanswered
    // ping of a full second the time has already passed, and this returns at once.
    std::this_thread::sleep_until(slot.last_post + kFallbackSettle);
    slot.unread = false;
  }

  // Leaves ping_window_ at None whenever a step fails, which is no error: settle then relies on
  // its fixed wait.
  void find_ping_window() {
    Display* display = display_.get();
    const Window root = DefaultRootWindow(display);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    if (XGetWindowProperty(display, root, active, 0, 1, False, XA_WINDOW, &type, &format, &items,
                           &after, &data) != Success ||
        data == nullptr || items < 1 || format != 32) {
      if (data != nullptr) XFree(data);
      return;
    }
    // Xlib hands out 32-bit property items as an array of long, which is why the data is read as a
    // Window and not as a 32-bit integer.
    const Window window = *reinterpret_cast<Window*>(data);
    XFree(data);
    if (window == None) return;
    ping_atom_ = XInternAtom(display, "_NET_WM_PING", False);
    protocols_atom_ = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &protocols, &count) == 0) return;
    const bool pings = std::find(protocols, protocols + count, ping_atom_) != protocols + count;
    XFree(protocols);
    if (!pings) return;
    // The answer goes to the root window, to its substructure listeners.
    XSelectInput(display, root, SubstructureNotifyMask);
    // Set last, so a window here means that both atoms are known and the root window is being
    // listened to.
    ping_window_ = window;
  }

  // True once the front client answered a ping sent after every event posted so far.
  bool sync_with_front() {
    if (ping_window_ == None || dead_) return false;
    Display* display = display_.get();
    XEvent ping{};
    ping.xclient.type = ClientMessage;
    ping.xclient.window = ping_window_;
    ping.xclient.message_type = protocols_atom_;
    ping.xclient.format = 32;
    ping.xclient.data.l[0] = static_cast<long>(ping_atom_);
    ping.xclient.data.l[1] = static_cast<long>(++ping_serial_);
    ping.xclient.data.l[2] = static_cast<long>(ping_window_);
    // With an empty event mask the server delivers the message to the client that created the
    // window.
    XSendEvent(display, ping_window_, False, NoEventMask, &ping);
    XFlush(display);
    const auto deadline = std::chrono::steady_clock::now() + kPingLimit;
    for (;;) {
      // Xlib may already have read events into its own queue, where poll cannot see them, so the
      // queue is emptied before each wait.
      while (!dead_ && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        // The root window also carries answers to pings from others, such as the window manager;
        // the serial picks out the answer to this one.
        if (event.type == ClientMessage && event.xclient.message_type == protocols_atom_ &&
            static_cast<Atom>(event.xclient.data.l[0]) == ping_atom_ &&
            event.xclient.data.l[1] == static_cast<long>(ping_serial_)) {
          for (auto& slot : slots_) slot.unread = false;
          return true;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (dead_ || now >= deadline) break;
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      // Rounded up, so that the last fraction of a millisecond is slept through and not spent
      // spinning on a timeout of 0.
      poll(&fd, 1,
           static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
    }
    // A client that does not answer is not asked again.
    PARLIX_LOG_DEBUG(kX11TypingLog, "typing: the front window did not answer its ping");
    ping_window_ = None;
    return false;
  }

  std::expected<void, std::string> map(Slot& slot, char32_t character) {
    const KeySym keysym = keysym_for_character(character);
    // The same keysym fills every column, so Shift or another keyboard group held by the user does
    // not change the character.
    std::vector<KeySym> row(static_cast<std::size_t>(per_key_), keysym);
    // Marked before the request goes out, so a failure half way still gets its old keysyms
    // back.
    slot.remapped = true;
    slot.character.reset();
    XChangeKeyboardMapping(display_.get(), static_cast<int>(slot.x_keycode), per_key_, row.data(),
                           1);
    int per_key = 0;
    // Reading the row back forces a round trip, so the change has been handled by then, and shows
    // whether the server really took it.
    KeySym* now =
        XGetKeyboardMapping(display_.get(), static_cast<KeyCode>(slot.x_keycode), 1, &per_key);
    const bool ok = now != nullptr && per_key > 0 && now[0] == keysym;
    if (now != nullptr) XFree(now);
    if (dead_) return std::unexpected(lost());
    if (!ok) {
      PARLIX_LOG_WARN(kX11TypingLog, "typing: key code {} could not be remapped to keysym {:#x}",
                      slot.x_keycode, keysym);
      return std::unexpected("typing: keyboard event not created");
    }
    slot.character = character;
    return {};
  }

  // Declared before display_, so it is destroyed after it; open_display needs the flag to outlive
  // the connection.
  std::atomic<bool> dead_{false};
  DisplayPtr display_;
  int per_key_ = 0;
  std::vector<Slot> slots_;
  std::uint64_t clock_ = 0;
  // None means that settle uses the fixed wait: no suitable window was found, or it once failed to
  // answer.
  Window ping_window_ = None;
  Atom ping_atom_ = None;
  Atom protocols_atom_ = None;
  std::uint64_t ping_serial_ = 0;
};

class X11InputWatch final : public InputWatch {
 public:
  static std::expected<std::unique_ptr<X11InputWatch>, std::string> open() {
    auto watch = std::unique_ptr<X11InputWatch>(new X11InputWatch());
    watch->display_ = open_display(&watch->dead_);
    if (!watch->display_) {
      return std::unexpected(fmt::format("cannot open X display \"{}\"", display_name()));
    }
    Display* display = watch->display_.get();
    const auto opcode = xinput2_opcode(display);
    if (!opcode) return std::unexpected("the X server has no XInput 2.2");
    watch->xi_opcode_ = *opcode;
    // One bit for each event type: XI_RawKeyPress is 13, which is bit 5 of byte 1.
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    if (XISelectEvents(display, DefaultRootWindow(display), &mask, 1) != Success) {
      return std::unexpected("XISelectEvents refused the raw key and button events");
    }
    // Pushes the selection through to the server, so a connection lost by now fails here and not
    // in the first run_for.
    XSync(display, False);
    if (watch->dead_) return std::unexpected(lost());
    return watch;
  }

  // Handles what is queued before it looks at the clock, so even a slice of zero delivers waiting
  // events. The handler runs on the calling thread, and its time counts against the slice.
  std::expected<void, std::string> run_for(std::chrono::milliseconds slice,
                                           const Handler& handler) override {
    const auto deadline = std::chrono::steady_clock::now() + slice;
    Display* display = display_.get();
    for (;;) {
      while (!dead_ && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        dispatch(event, handler);
      }
      if (dead_) return std::unexpected(lost());
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return {};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      // A signal that interrupts the wait is no failure; the loop works out the remaining time
      // again.
      if (poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
        return std::unexpected(std::string("poll: ") + std::strerror(errno));
      }
    }
  }

 private:
  X11InputWatch() = default;

  void dispatch(XEvent& event, const Handler& handler) {
    XGenericEventCookie* cookie = &event.xcookie;
    // XGetEventData comes last because each success must be paired with XFreeEventData; events
    // turned away earlier owe nothing.
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ ||
        !XGetEventData(display_.get(), cookie)) {
      return;
    }
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    UserInputEvent input;
    input.detail = static_cast<std::uint32_t>(raw->detail);
    input.repeat = (raw->flags & XIKeyRepeat) != 0;
    const bool known = cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawButtonPress;
    input.kind =
        cookie->evtype == XI_RawKeyPress ? UserInputEvent::Kind::Key : UserInputEvent::Kind::Button;
    // `raw` points into the cookie's data, so everything needed was copied into `input` before
    // this.
    XFreeEventData(display_.get(), cookie);
    if (!known) return;
    // An exception from the handler costs only this event; the watch goes on with the next.
    try {
      handler(input);
    } catch (...) {
      PARLIX_LOG_ERROR(kX11TypingLog, "input watch handler failed");
    }
  }

  std::atomic<bool> dead_{false};
  DisplayPtr display_;
  // The server assigns extension opcodes at run time, so this is asked for on each connection.
  int xi_opcode_ = 0;
};

// Holds no state: each call opens a new object with its own connection, and failures pass through
// as text.
class X11TypingKeys final : public TypingKeys {
 public:
  std::expected<std::unique_ptr<TypingSource>, std::string> create_source() override {
    auto source = X11TypingSource::open();
    if (!source) return std::unexpected(source.error());
    return std::unique_ptr<TypingSource>(std::move(*source));
  }

  std::expected<std::unique_ptr<InputWatch>, std::string> create_input_watch() override {
    auto watch = X11InputWatch::open();
    if (!watch) return std::unexpected(watch.error());
    return std::unique_ptr<InputWatch>(std::move(*watch));
  }
};

}  // namespace

// Does not touch the X server; a missing display shows only when a source or watch is created.
std::shared_ptr<TypingKeys> make_x11_typing_keys() { return std::make_shared<X11TypingKeys>(); }

}  // namespace parlix::platform::keyboard
