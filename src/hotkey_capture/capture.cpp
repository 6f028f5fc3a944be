/*
 * Turns keyboard events into the steps and the outcome of recording a hotkey. Capture::apply()
 * takes one event at a time and may return news for the window: what is held, a finished spec, a
 * rejection or a cancellation. It tracks a modifier that may be captured alone, and a main key
 * that is captured with its modifiers once it is released or joined by a second key. combo()
 * builds the spec and lets hotkey::validate() judge it. emit() sends an event as JSON and logs its
 * debug text.
 */
#include "hotkey_capture/capture.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "logging.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "platform/shell/emitter.hpp"

namespace parlix::hotkey_capture {
namespace {

namespace kb = platform::keyboard;

// The spec a modifier key pressed and released alone is captured as.
std::string_view lone_modifier_spec(std::uint16_t keycode) {
  switch (keycode) {
    case kb::kKeyRightCommand:
      return "RightCmd";
    case kb::kKeyLeftCommand:
      return "LeftCmd";
    case kb::kKeyLeftShift:
      return "LeftShift";
    case kb::kKeyLeftOption:
      return "LeftOption";
    case kb::kKeyLeftControl:
      return "LeftControl";
    case kb::kKeyRightShift:
      return "RightShift";
    case kb::kKeyRightOption:
      return "RightOption";
    case kb::kKeyRightControl:
      return "RightControl";
    case kb::kKeyFn:
      return "Fn";
    // Caps Lock does not get here from apply(), which rejects it before it can become the lone
    // modifier.
    default:
      return "";
  }
}

// The left-hand key of a right-hand modifier's kind. X clients that post keys (xdotool, input
// tools) set a modifier's state with the kind's first key, the left one, before they press the
// right-hand key itself, so a right-hand key pressed over its own left one is still pressed alone.
std::optional<std::uint16_t> left_of(std::uint16_t keycode) {
  switch (keycode) {
    case kb::kKeyRightCommand:
      return kb::kKeyLeftCommand;
    case kb::kKeyRightShift:
      return kb::kKeyLeftShift;
    case kb::kKeyRightOption:
      return kb::kKeyLeftOption;
    case kb::kKeyRightControl:
      return kb::kKeyLeftControl;
    // An empty optional equals no keycode, so the comparison in apply() fails for left-hand keys
    // and Fn.
    default:
      return std::nullopt;
  }
}

// A key missing from the table still gets a name, such as "Keycode200", so it can be shown and
// then judged by validate().
std::string key_name(std::uint16_t keycode) {
  for (const auto& entry : hotkey::KEY_TABLE) {
    if (entry.keycode == keycode) {
      return std::string(entry.name);
    }
  }
  return fmt::format("Keycode{}", keycode);
}

HotkeyCaptureEvent captured(std::string spec) {
  // The label is made first, because the spec is moved away in the next statement.
  auto label = spec_label(spec);
  return {HotkeyCaptureEvent::Captured{std::move(spec), std::move(label)}};
}

// Shows what is held without validating it, so a pending label may belong to a combination that is
// later rejected.
HotkeyCaptureEvent pending(std::span<const std::string> modifiers,
                           std::span<const std::uint16_t> keys) {
  return {HotkeyCaptureEvent::Pending{spec_label(combo_spec(modifiers, keys))}};
}

}  // namespace

json::Value to_json(const HotkeyCaptureEvent& event) {
  json::Value out = json::Value::object();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The final else takes whatever is not named before it, so a new alternative needs its own
        // branch here and in debug_text().
        if constexpr (std::is_same_v<E, HotkeyCaptureEvent::Pending>) {
          out["state"] = "pending";
          out["label"] = e.label;
        } else if constexpr (std::is_same_v<E, HotkeyCaptureEvent::Captured>) {
          out["state"] = "captured";
          out["spec"] = e.spec;
          out["label"] = e.label;
        } else if constexpr (std::is_same_v<E, HotkeyCaptureEvent::Rejected>) {
          out["state"] = "rejected";
          out["code"] = e.code;
          out["message"] = e.message;
        } else {
          out["state"] = "cancelled";
        }
      },
      event.value);
  return out;
}

