#include "platform/global_shortcut/x11_global_shortcut.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "logging.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "platform/keyboard/keysyms.hpp"
#include "runtime/thread_name.hpp"

namespace parlix::platform::global_shortcut {
namespace {

namespace kb = platform::keyboard;

constexpr std::string_view kTarget = "parlix_lib::platform::global_shortcut";
// The X protocol's error code for a grab that another client holds.
constexpr std::uint8_t kBadAccess = 10;
constexpr std::uint16_t kCoreModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL |
                                         XCB_MOD_MASK_1 | XCB_MOD_MASK_2 | XCB_MOD_MASK_3 |
                                         XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

struct ConnectionCloser {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  return name != nullptr ? name : "";
}

struct Grab {
  xcb_keycode_t key = 0;
  std::uint16_t modifiers = 0;
  friend auto operator<=>(const Grab&, const Grab&) = default;
};

struct Registration {
  hotkey::Shortcut shortcut;
  Handler handler;
  std::vector<Grab> grabs;
};

// What fires once the state lock is released.
struct Fire {
  Handler handler;
  ShortcutEvent event;
};

// One connection with what it has grabbed. `mutex` guards every member after it and every
// request made on the connection by the callers; the event thread takes it for each batch of
// events it reads.
struct Core {
  ~Core() {
    if (wake_fd >= 0) {
      close(wake_fd);
    }
  }

  std::atomic<bool> stop{false};
  int wake_fd = -1;

  std::mutex mutex;
  Connection connection;
  xcb_window_t root = 0;
  // The system key code of every X key.
  std::array<std::uint16_t, 256> code_of{};
  xcb_keycode_t min_key = 8;
  xcb_keycode_t max_key = 255;
  std::uint16_t super_mask = 0;
  std::uint16_t alt_mask = 0;
  std::uint16_t num_lock_mask = 0;
  std::map<std::uint32_t, Registration> registered;
  std::map<Grab, std::uint32_t> by_grab;
  // X keys whose accelerator is held down, so that their auto-repeats and release are known.
  std::map<xcb_keycode_t, std::uint32_t> pressed;
  // Events read ahead while telling an auto-repeat from a release.
  std::deque<Owned<xcb_generic_event_t>> backlog;

  void wake() const {
    if (wake_fd >= 0) {
      eventfd_write(wake_fd, 1);
    }
  }

  // Called with `mutex` held.
  void load_keyboard() {
    xcb_connection_t* c = connection.get();
    for (std::size_t x = 0; x < code_of.size(); ++x) {
      code_of[x] = static_cast<std::uint16_t>(kb::kUnmappedKeyBase + x);
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    min_key = std::max<xcb_keycode_t>(setup->min_keycode, 8);
    max_key = setup->max_keycode;
    super_mask = alt_mask = num_lock_mask = 0;
    if (max_key < min_key) {
      return;
    }
    const auto count = static_cast<std::uint8_t>(max_key - min_key + 1);
    Owned<xcb_get_keyboard_mapping_reply_t> mapping(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, min_key, count), nullptr));
    if (mapping) {
      const int per_key = mapping->keysyms_per_keycode;
      const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
      const int total = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
      for (int x = min_key; x <= max_key; ++x) {
        const int row = (x - min_key) * per_key;
        // Group 1 is in columns 0 and 1, group 2 in columns 2 and 3.
        const std::array<std::uint32_t, 2> first_levels{
            per_key > 0 && row < total ? keysyms[row] : 0u,
            per_key > 2 && row + 2 < total ? keysyms[row + 2] : 0u};
        code_of[static_cast<std::size_t>(x)] =
            kb::keycode_for_x_key(static_cast<std::uint8_t>(x), first_levels);
      }
    }
    Owned<xcb_get_modifier_mapping_reply_t> modifiers(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (!modifiers) {
      return;
    }
    const int per_modifier = modifiers->keycodes_per_modifier;
    const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(modifiers.get());
    // The bit that carries the left key, else the right one.
    const auto mask_of = [&](std::uint16_t code) -> std::uint16_t {
      for (int mod = 0; mod < 8; ++mod) {
        for (int k = 0; k < per_modifier; ++k) {
          const xcb_keycode_t x = keys[mod * per_modifier + k];
          if (x != 0 && code_of[x] == code) {
            return static_cast<std::uint16_t>(1u << mod);
          }
        }
      }
      return 0;
    };
    super_mask = mask_of(kb::kKeyLeftCommand);
    if (super_mask == 0) {
      super_mask = mask_of(kb::kKeyRightCommand);
    }
    alt_mask = mask_of(kb::kKeyLeftOption);
    if (alt_mask == 0) {
      alt_mask = mask_of(kb::kKeyRightOption);
    }
    num_lock_mask = mask_of(71);
  }

