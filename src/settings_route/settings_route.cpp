/*
 * Converts settings route targets from JSON, and targets and whole routes to JSON. Reading picks
 * the object or the array form by the type of the value, and both share one reader for the kind.
 * Writing nests the target inside the route. One table of names serves both directions, so a kind
 * is written with the text it is read by.
 */
#include "settings_route/settings_route.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace parlix::settings_route {

namespace {

constexpr std::string_view kEnum = "internally tagged enum SettingsRouteTarget";
constexpr std::string_view kProviderVariant = "struct variant SettingsRouteTarget::Provider";
// The position of a name is the number of its enumerator, so the order must match the enum:
// \"audioInput\" at index 2 is AudioInput.
constexpr std::array<std::string_view, 4> kKinds = {"permissions", "sttModel", "audioInput",
                                                    "provider"};

json::Result<SettingsRouteTarget::Kind> read_kind(const json::Value& tag) {
  if (!tag.is_string()) {
    return std::unexpected(json::invalid_type(json::describe(tag), "variant identifier"));
  }
  const auto& name = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (name == kKinds[i]) return static_cast<SettingsRouteTarget::Kind>(i);
  }
  return std::unexpected(json::unknown_variant(name, kKinds));
}

json::Result<SettingsRouteTarget> read_object(const json::Value& v) {
  const auto tag = v.find("kind");
  if (tag == v.end()) return std::unexpected(json::missing_field("kind"));
  auto kind = read_kind(*tag);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Page kinds return before \"providerId\" is looked at, so even a value of the wrong type there
  // does no harm.
  if (*kind != SettingsRouteTarget::Kind::Provider) return SettingsRouteTarget{*kind, std::nullopt};
  const auto id = v.find("providerId");
  if (id == v.end()) return SettingsRouteTarget::Provider(std::nullopt);
  auto provider_id = json::read<std::optional<std::string>>(*id);
  if (!provider_id) return std::unexpected(std::move(provider_id.error()));
  return SettingsRouteTarget::Provider(std::move(*provider_id));
}

json::Result<SettingsRouteTarget> read_array(const json::Value& v) {
  // This check must come first, because an empty array has no front element to read.
  if (v.empty()) return std::unexpected(json::missing_field("kind"));
  auto kind = read_kind(v.front());
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == SettingsRouteTarget::Kind::Provider) {
    return std::unexpected(json::invalid_type("sequence", kProviderVariant));
  }
  // Elements after the first are ignored.
  return SettingsRouteTarget{*kind, std::nullopt};
}

}  // namespace

std::string_view json_text(SettingsRouteTarget::Kind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

json::Result<SettingsRouteTarget> read_settings_route_target(const json::Value& v) {
  if (v.is_object()) return read_object(v);
  if (v.is_array()) return read_array(v);
  return std::unexpected(json::invalid_type(json::describe(v), kEnum));
}

json::OrderedValue write_settings_route_target(const SettingsRouteTarget& target) {
  json::OrderedValue out = json::OrderedValue::object();
  out["kind"] = std::string(json_text(target.kind));
  if (target.kind == SettingsRouteTarget::Kind::Provider) {
    // No provider is written as an explicit null, so the key is present for this kind; other kinds
    // leave it out even if the field is set.
    out["providerId"] = target.provider_id ? json::OrderedValue(*target.provider_id) : nullptr;
  }
  return out;
}

json::OrderedValue write_settings_route(const SettingsRoute& route) {
  json::OrderedValue out = json::OrderedValue::object();
  out["requestId"] = route.request_id;
  out["target"] = write_settings_route_target(route.target);
  out["recoverySessionId"] =
      route.recovery_session_id ? json::OrderedValue(*route.recovery_session_id) : nullptr;
  return out;
}

json::OrderedValue write_pending_route(const std::optional<SettingsRoute>& route) {
  if (!route) return nullptr;
  return write_settings_route(*route);
}

}  // namespace parlix::settings_route
