/*
 * Puts hotkey settings through the registration plan and reports what stands in their way. Both
 * functions that take settings build the plan with prepare_hotkey_registration: one reduces it to
 * a single error, the other hands back its conflicts. The scenario-only check builds no plan and
 * compares identities itself.
 */
#include "hotkey_registry/conflicts.hpp"

#include <fmt/format.h>

#include <map>

#include "error.hpp"

namespace parlix::hotkey_registry {

std::string HotkeyConfigError::to_ipc_error() const {
  if (const auto* conflict = std::get_if<Conflict>(&value)) {
    return conflict->conflict.to_ipc_error();
  }
  // With Conflict ruled out, Rejected is the only alternative left, so std::get finds it; a third
  // alternative would need its own branch before this line.
  const auto& rejected = std::get<Rejected>(value);
  return error::err_structured_params(
      rejected.rejection.code(), {{"hotkey", rejected.rejection.spec}, {"action", rejected.action}},
      fmt::format("Настройки не сохранены: {} — {}", rejected.action,
                  rejected.rejection.display()));
}

std::expected<void, HotkeyConfigError> validate_hotkey_config(
    const settings::Settings& settings, std::span<const scenarios::Scenario> scenarios) {
  auto plan = prepare_hotkey_registration(settings, scenarios);
  // Rejections are looked at first, so one wins even over a conflict between roles that come
  // earlier in the plan.
  if (!plan.rejections.empty()) {
    auto& [action, rejection] = plan.rejections.front();
    return std::unexpected(
        HotkeyConfigError{HotkeyConfigError::Rejected{std::move(action), std::move(rejection)}});
  }
  if (!plan.conflicts.empty()) {
    return std::unexpected(
        HotkeyConfigError{HotkeyConfigError::Conflict{std::move(plan.conflicts.front().second)}});
  }
  return {};
}

std::vector<HotkeyConflict> detect_hotkey_conflicts(
    std::span<const scenarios::Scenario> scenarios) {
  // Maps an identity to the title of its first holder. Entries are never overwritten, so a third
  // duplicate is still reported against the first.
  std::map<std::string, std::string> holders;
  std::vector<HotkeyConflict> conflicts;
  for (const auto& scenario : scenarios) {
    // Blank specs are skipped; otherwise two scenarios without a hotkey would share one identity
    // and conflict.
    if (!scenario.enabled || hotkey::trim_white_space(scenario.hotkey).empty()) continue;
    auto identity = hotkey_identity(scenario.hotkey);
    if (const auto held = holders.find(identity); held != holders.end()) {
      // The conflict carries the later scenario's spec as written, not the identity: " RightCmd "
      // after "RightCmd" is reported with its spaces.
      conflicts.push_back({scenario.hotkey, held->second, scenario.title});
    } else {
      holders.emplace(std::move(identity), scenario.title);
    }
  }
  return conflicts;
}

std::vector<HotkeyConflict> detect_hotkey_conflicts_for_config(
    const settings::Settings& settings, std::span<const scenarios::Scenario> scenarios) {
  auto plan = prepare_hotkey_registration(settings, scenarios);
  std::vector<HotkeyConflict> conflicts;
  conflicts.reserve(plan.conflicts.size());
  // Only the conflict is kept; the first half of each pair is dropped with the plan.
  for (auto& [key, conflict] : plan.conflicts) {
    conflicts.push_back(std::move(conflict));
  }
  return conflicts;
}

}  // namespace parlix::hotkey_registry