  std::vector<xcb_keycode_t> x_keys_for(std::uint16_t code) const {
    std::vector<xcb_keycode_t> keys;
    for (int x = min_key; x <= max_key; ++x) {
      if (code_of[static_cast<std::size_t>(x)] == code) {
        keys.push_back(static_cast<xcb_keycode_t>(x));
      }
    }
    return keys;
  }

  // The lock states an accelerator must fire in.
  std::vector<std::uint16_t> lock_combinations() const {
    std::vector<std::uint16_t> masks{0, XCB_MOD_MASK_LOCK};
    if (num_lock_mask != 0) {
      masks.push_back(num_lock_mask);
      masks.push_back(static_cast<std::uint16_t>(num_lock_mask | XCB_MOD_MASK_LOCK));
    }
    return masks;
  }

  std::uint16_t ignored_modifiers() const {
    return static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num_lock_mask);
  }

  std::expected<std::vector<Grab>, std::string> grabs_for(const hotkey::Shortcut& shortcut) const {
    std::uint16_t mask = 0;
    if ((shortcut.modifiers & hotkey::kModShift) != 0) {
      mask |= XCB_MOD_MASK_SHIFT;
    }
    if ((shortcut.modifiers & hotkey::kModControl) != 0) {
      mask |= XCB_MOD_MASK_CONTROL;
    }
    if ((shortcut.modifiers & hotkey::kModAlt) != 0) {
      if (alt_mask == 0) {
        return std::unexpected("no X modifier carries Alt");
      }
      mask |= alt_mask;
    }
    if ((shortcut.modifiers & hotkey::kModSuper) != 0) {
      if (super_mask == 0) {
        return std::unexpected("no X modifier carries Super");
      }
      mask |= super_mask;
    }
    const auto keys = x_keys_for(shortcut.key.code);
    if (keys.empty()) {
      return std::unexpected(
          fmt::format("no key of this keyboard gives {}", std::string_view(shortcut.key.name)));
    }
    std::vector<Grab> grabs;
    for (const auto key : keys) {
      for (const auto locks : lock_combinations()) {
        grabs.push_back({key, static_cast<std::uint16_t>(mask | locks)});
      }
    }
    return grabs;
  }

  // A round trip: when it returns, the server has carried out every request sent before, so a
  // key given up here can be grabbed by another client at once.
  void sync() {
    std::free(xcb_get_input_focus_reply(connection.get(), xcb_get_input_focus(connection.get()),
                                        nullptr));
  }

  void ungrab(const std::vector<Grab>& grabs) {
    for (const auto& grab : grabs) {
      xcb_ungrab_key(connection.get(), grab.key, root, grab.modifiers);
      by_grab.erase(grab);
    }
  }

