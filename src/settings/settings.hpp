#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"
#include "json/json.hpp"
#include "local_engine/endpoint.hpp"
#include "platform/keyring/keyring_like.hpp"
#include "providers/guard_profile.hpp"
#include "providers/records.hpp"
#include "settings/types.hpp"
#include "voice-protocol/msg.hpp"

// The persisted user settings record: 61 keys in a fixed order, each with a default, plus three
// legacy fields that are read but never written. Reading and writing never clamp or normalise;
// callers run the steps of normalize.hpp where they need them.
//
// A record is a plain value; every copy is a deep copy.
namespace parlix::settings_store {
class ProviderStoreLike;
}  // namespace parlix::settings_store

namespace parlix::settings {

struct ResolvedLlmClient;  // views.hpp
class LlmCatalogLike;      // views.hpp

struct Settings {
  // The 61 keys, in writing order; each comment gives its JSON key when it is not the plain
  // camelCase of the field name.
  SttModelSelection stt_model_path;  // sttModelPath
  std::vector<std::filesystem::path> stt_custom_model_paths;
  std::string recording_hotkey = "RightCmd";
  std::string scenario_picker_hotkey = "RightOption";
  // Empty means none.
  std::string settings_hotkey;
  std::string ui_language = "auto";
  std::uint64_t stt_idle_unload_secs = 0;
  std::uint64_t llm_idle_unload_secs = 0;
  std::uint32_t llm_context_size = 8192;
  bool auto_insert = true;
  bool typing_delivery = false;
  // Kept in the Keychain item, not in the settings section.
  std::vector<providers::Provider> providers;
  std::string default_provider_id;
  std::string tray_voice_scenario_id;
  std::string tray_selection_scenario_id;
  bool snap_enabled = true;
  bool launch_at_login = false;
  std::string prev_scenario_hotkey = "Option+ArrowLeft";
  std::string next_scenario_hotkey = "Option+ArrowRight";
  std::string voice_prev_scenario_hotkey = "Command+ArrowLeft";
  std::string voice_next_scenario_hotkey = "Command+ArrowRight";
  std::string appearance = "system";
  std::string accent_color = "theme";
  std::string theme_style = "gloss";
  bool hide_from_dock = false;
  std::string audio_backend = "raw";
  DuckMode duck_system_audio_mode = DuckMode::Off;
  DuckLevel duck_system_audio_level = DuckLevel::Medium;
  // Empty means the system default input.
  std::string selected_audio_device;
  bool boost_microphone_volume = false;
  // 0 mixes all channels.
  std::uint32_t input_channel = 0;
  std::uint32_t stt_threads = 0;
  std::string stt_provider = "auto";
  std::uint8_t stt_decode_speed = 3;
  SttDecodeMode stt_decode_mode = SttDecodeMode::Segmented;
  // Markers of finished migrations.
  bool stt_speed_scale_v2 = false;
  bool raw_audio_default_v2 = false;
  // "<provider id>::<model>" to Unix seconds.
  std::map<std::string, std::int64_t> llm_reasoning_refusals;
  providers::LlmGuardrails llm_guardrails;
  // Keyed by active_model_id().
  std::map<std::string, SttModelProfile> stt_model_profiles;
  std::map<std::string, SttVadProfile> stt_vad_profiles;
  bool stt_vad_enabled = true;
  // Legacy, read only ("sttDecodeStrategy" and its older names); the settings load turns it
  // into a decode speed and clears it.
  std::optional<std::string> stt_decode_strategy;
  // Legacy, read only ("sttBeamSize" and its older names).
  std::optional<std::int32_t> stt_beam_size;
  std::string stt_language = "auto";
  std::int32_t stt_whisper_tail_paddings = 1000;
  float stt_blank_penalty = 0.7f;
  bool stt_term_dictionary_enabled = false;
  bool stt_hotwords_biasing_enabled = false;
  std::string speech_enhancement = "off";
  SttAutoMode stt_itn_mode = SttAutoMode::Auto;
  SttAutoMode stt_chunk_long_audio_mode = SttAutoMode::Auto;
  bool history_enabled = false;
  HistoryMode history_mode = HistoryMode::TextAndVoice;
  std::uint32_t history_retention_days = 30;
  // Kept in the "stt_terms" section, not in the settings section.
  std::vector<SttTermEntry> stt_term_entries;
  // Legacy, read only ("sttTerms"): the term list of older versions.
  std::vector<std::string> stt_terms;
  bool auto_update_check_enabled = true;
  UpdateChannel update_channel = UpdateChannel::Stable;
  std::uint64_t auto_update_check_interval_secs = 10800;
  std::optional<std::string> skipped_update_version;
  std::optional<std::string> last_update_check_at;
  LogLevel log_level = LogLevel::Info;
  NetworkTimeouts network_timeouts;

  // The id of the selected speech model: the last component of its path (invalid UTF-8
  // replaced), empty when none is configured or the path has no file name.
  std::string active_model_id() const;
  // The voice-activity profile stored for the active model, else the defaults; unclamped.
  msg::SttVadParams active_vad_params() const;

  // normalize.cpp. Never fail; see normalize.hpp.
  void clamp_runtime_ranges();
  void normalize_hotkeys();
  void sync_active_model_profile();

  // Derived views, defined in views.cpp.
  std::optional<std::string> local_engine_step(std::string_view provider_id,
                                               std::string_view model) const;
  std::expected<ResolvedLlmClient, AppError> resolve_llm_client(
      std::string_view provider_id, std::string_view model,
      settings_store::ProviderStoreLike& provider_store,
      std::optional<local_engine::Endpoint> endpoint) const;
  providers::LlmGuardProfile llm_guard_default(std::string_view provider_id, std::string_view model,
                                               const LlmCatalogLike& catalog) const;
  providers::LlmGuardProfile llm_guard_profile(std::string_view provider_id, std::string_view model,
                                               const LlmCatalogLike& catalog) const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The id a speech model at `path` is known by: its last normal component (repeated or trailing
// separators and "." pieces do not count), invalid UTF-8 replaced; empty for a root, "..", or an
// empty path.
std::string model_id_of_path(const std::filesystem::path& path);

// The 61 JSON keys in writing order, from "sttModelPath" to "networkTimeouts". A key outside
// them names no field (the configuration merge relies on this).
std::span<const std::string_view> settings_keys();

// ---- JSON ------------------------------------------------------------------------------

// An object by keys or an array by position (the 64 fields in declaration order, legacy ones
// included); anything else is an invalid type expecting "struct Settings". Unknown keys are
// skipped whatever their value; older key names fill their field, and two names of one field
// fail "duplicate field `<key>`"; a missing key takes its default. Any value of the wrong type
// fails the whole read.
json::Result<Settings> read_settings(const json::Value& v);
// From text: a key given twice is refused, only white space may follow the value.
json::Result<Settings> parse_settings(std::string_view text);

// The 61 keys in writing order, floats with their shortest digits; the legacy fields never.
// Fails only for a model path that is not UTF-8 text.
json::Result<json::OrderedValue> write_settings(const Settings& settings);
// write_settings as compact text: the "settings" member of the configuration snapshot.
json::Result<std::string> settings_to_text(const Settings& settings);
// The value form: keys in byte order (accentColor ... voicePrevScenarioHotkey), floats with
// their shortest digits as in the text form (sttBlankPenalty 0.7, not the 0.699999988079071 of
// its widening). For the section file, the "config-changed" event and the configuration merge.
json::Result<json::Value> settings_to_value(const Settings& settings);

}  // namespace parlix::settings
