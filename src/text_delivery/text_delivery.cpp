/*
 * Carries out the three ways of delivering a text and renders their errors for log lines. All
 * three answer `unavailable` with the same platform check. Typing normalises the text, counts its
 * code points and leaves the key events to `typing::type_text`. Pasting is a fixed sequence on the
 * sink: guarded write, paste, wait, restore; the token from the write must live until the restore,
 * which works from it.
 */
#include "text_delivery/text_delivery.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "error.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "platform/keyboard/typing_keys.hpp"
#include "typing/typing.hpp"

namespace parlix::text_delivery {
namespace {

constexpr std::string_view kLogTarget = "parlix_lib::text_delivery";
// The time the front application has to read the clipboard after the shortcut. A reader slower
// than this could get the earlier clipboard instead of the text.
constexpr auto kPasteSettle = std::chrono::milliseconds(600);

}  // namespace

std::string debug(const StopCause& cause) {
  switch (cause.kind) {
    case StopCause::Kind::User:
      return "User";
    case StopCause::Kind::Dismissed:
      return "Dismissed";
    case StopCause::Kind::SecureInput:
      return "SecureInput";
    case StopCause::Kind::Failed:
      return fmt::format("Failed({})", json::debug_quoted(cause.failure));
  }
  // Each case above returns, so only a value outside the enum gets here.
  return "User";
}

std::string debug(const DeliveryError& error) {
  if (std::holds_alternative<Unsupported>(error)) return "Unsupported";
  if (const auto* failed = std::get_if<Failed>(&error)) {
    // Quoting escapes inner quotes: the text no "x" becomes Failed("no \"x\"").
    return fmt::format("Failed({})", json::debug_quoted(failed->text));
  }
  // Of the three alternatives only Stopped is left. A fourth one would make std::get throw, so it
  // needs its own branch first.
  const auto& stopped = std::get<Stopped>(error);
  return fmt::format("Stopped {{ typed: {}, total: {}, cause: {} }}", stopped.typed, stopped.total,
                     debug(stopped.cause));
}

std::optional<UnavailableReason> platform_unavailable(const adapters::PlatformLike& platform) {
  if (!platform.check_accessibility()) return UnavailableReason::AccessibilityMissing;
  if (platform.secure_input_active()) return UnavailableReason::SecureInputActive;
  return std::nullopt;
}

std::optional<UnavailableReason> AxTextDelivery::unavailable() {
  return platform_unavailable(platform_);
}

std::expected<void, DeliveryError> AxTextDelivery::deliver(std::string_view) {
  return std::unexpected(Unsupported{});
}

TypingDelivery::TypingDelivery(const adapters::PlatformLike& platform, Progress on_progress,
                               StopCheck should_stop)
    : TypingDelivery(platform, std::move(on_progress), std::move(should_stop),
                     platform::keyboard::typing_keys()) {}

// The shorter constructor delegates here with the process-wide keys; a test can pass scripted ones
// instead.
TypingDelivery::TypingDelivery(const adapters::PlatformLike& platform, Progress on_progress,
                               StopCheck should_stop,
                               std::shared_ptr<platform::keyboard::TypingKeys> keys)
    : platform_(platform),
      on_progress_(std::move(on_progress)),
      should_stop_(std::move(should_stop)),
      keys_(std::move(keys)) {}

std::optional<UnavailableReason> TypingDelivery::unavailable() {
  return platform_unavailable(platform_);
}

std::expected<void, DeliveryError> TypingDelivery::deliver(std::string_view text) {
  const auto normalized = typing::normalize_for_typing(text);
  if (normalized.empty()) {
    return std::unexpected(
        Failed{error::err_structured("output.typing_nothing_printable",
                                     "В результате нет печатных символов: набирать нечего.")});
  }
  // Counted on the normalised text, not on the input: "a\n\nb\tc " is typed as "a b c", so the
  // total is 5.
  const std::uint64_t total = json::code_point_count(normalized);
  const auto progress = [&](std::uint64_t typed) {
    // The progress callback may be empty, and calling an empty std::function throws.
    if (on_progress_) on_progress_(typed, total);
  };
  return typing::type_text(normalized, platform_, progress, should_stop_, *keys_);
}

std::optional<UnavailableReason> ClipboardPasteDelivery::unavailable() {
  return platform_unavailable(platform_);
}

std::expected<void, DeliveryError> ClipboardPasteDelivery::deliver(std::string_view text) {
  auto token = sink_.write_clipboard_guarded(text);
  if (!token) {
    return std::unexpected(
        Failed{"Не удалось записать результат в буфер обмена: " + token.error()});
  }
  auto pasted = sink_.paste();
  if (!pasted) {
    // The text stays on the clipboard, so the user can still paste it by hand.
    return std::unexpected(Failed{"Не удалось отправить команду вставки: " + pasted.error()});
  }
  // A terminal that pastes PRIMARY reads it during the same wait as the clipboard.
  token->primary = std::move(*pasted);
  std::this_thread::sleep_for(kPasteSettle);
  PARLIX_LOG_INFO(kLogTarget, "clipboard paste: restoring clipboard {} ms after Cmd+V ({} chars)",
                  kPasteSettle.count(), json::code_point_count(text));
  // The token now also holds the PRIMARY that the paste replaced, if there was one, so this one
  // call covers both selections.
  sink_.restore_clipboard(*token);
  return {};
}

}  // namespace parlix::text_delivery