  // Grabs all or nothing.
  std::expected<std::vector<Grab>, std::string> grab(const hotkey::Shortcut& shortcut) {
    auto grabs = grabs_for(shortcut);
    if (!grabs) {
      return std::unexpected(std::move(grabs.error()));
    }
    xcb_connection_t* c = connection.get();
    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(grabs->size());
    for (const auto& g : *grabs) {
      cookies.push_back(xcb_grab_key_checked(c, 1, root, g.modifiers, g.key, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
    }
    std::optional<std::uint8_t> failure;
    for (const auto cookie : cookies) {
      Owned<xcb_generic_error_t> error(xcb_request_check(c, cookie));
      if (error && !failure) {
        failure = error->error_code;
      }
    }
    if (xcb_connection_has_error(c) != 0) {
      return std::unexpected("the connection to the X server was lost");
    }
    if (failure) {
      // Ungrabbing what another client holds leaves its grab alone; what this connection held
      // before for another accelerator, or for this one before a keyboard change, stays.
      for (const auto& g : *grabs) {
        if (!by_grab.contains(g)) {
          xcb_ungrab_key(c, g.key, root, g.modifiers);
        }
      }
      sync();
      if (*failure == kBadAccess) {
        return std::unexpected(already_registered(shortcut));
      }
      return std::unexpected(fmt::format("the X server refused the grab of {} (error {})",
                                         display(shortcut), static_cast<int>(*failure)));
    }
    return grabs;
  }

  void index(std::uint32_t id, const std::vector<Grab>& grabs) {
    for (const auto& g : grabs) {
      by_grab[g] = id;
    }
  }

  // After a keyboard-mapping change the same accelerators may sit on other keys. The X server
  // also reports a change, with nothing changed, when keys start coming from another keyboard
  // (the first XTest key on a fresh server, for one), and the key that completes an accelerator
  // follows within milliseconds: so an accelerator whose keys stay keeps its grab untouched, and
  // one that moves is grabbed on its new keys before its old ones are let go. Grabbing again what
  // this connection holds replaces its own grab; no press finds the accelerator ungrabbed.
  void regrab_all() {
    bool changed = false;
    for (auto& [id, registration] : registered) {
      if (const auto wanted = grabs_for(registration.shortcut);
          wanted && *wanted == registration.grabs) {
        continue;
      }
      changed = true;
      auto grabs = grab(registration.shortcut);
      if (!grabs) {
        PARLIX_LOG_WARN(kTarget, "global shortcut {} lost after a keyboard change: {}",
                        display(registration.shortcut), grabs.error());
        registration.grabs.clear();
        continue;
      }
      registration.grabs = std::move(*grabs);
      index(id, registration.grabs);
    }
    if (!changed) {
      return;
    }
    std::set<Grab> kept;
    for (const auto& [id, registration] : registered) {
      kept.insert(registration.grabs.begin(), registration.grabs.end());
    }
    for (const auto& [held, id] : by_grab) {
      if (!kept.contains(held)) {
        xcb_ungrab_key(connection.get(), held.key, root, held.modifiers);
      }
    }
    by_grab.clear();
    for (const auto& [id, registration] : registered) {
      index(id, registration.grabs);
    }
    // A key held down keeps its active grab through the change, so its release still comes
    // here and is reported: `pressed` stays.
    xcb_flush(connection.get());
  }

  Owned<xcb_generic_event_t> next_event() {
    if (!backlog.empty()) {
      auto event = std::move(backlog.front());
      backlog.pop_front();
      return event;
    }
    return Owned<xcb_generic_event_t>(xcb_poll_for_event(connection.get()));
  }

  void on_key(const xcb_key_press_event_t& key, bool press, std::vector<Fire>& fire) {
    if (press) {
      if (pressed.contains(key.detail)) {
        return;  // an auto-repeat
      }
      const auto modifiers = static_cast<std::uint16_t>(key.state & kCoreModifiers);
      const Grab grab{key.detail,
                      static_cast<std::uint16_t>(modifiers & ~ignored_modifiers() & 0xffff)};
      // The grab that matched was taken with the lock bits the event carries.
      std::optional<std::uint32_t> id;
      for (const auto locks : lock_combinations()) {
        const Grab exact{key.detail, static_cast<std::uint16_t>(grab.modifiers | locks)};
        if (const auto it = by_grab.find(exact); it != by_grab.end()) {
          id = it->second;
          break;
        }
      }
      if (!id) {
        return;
      }
      const auto& registration = registered.at(*id);
      pressed[key.detail] = *id;
      fire.push_back({registration.handler, {registration.shortcut, ShortcutState::Pressed}});
      return;
    }
    const auto it = pressed.find(key.detail);
    if (it == pressed.end()) {
      return;
    }
    // The X server reports an auto-repeat as a release followed at once by a press with the
    // same time.
    if (auto following = next_event()) {
      const auto type = following->response_type & 0x7f;
      const auto* next = reinterpret_cast<const xcb_key_press_event_t*>(following.get());
      if (type == XCB_KEY_PRESS && next->detail == key.detail && next->time == key.time) {
        return;
      }
      backlog.push_front(std::move(following));
    }
    const auto id = it->second;
    pressed.erase(it);
    if (const auto found = registered.find(id); found != registered.end()) {
      fire.push_back({found->second.handler, {found->second.shortcut, ShortcutState::Released}});
    }
  }

  // Called with `mutex` held.
  void drain(std::vector<Fire>& fire) {
    while (auto event = next_event()) {
      switch (event->response_type & 0x7f) {
        case XCB_KEY_PRESS:
          on_key(*reinterpret_cast<const xcb_key_press_event_t*>(event.get()), true, fire);
          break;
        case XCB_KEY_RELEASE:
          on_key(*reinterpret_cast<const xcb_key_press_event_t*>(event.get()), false, fire);
          break;
        case XCB_MAPPING_NOTIFY: {
          const auto* mapping = reinterpret_cast<const xcb_mapping_notify_event_t*>(event.get());
          if (mapping->request != XCB_MAPPING_POINTER) {
            load_keyboard();
            regrab_all();
          }
          break;
        }
        default:
          // Errors of unchecked ungrabs, and events nobody asked for.
          break;
      }
    }
  }
};

void run_events(const std::shared_ptr<Core>& core) {
  const int x_fd = xcb_get_file_descriptor(core->connection.get());
  while (!core->stop.load()) {
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {core->wake_fd, POLLIN, 0}};
    const int ready = poll(fds, 2, 1000);
    if (ready < 0 && errno != EINTR) {
      PARLIX_LOG_WARN(kTarget, "global shortcuts stopped: poll: {}", std::strerror(errno));
      return;
    }
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      eventfd_t count = 0;
      eventfd_read(core->wake_fd, &count);
    }
    std::vector<Fire> fire;
    bool dead = false;
    {
      std::lock_guard lock(core->mutex);
      core->drain(fire);
      dead = xcb_connection_has_error(core->connection.get()) != 0;
    }
    for (const auto& f : fire) {
      try {
        if (f.handler) {
          f.handler(f.event);
        }
      } catch (const std::exception& e) {
        PARLIX_LOG_ERROR(kTarget, "global shortcut handler failed: {}", e.what());
      } catch (...) {
        PARLIX_LOG_ERROR(kTarget, "global shortcut handler failed");
      }
    }
    if (dead) {
      PARLIX_LOG_WARN(kTarget, "global shortcuts stopped: the connection to the X server was lost");
      return;
    }
  }
}

class X11GlobalShortcut final : public GlobalShortcut {
 public:
  ~X11GlobalShortcut() override {
    std::lock_guard lock(ops_mutex_);
    stop_thread();
  }

