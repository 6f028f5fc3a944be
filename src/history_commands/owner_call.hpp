#pragma once

// The one way a command reaches the history owner, and the fixed mapping of the owner's errors
// to the structured errors the front end localises.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "history/handle.hpp"
#include "runtime/runtime.hpp"

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::history_commands {

// {"code", "params" (Io only: {"count": the count as decimal text}), "fallback"}.
std::string to_ipc(const history::HistoryError& error);

// "history.not_found" with "History entry not found": an entry, or a row of it, that is not
// there.
std::string entry_not_found();

// The entry id a command was sent; a malformed one is answered as an entry that does not exist,
// without asking the owner (the parse error itself is not passed on).
std::expected<history::EntryId, std::string> parse_entry_id(std::string_view text);

// The structured "history.io" error of a blocking task that did not return: it threw, or the
// runtime refused it.
std::string task_failed(std::string_view what);

namespace detail {
template <class Op>
using call_result_t = std::invoke_result_t<Op&, const history::HistoryHandle&>;

runtime::Runtime* runtime_of(app_state::AppState& state);
history::HistoryHandle history_of(app_state::AppState& state);
}  // namespace detail

// Runs `op` (const HistoryHandle& -> HistoryResult<T>) on a blocking thread of `runtime`, since
// every owner request blocks until the owner answers, and waits for it. The handle is dropped on
// that thread once the operation returned. The value, or the error text: to_ipc of the owner's
// error, or task_failed when the task itself failed.
template <class Op>
std::expected<typename detail::call_result_t<Op>::value_type, std::string> call(
    runtime::Runtime& runtime, history::HistoryHandle handle, Op op) {
  using T = typename detail::call_result_t<Op>::value_type;
  auto task = runtime.spawn_blocking(
      [handle = std::move(handle), op = std::move(op)]() mutable -> detail::call_result_t<Op> {
        const history::HistoryHandle held = std::move(handle);
        return op(held);
      });
  auto joined = task.join();
  if (!joined) return std::unexpected(task_failed(joined.error().message));
  if (!*joined) return std::unexpected(to_ipc(joined->error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**joined);
  }
}

// As above, on the blocking pool of `AppState::runtime` with a clone of `AppState::history`.
template <class Op>
std::expected<typename detail::call_result_t<Op>::value_type, std::string> call(
    app_state::AppState& state, Op op) {
  runtime::Runtime* runtime = detail::runtime_of(state);
  if (runtime == nullptr) return std::unexpected(task_failed("no runtime to run it on"));
  return call(*runtime, detail::history_of(state), std::move(op));
}

// The owner's view of the entry a command was sent, through `call`: parse_entry_id first, so a
// malformed id never reaches the owner.
std::expected<history::EntryView, std::string> fetch_entry(app_state::AppState& state,
                                                           std::string_view entry_id);

}  // namespace parlix::history_commands
