/*
 * Types text into the front application one character at a time and watches for the user's own
 * input meanwhile. type_text turns each code point into a press and a release from one source, and
 * checks again before each whether it may go on. KeyGuard runs run_guard on a detached thread;
 * both hold the same GuardFlags, where the watch or the Escape callback sets user_input and
 * releasing the guard sets shutdown. type_text does not read these flags itself: a caller that
 * wants the guard to stop the typing has to pass user_input on through should_stop.
 */
#include "typing/typing.hpp"

#include <unistd.h>

#include <system_error>
#include <thread>
#include <utility>

#include "hotkey/shortcut.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "platform/front_app/front_app.hpp"
#include "platform/global_shortcut/global_shortcut.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "runtime/thread_name.hpp"

namespace parlix::typing {
namespace {

using platform::keyboard::kStandardFlagMask;
using platform::keyboard::UnicodeKeyEvent;
using platform::keyboard::UserInputEvent;
using text_delivery::DeliveryError;
using text_delivery::StopCause;
using text_delivery::Stopped;

// Together with kAfterCharacter this sets the pace: 100 characters take at least 1.3 s.
constexpr auto kPressToRelease = std::chrono::milliseconds(3);
constexpr auto kAfterCharacter = std::chrono::milliseconds(10);
// The longest that KeyGuard::start blocks its caller while the thread sets up its watch.
constexpr auto kGuardReady = std::chrono::milliseconds(500);
// One turn of the watch loop; shutdown is looked at between turns, so this bounds how late the
// thread notices it.
constexpr auto kGuardSlice = std::chrono::milliseconds(50);

// DEL and the C1 range count as well as C0: U+007F and U+009B are dropped, U+0020 and U+00A0 are
// not.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Encodes one code point by its size: below 0x80 one byte, below 0x800 two, below 0x10000 three,
// else four. U+00E9 gives C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29. Surrogates and
// values past U+10FFFF are not checked for, so the caller passes decoded code points.
void append_utf8(std::string& out, char32_t c) {
  const auto v = static_cast<std::uint32_t>(c);
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
  } else if (v < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (v >> 6)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else if (v < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (v >> 12)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (v >> 18)));
    out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  }
}

// `typed` counts finished characters, so a caller can tell how much of the text got through before
// the stop.
DeliveryError stopped(std::uint64_t typed, std::uint64_t total, StopCause cause) {
  return Stopped{typed, total, std::move(cause)};
}

// Whether the front application is another one than at the start: only presence and process
// id count, names may change with the window title.
bool front_changed(const std::optional<std::int32_t>& before,
                   const std::optional<std::int32_t>& now) {
  // No front application both times counts as unchanged; one appearing or vanishing counts as a
  // change, as does 10 becoming 11.
  return before.has_value() != now.has_value() || (before && now && *before != *now);
}

// The typing codes are left out because the watch also sees the keys that type_text presses, which
// would otherwise stop their own delivery.
bool is_user_input(const UserInputEvent& event) {
  switch (event.kind) {
    case UserInputEvent::Kind::Key:
      return !event.repeat && !platform::keyboard::is_typing_keycode(event.detail);
    case UserInputEvent::Kind::Button:
      // 4 to 7 are the scroll wheel's; 8 up are the side buttons.
      return (event.detail >= 1 && event.detail <= 3) || event.detail >= 8;
  }
  return false;
}

}  // namespace

