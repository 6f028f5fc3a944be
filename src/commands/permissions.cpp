#include "commands/permissions.hpp"

#include <functional>
#include <future>
#include <memory>

#include "audio/devices.hpp"
#include "hotkey/hotkey.hpp"
#include "hotkey/macos_tap.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "text_handler/text_handler.hpp"

namespace parlix::commands::permissions {

namespace {

// Runs `ask` once on the main thread and waits for its answer. The promise travels with the
// job: a job dropped without running breaks it, which answers false instead of waiting forever.
bool permissions_ask_on_main(shell::App& app, std::function<bool()> ask,
                             std::string_view log_target, std::string_view failure_line) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  auto scheduled = app.run_on_main([answer = std::move(answer), ask = std::move(ask)]() mutable {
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

}  // namespace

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
