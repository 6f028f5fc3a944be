/*
 * These commands pass a request to the history owner through `call`, wait for its answer, and
 * return either success or a structured error text. Where an entry id arrives as text it is parsed
 * first, so a malformed one ends the command before a task is spawned. Copying has a second step:
 * the entry is fetched through the owner, then copy_entry_to_clipboard runs on the calling thread.
 */
#include <utility>

#include "history_commands/commands.hpp"
#include "history_commands/copy.hpp"
#include "history_commands/owner_call.hpp"

namespace parlix::history_commands {

using history::HistoryHandle;

std::expected<void, std::string> history_delete(app_state::AppState& state,
                                                const std::string& entry_id) {
  auto id = parse_entry_id(entry_id);
  if (!id) return std::unexpected(std::move(id.error()));
  // The id is captured by value, so the task on the blocking thread has its own copy.
  return call(state, [id = *id](const HistoryHandle& owner) { return owner.delete_entry(id); });
}

std::expected<void, std::string> history_clear(app_state::AppState& state) {
  return call(state, [](const HistoryHandle& owner) { return owner.clear(); });
}

std::expected<void, std::string> history_delete_content(app_state::AppState& state,
                                                        history::ContentKind kind) {
  return call(state, [kind](const HistoryHandle& owner) { return owner.delete_content(kind); });
}

std::expected<void, std::string> history_retry_save(app_state::AppState& state) {
  return call(state, [](const HistoryHandle& owner) { return owner.retry_save(); });
}

std::expected<void, std::string> history_copy(app_state::AppState& state,
                                              const std::string& entry_id,
                                              const CopyTarget& target) {
  auto view = fetch_entry(state, entry_id);
  if (!view) return std::unexpected(std::move(view.error()));
  return copy_entry_to_clipboard(view->entry, target);
}

}  // namespace parlix::history_commands
