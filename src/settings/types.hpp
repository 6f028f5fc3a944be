#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

// The small records and enumerations inside the settings record, with their JSON forms: the
// network time-outs, the per-model recognition and voice-activity profiles, the term-dictionary
// entry, the speech-model choice and the enumerated modes.
//
// Readers fail on a value of the wrong JSON type but never on an unknown enumerated text: that
// becomes the default (with a warning on "parlix_lib::settings" for the duck modes and the
// history mode). Nothing here clamps; see normalize.hpp.
namespace parlix::settings {

// The JSON number of a 32-bit float, written with its own shortest digits (0.35, never the
// 0.3499999940395355 of its widening, which a user would read in settings.json); null when it
// is not finite.
json::OrderedValue write_f32(float v);

// ---- Records ---------------------------------------------------------------------------

// Seconds. Allowed ranges are applied by Settings::clamp_runtime_ranges.
struct NetworkTimeouts {
  std::uint32_t llm_connect_secs = 10;
  std::uint32_t provider_check_secs = 15;
  std::uint32_t download_connect_secs = 10;
  std::uint32_t download_read_secs = 15;

  friend bool operator==(const NetworkTimeouts&, const NetworkTimeouts&) = default;
};

// Voice-activity values of one speech model; the layout of msg::SttVadParams.
struct SttVadProfile {
  float threshold = 0.35f;
  std::uint32_t min_speech_ms = 80;
  std::uint32_t min_silence_ms = 500;
  std::uint32_t edge_padding_ms = 300;

  friend bool operator==(const SttVadProfile&, const SttVadProfile&) = default;
};

// Recognition language and decode speed of one speech model.
struct SttModelProfile {
  // A language code or "auto"; empty when missing (clamping makes it "auto").
  std::string language;
  // 0 to 3 after clamping.
  std::uint8_t speed = 0;

  friend bool operator==(const SttModelProfile&, const SttModelProfile&) = default;
};

// One term-dictionary entry: the form written into the text and the forms the recogniser may
// hear for it.
struct SttTermEntry {
  std::string display;
  std::vector<std::string> heard_forms;

  friend bool operator==(const SttTermEntry&, const SttTermEntry&) = default;
};

// The term-coverage answer for the front end; written only.
struct SttTermFormCoverage {
  std::string form;
  bool inserted = false;

  friend bool operator==(const SttTermFormCoverage&, const SttTermFormCoverage&) = default;
};

struct SttTermCoverage {
  bool supported = false;
  std::vector<SttTermFormCoverage> forms;

  friend bool operator==(const SttTermCoverage&, const SttTermCoverage&) = default;
};

// The configured speech model: not configured, or a model file (or directory) path.
class SttModelSelection {
 public:
  // Not configured.
  SttModelSelection() = default;
  static SttModelSelection NotConfigured() { return {}; }
  static SttModelSelection Configured(std::filesystem::path path);

  bool is_configured() const { return path_.has_value(); }
  // Only when configured.
  const std::optional<std::filesystem::path>& configured_path() const { return path_; }

  friend bool operator==(const SttModelSelection&, const SttModelSelection&) = default;

