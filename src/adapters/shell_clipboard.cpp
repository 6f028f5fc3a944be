/*
 * Reads and writes one selection of the system clipboard, chosen at construction, and turns
 * platform failures into `ClipboardError::unavailable`. Change counts tie the calls together: a
 * snapshot is accepted when the count is equal before and after the capture, a write returns the
 * new count, and a restore compares that count with the current one before it writes. The
 * clipboard is looked up on every call and not kept, so a replaced one takes effect at once.
 */
#include <memory>

#include "adapters/adapters.hpp"
#include "logging.hpp"

namespace parlix::adapters {
namespace {

constexpr std::string_view kShellClipboardLog = "parlix_lib::adapters";
constexpr int kSnapshotAttempts = 3;

using platform::clipboard::Selection;

// The count returned is the one after this write, which a caller passes on as `expected` to
// `restore_if_current`.
std::expected<std::int64_t, ClipboardError> write_contents(Selection selection,
                                                           platform::clipboard::Contents contents) {
  auto written = platform::clipboard::system_clipboard()->write(selection, std::move(contents));
  if (!written) return std::unexpected(ClipboardError::unavailable(written.error()));
  return *written;
}

// How the log names the selection.
std::string_view name_of(Selection selection) {
  return selection == Selection::Clipboard ? "clipboard" : "PRIMARY";
}

}  // namespace

std::expected<ClipboardSnapshot, ClipboardError> ShellClipboard::snapshot() const {
  auto clipboard = platform::clipboard::system_clipboard();
  for (int attempt = 1; attempt <= kSnapshotAttempts; ++attempt) {
    auto before = clipboard->change_count(selection_);
    // A failure ends the call at once; the retries are for a changing clipboard.
    if (!before) return std::unexpected(ClipboardError::unavailable(before.error()));
    auto captured = clipboard->capture(selection_, platform::clipboard::CaptureLimits{});
    if (!captured) return std::unexpected(ClipboardError::unavailable(captured.error()));
    auto after = clipboard->change_count(selection_);
    if (!after) return std::unexpected(ClipboardError::unavailable(after.error()));
    // With 7 before the capture and 8 after it, the data may belong to either content, so it is
    // dropped and the next attempt starts from a fresh count.
    if (*before != *after) continue;
    ClipboardSnapshot snapshot;
    // No text, as with an image, is a success with an empty string, not `ClipboardError::empty()`.
    snapshot.text = captured->text.value_or("");
    snapshot.change_count = *after;
    snapshot.whole = captured->whole;
    snapshot.contents =
        std::make_shared<const platform::clipboard::Contents>(std::move(captured->contents));
    if (!snapshot.whole) {
      PARLIX_LOG_INFO(kShellClipboardLog,
                      "{} snapshot: the content is too large or too slow to keep whole",
                      name_of(selection_));
    }
    return snapshot;
  }
  return std::unexpected(ClipboardError::changed_while_reading());
}

std::expected<std::int64_t, ClipboardError> ShellClipboard::write_text(
    std::string_view text) const {
  return write_contents(selection_, platform::clipboard::text_contents(text, false));
}

std::expected<std::int64_t, ClipboardError> ShellClipboard::write_transient_text(
    std::string_view text) const {
  return write_contents(selection_, platform::clipboard::text_contents(text, true));
}

std::expected<RestoreOutcome, ClipboardError> ShellClipboard::restore_if_current(
    const ClipboardSnapshot& snapshot, std::optional<std::int64_t> expected) const {
  auto current = platform::clipboard::system_clipboard()->change_count(selection_);
  if (!current) return std::unexpected(ClipboardError::unavailable(current.error()));
  // Tested before wholeness, so a partial snapshot whose count is also stale gives `Skipped`
  // without the warning below.
  if (!expected || *expected != *current) return RestoreOutcome::Skipped;
  if (!snapshot.whole) {
    // Writing back only the part that was kept would destroy the rest, which is still there.
    PARLIX_LOG_WARN(kShellClipboardLog,
                    "{0} restore skipped: the earlier {0} could not be kept whole",
                    name_of(selection_));
    return RestoreOutcome::SkippedNotWhole;
  }
  // Every target the earlier owner offered comes back; a clipboard that had no owner is left
  // without one again.
  auto written = write_contents(
      selection_, snapshot.contents ? *snapshot.contents
                                    : platform::clipboard::text_contents(snapshot.text, false));
  if (!written) return std::unexpected(written.error());
  return RestoreOutcome::Restored;
}

}  // namespace parlix::adapters