// Splits first and filters after, so a control character inside a word joins its two halves, while
// one that is white space, such as Tab, separates words.
std::string normalize_for_typing(std::string_view text) {
  std::string out;
  for (const auto word : json::split_white_space(text)) {
    std::string kept;
    std::size_t pos = 0;
    while (pos < word.size()) {
      const auto c = json::next_code_point(word, pos);
      if (c && !is_control(*c)) append_utf8(kept, *c);
    }
    // Tested before the separator is added: a word made of controls alone would otherwise leave
    // two spaces in a row.
    if (kept.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += kept;
  }
  return out;
}

// Builds the event and posts nothing; type_text posts it through the same source.
std::expected<UnicodeKeyEvent, std::string> post_char(platform::keyboard::TypingSource& source,
                                                      char32_t character, bool down) {
  auto event = source.key_event(character, down);
  if (!event) return std::unexpected(event.error());
  return *event;
}

std::expected<void, DeliveryError> type_text(std::string_view text,
                                             const adapters::PlatformLike& platform,
                                             const std::function<void(std::uint64_t)>& progress,
                                             const StopCheck& should_stop,
                                             platform::keyboard::TypingKeys& keys) {
  const std::uint64_t total = json::code_point_count(text);

  // Not only modifiers: the letter of a hotkey released after them keeps that hotkey's grab,
  // which took the first characters, and any key still down joins every typed one.
  platform::front_app::wait_until_keys_released([&platform] { return platform.keys_down(); });
  // The wait above can run out with keys still down. Typing under a held Ctrl or Alt would trigger
  // shortcuts in the application, so this ends as a stop by the user with 0 typed.
  if ((platform.modifier_flags() & kStandardFlagMask) != 0) {
    PARLIX_LOG_INFO(kLogTarget, "typing: modifiers still held, not typing");
    return std::unexpected(stopped(0, total, StopCause::user()));
  }

  // This process id is also what each later check compares with. With no front application it is
  // empty, and typing goes on as long as it stays empty.
  const auto front = platform.get_frontmost_target().pid;
  if (front && *front == static_cast<std::int32_t>(getpid())) {
    return std::unexpected(stopped(0, total, StopCause::failed("focus is on the Parlix window")));
  }

  // Created after the refusals above, so a delivery that is refused borrows no key codes.
  auto source = keys.create_source();
  if (!source) {
    return std::unexpected(stopped(0, total, StopCause::failed(source.error())));
  }

  // Reached only once typing can begin; the early returns above report no progress.
  if (progress) progress(0);
  std::uint64_t typed = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Moves `pos` on even when the bytes are malformed, which are then skipped without being
    // counted as typed.
    const auto character = json::next_code_point(text, pos);
    if (!character) continue;
    // Asked first, so the caller's cause is the one reported when several reasons to stop hold at
    // once.
    if (should_stop) {
      if (auto cause = should_stop()) return std::unexpected(stopped(typed, total, *cause));
    }
    if (front_changed(front, platform.get_frontmost_target().pid)) {
      PARLIX_LOG_INFO(kLogTarget, "typing: frontmost application changed");
      return std::unexpected(stopped(typed, total, StopCause::user()));
    }
    if ((platform.modifier_flags() & kStandardFlagMask) != 0) {
      PARLIX_LOG_INFO(kLogTarget, "typing: modifier pressed");
      return std::unexpected(stopped(typed, total, StopCause::user()));
    }
    if (platform.secure_input_active()) {
      return std::unexpected(stopped(typed, total, StopCause::secure_input()));
    }
    // Both events are built before either is posted: a release that cannot be built then stops the
    // typing with no key down.
    auto down = post_char(**source, *character, true);
    if (!down) return std::unexpected(stopped(typed, total, StopCause::failed(down.error())));
    auto up = post_char(**source, *character, false);
    if (!up) return std::unexpected(stopped(typed, total, StopCause::failed(up.error())));
    if (auto posted = (*source)->post(*down); !posted) {
      return std::unexpected(stopped(typed, total, StopCause::failed(posted.error())));
    }
    std::this_thread::sleep_for(kPressToRelease);
    if (auto posted = (*source)->post(*up); !posted) {
      // The source releases the key when it goes away; the character is not counted.
      return std::unexpected(stopped(typed, total, StopCause::failed(posted.error())));
    }
    // Counted only after the release went out, so a stop never reports a character whose release
    // failed.
    ++typed;
    if (progress) progress(typed);
    std::this_thread::sleep_for(kAfterCharacter);
  }
  return {};
}

KeyGuard KeyGuard::start() {
  return start(platform::keyboard::typing_keys(), platform::global_shortcut::plugin());
}

