#pragma once

// Copying one text of a history entry to the clipboard: a recognition, its raw form, a scenario
// run's result, or a plain-text summary of the whole entry for bug reports. Used by
// `history_copy` (with the owner's view of the entry, so rows kept only in memory count) and by
// the tray's copy-last-message action. Reads the entry, never writes to the history.

#include <expected>
#include <string>

#include "history/model.hpp"
#include "history_commands/records.hpp"

namespace parlix::adapters {
class ClipboardLike;
}  // namespace parlix::adapters

namespace parlix::history_commands {

// Lines ending in a line feed: the entry's id, status, duration and application version, one
// line per recognition, then three per run. Statuses are written as their JSON strings, an
// absent error code as "-".
std::string diagnostics_text(const history::HistoryEntry& entry);

// Writes the chosen text with `ShellClipboard::write_text`. A row that is not there, or whose
// text is absent (not produced yet, or stripped), is "history.not_found"; a refusing clipboard
// is "history.io" with "Clipboard write failed: " and its error. An empty text is copied as is.
std::expected<void, std::string> copy_entry_to_clipboard(const history::HistoryEntry& entry,
                                                         const CopyTarget& target);
// The same through another clipboard.
std::expected<void, std::string> copy_entry_to_clipboard(const history::HistoryEntry& entry,
                                                         const CopyTarget& target,
                                                         const adapters::ClipboardLike& clipboard);

}  // namespace parlix::history_commands
