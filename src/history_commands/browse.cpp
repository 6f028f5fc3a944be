/*
 * Each function passes one request on to the history owner and hands a failure back as an error
 * string. Only history_entry reshapes the answer; the others return what call gives them.
 */
#include <utility>

#include "history_commands/commands.hpp"
#include "history_commands/owner_call.hpp"

namespace parlix::history_commands {

using history::HistoryHandle;

std::expected<history::HistoryPage, std::string> history_list(app_state::AppState& state,
                                                              history::HistoryQuery query) {
  // Without mutable the captured query would be const and std::move could not move from it. Moving
  // it out also means the lambda is good for one run only.
  return call(state, [query = std::move(query)](const HistoryHandle& owner) mutable {
    return owner.list(std::move(query));
  });
}

std::expected<history::HistoryFilters, std::string> history_filters(app_state::AppState& state) {
  return call(state, [](const HistoryHandle& owner) { return owner.filters(); });
}

std::expected<HistoryEntryDetail, std::string> history_entry(app_state::AppState& state,
                                                             const std::string& entry_id) {
  auto view = fetch_entry(state, entry_id);
  if (!view) return std::unexpected(std::move(view.error()));
  // The view is moved from here, so the error check has to come first and nothing may read it
  // afterwards.
  return HistoryEntryDetail::of(std::move(*view));
}

std::expected<history::HistoryStatus, std::string> history_status(app_state::AppState& state) {
  return call(state, [](const HistoryHandle& owner) { return owner.status(); });
}

std::expected<history::HistoryStorageStats, std::string> history_storage_stats(
    app_state::AppState& state) {
  return call(state, [](const HistoryHandle& owner) { return owner.stats(); });
}

std::expected<history::RetentionPreview, std::string> history_retention_preview(
    app_state::AppState& state, std::uint32_t days) {
  // days is captured by value and passed on unchanged, 0 included.
  return call(state, [days](const HistoryHandle& owner) { return owner.retention_preview(days); });
}

}  // namespace parlix::history_commands