  std::expected<void, std::string> register_shortcut(const hotkey::Shortcut& shortcut,
                                                     Handler handler) override {
    std::lock_guard ops(ops_mutex_);
    if (auto connected = ensure_connected(); !connected) {
      return std::unexpected(std::move(connected.error()));
    }
    {
      std::lock_guard lock(core_->mutex);
      if (core_->registered.contains(shortcut.id)) {
        return std::unexpected(already_registered(shortcut));
      }
      auto grabs = core_->grab(shortcut);
      if (!grabs) {
        return std::unexpected(std::move(grabs.error()));
      }
      core_->index(shortcut.id, *grabs);
      core_->registered.emplace(shortcut.id,
                                Registration{shortcut, std::move(handler), std::move(*grabs)});
      xcb_flush(core_->connection.get());
    }
    // Replies read above may have brought events along; the event thread must look.
    core_->wake();
    return {};
  }

  std::expected<void, std::string> unregister(const hotkey::Shortcut& shortcut) override {
    std::lock_guard ops(ops_mutex_);
    if (!core_) {
      return std::unexpected(not_registered(shortcut));
    }
    {
      std::lock_guard lock(core_->mutex);
      const auto it = core_->registered.find(shortcut.id);
      if (it == core_->registered.end()) {
        return std::unexpected(not_registered(shortcut));
      }
      core_->ungrab(it->second.grabs);
      std::erase_if(core_->pressed, [&](const auto& held) { return held.second == shortcut.id; });
      core_->registered.erase(it);
      core_->sync();
    }
    core_->wake();
    return {};
  }

  bool is_registered(const hotkey::Shortcut& shortcut) const override {
    std::lock_guard ops(ops_mutex_);
    if (!core_) {
      return false;
    }
    std::lock_guard lock(core_->mutex);
    return core_->registered.contains(shortcut.id);
  }

 private:
  // Called with ops_mutex_ held.
  std::expected<void, std::string> ensure_connected() {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      if (xcb_connection_has_error(core_->connection.get()) == 0) {
        return {};
      }
    }
    // A lost server took every grab with it; start over on a new connection.
    stop_thread();

    auto core = std::make_shared<Core>();
    core->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->wake_fd < 0) {
      return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
    }
    int screen_number = 0;
    core->connection.reset(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(core->connection.get()) != 0) {
      return std::unexpected(fmt::format("cannot open X display \"{}\"", display_name()));
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(core->connection.get()));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
      xcb_screen_next(&screens);
    }
    if (screens.rem <= 0) {
      return std::unexpected(
          fmt::format("X display \"{}\" has no screen {}", display_name(), screen_number));
    }
    core->root = screens.data->root;
    {
      std::lock_guard lock(core->mutex);
      core->load_keyboard();
    }
    try {
      thread_ = runtime::spawn_thread("global-shortcut", [core] { run_events(core); });
    } catch (const std::system_error& e) {
      return std::unexpected(fmt::format("cannot start the global-shortcut thread: {}", e.what()));
    }
    core_ = std::move(core);
    return {};
  }

  // Called with ops_mutex_ held; the thread takes only the core's mutex, never this one.
  void stop_thread() {
    if (core_) {
      core_->stop = true;
      core_->wake();
    }
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        // Dropped from one of its own handlers: the thread ends by itself and keeps its core.
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    core_.reset();
  }

  mutable std::mutex ops_mutex_;
  std::shared_ptr<Core> core_;
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<GlobalShortcut> make_x11_global_shortcut() {
  return std::make_shared<X11GlobalShortcut>();
}

}  // namespace parlix::platform::global_shortcut
