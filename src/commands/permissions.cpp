/*
 * Checks and requests the permissions to record and to watch the keyboard, checks the one to post
 * keys, and opens the sound settings. Checks ask the platform layer directly on the caller's
 * thread. A request repeats its check first and, if that fails, passes the question to
 * permissions_ask_on_main, which blocks the caller until the main thread has answered. Nothing is
 * kept here between calls.
 */
#include "commands/permissions.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "audio/devices.hpp"
#include "error.hpp"
#include "hotkey/hotkey.hpp"
#include "hotkey/macos_tap.hpp"
#include "logging.hpp"
#include "paths.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/opener.hpp"
#include "text_handler/text_handler.hpp"

namespace parlix::commands::permissions {

namespace {

// Runs `ask` once on the main thread and waits for its answer. The promise travels with the
// job: a job dropped without running breaks it, which answers false instead of waiting forever.
bool permissions_ask_on_main(shell::App& app, std::function<bool()> ask,
                             std::string_view log_target, std::string_view failure_line) {
  // A promise can only be moved; holding it by shared pointer keeps the job copyable. The future
  // is taken before the pointer moves into the job.
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  auto scheduled = app.run_on_main([answer = std::move(answer), ask = std::move(ask)]() mutable {
    // Releasing the promise after the answer makes a second run do nothing; setting a value twice
    // would throw.
    if (!answer) return;
    answer->set_value(ask());
    answer.reset();
  });
  if (!scheduled) {
    PARLIX_LOG_ERROR(log_target, "{}", failure_line);
    return false;
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return false;
  }
}

// The sound settings programs, in the order they are preferred, by the path the search found:
// the spawn would otherwise search PATH again, empty and relative folders included.
std::optional<std::vector<std::string>> sound_settings_program() {
  if (const auto found = paths::find_on_path("gnome-control-center")) {
    return std::vector<std::string>{found->string(), "sound"};
  }
  if (const auto found = paths::find_on_path("pavucontrol")) {
    return std::vector<std::string>{found->string()};
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> open_permission_settings(health::PermissionKind permission) {
  if (permission != health::PermissionKind::Microphone) {
    PARLIX_LOG_INFO(kPermissionsLog, "open_permission_settings: nothing to open for {} on X11",
                    health::json_text(permission));
    return {};
  }
  // Microphone only from here on. The first element is the program's full path, the rest its
  // arguments.
  const auto program = sound_settings_program();
  if (!program) {
    PARLIX_LOG_INFO(kPermissionsLog,
                    "open_permission_settings: no sound settings program is installed");
    return {};
  }
  if (auto started = shell::spawn_detached(*program); !started) {
    return std::unexpected(
        AppError::Internal(fmt::format("Не удалось открыть настройки звука {}: {}",
                                       program->front(), started.error()))
            .display());
  }
  return {};
}

std::vector<std::vector<std::string>> unmapped_hotkey_keys(const std::vector<std::string>& specs) {
  // Read once, so the specs are all judged by the same map.
  const auto mapped = platform::keyboard::backend()->mapped_keycodes();
  std::vector<std::vector<std::string>> answer;
  answer.reserve(specs.size());
  for (const auto& spec : specs) {
    // An empty list is still added for each spec, so answer[i] always belongs to specs[i].
    if (!mapped) {
      answer.emplace_back();
      continue;
    }
    answer.push_back(hotkey::unmapped_parts(spec, [&](std::uint16_t code) {
      // Binary search relies on the backend giving its codes in ascending order.
      return std::binary_search(mapped->begin(), mapped->end(), code);
    }));
  }
  return answer;
}

bool check_microphone_permission() { return parlix::audio::microphone_authorized(); }

bool request_microphone_permission(shell::App& app) {
  if (parlix::audio::microphone_authorized()) return true;
  return permissions_ask_on_main(
      app, [] { return parlix::audio::request_microphone_permission(); }, kPermissionsAudioLog,
      "audio::request_microphone_permission: failed to schedule request on main thread");
}

bool check_accessibility_permission() { return text_handler::macos::check_accessibility(); }

bool check_input_monitoring_permission() { return hotkey::input_monitoring_granted(); }

bool request_input_monitoring_permission(shell::App& app) {
  if (hotkey::input_monitoring_granted()) return true;
  return permissions_ask_on_main(
      app, [] { return hotkey::macos_tap::request_input_monitoring_permission(); }, kPermissionsLog,
      "request_input_monitoring_permission: failed to schedule request on main thread");
}

}  // namespace parlix::commands::permissions
