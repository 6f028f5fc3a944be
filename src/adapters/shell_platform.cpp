/*
 * Forwards desktop queries and the copy and paste shortcuts to free functions, passing their
 * results and errors on unchanged. The class has no fields, so one instance can serve every
 * caller, as the default `SystemTextOutput` does.
 */
#include "adapters/adapters.hpp"
#include "platform/front_app/front_app.hpp"
#include "text_handler/text_handler.hpp"

namespace parlix::adapters {

std::string ShellPlatform::get_frontmost_app() const {
  return text_handler::macos::get_frontmost_app();
}

AppTarget ShellPlatform::get_frontmost_target() const {
  return text_handler::macos::get_frontmost_target();
}

void ShellPlatform::cg_copy() const { text_handler::macos::cg_copy(); }

// What PRIMARY held is handed on, not restored here; the caller keeps it in
// `RestoreToken::primary` or passes it to `restore_primary`.
std::expected<std::optional<PrimaryRestore>, std::string> ShellPlatform::cg_paste() const {
  return text_handler::macos::cg_paste();
}

bool ShellPlatform::check_accessibility() const {
  return text_handler::macos::check_accessibility();
}

// The same query: a trust check never shows a dialog.
bool ShellPlatform::request_accessibility() const {
  return text_handler::macos::check_accessibility();
}

bool ShellPlatform::secure_input_active() const { return false; }

std::uint64_t ShellPlatform::modifier_flags() const {
  return text_handler::macos::modifier_flags();
}

// Asks the front application module directly, unlike the neighbouring queries.
std::expected<std::vector<std::uint32_t>, std::string> ShellPlatform::keys_down() const {
  return platform::front_app::keys_down();
}

std::expected<std::optional<std::string>, std::string> ShellPlatform::front_selection_text() const {
  return text_handler::macos::front_selection_text();
}

}  // namespace parlix::adapters
