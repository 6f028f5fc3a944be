#include "history_commands/owner_call.hpp"

#include <map>

#include <fmt/format.h>

#include "app_state.hpp"
#include "error.hpp"

namespace parlix::history_commands {

std::string to_ipc(const history::HistoryError& error) {
  if (error.kind() == history::HistoryError::Kind::Io) {
    return error::err_structured_params(error.code(), {{"count", fmt::format("{}", error.count())}},
                                        error.text());
  }
  return error::err_structured(error.code(), error.text());
}

std::string task_failed(std::string_view what) {
  return error::err_structured("history.io", fmt::format("History task failed: {}", what));
}

namespace detail {

runtime::Runtime* runtime_of(app_state::AppState& state) { return state.runtime; }

history::HistoryHandle history_of(app_state::AppState& state) { return state.history; }

}  // namespace detail
}  // namespace parlix::history_commands