std::string debug_text(const HotkeyCaptureEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, HotkeyCaptureEvent::Pending>) {
          return fmt::format("Pending {{ label: {} }}", json::debug_quoted(e.label));
        } else if constexpr (std::is_same_v<E, HotkeyCaptureEvent::Captured>) {
          return fmt::format("Captured {{ spec: {}, label: {} }}", json::debug_quoted(e.spec),
                             json::debug_quoted(e.label));
        } else if constexpr (std::is_same_v<E, HotkeyCaptureEvent::Rejected>) {
          return fmt::format("Rejected {{ code: {}, message: {} }}", json::debug_quoted(e.code),
                             json::debug_quoted(e.message));
        } else {
          return "Cancelled";
        }
      },
      event.value);
}

Capture::Capture(bool allow_modifier_only, Clock::time_point now)
    : allow_modifier_only_(allow_modifier_only), last_input_(now) {}

// The order is fixed, so the spec does not depend on which modifier was pressed first. Fn comes
// from fn_held_, which apply() keeps up to date, and not from the flags.
std::vector<std::string> Capture::modifiers(std::uint64_t flags) const {
  std::vector<std::string> names;
  if ((flags & kb::kFlagCommand) != 0) names.emplace_back("Cmd");
  if ((flags & kb::kFlagControl) != 0) names.emplace_back("Ctrl");
  if ((flags & kb::kFlagOption) != 0) names.emplace_back("Option");
  if ((flags & kb::kFlagShift) != 0) names.emplace_back("Shift");
  if (fn_held_) names.emplace_back("Fn");
  return names;
}

std::optional<HotkeyCaptureEvent> Capture::apply(const CaptureInput& input, Clock::time_point now) {
  // Set before any filtering, so ignored events such as autorepeats also count as input.
  last_input_ = now;
  if (const auto* flags_changed = std::get_if<FlagsChanged>(&input)) {
    const auto keycode = flags_changed->keycode;
    if (!kb::is_modifier_key(keycode)) {
      return std::nullopt;
    }
    if (keycode == kb::kKeyCapsLock) {
      // Returned before the state is touched, so the held keys stay as they were and the recording
      // can go on.
      return rejected(hotkey::HotkeyRejection::ToggleKey("CapsLock"));
    }
    // The side bit tells press from release for this very key. The kind bit would not: it stays
    // set when right Command is released while the left one is held.
    const bool down = (flags_changed->flags & kb::modifier_side_bit(keycode)) != 0;
    if (keycode == kb::kKeyFn) {
      fn_held_ = down;
    }
    if (solo_) {
      if (down && !solo_->mixed && left_of(keycode) == solo_->keycode) {
        // Left Command followed by right Command moves the candidate to the right key, still
        // unmixed, so releasing that key captures "RightCmd".
        solo_ = Solo{keycode, false};
      } else if (down) {
        // With Shift held, pressing Command spoils the candidate, and releasing Shift then
        // captures nothing.
        solo_->mixed = true;
      } else if (keycode == solo_->keycode) {
        // Copied because the candidate is cleared whether or not it gets captured.
        const Solo candidate = *solo_;
        solo_.reset();
        if (!candidate.mixed && allow_modifier_only_) {
          return captured(std::string(lone_modifier_spec(candidate.keycode)));
        }
      }
    } else if (down) {
      solo_ = Solo{keycode, false};
    }
    const auto names = modifiers(flags_changed->flags);
    // The label follows the modifiers held now, but those saved with the main key stay as they
    // were at its press. Releasing Command before K therefore still captures "Cmd+K".
    if (main_down_) {
      const std::uint16_t key = main_down_->keycode;
      return pending(names, std::span(&key, 1));
    }
    // Once the last modifier is released the names are empty, and so is the label.
    return pending(names, {});
  }

  if (const auto* down = std::get_if<KeyDown>(&input)) {
    // A held key repeats, and a repeat must not be taken for a new press.
    if (down->autorepeat) {
      return std::nullopt;
    }
    // Checked before the key is stored, so Escape cancels with any modifiers and cannot become
    // part of a hotkey.
    if (down->keycode == kb::kKeyEscape) {
      return HotkeyCaptureEvent{HotkeyCaptureEvent::Cancelled{}};
    }
    // An ordinary key ends the lone candidate; otherwise releasing Command after Command+K would
    // capture "LeftCmd" as well.
    solo_.reset();
    // The first key is kept until its release or a second key decides the combination. Another
    // press of the same key just refreshes the modifiers.
    if (!main_down_ || main_down_->keycode == down->keycode) {
      main_down_ = MainDown{down->keycode, modifiers(down->flags)};
      return pending(main_down_->modifiers, std::span(&main_down_->keycode, 1));
    }
    // Keys stay in the order pressed, so A then B gives "A+B", with the modifiers of the second
    // press. The main key is cleared, so the releases that follow report nothing.
    const std::array<std::uint16_t, 2> keys{main_down_->keycode, down->keycode};
    main_down_.reset();
    return combo(modifiers(down->flags), keys);
  }

  const auto& up = std::get<KeyUp>(input);
  if (main_down_ && main_down_->keycode == up.keycode) {
    // A release carries no flags, so the modifiers saved at the press are used. They are taken out
    // before the reset destroys them.
    const auto names = std::move(main_down_->modifiers);
    main_down_.reset();
    return combo(names, std::span(&up.keycode, 1));
  }
  return std::nullopt;
}