 private:
  std::optional<std::filesystem::path> path_;
};

// ---- Enumerations ----------------------------------------------------------------------

enum class HistoryMode : std::uint8_t { TextAndVoice, TextOnly, VoiceOnly };
enum class DuckMode : std::uint8_t { Off, Duck, Mute };
enum class DuckLevel : std::uint8_t { Light, Medium, Strong };
enum class LogLevel : std::uint8_t { Error, Info, Debug, Trace };
enum class UpdateChannel : std::uint8_t { Stable, Beta };
enum class SttAutoMode : std::uint8_t { Auto, On, Off };
enum class SttDecodeMode : std::uint8_t { Segmented, FullBuffer };

// The JSON strings: "text_and_voice", "off", "medium", "info", "stable", "auto",
// "full_buffer", ...
std::string_view json_text(HistoryMode mode);
std::string_view json_text(DuckMode mode);
std::string_view json_text(DuckLevel level);
std::string_view json_text(LogLevel level);
std::string_view json_text(UpdateChannel channel);
std::string_view json_text(SttAutoMode mode);
std::string_view json_text(SttDecodeMode mode);
// Variant names as log lines show them: "Off", "Duck", "Mute", "Light", "Medium", "Strong".
std::string_view log_text(DuckMode mode);
std::string_view log_text(DuckLevel level);

// Exact, case-sensitive conversions that never fail: an unknown text logs a warning on
// "parlix_lib::settings" ("unknown duck_system_audio_mode \"loud\", using off") and gives the
// default.
DuckMode duck_mode_from(std::string_view text);
DuckLevel duck_level_from(std::string_view text);
HistoryMode history_mode_from(std::string_view text);

// ---- JSON: reading ---------------------------------------------------------------------

// The four records read an object (unknown keys skipped, a key given twice refused) or the
// positional array; a missing key takes its default, only "display" is required.
json::Result<NetworkTimeouts> read_network_timeouts(const json::Value& v);
json::Result<SttVadProfile> read_stt_vad_profile(const json::Value& v);
json::Result<SttModelProfile> read_stt_model_profile(const json::Value& v);
json::Result<SttTermEntry> read_stt_term_entry(const json::Value& v);
json::Result<std::vector<SttTermEntry>> read_stt_term_entries(const json::Value& v);
// The "stt_terms" section text.
json::Result<std::vector<SttTermEntry>> parse_stt_term_entries(std::string_view text);

// A decode speed: any number; not finite gives 3, negative 0, above 255 255, the rest is
// truncated toward zero. A non-number is an invalid type.
json::Result<std::uint8_t> read_decode_speed(const json::Value& v);

// A JSON string (anything else is an invalid type); unknown texts give the default.
json::Result<HistoryMode> read_history_mode(const json::Value& v);
json::Result<DuckMode> read_duck_mode(const json::Value& v);
json::Result<DuckLevel> read_duck_level(const json::Value& v);
json::Result<LogLevel> read_log_level(const json::Value& v);
json::Result<UpdateChannel> read_update_channel(const json::Value& v);
json::Result<SttAutoMode> read_stt_auto_mode(const json::Value& v);
json::Result<SttDecodeMode> read_stt_decode_mode(const json::Value& v);

// The plain string of older versions (blank: not configured; else that path, untrimmed), or
// the tagged object {"kind": "notConfigured"} / {"kind": "configured", "path": "..."} (the kind
// also as 0 / 1). Anything else fails "data did not match any variant of untagged enum
// SttModelSelectionWire".
json::Result<SttModelSelection> read_stt_model_selection(const json::Value& v);
// The tagged object alone.
json::Result<SttModelSelection> read_tagged_stt_model_selection(const json::Value& v);

// ---- JSON: writing ---------------------------------------------------------------------

// Keys in the order of the fields above. The value forms are json::Value(write_...(...)).
json::OrderedValue write_network_timeouts(const NetworkTimeouts& timeouts);
json::OrderedValue write_stt_vad_profile(const SttVadProfile& profile);
json::OrderedValue write_stt_model_profile(const SttModelProfile& profile);
json::OrderedValue write_stt_term_entry(const SttTermEntry& entry);
json::OrderedValue write_stt_term_entries(std::span<const SttTermEntry> entries);
json::OrderedValue write_stt_term_coverage(const SttTermCoverage& coverage);
// null when absent.
json::OrderedValue write_optional_stt_decode_mode(const std::optional<SttDecodeMode>& mode);

// Always the tagged object. Fails "path contains invalid UTF-8 characters" for a path that is
// not UTF-8 text.
json::Result<json::OrderedValue> write_stt_model_selection(const SttModelSelection& selection);

}  // namespace parlix::settings
