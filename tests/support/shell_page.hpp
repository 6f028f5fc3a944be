#pragma once

// Scripts in a page of a real window of the shell, run while the shell's own loop turns.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/shell/gtk_shell.hpp"

namespace parlix::testing {

inline constexpr std::chrono::milliseconds kPagePatience = std::chrono::seconds(60);

// The script's value as text, or nothing when it failed or did not answer in time.
inline std::optional<std::string> page_eval(shell::GtkShell& shell, std::string_view window,
                                            std::string script) {
  std::optional<std::string> result;
  bool answered = false;
  shell.evaluate(window, std::move(script), [&](shell::Result<std::string> r) {
    if (r) result = std::move(*r);
    answered = true;
  });
  if (!shell.run_until([&] { return answered; }, kPagePatience)) return std::nullopt;
  return result;
}

// Polls the page until `script` gives a text other than "null".
inline std::optional<std::string> wait_in_page(shell::GtkShell& shell, std::string_view window,
                                               const std::string& script) {
  const auto deadline = std::chrono::steady_clock::now() + kPagePatience;
  while (std::chrono::steady_clock::now() < deadline) {
    auto value = page_eval(shell, window, script);
    if (value && *value != "null") return value;
    shell.run_until([] { return false; }, std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace parlix::testing
