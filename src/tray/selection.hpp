#pragma once

// The tray clicks that change something: a choice in one of the six check lists, saved through
// the configuration save like the settings window's, and the copy of the newest dictation.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "history/handle.hpp"
#include "history_commands/records.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::tray {

inline constexpr std::string_view kHistoryEmpty = "дневник пуст";
inline constexpr std::string_view kEntryWithoutText = "в записи нет текста";

// Under the configuration-save lock: saves the setting the item `id` chooses, or, when there is
// nothing to save, rebuilds the menu so it shows the stored state. A failed save is logged and
// the menu shows what is stored. Blocks.
void save_tray_selection(shell::App& app, std::string_view id);

// The newest history entry and the newest live run result, else live recognition, with text.
// kHistoryEmpty, kEntryWithoutText or the history's structured error text. Blocks.
std::expected<std::pair<history::HistoryEntry, history_commands::CopyTarget>, std::string>
last_message(const history::HistoryHandle& history);

// Puts the newest dictated text on the clipboard; what cannot be copied becomes a flow notice
// (shown only when no dictation runs). Blocks.
void copy_last_message(shell::App& app);

}  // namespace parlix::tray
