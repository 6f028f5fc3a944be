/*
 * Converts the settings record to and from JSON and derives what the speech model needs from it.
 * Text goes through the strict parser to read_settings, whose field table fills the record; in the
 * other direction write_settings, settings_to_text and settings_to_value all rest on
 * write_ordered. Both directions can fail and hand the error back as a value. The model id, taken
 * from the file name of the configured path, is the key under which the voice-activity profile is
 * looked up. A new setting has to be added to the key list, the writer and the field table.
 */
#include "settings/settings.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace parlix::settings {

namespace {

// The keys that write_ordered puts out, in the same order. The reader also accepts
// sttDecodeStrategy, sttBeamSize and sttTerms, which are left out here because they are not
// written. The size is given by hand: one name too many does not compile, but removing a name
// without lowering 61 leaves an empty key at the end.
constexpr std::array<std::string_view, 61> kKeys = {
    "sttModelPath",
    "sttCustomModelPaths",
    "recordingHotkey",
    "scenarioPickerHotkey",
    "settingsHotkey",
    "uiLanguage",
    "sttIdleUnloadSecs",
    "llmIdleUnloadSecs",
    "llmContextSize",
    "autoInsert",
    "typingDelivery",
    "providers",
    "defaultProviderId",
    "trayVoiceScenarioId",
    "traySelectionScenarioId",
    "snapEnabled",
    "launchAtLogin",
    "prevScenarioHotkey",
    "nextScenarioHotkey",
    "voicePrevScenarioHotkey",
    "voiceNextScenarioHotkey",
    "appearance",
    "accentColor",
    "themeStyle",
    "hideFromDock",
    "audioBackend",
    "duckSystemAudioMode",
    "duckSystemAudioLevel",
    "selectedAudioDevice",
    "boostMicrophoneVolume",
    "inputChannel",
    "sttThreads",
    "sttProvider",
    "sttDecodeSpeed",
    "sttDecodeMode",
    "sttSpeedScaleV2",
    "rawAudioDefaultV2",
    "llmReasoningRefusals",
    "llmGuardrails",
    "sttModelProfiles",
    "sttVadProfiles",
    "sttVadEnabled",
    "sttLanguage",
    "sttWhisperTailPaddings",
    "sttBlankPenalty",
    "sttTermDictionaryEnabled",
    "sttHotwordsBiasingEnabled",
    "speechEnhancement",
    "sttItnMode",
    "sttChunkLongAudioMode",
    "historyEnabled",
    "historyMode",
    "historyRetentionDays",
    "sttTermEntries",
    "autoUpdateCheckEnabled",
    "updateChannel",
    "autoUpdateCheckIntervalSecs",
    "skippedUpdateVersion",
    "lastUpdateCheckAt",
    "logLevel",
    "networkTimeouts",
};

constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

// Reads the value as text first, so anything that is not a string fails with the text reader's
// error before a path is made. The path is not checked for existence.
json::Result<std::filesystem::path> read_path(const json::Value& v) {
  auto text = json::read<std::string>(v);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::filesystem::path(std::move(*text));
}

// An absent text is written as null, so its key still appears in the output and stays distinct
// from an empty string.
json::OrderedValue optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

template <class T, class F>
json::OrderedValue map_value(const std::map<std::string, T>& map, F write) {
  // Starting from an explicit object matters for an empty map: a default JSON value is null, and
  // with no entry to add it would stay null instead of becoming {}.
  json::OrderedValue out = json::OrderedValue::object();
  for (const auto& [key, value] : map) out[key] = write(value);
  return out;
}

// The steps that can fail, the model path and the custom paths, come first, so an error returns
// before the output object is begun and no partial record gets out.
json::Result<json::OrderedValue> write_ordered(const Settings& s) {
  auto model_path = write_stt_model_selection(s.stt_model_path);
  if (!model_path) return std::unexpected(std::move(model_path.error()));
  json::OrderedValue custom_paths = json::OrderedValue::array();
  for (const auto& path : s.stt_custom_model_paths) {
    // JSON text must be UTF-8, while a file path may hold arbitrary bytes. A single bad path
    // refuses the whole record; it is neither skipped nor altered, so the caller learns that
    // nothing was written.
    if (!json::is_utf8(path.native()))
      return std::unexpected(json::Error{std::string(kPathNotUtf8)});
    custom_paths.push_back(path.native());
  }

  // The assignments follow the order of kKeys. A key added here belongs at the same place in that
  // list.
  json::OrderedValue out = json::OrderedValue::object();
  out["sttModelPath"] = std::move(*model_path);
  out["sttCustomModelPaths"] = std::move(custom_paths);
  out["recordingHotkey"] = s.recording_hotkey;
  out["scenarioPickerHotkey"] = s.scenario_picker_hotkey;
  out["settingsHotkey"] = s.settings_hotkey;
  out["uiLanguage"] = s.ui_language;
  out["sttIdleUnloadSecs"] = s.stt_idle_unload_secs;
  out["llmIdleUnloadSecs"] = s.llm_idle_unload_secs;
  out["llmContextSize"] = s.llm_context_size;
  out["autoInsert"] = s.auto_insert;
  out["typingDelivery"] = s.typing_delivery;
  out["providers"] = providers::write_providers(s.providers);
  out["defaultProviderId"] = s.default_provider_id;
  out["trayVoiceScenarioId"] = s.tray_voice_scenario_id;
  out["traySelectionScenarioId"] = s.tray_selection_scenario_id;
  out["snapEnabled"] = s.snap_enabled;
  out["launchAtLogin"] = s.launch_at_login;
  out["prevScenarioHotkey"] = s.prev_scenario_hotkey;
  out["nextScenarioHotkey"] = s.next_scenario_hotkey;
  out["voicePrevScenarioHotkey"] = s.voice_prev_scenario_hotkey;
  out["voiceNextScenarioHotkey"] = s.voice_next_scenario_hotkey;
  out["appearance"] = s.appearance;
  out["accentColor"] = s.accent_color;
  out["themeStyle"] = s.theme_style;
  out["hideFromDock"] = s.hide_from_dock;
  out["audioBackend"] = s.audio_backend;
  // Enumerated fields go out as the words of json_text, not as numbers, so reordering an
  // enumeration does not change the meaning of stored files. The matching read functions in the
  // field table must know the same words.
  out["duckSystemAudioMode"] = std::string(json_text(s.duck_system_audio_mode));
  out["duckSystemAudioLevel"] = std::string(json_text(s.duck_system_audio_level));
  out["selectedAudioDevice"] = s.selected_audio_device;
  out["boostMicrophoneVolume"] = s.boost_microphone_volume;
  out["inputChannel"] = s.input_channel;
  out["sttThreads"] = s.stt_threads;
  out["sttProvider"] = s.stt_provider;
  out["sttDecodeSpeed"] = s.stt_decode_speed;
  out["sttDecodeMode"] = std::string(json_text(s.stt_decode_mode));
  out["sttSpeedScaleV2"] = s.stt_speed_scale_v2;
  out["rawAudioDefaultV2"] = s.raw_audio_default_v2;
  // map_value expects a function that returns a JSON value, so the plain integers of this map need
  // a small wrapper, where the profile maps below pass their own writers.
  out["llmReasoningRefusals"] =
      map_value(s.llm_reasoning_refusals, [](std::int64_t at) { return json::OrderedValue(at); });
  out["llmGuardrails"] = providers::write_llm_guardrails(s.llm_guardrails);
  out["sttModelProfiles"] = map_value(s.stt_model_profiles, write_stt_model_profile);
  out["sttVadProfiles"] = map_value(s.stt_vad_profiles, write_stt_vad_profile);
  out["sttVadEnabled"] = s.stt_vad_enabled;
  out["sttLanguage"] = s.stt_language;
  out["sttWhisperTailPaddings"] = s.stt_whisper_tail_paddings;
  // Not assigned directly like the integers: a float stored that way is widened to double, and
  // 0.7f would be dumped as 0.699999988079071.
  out["sttBlankPenalty"] = write_f32(s.stt_blank_penalty);
  out["sttTermDictionaryEnabled"] = s.stt_term_dictionary_enabled;
  out["sttHotwordsBiasingEnabled"] = s.stt_hotwords_biasing_enabled;
  out["speechEnhancement"] = s.speech_enhancement;
  out["sttItnMode"] = std::string(json_text(s.stt_itn_mode));
  out["sttChunkLongAudioMode"] = std::string(json_text(s.stt_chunk_long_audio_mode));
  out["historyEnabled"] = s.history_enabled;
  out["historyMode"] = std::string(json_text(s.history_mode));
  out["historyRetentionDays"] = s.history_retention_days;
  // Only the structured entries are written. The plain list stt_terms is read from sttTerms but
  // has no line here, so its terms last beyond the next save only if they have been moved into
  // stt_term_entries.
  out["sttTermEntries"] = write_stt_term_entries(s.stt_term_entries);
  out["autoUpdateCheckEnabled"] = s.auto_update_check_enabled;
  out["updateChannel"] = std::string(json_text(s.update_channel));
  out["autoUpdateCheckIntervalSecs"] = s.auto_update_check_interval_secs;
  out["skippedUpdateVersion"] = optional_text(s.skipped_update_version);
  out["lastUpdateCheckAt"] = optional_text(s.last_update_check_at);
  out["logLevel"] = std::string(json_text(s.log_level));
  out["networkTimeouts"] = write_network_timeouts(s.network_timeouts);
  return out;
}

}  // namespace

