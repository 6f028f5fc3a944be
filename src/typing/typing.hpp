#pragma once

// Typing a text into the front application, one key press and release per character, and the
// key guard that notices the user's own input while it runs.
//
// `type_text` first waits, up to 1.5 s, until the user has let go of every key (as posted
// shortcuts do), and types nothing while a modifier is still held then. It blocks its thread
// for at least 13 ms per character and checks before every character, in this order: the caller's
// stop check, the front application (presence and process id), the modifiers held, secure input.
// Nothing is posted after a stop was seen and no character is ever half posted; the borrowed key
// codes are given back and no key is left down on every way out
// (`platform/keyboard/typing_keys.hpp`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/adapters.hpp"
#include "platform/keyboard/typing_keys.hpp"
#include "text_delivery/text_delivery.hpp"

namespace parlix::platform::global_shortcut {
class GlobalShortcut;
}  // namespace parlix::platform::global_shortcut

namespace parlix::typing {

inline constexpr std::string_view kLogTarget = "parlix_lib::typing";

// Words split at Unicode white space, control characters (U+0000 to U+001F, U+007F to U+009F)
// and malformed bytes removed from each, empty words dropped, the rest joined by one space:
// no Return or Tab is ever typed and the result never starts or ends with a space.
std::string normalize_for_typing(std::string_view text);

using StopCheck = std::function<std::optional<text_delivery::StopCause>()>;

// Types an already normalised text. `progress` gets the count typed so far, 0 first.
std::expected<void, text_delivery::DeliveryError> type_text(
    std::string_view text, const adapters::PlatformLike& platform,
    const std::function<void(std::uint64_t)>& progress, const StopCheck& should_stop,
    platform::keyboard::TypingKeys& keys);

// One built, unposted key event for a character; "typing: keyboard event not created" when
// it cannot be built.
std::expected<platform::keyboard::UnicodeKeyEvent, std::string> post_char(
    platform::keyboard::TypingSource& source, char32_t character, bool down);

struct GuardFlags {
  // Set by the guard's watch when the user acts; read by the caller's stop check.
  std::atomic<bool> user_input{false};
  // Set when the guard is released; ends its thread.
  std::atomic<bool> shutdown{false};
};

// Lives exactly as long as one typed delivery. Its thread "typing-key-guard" watches every
// key and button press of the session on a connection of its own: a key press that is not on
// a typing code and not an auto-repeat sets `user_input` (a modifier press does, its release
// is no event), and so do the buttons 1 to 3 and 8 up (never the scroll buttons 4 to 7).
// Escape is taken through the global-shortcut plugin while the guard lives, so it reaches no
// application; when Escape-to-close already holds it, that grab keeps it away instead.
// Releasing sets `shutdown`; the thread ends within about 50 ms and is never joined.
class KeyGuard {
 public:
  // Waits up to 500 ms for the thread to be ready; a guard that did not start only logs
  // "typing: key guard not active, Escape will not be consumed". Never fails.
  static KeyGuard start();
  static KeyGuard start(std::shared_ptr<platform::keyboard::TypingKeys> keys,
                        std::shared_ptr<platform::global_shortcut::GlobalShortcut> shortcuts);

  KeyGuard(KeyGuard&& other) noexcept;
  KeyGuard& operator=(KeyGuard&&) = delete;
  ~KeyGuard();

  bool user_input() const { return flags_ && flags_->user_input.load(); }
  // The thread reported ready.
  bool active() const { return active_; }
  std::shared_ptr<GuardFlags> flags() const { return flags_; }

 private:
  KeyGuard() = default;
  void release();

  std::shared_ptr<GuardFlags> flags_;
  std::shared_ptr<platform::global_shortcut::GlobalShortcut> shortcuts_;
  bool escape_taken_ = false;
  bool active_ = false;
};

// The body of "typing-key-guard": sends whether its watch started on `ready`, then watches
// until `flags->shutdown`.
void run_guard(std::shared_ptr<GuardFlags> flags,
               std::shared_ptr<platform::keyboard::TypingKeys> keys, std::promise<bool> ready);

}  // namespace parlix::typing
