#pragma once

// The last step of a dictation: putting the final text into the front application.
//
// Three back ends share one interface. `AxTextDelivery` (insertion through the accessibility
// interface) always declines on this desktop; `TypingDelivery` types the text as key events
// (`typing/typing.hpp`); `ClipboardPasteDelivery` writes the text to the clipboard, sends the
// paste shortcut and puts the earlier clipboard back. Which of them are tried, and what their
// result becomes for the user, is the output step's choice.
//
// The back ends hold references only; the caller owns the platform, the sink and the
// callbacks and keeps them alive while a back end is used. `deliver` blocks its thread (at
// least 600 ms for a paste, 13 ms per typed character): call it where blocking is allowed.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "adapters/adapters.hpp"

namespace parlix::platform::keyboard {
class TypingKeys;
}  // namespace parlix::platform::keyboard

namespace parlix::text_delivery {

enum class UnavailableReason { AccessibilityMissing, SecureInputActive };

// Why typing ended early.
struct StopCause {
  enum class Kind {
    // The user touched the keyboard or the mouse, the front application changed, a modifier
    // was held, or the session was cancelled.
    User,
    // The session's typing was stopped by a dismissal.
    Dismissed,
    SecureInput,
    // An internal failure, with an English diagnostic.
    Failed,
  };
  Kind kind = Kind::User;
  std::string failure;

  static StopCause user() { return {Kind::User, {}}; }
  static StopCause dismissed() { return {Kind::Dismissed, {}}; }
  static StopCause secure_input() { return {Kind::SecureInput, {}}; }
  static StopCause failed(std::string text) { return {Kind::Failed, std::move(text)}; }

  friend bool operator==(const StopCause&, const StopCause&) = default;
};

struct Unsupported {
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
// Nothing was delivered; a user-facing message or a structured error JSON text.
struct Failed {
  std::string text;
  friend bool operator==(const Failed&, const Failed&) = default;
};
// Typing ended early. Counts are characters (Unicode scalar values) of the normalised text;
// `typed` characters went out as complete press and release pairs.
struct Stopped {
  std::uint64_t typed = 0;
  std::uint64_t total = 0;
  StopCause cause;
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
using DeliveryError = std::variant<Unsupported, Failed, Stopped>;

// Debug renderings for log lines: "User", "Failed(\"detail\")", "Unsupported",
// "Stopped { typed: 3, total: 10, cause: User }".
std::string debug(const StopCause& cause);
std::string debug(const DeliveryError& error);

class TextDelivery {
 public:
  virtual ~TextDelivery() = default;
  // Nothing when the back end can be used now.
  virtual std::optional<UnavailableReason> unavailable() = 0;
  virtual std::expected<void, DeliveryError> deliver(std::string_view text) = 0;
};

// Accessibility trust first (secure input is then not asked), then secure input.
std::optional<UnavailableReason> platform_unavailable(const adapters::PlatformLike& platform);

class AxTextDelivery final : public TextDelivery {
 public:
  explicit AxTextDelivery(const adapters::PlatformLike& platform) : platform_(platform) {}
  std::optional<UnavailableReason> unavailable() override;
  // Always Unsupported.
  std::expected<void, DeliveryError> deliver(std::string_view text) override;

 private:
  const adapters::PlatformLike& platform_;
};

class TypingDelivery final : public TextDelivery {
 public:
  // (typed so far, total)
  using Progress = std::function<void(std::uint64_t, std::uint64_t)>;
  using StopCheck = std::function<std::optional<StopCause>()>;

  // Types through the process-wide typing keys.
  TypingDelivery(const adapters::PlatformLike& platform, Progress on_progress,
                 StopCheck should_stop);
  TypingDelivery(const adapters::PlatformLike& platform, Progress on_progress,
                 StopCheck should_stop, std::shared_ptr<platform::keyboard::TypingKeys> keys);

  std::optional<UnavailableReason> unavailable() override;
  // The normalised text is typed; an empty one fails with "output.typing_nothing_printable"
  // before anything is typed or any callback runs.
  std::expected<void, DeliveryError> deliver(std::string_view text) override;

 private:
  const adapters::PlatformLike& platform_;
  Progress on_progress_;
  StopCheck should_stop_;
  std::shared_ptr<platform::keyboard::TypingKeys> keys_;
};

class ClipboardPasteDelivery final : public TextDelivery {
 public:
  ClipboardPasteDelivery(const adapters::TextOutputSink& sink,
                         const adapters::PlatformLike& platform)
      : sink_(sink), platform_(platform) {}
  std::optional<UnavailableReason> unavailable() override;
  // Writes the text (marked transient), pastes, waits 600 ms and puts the earlier clipboard
  // back unless someone changed it meanwhile; so too PRIMARY, where a terminal pastes from it.
  // A paste that cannot be sent leaves the text on the clipboard.
  std::expected<void, DeliveryError> deliver(std::string_view text) override;

 private:
  const adapters::TextOutputSink& sink_;
  const adapters::PlatformLike& platform_;
};

}  // namespace parlix::text_delivery
