#include "platform/keyboard/x11_backend.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "logging.hpp"
#include "platform/keyboard/keysyms.hpp"
#include "platform/keyboard/synthetic.hpp"
#include "platform/keyboard/x11_display.hpp"

namespace parlix::platform::keyboard {
namespace {

constexpr std::string_view kX11BackendLog = "parlix_lib::platform::keyboard";

struct Probe {
  bool xinput2 = false;
  bool xtest = false;
};

Probe probe_display() {
  std::atomic<bool> dead{false};
  auto display = open_display(&dead);
  if (!display) {
    return {};
  }
  Probe probe;
  probe.xinput2 = xinput2_opcode(display.get()).has_value();
  probe.xtest = has_xtest(display.get());
  return probe;
}

// The system key code of every X key (index: the X key code) from the display's current map;
// keys the map leaves empty, or that the table does not know, are kUnmappedKeyBase + x.
void read_key_codes(Display* display, std::array<std::uint16_t, 256>& code_of) {
  for (std::size_t x = 0; x < code_of.size(); ++x) {
    code_of[x] = static_cast<std::uint16_t>(kUnmappedKeyBase + x);
  }
  int min_keycode = 0, max_keycode = 0;
  XDisplayKeycodes(display, &min_keycode, &max_keycode);
  min_keycode = std::max(min_keycode, 8);
  max_keycode = std::min(max_keycode, 255);
  if (max_keycode < min_keycode) {
    return;
  }
  int per_key = 0;
  KeySym* keysyms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode),
                                        max_keycode - min_keycode + 1, &per_key);
  if (keysyms == nullptr) {
    return;
  }
  for (int x = min_keycode; x <= max_keycode; ++x) {
    const KeySym* row = keysyms + static_cast<std::ptrdiff_t>(x - min_keycode) * per_key;
    // The core mapping lists group 1 in columns 0 and 1, group 2 in columns 2 and 3.
    std::array<std::uint32_t, 2> first_levels{
        per_key > 0 ? static_cast<std::uint32_t>(row[0]) : 0u,
        per_key > 2 ? static_cast<std::uint32_t>(row[2]) : 0u};
    code_of[static_cast<std::size_t>(x)] =
        keycode_for_x_key(static_cast<std::uint8_t>(x), first_levels);
  }
  XFree(keysyms);
}

// One X11 tap. Owned by the thread that created it; only wake() is called from elsewhere.
class X11Tap final : public EventTap {
 public:
  static std::expected<std::unique_ptr<X11Tap>, std::string> open(TapKind kind) {
    auto tap = std::unique_ptr<X11Tap>(new X11Tap());
    if (auto opened = tap->init(kind); !opened) {
      return std::unexpected(opened.error());
    }
    return tap;
  }

  ~X11Tap() override {
    if (display_ && !dead_) {
      ungrab_all();
      if (master_ >= 0) {
        XIAllowEvents(display_.get(), master_, XIAsyncDevice, CurrentTime);
      }
      XSync(display_.get(), False);
    }
    // Closing the connection also ends every grab it held.
    display_.reset();
    if (wake_fd_ >= 0) {
      close(wake_fd_);
    }
  }

  bool filtering() const override { return filtering_; }