// Waits for the thread's answer before touching Escape. The thread owns copies of all it uses, so
// it may outlive the guard.
KeyGuard KeyGuard::start(std::shared_ptr<platform::keyboard::TypingKeys> keys,
                         std::shared_ptr<platform::global_shortcut::GlobalShortcut> shortcuts) {
  KeyGuard guard;
  guard.flags_ = std::make_shared<GuardFlags>();
  std::promise<bool> ready;
  auto answer = ready.get_future();
  bool started = false;
  try {
    std::thread thread(
        [flags = guard.flags_, keys = std::move(keys), ready = std::move(ready)]() mutable {
          runtime::set_current_thread_name("typing-key-guard");
          run_guard(std::move(flags), std::move(keys), std::move(ready));
        });
    thread.detach();
    started = true;
  } catch (const std::system_error& e) {
    PARLIX_LOG_WARN(kLogTarget, "typing: key guard thread not started: {}", e.what());
  }
  // `started` is tested first: when the thread could not be created, the promise was destroyed
  // with the lambda and get() would throw. After a timeout the flags stay shared, so a late thread
  // still ends on shutdown.
  guard.active_ =
      started && answer.wait_for(kGuardReady) == std::future_status::ready && answer.get();
  if (!guard.active_) {
    PARLIX_LOG_WARN(kLogTarget, "typing: key guard not active, Escape will not be consumed");
    return guard;
  }
  // Only a watching guard takes Escape: otherwise the user's Escape would neither reach the
  // application nor stop the typing.
  guard.shortcuts_ = std::move(shortcuts);
  if (guard.shortcuts_) {
    const auto escape = hotkey::parse_shortcut("Escape");
    // The callback holds the flags and not the guard, so it stays valid when the guard is moved.
    auto taken = guard.shortcuts_->register_shortcut(
        *escape, [flags = guard.flags_](const platform::global_shortcut::ShortcutEvent&) {
          // The watch sees the press too; this holds also where raw events miss a grabbed key.
          flags->user_input.store(true);
        });
    // A refusal leaves the guard active; it only means there is nothing to unregister later.
    guard.escape_taken_ = taken.has_value();
    if (!taken) {
      PARLIX_LOG_DEBUG(kLogTarget, "typing: Escape stays with its holder: {}", taken.error());
    }
  }
  return guard;
}

// Clearing escape_taken_ in the source keeps the destructor of the moved-from guard from giving
// Escape back early.
KeyGuard::KeyGuard(KeyGuard&& other) noexcept
    : flags_(std::move(other.flags_)),
      shortcuts_(std::move(other.shortcuts_)),
      escape_taken_(std::exchange(other.escape_taken_, false)),
      active_(other.active_) {}

KeyGuard::~KeyGuard() { release(); }

// Unregisters only an Escape this guard took itself. Clearing the members makes a second call do
// nothing.
void KeyGuard::release() {
  if (flags_) flags_->shutdown.store(true);
  if (escape_taken_ && shortcuts_) {
    if (auto released = shortcuts_->unregister(*hotkey::parse_shortcut("Escape")); !released) {
      PARLIX_LOG_WARN(kLogTarget, "typing: Escape not given back: {}", released.error());
    }
  }
  escape_taken_ = false;
  shortcuts_.reset();
  flags_.reset();
}

// Each path answers `ready` exactly once, and before watching starts, since start() is blocked on
// it.
void run_guard(std::shared_ptr<GuardFlags> flags,
               std::shared_ptr<platform::keyboard::TypingKeys> keys, std::promise<bool> ready) {
  if (!keys) {
    ready.set_value(false);
    return;
  }
  auto watch = keys->create_input_watch();
  if (!watch) {
    PARLIX_LOG_WARN(kLogTarget, "typing: key guard cannot watch the keyboard: {}", watch.error());
    ready.set_value(false);
    return;
  }
  ready.set_value(true);
  const auto on_input = [&](const UserInputEvent& event) {
    if (is_user_input(event)) flags->user_input.store(true);
  };
  while (!flags->shutdown.load()) {
    // A failing watch ends the thread; flags already set stay set.
    if (auto ran = (*watch)->run_for(kGuardSlice, on_input); !ran) {
      PARLIX_LOG_WARN(kLogTarget, "typing: key guard stopped: {}", ran.error());
      return;
    }
  }
}

}  // namespace parlix::typing
