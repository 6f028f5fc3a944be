#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

// How the program asks the settings window to open at one place. A request gets the next id
// of the application state's route counter, waits in the pending-route slot until the settings
// window takes it, and travels as the event "settings-route"; the id tells the event and the
// later take of one request apart from a new request.
namespace parlix::settings_route {

// Where to open; JSON {"kind": ...}, "kind" first.
struct SettingsRouteTarget {
  // Declaration order; "kind" values "permissions", "sttModel", "audioInput", "provider".
  enum class Kind : std::uint8_t { Permissions, SttModel, AudioInput, Provider };

  Kind kind = Kind::Permissions;
  // Only for Provider: the provider to show, or none for no provider selected.
  std::optional<std::string> provider_id;

  static SettingsRouteTarget Permissions() { return {Kind::Permissions, std::nullopt}; }
  static SettingsRouteTarget SttModel() { return {Kind::SttModel, std::nullopt}; }
  static SettingsRouteTarget AudioInput() { return {Kind::AudioInput, std::nullopt}; }
  static SettingsRouteTarget Provider(std::optional<std::string> provider_id) {
    return {Kind::Provider, std::move(provider_id)};
  }

  friend bool operator==(const SettingsRouteTarget&, const SettingsRouteTarget&) = default;
};

std::string_view json_text(SettingsRouteTarget::Kind kind);

// One request; JSON keys "requestId", "target", "recoverySessionId" in this order.
struct SettingsRoute {
  std::uint64_t request_id = 0;
  SettingsRouteTarget target;
  // A flow recovery for the settings window to show, passed through from the request.
  std::optional<std::uint64_t> recovery_session_id;

  friend bool operator==(const SettingsRoute&, const SettingsRoute&) = default;
};

// The "target" argument of `open_settings_with_route`. An object holding "kind"; the page
// kinds ignore every other key, "provider" reads "providerId" (absent or null: none) and
// ignores the rest. An array whose first element is the kind is taken too, but only for the
// page kinds: a provider target must be a map. Errors are the reader's texts:
//   missing field `kind`
//   unknown variant `x`, expected one of `permissions`, `sttModel`, `audioInput`, `provider`
//   invalid type: string "x", expected internally tagged enum SettingsRouteTarget
//   invalid type: sequence, expected struct variant SettingsRouteTarget::Provider
json::Result<SettingsRouteTarget> read_settings_route_target(const json::Value& v);

json::OrderedValue write_settings_route_target(const SettingsRouteTarget& target);
json::OrderedValue write_settings_route(const SettingsRoute& route);
// The answer of `take_settings_route`: the route, or null when none is pending.
json::OrderedValue write_pending_route(const std::optional<SettingsRoute>& route);

}  // namespace parlix::settings_route
