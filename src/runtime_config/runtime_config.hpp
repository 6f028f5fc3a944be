#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/settings.hpp"

// The records in which the settings window exchanges its whole configuration with the
// program: the snapshot it loads, the payload it saves and the answer to a save.
namespace parlix::runtime_config {

// Written only.
struct RuntimeConfigSnapshot {
  // As stored, after normalisation.
  settings::Settings settings;
  std::vector<scenarios::Scenario> scenarios;
  std::string app_version;
};

// Read only: the one argument of `save_configuration`.
struct SaveConfigurationPayload {
  settings::Settings settings;
  std::vector<scenarios::Scenario> scenarios;
  // The settings keys the user changed; none (absent or null) means take `settings` whole,
  // an empty list means copy no key.
  std::optional<std::vector<std::string>> dirty_settings_keys;
  // Absent or null is none, which is not the same as false.
  std::optional<bool> scenarios_dirty;
};

// What re-registering the hotkeys reported; written only.
struct HotkeyApplyReport {
  std::optional<std::string> settings_hotkey_error;
  std::vector<std::string> scenario_nav_errors;
  std::vector<std::string> scenario_hotkey_errors;
  std::vector<std::string> hotkey_conflict_errors;

  friend bool operator==(const HotkeyApplyReport&, const HotkeyApplyReport&) = default;
};

// The answer to a save; written only.
struct ConfigApplyResult {
  // What is stored after the save.
  RuntimeConfigSnapshot config;
  HotkeyApplyReport hotkey_report;
};

// An object with "settings" and "scenarios" required, "dirtySettingsKeys" and
// "scenariosDirty" optional and other keys skipped; or an array of two to four elements in
// that order. Fails with the reader's texts:
//   missing field `settings`
//   invalid length 1, expected struct SaveConfigurationPayload with 4 elements
//   invalid length 5, expected fewer elements in array
//   invalid type: string "x", expected struct SaveConfigurationPayload
// and with the texts of the settings and scenario readers unchanged. A value has no repeated
// keys; parse_save_configuration_payload refuses them in text ("duplicate field `settings`").
json::Result<SaveConfigurationPayload> read_save_configuration_payload(const json::Value& v);
json::Result<SaveConfigurationPayload> parse_save_configuration_payload(std::string_view text);

// Keys in table order, absent values as null, lists as arrays. The snapshot writers fail only
// when the settings writer does (a model path that is not UTF-8).
json::Result<json::OrderedValue> write_runtime_config_snapshot(const RuntimeConfigSnapshot& s);
json::OrderedValue write_hotkey_apply_report(const HotkeyApplyReport& report);
json::Result<json::OrderedValue> write_config_apply_result(const ConfigApplyResult& result);

// The same as compact text.
json::Result<std::string> runtime_config_snapshot_to_text(const RuntimeConfigSnapshot& s);
json::Result<std::string> hotkey_apply_report_to_text(const HotkeyApplyReport& report);
json::Result<std::string> config_apply_result_to_text(const ConfigApplyResult& result);

}  // namespace parlix::runtime_config