  std::expected<void, std::string> run_for(std::chrono::milliseconds slice,
                                           const Handler& handler) override {
    const auto deadline = std::chrono::steady_clock::now() + slice;
    Display* display = display_.get();
    const int x_fd = ConnectionNumber(display);
    for (;;) {
      while (!dead_ && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        dispatch(event, handler);
      }
      if (!dead_ && replay_) {
        // The release that asked for the replay may still be on its way through the grab:
        // a round trip brings it, and it is answered before the key is posted.
        XSync(display, False);
        if (XPending(display) == 0) {
          replay(*replay_);
          replay_.reset();
        }
        continue;
      }
      if (!dead_) {
        // Answers to grabbed events must leave at once: the keyboard waits for them.
        XFlush(display);
      }
      if (dead_) {
        return std::unexpected("the connection to the X server was lost");
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return {};
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready < 0 && errno != EINTR) {
        return std::unexpected(std::string("poll: ") + std::strerror(errno));
      }
      if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
        eventfd_t count = 0;
        eventfd_read(wake_fd_, &count);
        return {};
      }
    }
  }

  bool key_held(std::uint16_t keycode) const override {
    for (std::size_t x = 0; x < down_.size(); ++x) {
      if (down_[x] && code_of_[x] == keycode) {
        return true;
      }
    }
    return false;
  }

  void set_grabs(std::vector<Grab> grabs) override {
    if (grabs == grabs_) {
      return;
    }
    grabs_ = std::move(grabs);
    apply_grabs();
    // Synchronous, so a key pressed after the registration returns meets the grab in place.
    XSync(display_.get(), False);
  }

  void wake() override {
    if (wake_fd_ >= 0) {
      eventfd_write(wake_fd_, 1);
    }
  }

 private:
  struct Pending {
    int x_keycode = 0;
    bool press = false;
    bool consume = false;
  };
  struct AppliedGrab {
    int x_keycode = 0;
    std::vector<XIGrabModifiers> modifiers;
  };

  X11Tap() = default;

  std::expected<void, std::string> init(TapKind kind) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
    }
    display_ = open_display(&dead_);
    if (!display_) {
      return std::unexpected(fmt::format("cannot open X display \"{}\"", display_name()));
    }
    Display* display = display_.get();
    const auto opcode = xinput2_opcode(display);
    if (!opcode) {
      return std::unexpected("the X server has no XInput 2.2");
    }
    xi_opcode_ = *opcode;
    if (kind == TapKind::Active) {
      if (!has_xtest(display)) {
        return std::unexpected("the X server has no XTest extension");
      }
      filtering_ = true;
    }
    root_ = DefaultRootWindow(display);
    load_devices();
    load_keymap();
    load_key_state();

    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    if (XISelectEvents(display, root_, &mask, 1) != Success) {
      return std::unexpected("XISelectEvents refused the raw key events");
    }
    XSync(display, False);
    if (dead_) {
      return std::unexpected("the connection to the X server was lost");
    }
    return {};
  }

  void load_devices() {
    master_ = -1;
    xtest_devices_.clear();
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(display_.get(), XIAllDevices, &count);
    for (int i = 0; info != nullptr && i < count; ++i) {
      if (info[i].use == XIMasterKeyboard && master_ < 0) {
        master_ = info[i].deviceid;
      }
      if (info[i].use == XISlaveKeyboard && info[i].name != nullptr &&
          std::strstr(info[i].name, "XTEST") != nullptr) {
        xtest_devices_.push_back(info[i].deviceid);
      }
    }
    if (info != nullptr) {
      XIFreeDeviceInfo(info);
    }
  }

  void load_keymap() {
    Display* display = display_.get();
    read_key_codes(display, code_of_);

    command_mask_ = option_mask_ = num_lock_mask_ = 0;
    XModifierKeymap* modmap = XGetModifierMapping(display);
    if (modmap == nullptr) {
      return;
    }
    // One modifier bit per kind: the one that carries the left key (else the right one), so a
    // grab never asks for two bits that are set together only by accident.
    auto mask_of = [&](std::uint16_t code) -> unsigned {
      for (int mod = 0; mod < 8; ++mod) {
        for (int k = 0; k < modmap->max_keypermod; ++k) {
          const KeyCode x = modmap->modifiermap[mod * modmap->max_keypermod + k];
          if (x != 0 && code_of_[x] == code) {
            return 1u << mod;
          }
        }
      }
      return 0;
    };
    command_mask_ = mask_of(kKeyLeftCommand);
    if (command_mask_ == 0) {
      command_mask_ = mask_of(kKeyRightCommand);
    }
    option_mask_ = mask_of(kKeyLeftOption);
    if (option_mask_ == 0) {
      option_mask_ = mask_of(kKeyRightOption);
    }
    num_lock_mask_ = mask_of(71);
    XFreeModifiermap(modmap);
  }

  void load_key_state() {
    char keys[32] = {};
    XQueryKeymap(display_.get(), keys);
    for (std::size_t x = 0; x < down_.size(); ++x) {
      down_[x] = (keys[x / 8] & (1 << (x % 8))) != 0;
    }
  }

  std::uint64_t current_flags() const {
    std::uint64_t flags = 0;
    for (std::size_t x = 0; x < down_.size(); ++x) {
      if (down_[x]) {
        flags |= modifier_kind_bit(code_of_[x]) | modifier_side_bit(code_of_[x]);
      }
    }
    return flags;
  }

  bool from_xtest(int source) const {
    return xtest_devices_.empty() ||
           std::find(xtest_devices_.begin(), xtest_devices_.end(), source) != xtest_devices_.end();
  }

  Verdict ask(const Handler& handler, const KeyEvent& event) {
    try {
      return handler(event);
    } catch (const std::exception& e) {
      PARLIX_LOG_ERROR(kX11BackendLog, "keyboard tap handler failed: {}", e.what());
    } catch (...) {
      PARLIX_LOG_ERROR(kX11BackendLog, "keyboard tap handler failed");
    }
    return {};
  }

  void dispatch(XEvent& event, const Handler& handler) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      if (event.xmapping.request != MappingPointer) {
        load_keymap();
        apply_grabs();
      }
      return;
    }
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ ||
        !XGetEventData(display_.get(), cookie)) {
      return;
    }
    switch (cookie->evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        on_raw(*static_cast<XIRawEvent*>(cookie->data), cookie->evtype == XI_RawKeyPress, handler);
        break;
      case XI_KeyPress:
      case XI_KeyRelease:
        on_grabbed(*static_cast<XIDeviceEvent*>(cookie->data), cookie->evtype == XI_KeyPress,
                   handler);
        break;
      default:
        break;
    }
    XFreeEventData(display_.get(), cookie);
  }

  // Every key event of the keyboard arrives here first; a grabbed one then arrives again as
  // the grab's event, which is answered with the verdict given here.
  void on_raw(const XIRawEvent& raw, bool press, const Handler& handler) {
    const int x = raw.detail;
    if (x < 8 || x > 255) {
      return;
    }
    if (from_xtest(raw.sourceid) &&
        synthetic_ledger().claim(static_cast<std::uint32_t>(x), press)) {
      pending_ = Pending{x, press, false};
      return;
    }
    const auto index = static_cast<std::size_t>(x);
    const bool repeat = press && down_[index];
    down_[index] = press;
    const std::uint16_t code = code_of_[index];
    KeyEvent key;
    key.keycode = code;
    key.flags = current_flags();
    if (is_modifier_key(code)) {
      key.type = EventType::FlagsChanged;
    } else {
      key.type = press ? EventType::KeyDown : EventType::KeyUp;
      key.autorepeat = repeat;
    }
    const Verdict verdict = ask(handler, key);
    // A modifier that arrives through a grab stays in it: its state is the server's anyway,
    // and letting it go would end the grab of the key held with it.
    pending_ = Pending{x, press, verdict.consume || key.type == EventType::FlagsChanged};
    if (!press) {
      // Only a press that a grab kept from the window is posted again: one that went past
      // (its grab not taken yet, or held by another client) has reached the window already,
      // and a second copy would type the key twice.
      if (filtering_ && verdict.replay_flags) {
        if (kept_[index]) {
          replay_ = x;
        } else {
          PARLIX_LOG_DEBUG(kX11BackendLog,
                           "X key {} reached the window unswallowed; it is not posted again", x);
        }
      }
      kept_[index] = false;
    }
  }

  void on_grabbed(const XIDeviceEvent& grabbed, bool press, const Handler& handler) {
    const int x = grabbed.detail;
    bool consume = false;
    if (pending_ && pending_->x_keycode == x && pending_->press == press) {
      consume = pending_->consume;
    } else if (press && (grabbed.flags & XIKeyRepeat) != 0 && x >= 8 && x <= 255) {
      // Auto-repeats come without a raw event.
      const std::uint16_t code = code_of_[static_cast<std::size_t>(x)];
      if (is_modifier_key(code)) {
        consume = true;
      } else {
        consume = ask(handler, KeyEvent{EventType::KeyDown, code, current_flags(), true}).consume;
      }
    }
    pending_.reset();
    if (press && x >= 8 && x <= 255) {
      kept_[static_cast<std::size_t>(x)] = consume;
    }
    XIAllowEvents(display_.get(), grabbed.deviceid, consume ? XISyncDevice : XIReplayDevice,
                  CurrentTime);
    if (!press && replay_ == x) {
      replay(x);
      replay_.reset();
    }
  }

  // Posted only once the grab's answer to the release went out: a key posted while the grab
  // still waits would be taken by that grab and never reach the window. The replayed key is
  // written into the ledger, so this tap lets it through when it sees it again. It is posted
  // with the modifiers held now; X has no way to post it with others.
  void replay(int x) {
    auto& ledger = synthetic_ledger();
    ledger.expect(static_cast<std::uint32_t>(x), true);
    ledger.expect(static_cast<std::uint32_t>(x), false);
    XTestFakeKeyEvent(display_.get(), static_cast<unsigned>(x), True, CurrentTime);
    XTestFakeKeyEvent(display_.get(), static_cast<unsigned>(x), False, CurrentTime);
  }

  std::vector<int> x_keys_for(std::uint16_t code) const {
    std::vector<int> keys;
    if (code >= kUnmappedKeyBase) {
      // Only a key that really has no code of ours: "Keycode300" must not take a named key
      // (or a modifier) from the keyboard.
      const int x = code - kUnmappedKeyBase;
      if (x >= 8 && x <= 255 && code_of_[static_cast<std::size_t>(x)] == code) {
        keys.push_back(x);
      }
      return keys;
    }
    for (std::size_t x = 8; x < code_of_.size(); ++x) {
      if (code_of_[x] == code) {
        keys.push_back(static_cast<int>(x));
      }
    }
    return keys;
  }

  std::optional<unsigned> core_mask(std::uint64_t flags) const {
    unsigned mask = 0;
    if ((flags & kFlagShift) != 0) {
      mask |= ShiftMask;
    }
    if ((flags & kFlagControl) != 0) {
      mask |= ControlMask;
    }
    if ((flags & kFlagOption) != 0) {
      if (option_mask_ == 0) {
        return std::nullopt;
      }
      mask |= option_mask_;
    }
    if ((flags & kFlagCommand) != 0) {
      if (command_mask_ == 0) {
        return std::nullopt;
      }
      mask |= command_mask_;
    }
    return mask;
  }

  void ungrab_all() {
    for (auto& grab : applied_) {
      XIUngrabKeycode(display_.get(), master_, grab.x_keycode, root_,
                      static_cast<int>(grab.modifiers.size()), grab.modifiers.data());
    }
    applied_.clear();
  }

  void apply_grabs() {
    ungrab_all();
    if (!filtering_ || master_ < 0) {
      return;
    }
    std::set<int> any_modifier;
    std::map<int, std::set<unsigned>> by_mask;
    for (const auto& grab : grabs_) {
      std::optional<unsigned> mask;
      if (grab.flags) {
        mask = core_mask(*grab.flags);
        if (!mask) {
          PARLIX_LOG_WARN(kX11BackendLog,
                          "no X modifier carries the flags {:#x}; key {} is not grabbed",
                          *grab.flags, grab.keycode);
          continue;
        }
      }
      for (const int x : x_keys_for(grab.keycode)) {
        if (mask) {
          by_mask[x].insert(*mask);
        } else {
          any_modifier.insert(x);
        }
      }
    }
    // Caps Lock and Num Lock must not keep a grab from matching.
    std::vector<unsigned> ignored{0, LockMask};
    if (num_lock_mask_ != 0) {
      ignored.push_back(num_lock_mask_);
      ignored.push_back(num_lock_mask_ | LockMask);
    }
    for (const int x : any_modifier) {
      grab_key(x, {XIGrabModifiers{static_cast<int>(XIAnyModifier), 0}});
    }
    for (const auto& [x, masks] : by_mask) {
      if (any_modifier.contains(x)) {
        continue;
      }
      std::set<unsigned> combined;
      for (const unsigned mask : masks) {
        for (const unsigned extra : ignored) {
          combined.insert(mask | extra);
        }
      }
      std::vector<XIGrabModifiers> modifiers;
      for (const unsigned mask : combined) {
        modifiers.push_back(XIGrabModifiers{static_cast<int>(mask), 0});
      }
      grab_key(x, std::move(modifiers));
    }
  }

  void grab_key(int x, std::vector<XIGrabModifiers> modifiers) {
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_KeyPress);
    XISetMask(bits.data(), XI_KeyRelease);
    // Raw events reach the grabbing client only through its grab.
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XIEventMask mask{master_, static_cast<int>(bits.size()), bits.data()};
    std::vector<XIGrabModifiers> asked = modifiers;
    const int failed =
        XIGrabKeycode(display_.get(), master_, x, root_, XIGrabModeSync, XIGrabModeAsync, False,
                      &mask, static_cast<int>(asked.size()), asked.data());
    if (failed != 0) {
      PARLIX_LOG_WARN(kX11BackendLog,
                      "X key {} could not be grabbed for {} of {} modifier sets (another client "
                      "holds them); it will not be swallowed there",
                      x, failed, asked.size());
    }
    applied_.push_back(AppliedGrab{x, std::move(modifiers)});
  }

  std::atomic<bool> dead_{false};
  DisplayPtr display_;
  int wake_fd_ = -1;
  int xi_opcode_ = 0;
  bool filtering_ = false;
  Window root_ = 0;
  int master_ = -1;
  std::vector<int> xtest_devices_;
  std::array<std::uint16_t, 256> code_of_{};
  // The user's keys that are down, posted keys not counted.
  std::array<bool, 256> down_{};
  // The keys whose last press a grab kept from the window.
  std::array<bool, 256> kept_{};
  unsigned command_mask_ = 0;
  unsigned option_mask_ = 0;
  unsigned num_lock_mask_ = 0;
  std::optional<Pending> pending_;
  // A key to post again once the grab has been answered.
  std::optional<int> replay_;
  std::vector<Grab> grabs_;
  std::vector<AppliedGrab> applied_;
};