std::optional<std::string_view> modifier_label(std::string_view name) {
  if (name.starts_with("Left")) name.remove_prefix(4);
  if (name.starts_with("Right")) name.remove_prefix(5);
  if (name == "Cmd") return "⌘";
  if (name == "Shift") return "⇧";
  if (name == "Option") return "⌥";
  if (name == "Ctrl" || name == "Control") return "⌃";
  if (name == "Fn") return "Fn";
  // Tells spec_label() to treat the part as a main key.
  return std::nullopt;
}

std::string combo_spec(std::span<const std::string> modifiers,
                       std::span<const std::uint16_t> keys) {
  // The separator is added only before a part that follows another, so modifiers alone or a key
  // alone give no stray plus sign.
  std::string spec;
  const auto add = [&](std::string_view part) {
    if (!spec.empty()) spec += '+';
    spec += part;
  };
  for (const auto& name : modifiers) add(name);
  for (const auto key : keys) add(key_name(key));
  return spec;
}

std::string spec_label(std::string_view spec) {
  std::string label;
  // A pending event with nothing held has an empty spec. Without this return the loop would look
  // up one empty part as a key.
  if (spec.empty()) return label;
  std::size_t start = 0;
  for (;;) {
    const auto plus = spec.find('+', start);
    const auto part =
        spec.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (const auto symbol = modifier_label(part)) {
      label += *symbol;
    } else {
      label += hotkey::main_key_label(part);
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return label;
}

HotkeyCaptureEvent combo(std::span<const std::string> modifiers,
                         std::span<const std::uint16_t> keys) {
  auto spec = combo_spec(modifiers, keys);
  // The verdict alone is used: the spec is captured exactly as built here.
  if (auto valid = hotkey::validate(spec); !valid) {
    return rejected(valid.error());
  }
  return captured(std::move(spec));
}

HotkeyCaptureEvent rejected(const hotkey::HotkeyRejection& rejection) {
  return {HotkeyCaptureEvent::Rejected{std::string(rejection.code()), rejection.display()}};
}

void emit(shell::EmitterLike& emitter, const HotkeyCaptureEvent& event) {
  PARLIX_LOG_DEBUG(kLogTarget, "hotkey capture: {}", debug_text(event));
  // A failed send is logged and dropped; the caller is not told.
  if (auto sent = emitter.emit_json(kCaptureEvent, to_json(event)); !sent) {
    PARLIX_LOG_WARN(kLogTarget, "hotkey capture: failed to emit {}: {}", debug_text(event),
                    sent.error());
  }
}

}  // namespace parlix::hotkey_capture
