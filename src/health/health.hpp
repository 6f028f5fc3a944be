#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"
#include "json/json.hpp"
#include "settings_store/section.hpp"
#include "stats_file.hpp"
#include "voice-protocol/msg.hpp"

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::shell {
class EmitterLike;
}  // namespace parlix::shell

// What the settings window shows as problems the user can fix: how each hotkey role fared at
// registration, a statistics file found corrupt at start-up, and the settings sections that
// were restored or reset. The snapshot lives in the "health snapshot" slot of the application
// state; every setter emits "health-changed" (null payload, after the slot is released) only
// when it changed something.
namespace parlix::health {

enum class PermissionKind : std::uint8_t { Microphone, InputMonitoring, Accessibility };

// "microphone", "inputMonitoring", "accessibility".
std::string_view json_text(PermissionKind kind);
// The string, or an object with exactly that name as key and a null value.
json::Result<PermissionKind> read_permission_kind(const json::Value& v);
// What the permission commands ask for, in this order: microphone, accessibility,
// inputMonitoring.
std::vector<PermissionKind> required_permissions();

struct OpenHotkeySettings {
  friend bool operator==(const OpenHotkeySettings&, const OpenHotkeySettings&) = default;
};
struct ResetToDefault {
  friend bool operator==(const ResetToDefault&, const ResetToDefault&) = default;
};
struct GrantPermission {
  PermissionKind permission = PermissionKind::Microphone;
  friend bool operator==(const GrantPermission&, const GrantPermission&) = default;
};
// The fix the front end offers for a hotkey problem.
using RecoveryAction = std::variant<OpenHotkeySettings, ResetToDefault, GrantPermission>;

struct HotkeyRegistered {
  friend bool operator==(const HotkeyRegistered&, const HotkeyRegistered&) = default;
};
struct HotkeyConflict {
  std::string detail;
  RecoveryAction recovery;
  friend bool operator==(const HotkeyConflict&, const HotkeyConflict&) = default;
};
struct HotkeyPermissionDenied {
  PermissionKind permission = PermissionKind::InputMonitoring;
  RecoveryAction recovery;
  friend bool operator==(const HotkeyPermissionDenied&, const HotkeyPermissionDenied&) = default;
};
struct HotkeyInvalid {
  std::string detail;
  RecoveryAction recovery;
  friend bool operator==(const HotkeyInvalid&, const HotkeyInvalid&) = default;
};

// How one hotkey role fared at registration; equal statuses are the same variant with equal
// fields.
struct HotkeyStatus {
  std::variant<HotkeyRegistered, HotkeyConflict, HotkeyPermissionDenied, HotkeyInvalid> value;

  // A failed registration: the Input Monitoring text, else "already registered" in any letter
  // case (a conflict), else invalid; the text is kept unchanged as the detail.
  static HotkeyStatus from_registration_error(std::string_view message);

  friend bool operator==(const HotkeyStatus&, const HotkeyStatus&) = default;
};

using StatsCorruption = stats_file::StatsCorruption;

struct HealthSnapshot {
  // By role key: "recording", "scenario_picker", "settings", "scenarios", ...
  std::map<std::string, HotkeyStatus> hotkeys;
  std::optional<StatsCorruption> stats_corruption;
  std::vector<settings_store::SectionRecovery> settings_recovery;

  friend bool operator==(const HealthSnapshot&, const HealthSnapshot&) = default;
};

// The reply of the speech status query.
struct SttStatus {
  bool loaded = false;
  std::string stt_engine_version = "CrispASR";
  std::optional<msg::SttDevice> device;

  friend bool operator==(const SttStatus&, const SttStatus&) = default;
};

// `runtime` is the worker's last runtime report, none before the first.
SttStatus stt_status(bool loaded, const std::optional<msg::SttRuntime>& runtime);

// ---- JSON (written only) ---------------------------------------------------------------

json::OrderedValue to_json(const RecoveryAction& action);
// {"status": ..., then "detail"/"permission" and "recovery"}.
json::OrderedValue to_json(const HotkeyStatus& status);
// {"hotkeys": {...}, "statsCorruption": null or {...}, "settingsRecovery": [...]}.
json::OrderedValue to_json(const HealthSnapshot& snapshot);
// {"loaded", "sttEngineVersion", "device": "metal"/"cpu"/null}.
json::OrderedValue to_json(const SttStatus& status);

// ---- The slot --------------------------------------------------------------------------

inline constexpr std::string_view kHealthChanged = "health-changed";

// A poisoned slot drops the update with a warning and emits nothing; a failed emit is ignored.
void set_hotkey_status(shell::EmitterLike& emitter, app_state::AppState& state,
                       std::string_view role, HotkeyStatus status);
void set_stats_corruption(shell::EmitterLike& emitter, app_state::AppState& state,
                          std::optional<StatsCorruption> corruption);
void set_settings_recovery(shell::EmitterLike& emitter, app_state::AppState& state,
                           std::vector<settings_store::SectionRecovery> recovery);

// A copy of the snapshot; the slot's lock error when it cannot be opened, so the front end
// never takes an unavailable report for a clean one.
error::Result<HealthSnapshot> get_health_snapshot(app_state::AppState& state);

}  // namespace parlix::health
