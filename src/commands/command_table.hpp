#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "commands/dispatch.hpp"
#include "runtime/runtime.hpp"

namespace parlix::commands {

// The application's commands, in the order they are registered. Each subsystem adds its own
// as it lands; a name that is not here is answered with the shell's command-not-found error.
CommandTable build_command_table();

// `f` on the blocking pool, awaited: its answer, or the task's failure text as the command's
// error. `f` answers a std::expected whose error is the command's text.
template <class F>
auto join_blocking_answer(runtime::Runtime& runtime, F&& f) {
  auto answer = runtime.spawn_blocking(std::forward<F>(f)).join();
  using Answer = std::remove_cvref_t<decltype(*answer)>;
  if (!answer) return Answer(std::unexpected(answer.error().message));
  return std::move(*answer);
}

}  // namespace parlix::commands