// The span refers to a constant with static lifetime, so callers may keep it for as long as the
// program runs.
std::span<const std::string_view> settings_keys() { return kKeys; }

// ---- Views of the speech model ---------------------------------------------------------

std::string model_id_of_path(const std::filesystem::path& path) {
  // The text must outlive the loop, because last is only a view into it; the result is copied into
  // a new string on return.
  const std::string text = json::utf8_lossy(path.native());
  // The last normal component, as a path's file name: separators repeat freely, "." pieces
  // vanish, and a path ending in ".." names no file.
  std::string_view last;
  std::size_t start = 0;
  // The comparison includes text.size(), so a path ending in "/" yields one last empty piece,
  // which is skipped. "/models//small.gguf/" splits into "", "models", "", "small.gguf" and "",
  // and the id is "small.gguf". An empty path gives one empty piece and then stops.
  while (start <= text.size()) {
    // Without another separator find returns npos, and the minimum turns that into the end of the
    // text. The next start is then one past the size, which ends the loop.
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view piece(text.data() + start, end - start);
    if (!piece.empty() && piece != ".") last = piece;
    start = end + 1;
  }
  // ".." is judged only after the loop because it matters only as the last piece: "/models/.." has
  // no id, while "/models/../small.gguf" still gives "small.gguf".
  if (last.empty() || last == "..") return {};
  return std::string(last);
}

