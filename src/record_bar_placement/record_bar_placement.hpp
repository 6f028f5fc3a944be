#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"
#include "json/json.hpp"

// Where the record bar sits, as one small stored record: a free point on the desktop or one of
// the semantic places (top, center, bottom) of a monitor. Coordinates are physical pixels of
// the shell's desktop coordinate space. The JSON form is the stored format of the
// "record_bar_placement" section.
namespace parlix::record_bar_placement {

enum class RecordBarMode : std::uint8_t { Free, Top, Center, Bottom };

// "free", "top", "center", "bottom".
std::string_view json_text(RecordBarMode mode);
// "Free", "Top", "Center", "Bottom": how log lines print a mode.
std::string_view debug_name(RecordBarMode mode);

struct WorkAreaHint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const WorkAreaHint&, const WorkAreaHint&) = default;
};

// The monitor a stored placement belongs to, as it was when the hint was taken.
struct MonitorHint {
  std::optional<std::string> name;
  WorkAreaHint work_area;
  // The scale factor times 1000.
  std::uint32_t scale_milli = 0;

  friend bool operator==(const MonitorHint&, const MonitorHint&) = default;
};

// What a free placement's x and y stand for: "1" the bar's top-left corner, "2" its centre.
enum class PlacementVersion : std::uint8_t { PhysicalV1, PhysicalV2 };

enum class PlacementValidationError : std::uint8_t {
  FreeModeMissingCoordinates,
  SemanticModeHasCoordinates,
  ZeroScaleMilli,
  EmptyWorkArea,
};

// "free mode requires both x and y coordinates", ...
std::string_view display(PlacementValidationError error);

struct RecordBarPlacement {
  PlacementVersion version = PlacementVersion::PhysicalV2;
  RecordBarMode mode = RecordBarMode::Bottom;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  // Placements this program makes never carry one; a stored one is kept as it is.
  std::optional<MonitorHint> monitor;

  // Version "2", bottom, nothing else: a fresh installation and every unusable stored record.
  static RecordBarPlacement bottom_default();

  // The first rule the placement breaks; negative or off-screen points are fine.
  std::optional<PlacementValidationError> validate() const;

  friend bool operator==(const RecordBarPlacement&, const RecordBarPlacement&) = default;
};

// ---- JSON ------------------------------------------------------------------------------

// An object tagged by "version", exactly the string "1" or "2"; "mode" required; "x", "y" and
// "monitor" optional (null is absent); other top-level keys skipped. Inside "monitor" and
// "workArea" every key is known and the required ones are there. The record reads whole or
// not at all.
json::Result<RecordBarPlacement> read_record_bar_placement(const json::Value& v);
// From text: a key given twice is refused as well.
json::Result<RecordBarPlacement> parse_record_bar_placement(std::string_view text);

// All five keys in order, null for what is absent.
json::OrderedValue write_record_bar_placement(const RecordBarPlacement& placement);

// ---- Persistence -----------------------------------------------------------------------

// The key/value view the placement logic reads and writes the stored placement through; the
// store decides which section each key lives in. One store serves one operation on one thread.
class RecordBarPlacementStore {
 public:
  virtual ~RecordBarPlacementStore() = default;
  // A copy of the buffered value; none when the key holds nothing.
  virtual std::optional<json::Value> get_json(std::string_view key) const = 0;
  // Replaces the buffered value and marks the key for saving.
  virtual void set_json(std::string_view key, json::Value value) = 0;
  // Makes the value absent and marks the key; whether a value was there.
  virtual bool delete_json(std::string_view key) = 0;
  // Writes the marked keys; a marked key without a value is only unmarked.
  virtual error::Result<void> save_json() = 0;
};

inline constexpr std::string_view kPlacementKey = "recordBarPlacement";
inline constexpr std::string_view kSettingsKey = "settings";

// The start-up read: the stored placement when it reads and passes the check, else the
// default; a non-canonical record is rewritten and the older position keys are removed from
// the settings object, in one pass through the store. A failed rewrite of the placement is
// returned (the buffer as it was); a failed clean-up of the settings is logged and the
// placement still returned, since the placement itself is on disk and usable.
error::Result<RecordBarPlacement> load_or_reset_record_bar_placement_from_store(
    RecordBarPlacementStore& store);

}  // namespace parlix::record_bar_placement
