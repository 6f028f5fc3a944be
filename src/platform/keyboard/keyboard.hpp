#pragma once

// The keyboard event tap: global key and modifier events from every application, with the
// power to swallow chosen keys and to post a key again.
//
// Key codes are the system's own key-code space (the virtual key codes of the hotkey tables,
// `keysyms.hpp` maps them to X keysyms); a key that has no such code is
// `kUnmappedKeyBase` + its X key code. Flags are one word in the layout of the hotkey tables:
// one bit per modifier kind and one per physical modifier key.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlix::platform::keyboard {

inline constexpr std::uint16_t kUnmappedKeyBase = 256;

inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;
inline constexpr std::uint64_t kFlagFn = 0x800000;
inline constexpr std::uint64_t kStandardFlagMask = 0x1E0000;

inline constexpr std::uint16_t kKeyRightCommand = 54;
inline constexpr std::uint16_t kKeyLeftCommand = 55;
inline constexpr std::uint16_t kKeyLeftShift = 56;
inline constexpr std::uint16_t kKeyCapsLock = 57;
inline constexpr std::uint16_t kKeyLeftOption = 58;
inline constexpr std::uint16_t kKeyLeftControl = 59;
inline constexpr std::uint16_t kKeyRightShift = 60;
inline constexpr std::uint16_t kKeyRightOption = 61;
inline constexpr std::uint16_t kKeyRightControl = 62;
inline constexpr std::uint16_t kKeyFn = 63;
inline constexpr std::uint16_t kKeyEscape = 53;

// Key codes 54 to 63 are the modifier keys; their events are flag changes, not key presses.
constexpr bool is_modifier_key(std::uint16_t keycode) { return keycode >= 54 && keycode <= 63; }

// The modifier-kind bit of a modifier key (0 for Caps Lock and for every other key).
constexpr std::uint64_t modifier_kind_bit(std::uint16_t keycode) {
  switch (keycode) {
    case kKeyRightCommand:
    case kKeyLeftCommand:
      return kFlagCommand;
    case kKeyLeftShift:
    case kKeyRightShift:
      return kFlagShift;
    case kKeyLeftOption:
    case kKeyRightOption:
      return kFlagOption;
    case kKeyLeftControl:
    case kKeyRightControl:
      return kFlagControl;
    case kKeyFn:
      return kFlagFn;
    default:
      return 0;
  }
}

// The bit that tells that this physical modifier key is down.
constexpr std::uint64_t modifier_side_bit(std::uint16_t keycode) {
  switch (keycode) {
    case kKeyRightCommand:
      return 0x10;
    case kKeyLeftCommand:
      return 0x8;
    case kKeyLeftShift:
      return 0x2;
    case kKeyLeftOption:
      return 0x20;
    case kKeyLeftControl:
      return 0x1;
    case kKeyRightShift:
      return 0x4;
    case kKeyRightOption:
      return 0x40;
    case kKeyRightControl:
      return 0x2000;
    case kKeyFn:
      return kFlagFn;
    default:
      return 0;
  }
}

enum class EventType { KeyDown, KeyUp, FlagsChanged };

struct KeyEvent {
  EventType type = EventType::KeyDown;
  std::uint16_t keycode = 0;
  // The modifiers held after this event.
  std::uint64_t flags = 0;
  bool autorepeat = false;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// What the tap does with one event.
struct Verdict {
  // Keep the event from the focused application (a filtering tap only).
  bool consume = false;
  // Post a press and a release of the event's key after it (a filtering tap only).
  std::optional<std::uint64_t> replay_flags;

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// A key the tap must be able to swallow. Without `flags` the key is taken with any modifiers;
// with them, only while exactly those standard modifiers are held.
struct Grab {
  std::uint16_t keycode = 0;
  std::optional<std::uint64_t> flags;

  friend bool operator==(const Grab&, const Grab&) = default;
};

enum class TapKind { ListenOnly, Active };

// One keyboard tap, bound to the thread that created it: every call except wake() belongs to
// that thread.
class EventTap {
 public:
  using Handler = std::function<Verdict(const KeyEvent&)>;

  virtual ~EventTap() = default;

  // An active tap can swallow and post keys; a listen-only tap only watches.
  virtual bool filtering() const = 0;

  // Waits for events for at most `slice`, hands each to `handler` and acts on its verdict.
  // Returns early after wake(). An error means the tap is gone for good (display lost).
  virtual std::expected<void, std::string> run_for(std::chrono::milliseconds slice,
                                                   const Handler& handler) = 0;

  // Whether the user holds the key right now (events the program posted itself not counted).
  virtual bool key_held(std::uint16_t keycode) const = 0;

  // Replaces the set of keys that may be swallowed. A listen-only tap ignores it.
  virtual void set_grabs(std::vector<Grab> grabs) = 0;

  // Makes a running run_for return soon; safe from any thread.
  virtual void wake() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Whether the program may swallow and post keys (an active tap can be made).
  virtual bool accessibility_trusted() = 0;
  // Whether the program may watch the keyboard at all.
  virtual bool input_monitoring_granted() = 0;
  // A tap bound to the calling thread, or why none could be made.
  virtual std::expected<std::unique_ptr<EventTap>, std::string> create_tap(TapKind kind) = 0;
  // The system key codes that some key of the current keyboard map carries, in ascending
  // order, or none when the map cannot be read. A laptop without a right Super key lacks
  // kKeyRightCommand here.
  virtual std::optional<std::vector<std::uint16_t>> mapped_keycodes() = 0;
};

// The process-wide backend: the X11 one unless a test installed another.
std::shared_ptr<Backend> backend();
// Replaces the process-wide backend; nullptr brings back the X11 one.
void install_backend(std::shared_ptr<Backend> replacement);

}  // namespace parlix::platform::keyboard
