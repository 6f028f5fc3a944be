/*
 * Keeps one health snapshot in the slot `state.health` and writes it as JSON for the front end.
 * The three setters follow the same path: lock the slot, return early when the new value equals
 * the stored one, otherwise store it, release the lock and emit. The event carries no data, so a
 * listener has to call get_health_snapshot, which copies the slot under the same lock. The to_json
 * overloads nest: a snapshot writes its hotkey statuses, and a status writes its recovery action.
 */
#include "health/health.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "logging.hpp"
#include "platform/shell/emitter.hpp"

namespace parlix::health {
namespace {

constexpr std::string_view kLogTarget = "parlix_lib::health";

// Runs after a setter has stored its value, so a failed emit leaves the slot updated and readable
// through the query.
void emit_changed(shell::EmitterLike& emitter) {
  // The snapshot is fetched by the front end; a window that missed the event fetches it later.
  (void)emitter.emit_json(kHealthChanged, json::Value(nullptr));
}

// Lower-cases ASCII letters only, as the conflict test needs.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Other bytes pass through unchanged, so UTF-8 sequences stay whole and the locale plays no
    // part. 'R' (82) becomes 82 - 65 + 97 = 114, 'r'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view json_text(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::Microphone:
      return "microphone";
    case PermissionKind::InputMonitoring:
      return "inputMonitoring";
    case PermissionKind::Accessibility:
      return "accessibility";
  }
  // Reached only if `kind` holds a value outside the three enumerators, as after a cast; without
  // this return the function would run off its end.
  return "microphone";
}

json::Result<PermissionKind> read_permission_kind(const json::Value& v) {
  // Built once, on the first call. The names have to match those in json_text, so a new kind needs
  // an entry in both; their order here also shows in the "expected one of" error text.
  static const json::Variants<PermissionKind> variants{
      {"microphone", PermissionKind::Microphone},
      {"inputMonitoring", PermissionKind::InputMonitoring},
      {"accessibility", PermissionKind::Accessibility},
  };
  return variants.read(v);
}

std::vector<PermissionKind> required_permissions() {
  return {PermissionKind::Microphone, PermissionKind::Accessibility,
          PermissionKind::InputMonitoring};
}

HotkeyStatus HotkeyStatus::from_registration_error(std::string_view message) {
  // The second wording is the event tap's on X11, where the permission is the session itself.
  if (message.find("requires Input Monitoring permission") != std::string_view::npos ||
      message.find("requires keyboard monitoring") != std::string_view::npos) {
    // This variant has no detail field, so the message itself is dropped. These searches are
    // case-sensitive and come first: a text that also says "already registered" still ends up
    // here.
    return {HotkeyPermissionDenied{PermissionKind::InputMonitoring,
                                   GrantPermission{PermissionKind::InputMonitoring}}};
  }
  // Only the lower-cased copy is searched; the detail keeps the caller's spelling, so "ALREADY
  // Registered" matches and is shown as written.
  if (ascii_lower(message).find("already registered") != std::string::npos) {
    return {HotkeyConflict{std::string(message), OpenHotkeySettings{}}};
  }
  // Everything else lands here, the empty message included.
  return {HotkeyInvalid{std::string(message), ResetToDefault{}}};
}

SttStatus stt_status(bool loaded, const std::optional<msg::SttRuntime>& runtime) {
  SttStatus status;
  status.loaded = loaded;
  // Without a runtime the engine name keeps its default from SttStatus and the device stays empty,
  // which is written as null. `loaded` is passed on as given, whatever the runtime says.
  if (runtime) {
    status.stt_engine_version = runtime->engine;
    status.device = runtime->device;
  }
  return status;
}

json::OrderedValue to_json(const RecoveryAction& action) {
  json::OrderedValue out = json::OrderedValue::object();
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, OpenHotkeySettings>) {
          out["kind"] = "openHotkeySettings";
        } else if constexpr (std::is_same_v<A, ResetToDefault>) {
          out["kind"] = "resetToDefault";
        } else {
          // A new alternative without a `permission` member fails to compile here, but one that
          // has it would be written as "grantPermission" unless it gets its own branch.
          out["kind"] = "grantPermission";
          out["permission"] = std::string(json_text(a.permission));
        }
      },
      action);
  return out;
}

