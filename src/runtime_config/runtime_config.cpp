/*
 * Converts the configuration records to and from JSON. Reading goes from text through a strict
 * parse to a table of fields, which accepts an object or a positional array. The writers nest: the
 * apply result contains the snapshot and the hotkey report, and each text form dumps what its
 * writer built. The first failure is handed up unchanged. Objects keep insertion order, so the
 * order of the assignments is the order of keys in the output.
 */
#include "runtime_config/runtime_config.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace parlix::runtime_config {

namespace {

// Must equal the number of entries in the `fields` table below; it decides when an array is too
// long.
constexpr std::size_t kPayloadFields = 4;

// Starting from array() makes an empty list come out as [] and not as null.
json::OrderedValue string_list(const std::vector<std::string>& texts) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

}  // namespace

json::Result<SaveConfigurationPayload> read_save_configuration_payload(const json::Value& v) {
  // Built once, on the first call. The order of entries is also the order of elements in the array
  // form, so moving one changes what that form means.
  static const json::Fields<SaveConfigurationPayload> fields{
      "struct SaveConfigurationPayload",
      {
          {json::required("settings"), &SaveConfigurationPayload::settings,
           settings::read_settings},
          {json::required("scenarios"), &SaveConfigurationPayload::scenarios,
           scenarios::read_scenarios},
          {"dirtySettingsKeys", &SaveConfigurationPayload::dirty_settings_keys},
          {"scenariosDirty", &SaveConfigurationPayload::scenarios_dirty},
      }};
  // With five elements, [7,[],null,null,0] fails on the 7, while [{},[],null,null,0] reads well
  // and is then refused for its length of 5.
  if (v.is_array() && v.size() > kPayloadFields) {
    // Like a sequence read: the elements first, then the complaint about the rest.
    const json::Value head(v.begin(), v.begin() + kPayloadFields);
    if (auto read = fields.read(head); !read) return read;
    return std::unexpected(json::invalid_length(v.size(), "fewer elements in array"));
  }
  return fields.read(v);
}

json::Result<SaveConfigurationPayload> parse_save_configuration_payload(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_save_configuration_payload(*value);
}

json::Result<json::OrderedValue> write_runtime_config_snapshot(const RuntimeConfigSnapshot& s) {
  // The only part here that can fail goes first, so an error returns before anything else is
  // built.
  auto settings = settings::write_settings(s.settings);
  if (!settings) return std::unexpected(std::move(settings.error()));
  json::OrderedValue out = json::OrderedValue::object();
  out["settings"] = std::move(*settings);
  out["scenarios"] = scenarios::write_scenarios(s.scenarios);
  out["appVersion"] = s.app_version;
  return out;
}

json::OrderedValue write_hotkey_apply_report(const HotkeyApplyReport& report) {
  json::OrderedValue out = json::OrderedValue::object();
  // Both branches are wrapped because a conditional expression needs one common type. The key is
  // written even without an error.
  out["settingsHotkeyError"] = report.settings_hotkey_error
                                   ? json::OrderedValue(*report.settings_hotkey_error)
                                   : json::OrderedValue(nullptr);
  out["scenarioNavErrors"] = string_list(report.scenario_nav_errors);
  out["scenarioHotkeyErrors"] = string_list(report.scenario_hotkey_errors);
  out["hotkeyConflictErrors"] = string_list(report.hotkey_conflict_errors);
  return out;
}

json::Result<json::OrderedValue> write_config_apply_result(const ConfigApplyResult& result) {
  auto config = write_runtime_config_snapshot(result.config);
  if (!config) return std::unexpected(std::move(config.error()));
  json::OrderedValue out = json::OrderedValue::object();
  out["config"] = std::move(*config);
  out["hotkeyReport"] = write_hotkey_apply_report(result.hotkey_report);
  return out;
}

json::Result<std::string> runtime_config_snapshot_to_text(const RuntimeConfigSnapshot& s) {
  auto value = write_runtime_config_snapshot(s);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::dump_compact(*value);
}

json::Result<std::string> hotkey_apply_report_to_text(const HotkeyApplyReport& report) {
  // Writing the report cannot fail; the Result is that of the dump.
  return json::dump_compact(write_hotkey_apply_report(report));
}

json::Result<std::string> config_apply_result_to_text(const ConfigApplyResult& result) {
  auto value = write_config_apply_result(result);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::dump_compact(*value);
}

}  // namespace parlix::runtime_config
