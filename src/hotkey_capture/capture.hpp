#pragma once

// Turning what the user presses into a hotkey spec while the settings window records a new
// hotkey: the events the window is told ("hotkey-capture"), and the recording state that reads
// one keyboard event at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "hotkey/hotkey.hpp"
#include "json/json.hpp"

namespace parlix::shell {
class EmitterLike;
}  // namespace parlix::shell

namespace parlix::hotkey_capture {

inline constexpr std::string_view kLogTarget = "parlix_lib::hotkey_capture::macos";
inline constexpr std::string_view kCaptureEvent = "hotkey-capture";

struct HotkeyCaptureEvent {
  // What is held right now, as display symbols.
  struct Pending {
    std::string label;
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  // The capture ends with this spec.
  struct Captured {
    std::string spec;
    std::string label;
    friend bool operator==(const Captured&, const Captured&) = default;
  };
  // The combination cannot be used; the capture goes on.
  struct Rejected {
    std::string code;
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  // Escape, idleness or a lost keyboard; the capture ends.
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };

  std::variant<Pending, Captured, Rejected, Cancelled> value;

  friend bool operator==(const HotkeyCaptureEvent&, const HotkeyCaptureEvent&) = default;
};

// {"state":"pending","label"}, {"state":"captured","spec","label"},
// {"state":"rejected","code","message"}, {"state":"cancelled"}.
json::Value to_json(const HotkeyCaptureEvent& event);
// `Captured { spec: "Cmd+K", label: "⌘K" }`, as log lines show an event.
std::string debug_text(const HotkeyCaptureEvent& event);

// One keyboard event as the capture reads it; flags in the layout of the keyboard layer (kind
// bits and one bit per physical modifier key).
struct FlagsChanged {
  std::uint16_t keycode = 0;
  std::uint64_t flags = 0;
};
struct KeyDown {
  std::uint16_t keycode = 0;
  std::uint64_t flags = 0;
  bool autorepeat = false;
};
struct KeyUp {
  std::uint16_t keycode = 0;
};
using CaptureInput = std::variant<FlagsChanged, KeyDown, KeyUp>;

// The recording state of one capture. Not locked: its owner guards it.
class Capture {
 public:
  using Clock = std::chrono::steady_clock;

  Capture(bool allow_modifier_only, Clock::time_point now);

  std::optional<HotkeyCaptureEvent> apply(const CaptureInput& input, Clock::time_point now);

  // The time of the last keyboard input (creation before any).
  Clock::time_point last_input() const { return last_input_; }

  // "Cmd", "Ctrl", "Option", "Shift" for the kind bits of `flags`, in that order, then "Fn"
  // while the Fn key is held.
  std::vector<std::string> modifiers(std::uint64_t flags) const;

 private:
  struct MainDown {
    std::uint16_t keycode = 0;
    std::vector<std::string> modifiers;
  };
  struct Solo {
    std::uint16_t keycode = 0;
    // Another modifier went down while it was held.
    bool mixed = false;
  };

  std::optional<MainDown> main_down_;
  std::optional<Solo> solo_;
  bool allow_modifier_only_ = false;
  bool fn_held_ = false;
  Clock::time_point last_input_;
};

// The symbol of a modifier name after a leading "Left", then a leading "Right", is removed:
// "⌘", "⇧", "⌥", "⌃" (Ctrl and Control) or "Fn".
std::optional<std::string_view> modifier_label(std::string_view name);

// The modifier names, then each key's table name (or "Keycode<n>"), joined with "+".
std::string combo_spec(std::span<const std::string> modifiers, std::span<const std::uint16_t> keys);
// Each "+"-separated part as its modifier symbol, else its key label, without separators:
// "Cmd+Shift+K" gives "⌘⇧K".
std::string spec_label(std::string_view spec);
// Captured when the spec is usable (of any kind), else Rejected.
HotkeyCaptureEvent combo(std::span<const std::string> modifiers,
                         std::span<const std::uint16_t> keys);
HotkeyCaptureEvent rejected(const hotkey::HotkeyRejection& rejection);

// Emits "hotkey-capture" to every window; a failure is logged.
void emit(shell::EmitterLike& emitter, const HotkeyCaptureEvent& event);

}  // namespace parlix::hotkey_capture