class X11Backend final : public Backend {
 public:
  bool accessibility_trusted() override {
    const auto probe = probe_display();
    return probe.xinput2 && probe.xtest;
  }

  bool input_monitoring_granted() override { return probe_display().xinput2; }

  std::optional<std::vector<std::uint16_t>> mapped_keycodes() override {
    std::atomic<bool> dead{false};
    auto display = open_display(&dead);
    if (!display) {
      return std::nullopt;
    }
    std::array<std::uint16_t, 256> code_of{};
    read_key_codes(display.get(), code_of);
    if (dead) {
      return std::nullopt;
    }
    std::set<std::uint16_t> codes;
    for (const auto code : code_of) {
      if (code < kUnmappedKeyBase) codes.insert(code);
    }
    return std::vector<std::uint16_t>(codes.begin(), codes.end());
  }

  std::expected<std::unique_ptr<EventTap>, std::string> create_tap(TapKind kind) override {
    auto tap = X11Tap::open(kind);
    if (!tap) {
      return std::unexpected(tap.error());
    }
    return std::unique_ptr<EventTap>(std::move(*tap));
  }
};

}  // namespace

std::shared_ptr<Backend> make_x11_backend() { return std::make_shared<X11Backend>(); }

}  // namespace parlix::platform::keyboard