json::OrderedValue to_json(const HotkeyStatus& status) {
  json::OrderedValue out = json::OrderedValue::object();
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, HotkeyRegistered>) {
          out["status"] = "registered";
        } else if constexpr (std::is_same_v<S, HotkeyConflict>) {
          // Keys come out in the order they are assigned, so moving these lines changes the text
          // the front end receives.
          out["status"] = "conflict";
          out["detail"] = s.detail;
          out["recovery"] = to_json(s.recovery);
        } else if constexpr (std::is_same_v<S, HotkeyPermissionDenied>) {
          out["status"] = "permissionDenied";
          out["permission"] = std::string(json_text(s.permission));
          out["recovery"] = to_json(s.recovery);
        } else {
          out["status"] = "invalid";
          out["detail"] = s.detail;
          out["recovery"] = to_json(s.recovery);
        }
      },
      status.value);
  return out;
}

json::OrderedValue to_json(const HealthSnapshot& snapshot) {
  json::OrderedValue hotkeys = json::OrderedValue::object();
  // The map iterates in sorted role order, not in the order of registration. Starting from
  // object() and array() makes empty collections come out as {} and [] instead of null.
  for (const auto& [role, status] : snapshot.hotkeys) hotkeys[role] = to_json(status);
  json::OrderedValue recovery = json::OrderedValue::array();
  for (const auto& r : snapshot.settings_recovery) recovery.push_back(settings_store::to_json(r));
  json::OrderedValue out = json::OrderedValue::object();
  out["hotkeys"] = std::move(hotkeys);
  // Both arms of the conditional need one type, hence the explicit OrderedValue around nullptr.
  // The key is written even when there is no corruption.
  out["statsCorruption"] = snapshot.stats_corruption
                               ? stats_file::to_json(*snapshot.stats_corruption)
                               : json::OrderedValue(nullptr);
  out["settingsRecovery"] = std::move(recovery);
  return out;
}

json::OrderedValue to_json(const SttStatus& status) {
  json::OrderedValue out = json::OrderedValue::object();
  out["loaded"] = status.loaded;
  out["sttEngineVersion"] = status.stt_engine_version;
  out["device"] = status.device
                      ? json::OrderedValue(std::string(msg::stt_device_json(*status.device)))
                      : json::OrderedValue(nullptr);
  return out;
}

void set_hotkey_status(shell::EmitterLike& emitter, app_state::AppState& state,
                       std::string_view role, HotkeyStatus status) {
  {
    // The inner braces bound the lock: `slot` is destroyed before emit_changed runs, so a listener
    // that queries the snapshot at once does not meet a lock this call still holds.
    auto slot = state.health.lock();
    if (!slot) {
      PARLIX_LOG_WARN(kLogTarget, "health: state lock unavailable, dropping update for '{}': {}",
                      role, slot.error().display());
      return;
    }
    auto& hotkeys = (*slot)->hotkeys;
    const auto found = hotkeys.find(std::string(role));
    // A role not yet in the map counts as a change whatever its status. Equality covers the detail
    // and the recovery too, so the same message with another recovery is stored and emitted.
    if (found != hotkeys.end() && found->second == status) return;
    hotkeys.insert_or_assign(std::string(role), std::move(status));
  }
  emit_changed(emitter);
}

void set_stats_corruption(shell::EmitterLike& emitter, app_state::AppState& state,
                          std::optional<StatsCorruption> corruption) {
  {
    auto slot = state.health.lock();
    if (!slot) {
      PARLIX_LOG_WARN(kLogTarget,
                      "health: state lock unavailable, dropping stats-corruption update: {}",
                      slot.error().display());
      return;
    }
    // Two empty optionals are equal, so clearing an already clear slot emits nothing, while
    // nullopt after a corruption removes it and emits.
    if ((*slot)->stats_corruption == corruption) return;
    (*slot)->stats_corruption = std::move(corruption);
  }
  emit_changed(emitter);
}

void set_settings_recovery(shell::EmitterLike& emitter, app_state::AppState& state,
                           std::vector<settings_store::SectionRecovery> recovery) {
  {
    auto slot = state.health.lock();
    if (!slot) {
      PARLIX_LOG_WARN(kLogTarget,
                      "health: state lock unavailable, dropping settings-recovery update: {}",
                      slot.error().display());
      return;
    }
    // The new list replaces the old one whole. Vectors compare element by element, so the same
    // recoveries in another order count as a change.
    if ((*slot)->settings_recovery == recovery) return;
    (*slot)->settings_recovery = std::move(recovery);
  }
  emit_changed(emitter);
}

error::Result<HealthSnapshot> get_health_snapshot(app_state::AppState& state) {
  auto slot = state.health.lock();
  if (!slot) return std::unexpected(std::move(slot.error()));
  // The first star unwraps the result, the second the lock guard. The copy is made before `slot`
  // is destroyed, so no setter can alter the snapshot halfway through.
  return **slot;
}

}  // namespace parlix::health