// Empty both when no model is configured and when the path names no file, so callers need just one
// check. Two models with the same file name in different folders get the same id and therefore
// share their profiles.
std::string Settings::active_model_id() const {
  const auto& path = stt_model_path.configured_path();
  if (!path) return {};
  return model_id_of_path(*path);
}

// Falls back to the default profile when the active model has none of its own. With no active
// model the id is empty, which normally finds no entry and leads to the same defaults. Values are
// copied as stored, without clamping, so clamp_runtime_ranges has to run earlier if the ranges are
// to hold. A field added to the profile must be copied here as well.
msg::SttVadParams Settings::active_vad_params() const {
  const auto it = stt_vad_profiles.find(active_model_id());
  const SttVadProfile profile = it == stt_vad_profiles.end() ? SttVadProfile{} : it->second;
  msg::SttVadParams params;
  params.threshold = profile.threshold;
  params.min_speech_ms = profile.min_speech_ms;
  params.min_silence_ms = profile.min_silence_ms;
  params.edge_padding_ms = profile.edge_padding_ms;
  return params;
}

// ---- JSON ------------------------------------------------------------------------------

json::Result<Settings> read_settings(const json::Value& v) {
  using S = Settings;
  // Declaration order: the array form fills the fields in this order.
  static const json::Fields<Settings> fields{
      "struct Settings",
      {
          {"sttModelPath",
           &S::stt_model_path,
           read_stt_model_selection,
           {"whisperModelPath", "whisper_model_path"}},
          {"sttCustomModelPaths", &S::stt_custom_model_paths, json::vector_of(read_path)},
          {"recordingHotkey", &S::recording_hotkey, {"globalHotkey", "global_hotkey"}},
          {"scenarioPickerHotkey", &S::scenario_picker_hotkey},
          {"settingsHotkey", &S::settings_hotkey},
          {"uiLanguage", &S::ui_language},
          {"sttIdleUnloadSecs",
           &S::stt_idle_unload_secs,
           {"whisperIdleUnloadSecs", "whisper_idle_unload_secs"}},
          {"llmIdleUnloadSecs", &S::llm_idle_unload_secs},
          {"llmContextSize", &S::llm_context_size},
          {"autoInsert", &S::auto_insert},
          {"typingDelivery", &S::typing_delivery},
          {"providers", &S::providers, providers::read_providers},
          {"defaultProviderId", &S::default_provider_id},
          {"trayVoiceScenarioId", &S::tray_voice_scenario_id},
          {"traySelectionScenarioId", &S::tray_selection_scenario_id},
          {"snapEnabled", &S::snap_enabled},
          {"launchAtLogin", &S::launch_at_login},
          {"prevScenarioHotkey", &S::prev_scenario_hotkey},
          {"nextScenarioHotkey", &S::next_scenario_hotkey},
          {"voicePrevScenarioHotkey", &S::voice_prev_scenario_hotkey},
          {"voiceNextScenarioHotkey", &S::voice_next_scenario_hotkey},
          {"appearance", &S::appearance},
          {"accentColor", &S::accent_color},
          {"themeStyle", &S::theme_style},
          {"hideFromDock", &S::hide_from_dock},
          {"audioBackend", &S::audio_backend},
          {"duckSystemAudioMode", &S::duck_system_audio_mode, read_duck_mode},
          {"duckSystemAudioLevel", &S::duck_system_audio_level, read_duck_level},
          {"selectedAudioDevice", &S::selected_audio_device},
          {"boostMicrophoneVolume", &S::boost_microphone_volume},
          {"inputChannel", &S::input_channel},
          {"sttThreads", &S::stt_threads, {"whisperThreads", "whisper_threads"}},
          {"sttProvider", &S::stt_provider, {"whisperProvider", "whisper_provider"}},
          {"sttDecodeSpeed", &S::stt_decode_speed, read_decode_speed},
          {"sttDecodeMode", &S::stt_decode_mode, read_stt_decode_mode},
          {"sttSpeedScaleV2", &S::stt_speed_scale_v2},
          {"rawAudioDefaultV2", &S::raw_audio_default_v2},
          {"llmReasoningRefusals", &S::llm_reasoning_refusals},
          {"llmGuardrails", &S::llm_guardrails, providers::read_llm_guardrails},
          {"sttModelProfiles", &S::stt_model_profiles, json::map_of(read_stt_model_profile)},
          {"sttVadProfiles", &S::stt_vad_profiles, json::map_of(read_stt_vad_profile)},
          {"sttVadEnabled", &S::stt_vad_enabled},
          {"sttDecodeStrategy",
           &S::stt_decode_strategy,
           {"stt_decode_strategy", "whisperDecodeStrategy", "whisper_decode_strategy"}},
          {"sttBeamSize",
           &S::stt_beam_size,
           {"stt_beam_size", "whisperBeamSize", "whisper_beam_size"}},
          {"sttLanguage", &S::stt_language},
          {"sttWhisperTailPaddings", &S::stt_whisper_tail_paddings},
          {"sttBlankPenalty", &S::stt_blank_penalty},
          {"sttTermDictionaryEnabled", &S::stt_term_dictionary_enabled},
          {"sttHotwordsBiasingEnabled", &S::stt_hotwords_biasing_enabled},
          {"speechEnhancement", &S::speech_enhancement},
          {"sttItnMode", &S::stt_itn_mode, read_stt_auto_mode},
          {"sttChunkLongAudioMode", &S::stt_chunk_long_audio_mode, read_stt_auto_mode},
          {"historyEnabled", &S::history_enabled},
          {"historyMode", &S::history_mode, read_history_mode},
          {"historyRetentionDays", &S::history_retention_days},
          {"sttTermEntries", &S::stt_term_entries, read_stt_term_entries},
          {"sttTerms", &S::stt_terms},
          {"autoUpdateCheckEnabled", &S::auto_update_check_enabled},
          {"updateChannel", &S::update_channel, read_update_channel},
          {"autoUpdateCheckIntervalSecs", &S::auto_update_check_interval_secs},
          {"skippedUpdateVersion", &S::skipped_update_version},
          {"lastUpdateCheckAt", &S::last_update_check_at},
          {"logLevel", &S::log_level, read_log_level},
          {"networkTimeouts", &S::network_timeouts, read_network_timeouts},
      }};
  // The table is built on the first call and shared by later ones, which works because it holds
  // member pointers and readers, not values of a record. Its order differs from kKeys: the
  // read-only sttDecodeStrategy and sttBeamSize come before sttLanguage, which is 45th here but
  // 43rd in the key list. Data in array form must count by this table.
  return fields.read(v);
}

// Malformed text and a well-formed value of the wrong shape both come back as an error in the same
// result type. The range, hotkey and profile steps of Settings are not called here, so the caller
// gets the values as they were stored.
json::Result<Settings> parse_settings(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_settings(*value);
}

// Gives other files access to write_ordered, which is local to this one. The result keeps its keys
// in writing order for callers that add to it or dump it themselves.
json::Result<json::OrderedValue> write_settings(const Settings& settings) {
  return write_ordered(settings);
}

// Passes on a write error, such as a path that is not UTF-8, before anything is dumped.
json::Result<std::string> settings_to_text(const Settings& settings) {
  auto value = write_settings(settings);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::dump_compact(*value);
}

// Builds a json::Value from the ordered one, the type read_settings takes, so the result can be
// read back directly. Key order is then up to that type; where the writing order matters, use
// write_settings or settings_to_text.
json::Result<json::Value> settings_to_value(const Settings& settings) {
  auto value = write_ordered(settings);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::Value(*value);
}

}  // namespace parlix::settings
