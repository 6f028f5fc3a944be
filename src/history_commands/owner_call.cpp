/*
 * Turns history failures into the structured error texts that the `call` template returns, and
 * gives that template its access to AppState. The accessors in `detail` are defined here, where
 * AppState is complete, so the header gets by with a forward declaration.
 */
#include "history_commands/owner_call.hpp"

#include <map>

#include <fmt/format.h>

#include "app_state.hpp"
#include "error.hpp"

namespace parlix::history_commands {

std::string to_ipc(const history::HistoryError& error) {
  // Io sends its count even when it is 0. Unavailable shares the code "history.io" but has no
  // params.
  if (error.kind() == history::HistoryError::Kind::Io) {
    return error::err_structured_params(error.code(), {{"count", fmt::format("{}", error.count())}},
                                        error.text());
  }
  return error::err_structured(error.code(), error.text());
}

std::string entry_not_found() {
  return error::err_structured("history.not_found", "History entry not found");
}

std::expected<history::EntryId, std::string> parse_entry_id(std::string_view text) {
  auto id = history::EntryId::parse(text);
  if (!id) return std::unexpected(entry_not_found());
  return std::move(*id);
}

std::string task_failed(std::string_view what) {
  return error::err_structured("history.io", fmt::format("History task failed: {}", what));
}

std::expected<history::EntryView, std::string> fetch_entry(app_state::AppState& state,
                                                           std::string_view entry_id) {
  auto id = parse_entry_id(entry_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return call(state, [id = *id](const history::HistoryHandle& owner) { return owner.entry(id); });
}

namespace detail {

runtime::Runtime* runtime_of(app_state::AppState& state) { return state.runtime; }

// Returned by value because `call` moves the handle into the task.
history::HistoryHandle history_of(app_state::AppState& state) { return state.history; }

}  // namespace detail
}  // namespace parlix::history_commands
