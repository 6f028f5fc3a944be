/*
 * Turns a placement record into JSON and back, checks its cross-field rules, and brings the stored
 * copy into canonical form at start-up. Reading checks only shape and types, while validate()
 * checks how the fields fit together, so stored data needs both before use. The start-up load
 * chains them: read, validate, fall back to the default, write the result out again and compare
 * that with what was stored. The placement and the settings clean-up are then saved separately, in
 * that order, and a failed save puts the buffered value back.
 */
#include "record_bar_placement/record_bar_placement.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "logging.hpp"

namespace parlix::record_bar_placement {
namespace {

constexpr std::string_view kRecordBarPlacementLog = "parlix_lib::record_bar_placement";

// Indexed by the numeric value of PlacementVersion when writing, so the order must follow the
// enum: PhysicalV2 is 1 and gives "2". A new version needs an entry here and a branch in
// read_version.
constexpr std::array<std::string_view, 2> kVersions = {"1", "2"};

// The position keys older versions kept in the settings object; nothing of them is carried
// into the placement.
constexpr std::array<std::string_view, 10> kLegacySettingsKeys = {
    "windowX",  "windowY",  "windowCoordVersion",   "hudPlacement",  "hudMonitorName",
    "window_x", "window_y", "window_coord_version", "hud_placement", "hud_monitor_name",
};

json::Result<RecordBarMode> read_mode(const json::Value& v) {
  // Built once, on the first call, and shared by later ones. Names match by exact case, so
  // "Bottom" is refused.
  static const json::Variants<RecordBarMode> variants{
      {"free", RecordBarMode::Free},
      {"top", RecordBarMode::Top},
      {"center", RecordBarMode::Center},
      {"bottom", RecordBarMode::Bottom},
  };
  return variants.read(v);
}

json::Result<WorkAreaHint> read_work_area(const json::Value& v) {
  // An unknown key inside the work area fails this read, and through read_monitor and
  // read_record_bar_placement the whole record.
  static const json::Fields<WorkAreaHint> fields{
      "struct WorkAreaHint",
      {
          {json::required("x"), &WorkAreaHint::x},
          {json::required("y"), &WorkAreaHint::y},
          {json::required("width"), &WorkAreaHint::width},
          {json::required("height"), &WorkAreaHint::height},
      },
      json::UnknownFields::deny};
  return fields.read(v);
}

json::Result<MonitorHint> read_monitor(const json::Value& v) {
  // The name may be absent or null. A scaleMilli or width of 0 still reads here; validate() is
  // what refuses it.
  static const json::Fields<MonitorHint> fields{
      "struct MonitorHint",
      {
          {"name", &MonitorHint::name},
          {json::required("workArea"), &MonitorHint::work_area, read_work_area},
          {json::required("scaleMilli"), &MonitorHint::scale_milli},
      },
      json::UnknownFields::deny};
  return fields.read(v);
}

json::Result<PlacementVersion> read_version(const json::Value& tag) {
  // The number 2 is refused, only the string "2" will do. The check must come before get_ref,
  // which throws on a value that is not a string.
  if (!tag.is_string()) {
    return std::unexpected(json::invalid_type(json::describe(tag), "variant identifier"));
  }
  const auto& name = tag.get_ref<const std::string&>();
  if (name == kVersions[0]) return PlacementVersion::PhysicalV1;
  if (name == kVersions[1]) return PlacementVersion::PhysicalV2;
  return std::unexpected(json::unknown_variant(name, kVersions));
}

// Writes an explicit null rather than leaving the key out, so the canonical record has the same
// keys whatever is set.
json::OrderedValue optional_int(const std::optional<std::int32_t>& v) {
  return v ? json::OrderedValue(*v) : json::OrderedValue(nullptr);
}

// The keys come out in the order they are assigned here, and the tests compare that text.
json::OrderedValue write_monitor(const MonitorHint& monitor) {
  json::OrderedValue area = json::OrderedValue::object();
  area["x"] = monitor.work_area.x;
  area["y"] = monitor.work_area.y;
  area["width"] = monitor.work_area.width;
  area["height"] = monitor.work_area.height;
  json::OrderedValue out = json::OrderedValue::object();
  out["name"] = monitor.name ? json::OrderedValue(*monitor.name) : json::OrderedValue(nullptr);
  out["workArea"] = std::move(area);
  out["scaleMilli"] = monitor.scale_milli;
  return out;
}

// The settings object without the older position keys; none when there was nothing to remove.
std::optional<json::Value> without_legacy_keys(const std::optional<json::Value>& settings) {
  // Absent settings and settings that are not an object both count as nothing to clean, so the
  // caller does not save them.
  if (!settings || !settings->is_object()) return std::nullopt;
  json::Value cleaned = *settings;
  bool removed = false;
  for (const auto key : kLegacySettingsKeys) {
    // The erase stands left of the || so that it runs for each key. The other way round, a hit on
    // "windowX" would short-circuit the rest and leave "hud_placement" behind.
    removed = cleaned.erase(std::string(key)) > 0 || removed;
  }
  if (!removed) return std::nullopt;
  return cleaned;
}

// Puts the buffered value of `key` back as it was before the read changed it.
void restore_key(RecordBarPlacementStore& store, std::string_view key,
                 const std::optional<json::Value>& previous) {
  // A key that held nothing has to be deleted, since storing null would make it present. Either
  // call marks the key for saving again.
  if (previous) {
    store.set_json(key, *previous);
  } else {
    store.delete_json(key);
  }
}

}  // namespace

std::string_view json_text(RecordBarMode mode) {
  switch (mode) {
    case RecordBarMode::Free:
      return "free";
    case RecordBarMode::Top:
      return "top";
    case RecordBarMode::Center:
      return "center";
    case RecordBarMode::Bottom:
      return "bottom";
  }
  // Reached only by a value outside the enumerators, for instance from a cast.
  return "bottom";
}

std::string_view debug_name(RecordBarMode mode) {
  switch (mode) {
    case RecordBarMode::Free:
      return "Free";
    case RecordBarMode::Top:
      return "Top";
    case RecordBarMode::Center:
      return "Center";
    case RecordBarMode::Bottom:
      return "Bottom";
  }
  return "Bottom";
}

std::string_view display(PlacementValidationError error) {
  switch (error) {
    case PlacementValidationError::FreeModeMissingCoordinates:
      return "free mode requires both x and y coordinates";
    case PlacementValidationError::SemanticModeHasCoordinates:
      return "semantic mode requires x and y to be absent";
    case PlacementValidationError::ZeroScaleMilli:
      return "monitor scaleMilli must be greater than zero";
    case PlacementValidationError::EmptyWorkArea:
      return "monitor workArea width and height must be greater than zero";
  }
  return "invalid placement";
}

// The values come from the member initializers in the struct, so changing those changes what a
// reset writes to disk.
RecordBarPlacement RecordBarPlacement::bottom_default() { return RecordBarPlacement{}; }

std::optional<PlacementValidationError> RecordBarPlacement::validate() const {
  if (mode == RecordBarMode::Free) {
    // A free placement needs both coordinates, and any other mode fails on a single one: center
    // with x 1 and no y is already refused.
    if (!x || !y) return PlacementValidationError::FreeModeMissingCoordinates;
  } else if (x || y) {
    return PlacementValidationError::SemanticModeHasCoordinates;
  }
  // Applies in free mode too. The scale is looked at before the area, so scale 0 with width 0
  // reports the scale.
  if (monitor) {
    if (monitor->scale_milli == 0) return PlacementValidationError::ZeroScaleMilli;
    if (monitor->work_area.width == 0 || monitor->work_area.height == 0) {
      return PlacementValidationError::EmptyWorkArea;
    }
  }
  return std::nullopt;
}

json::Result<RecordBarPlacement> read_record_bar_placement(const json::Value& v) {
  // Without this check an array would be reported as a missing "version", because find() on a
  // non-object gives end().
  if (!v.is_object()) {
    return std::unexpected(
        json::invalid_type(json::describe(v), "internally tagged enum RecordBarPlacement"));
  }
  // The version is settled before the other fields, so {"version": "3", "mode": "Bottom"} reports
  // the version and not the mode.
  const auto tag = v.find("version");
  if (tag == v.end()) return std::unexpected(json::missing_field("version"));
  auto version = read_version(*tag);
  if (!version) return std::unexpected(std::move(version.error()));
  // "version" itself is skipped here as a key the table does not name.
  static const json::Fields<RecordBarPlacement> fields{
      "struct RecordBarPlacement",
      {
          {json::required("mode"), &RecordBarPlacement::mode, read_mode},
          {"x", &RecordBarPlacement::x},
          {"y", &RecordBarPlacement::y},
          {"monitor", &RecordBarPlacement::monitor, json::optional_of(read_monitor)},
      }};
  // Carries the version into the result, as the table does not set it. Optional fields that are
  // absent keep their empty defaults.
  RecordBarPlacement initial;
  initial.version = *version;
  return fields.read(v, std::move(initial));
}

json::Result<RecordBarPlacement> parse_record_bar_placement(std::string_view text) {
  // Repeated keys must be caught while parsing, since a parsed value holds one entry per key.
  auto v = json::parse_strict(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_record_bar_placement(*v);
}

json::OrderedValue write_record_bar_placement(const RecordBarPlacement& placement) {
  json::OrderedValue out = json::OrderedValue::object();
  out["version"] = std::string(kVersions[static_cast<std::size_t>(placement.version)]);
  out["mode"] = std::string(json_text(placement.mode));
  out["x"] = optional_int(placement.x);
  out["y"] = optional_int(placement.y);
  out["monitor"] =
      placement.monitor ? write_monitor(*placement.monitor) : json::OrderedValue(nullptr);
  return out;
}

error::Result<RecordBarPlacement> load_or_reset_record_bar_placement_from_store(
    RecordBarPlacementStore& store) {
  const auto stored = store.get_json(kPlacementKey);
  const auto settings = store.get_json(kSettingsKey);

  std::optional<RecordBarPlacement> usable;
  if (stored) {
    // validate() returns the broken rule, so an empty result means the record passes. A record
    // that does not read and one that breaks a rule end alike: usable stays empty and the default
    // takes over.
    if (auto read = read_record_bar_placement(*stored); read && !read->validate()) {
      usable = std::move(*read);
    }
  }
  const RecordBarPlacement placement = usable.value_or(RecordBarPlacement::bottom_default());
  const json::Value canonical(write_record_bar_placement(placement));
  // Testing usable first also guards *stored, since usable is set only when something was stored.
  // {"version": "2", "mode": "bottom"} is usable but lacks the three null keys, so it is
  // rewritten.
  const bool rewrite = !usable || *stored != canonical;
  const auto cleaned_settings = without_legacy_keys(settings);
  if (!rewrite && !cleaned_settings) return placement;

  // The placement goes first and on its own, so that a failed clean-up of the settings can be
  // told from a placement that did not reach the disk.
  if (rewrite) {
    // Taken before set_json replaces the buffered value; afterwards there would be nothing to
    // restore from.
    const auto previous = store.get_json(kPlacementKey);
    store.set_json(kPlacementKey, canonical);
    // Returns before the settings are touched, so their older keys stay in the buffer as well.
    if (auto saved = store.save_json(); !saved) {
      restore_key(store, kPlacementKey, previous);
      return std::unexpected(std::move(saved.error()));
    }
  }
  // Reached only with a canonical placement in the store, either found so or just saved, which is
  // why a failure below does not become an error.
  if (cleaned_settings) {
    const auto previous = store.get_json(kSettingsKey);
    store.set_json(kSettingsKey, *cleaned_settings);
    if (auto saved = store.save_json(); !saved) {
      restore_key(store, kSettingsKey, previous);
      // The older keys only stay behind; they are removed again at the next start.
      PARLIX_LOG_WARN(kRecordBarPlacementLog,
                      "[record-bar] placement load: older position keys stay in settings: {}",
                      saved.error().display());
    }
  }
  return placement;
}

}  // namespace parlix::record_bar_placement
