/*
 * Carries a result to the front application and then gives the user's clipboard back. A guarded
 * write saves the old content and returns a token, the caller pastes and adds any PRIMARY state to
 * that token, and the restore acts on it later. Write and paste failures return as texts, while
 * restore failures end in the log because nothing is returned there.
 */
#include "adapters/adapters.hpp"
#include "logging.hpp"

namespace parlix::adapters {
namespace {

constexpr std::string_view kSystemTextOutputLog = "parlix_lib::adapters";

// Allocated once and not deleted, so the reference held by a default `SystemTextOutput` stays
// valid even during static destruction.
const ShellClipboard& shell_clipboard() {
  static const auto* clipboard = new ShellClipboard();
  return *clipboard;
}

const ShellPlatform& shell_platform() {
  static const auto* platform = new ShellPlatform();
  return *platform;
}

std::string write_error(const ClipboardError& error) {
  return "Ошибка записи в буфер: " + error.display();
}

void log_restore(std::string_view what,
                 const std::expected<RestoreOutcome, ClipboardError>& restored) {
  if (!restored) {
    PARLIX_LOG_WARN(kSystemTextOutputLog, "{} restore failed: {}", what,
                    restored.error().display());
    return;
  }
  switch (*restored) {
    case RestoreOutcome::Restored:
      PARLIX_LOG_INFO(kSystemTextOutputLog, "{} restore: restored", what);
      break;
    case RestoreOutcome::Skipped:
      PARLIX_LOG_INFO(kSystemTextOutputLog,
                      "{0} restore skipped: {0} changed after the result was written", what);
      break;
    case RestoreOutcome::SkippedNotWhole:
      // Logged by the clipboard.
      break;
  }
}

}  // namespace

SystemTextOutput::SystemTextOutput() : SystemTextOutput(shell_clipboard(), shell_platform()) {}

// Keeps addresses without taking ownership, so a temporary passed here would leave a dangling
// pointer.
SystemTextOutput::SystemTextOutput(const ClipboardLike& clipboard, const PlatformLike& platform)
    : clipboard_(&clipboard), platform_(&platform) {}

std::expected<void, std::string> SystemTextOutput::write_clipboard(std::string_view text) const {
  if (auto written = clipboard_->write_text(text); !written) {
    return std::unexpected(write_error(written.error()));
  }
  return {};
}

std::expected<std::optional<PrimaryRestore>, std::string> SystemTextOutput::paste() const {
  return platform_->cg_paste();
}

std::expected<RestoreToken, std::string> SystemTextOutput::write_clipboard_guarded(
    std::string_view text) const {
  std::optional<ClipboardSnapshot> saved;
  // Must come before the write, or the result itself would be saved as the earlier content. A
  // failure here does not stop the output; it leaves the token disabled.
  if (auto snapshot = clipboard_->snapshot(); snapshot) {
    saved = std::move(*snapshot);
  } else {
    PARLIX_LOG_WARN(kSystemTextOutputLog,
                    "clipboard snapshot before output failed, restore disabled: {}",
                    snapshot.error().display());
  }
  auto written = clipboard_->write_transient_text(text);
  if (!written) return std::unexpected(write_error(written.error()));
  RestoreToken token;
  // If the snapshot was read at count 4 and the write returned 5, the token holds 5, and the
  // restore goes ahead while the count is still 5. A partial snapshot is stored too and refused at
  // restore time.
  if (saved && saved->change_count) {
    token.snapshot = std::move(saved);
    token.written_change_count = *written;
  }
  return token;
}

void SystemTextOutput::restore_clipboard(const RestoreToken& token) const {
  // Handled before the check below, so PRIMARY is given back even when the clipboard snapshot
  // failed.
  if (token.primary) restore_primary(*token.primary);
  if (!token.enabled()) return;
  log_restore("clipboard",
              clipboard_->restore_if_current(*token.snapshot, token.written_change_count));
}

void restore_primary(const PrimaryRestore& restore) {
  // Works on the system's PRIMARY whatever clipboard the `SystemTextOutput` was given.
  static const auto* primary = new ShellClipboard(platform::clipboard::Selection::Primary);
  log_restore("PRIMARY",
              primary->restore_if_current(restore.snapshot, restore.written_change_count));
}

}  // namespace parlix::adapters
