/*
 * Converts the small value types of the settings record to and from JSON. For enumerations,
 * json_text gives the stored word and the readers map words back; structs are read through field
 * tables and written as objects with a fixed key order. A value of the wrong JSON type is an error
 * passed up to the caller, while an unknown enumeration word falls back to a default. The words
 * and keys in each reader must stay in step with the matching writer, or saved settings would not
 * read back.
 */
#include "settings/types.hpp"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "logging.hpp"

namespace parlix::settings {

namespace {

constexpr std::string_view kTypesLog = "parlix_lib::settings";
constexpr std::string_view kUntaggedMismatch =
    "data did not match any variant of untagged enum SttModelSelectionWire";

json::Result<std::string> read_text(const json::Value& v) { return json::read<std::string>(v); }

// The only failure is a value that is not a string. The mapping function returns a plain
// enumeration value, so it has to settle unknown words itself.
template <class T, class F>
json::Result<T> read_enum(const json::Value& v, F from_text) {
  auto text = read_text(v);
  if (!text) return std::unexpected(std::move(text.error()));
  return from_text(*text);
}

}  // namespace

// Goes through f32_value so that 0.7f is written as 0.7; widening it directly would give
// 0.699999988079071.
json::OrderedValue write_f32(float v) {
  const json::Value number = json::f32_value(v);
  // A null has to be passed on before the next line, since asking a null value for a double
  // throws.
  if (number.is_null()) return nullptr;
  return number.get<double>();
}

// ---- SttModelSelection -----------------------------------------------------------------

SttModelSelection SttModelSelection::Configured(std::filesystem::path path) {
  // Stores the path as it comes, even an empty one. Treating blank text as no selection is left to
  // read_stt_model_selection.
  SttModelSelection selection;
  selection.path_ = std::move(path);
  return selection;
}

// ---- Enumerations ----------------------------------------------------------------------

std::string_view json_text(HistoryMode mode) {
  // The words must match those in history_mode_from. With no default case, compilers can warn
  // about an enumerator that lacks a word; the return after the switch covers a value outside the
  // enumeration.
  switch (mode) {
    case HistoryMode::TextAndVoice:
      return "text_and_voice";
    case HistoryMode::TextOnly:
      return "text_only";
    case HistoryMode::VoiceOnly:
      return "voice_only";
  }
  return "text_and_voice";
}

std::string_view json_text(DuckMode mode) {
  switch (mode) {
    case DuckMode::Off:
      return "off";
    case DuckMode::Duck:
      return "duck";
    case DuckMode::Mute:
      return "mute";
  }
  return "off";
}

std::string_view json_text(DuckLevel level) {
  switch (level) {
    case DuckLevel::Light:
      return "light";
    case DuckLevel::Medium:
      return "medium";
    case DuckLevel::Strong:
      return "strong";
  }
  return "medium";
}

std::string_view json_text(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Trace:
      return "trace";
  }
  return "info";
}

// Whatever is not Beta is written as stable, so a further channel would need its own branch here
// and in read_update_channel.
std::string_view json_text(UpdateChannel channel) {
  return channel == UpdateChannel::Beta ? "beta" : "stable";
}

std::string_view json_text(SttAutoMode mode) {
  switch (mode) {
    case SttAutoMode::Auto:
      return "auto";
    case SttAutoMode::On:
      return "on";
    case SttAutoMode::Off:
      return "off";
  }
  return "auto";
}

std::string_view json_text(SttDecodeMode mode) {
  return mode == SttDecodeMode::FullBuffer ? "full_buffer" : "segmented";
}

// These capitalised names are not the stored form: duck_mode_from("Duck") matches nothing, logs a
// warning and gives Off.
std::string_view log_text(DuckMode mode) {
  switch (mode) {
    case DuckMode::Off:
      return "Off";
    case DuckMode::Duck:
      return "Duck";
    case DuckMode::Mute:
      return "Mute";
  }
  return "Off";
}

std::string_view log_text(DuckLevel level) {
  switch (level) {
    case DuckLevel::Light:
      return "Light";
    case DuckLevel::Medium:
      return "Medium";
    case DuckLevel::Strong:
      return "Strong";
  }
  return "Medium";
}

// The match is exact, including case. An unknown word is logged and replaced, so one bad value
// does not fail the whole settings read.
DuckMode duck_mode_from(std::string_view text) {
  if (text == "off") return DuckMode::Off;
  if (text == "duck") return DuckMode::Duck;
  if (text == "mute") return DuckMode::Mute;
  PARLIX_LOG_WARN(kTypesLog, "unknown duck_system_audio_mode {}, using off",
                  json::debug_quoted(text));
  return DuckMode::Off;
}

// The fallback is Medium, the same level a new settings record starts with.
DuckLevel duck_level_from(std::string_view text) {
  if (text == "light") return DuckLevel::Light;
  if (text == "medium") return DuckLevel::Medium;
  if (text == "strong") return DuckLevel::Strong;
  PARLIX_LOG_WARN(kTypesLog, "unknown duck_system_audio_level {}, using medium",
                  json::debug_quoted(text));
  return DuckLevel::Medium;
}

HistoryMode history_mode_from(std::string_view text) {
  if (text == "text_and_voice") return HistoryMode::TextAndVoice;
  if (text == "text_only") return HistoryMode::TextOnly;
  if (text == "voice_only") return HistoryMode::VoiceOnly;
  PARLIX_LOG_WARN(kTypesLog, "unknown history_mode {}, using text_and_voice",
                  json::debug_quoted(text));
  return HistoryMode::TextAndVoice;
}

// ---- Reading ---------------------------------------------------------------------------

json::Result<NetworkTimeouts> read_network_timeouts(const json::Value& v) {
  // The table is built on the first call and reused afterwards; initialisation of a local static
  // is thread-safe. Its keys must match write_network_timeouts.
  static const json::Fields<NetworkTimeouts> fields{
      "struct NetworkTimeouts",
      {
          {"llmConnectSecs", &NetworkTimeouts::llm_connect_secs},
          {"providerCheckSecs", &NetworkTimeouts::provider_check_secs},
          {"downloadConnectSecs", &NetworkTimeouts::download_connect_secs},
          {"downloadReadSecs", &NetworkTimeouts::download_read_secs},
      }};
  return fields.read(v);
}

json::Result<SttVadProfile> read_stt_vad_profile(const json::Value& v) {
  static const json::Fields<SttVadProfile> fields{
      "struct SttVadProfile",
      {
          {"threshold", &SttVadProfile::threshold},
          {"minSpeechMs", &SttVadProfile::min_speech_ms},
          {"minSilenceMs", &SttVadProfile::min_silence_ms},
          {"edgePaddingMs", &SttVadProfile::edge_padding_ms},
      }};
  return fields.read(v);
}

// The speed has its own reader, so a stored 2.9 becomes 2 here just as it does for the top-level
// decode speed.
json::Result<SttModelProfile> read_stt_model_profile(const json::Value& v) {
  static const json::Fields<SttModelProfile> fields{
      "struct SttModelProfile",
      {
          {"language", &SttModelProfile::language},
          {"speed", &SttModelProfile::speed, read_decode_speed},
      }};
  return fields.read(v);
}

// Only the display text is marked as required; an entry without it fails with "missing field
// `display`".
json::Result<SttTermEntry> read_stt_term_entry(const json::Value& v) {
  static const json::Fields<SttTermEntry> fields{
      "struct SttTermEntry",
      {
          {json::required("display"), &SttTermEntry::display},
          {"heardForms", &SttTermEntry::heard_forms},
      }};
  return fields.read(v);
}

// One bad entry fails the list as a whole; no partial list is returned.
json::Result<std::vector<SttTermEntry>> read_stt_term_entries(const json::Value& v) {
  return json::vector_of(read_stt_term_entry)(v);
}

// Malformed text and well-formed JSON of the wrong shape both come back as an error through the
// same result.
json::Result<std::vector<SttTermEntry>> parse_stt_term_entries(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_stt_term_entries(*value);
}

// Accepts whole and fractional numbers and cuts them to the range of a byte: -4 gives 0, 2.9 gives
// 2 and 300 gives 255. The type is checked first because get<double> throws for a string.
json::Result<std::uint8_t> read_decode_speed(const json::Value& v) {
  if (!v.is_number()) return std::unexpected(json::invalid_type(json::describe(v), "a number"));
  const double d = v.get<double>();
  // Must come before the comparisons: NaN is neither <= 0 nor >= 255 and would reach the cast.
  if (!std::isfinite(d)) return std::uint8_t{3};
  if (d <= 0) return std::uint8_t{0};
  if (d >= 255) return std::uint8_t{255};
  // Here the number lies strictly between 0 and 255, so the cast is well defined and just drops
  // the fraction. Casting an out-of-range double would be undefined behaviour.
  return static_cast<std::uint8_t>(d);
}

json::Result<HistoryMode> read_history_mode(const json::Value& v) {
  return read_enum<HistoryMode>(v, history_mode_from);
}

json::Result<DuckMode> read_duck_mode(const json::Value& v) {
  return read_enum<DuckMode>(v, duck_mode_from);
}

json::Result<DuckLevel> read_duck_level(const json::Value& v) {
  return read_enum<DuckLevel>(v, duck_level_from);
}

// An unknown word becomes Info without a warning, unlike the ducking and history modes, which log
// theirs.
json::Result<LogLevel> read_log_level(const json::Value& v) {
  return read_enum<LogLevel>(v, [](std::string_view text) {
    if (text == "error") return LogLevel::Error;
    if (text == "debug") return LogLevel::Debug;
    if (text == "trace") return LogLevel::Trace;
    return LogLevel::Info;
  });
}

json::Result<UpdateChannel> read_update_channel(const json::Value& v) {
  return read_enum<UpdateChannel>(v, [](std::string_view text) {
    return text == "beta" ? UpdateChannel::Beta : UpdateChannel::Stable;
  });
}

// Unknown words and "auto" itself share the last return, so only "on" and "off" override the
// automatic choice.
json::Result<SttAutoMode> read_stt_auto_mode(const json::Value& v) {
  return read_enum<SttAutoMode>(v, [](std::string_view text) {
    if (text == "on") return SttAutoMode::On;
    if (text == "off") return SttAutoMode::Off;
    return SttAutoMode::Auto;
  });
}

json::Result<SttDecodeMode> read_stt_decode_mode(const json::Value& v) {
  return read_enum<SttDecodeMode>(v, [](std::string_view text) {
    return text == "full_buffer" ? SttDecodeMode::FullBuffer : SttDecodeMode::Segmented;
  });
}

// Reads the object form in two steps: first the kind, then the path, which is required only for a
// configured model. Errors here are specific, such as a missing field or an unknown variant.
json::Result<SttModelSelection> read_tagged_stt_model_selection(const json::Value& v) {
  if (!v.is_object()) {
    return std::unexpected(
        json::invalid_type(json::describe(v), "internally tagged enum TaggedSttModelSelection"));
  }
  const auto kind = v.find("kind");
  if (kind == v.end()) return std::unexpected(json::missing_field("kind"));
  static constexpr std::string_view kVariants[] = {"notConfigured", "configured"};
  // Carries three outcomes through the branches: false for notConfigured, true for configured, or
  // the error that explains a bad tag.
  json::Result<bool> configured = false;
  if (kind->is_number_unsigned() || kind->is_number_integer()) {
    // The variant index, as the tag may also be given.
    if (kind->is_number_unsigned() && kind->get<std::uint64_t>() <= 1) {
      // Index 0 stands for notConfigured and 1 for configured, following the order of kVariants;
      // reordering that array would break this.
      configured = kind->get<std::uint64_t>() == 1;
    } else {
      configured =
          std::unexpected(json::invalid_value(json::describe(*kind), "variant index 0 <= i < 2"));
    }
  } else if (kind->is_string()) {
    const auto& name = kind->get_ref<const std::string&>();
    if (name == kVariants[0] || name == kVariants[1]) {
      configured = name == kVariants[1];
    } else {
      configured = std::unexpected(json::unknown_variant(name, kVariants));
    }
  } else {
    configured = std::unexpected(json::invalid_type(json::describe(*kind), "variant identifier"));
  }
  if (!configured) return std::unexpected(std::move(configured.error()));
  // Returns before looking at the path, so a path given along with notConfigured is ignored,
  // whatever its type.
  if (!*configured) return SttModelSelection::NotConfigured();

  const auto path = v.find("path");
  if (path == v.end()) return std::unexpected(json::missing_field("path"));
  auto text = read_text(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  // An empty path stays configured in this form, whereas an empty bare string counts as not
  // configured.
  return SttModelSelection::Configured(std::move(*text));
}

// Takes either a bare string or the tagged object; the writer produces only the object.
json::Result<SttModelSelection> read_stt_model_selection(const json::Value& v) {
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    // Trimming serves only to detect blank text. A path with spaces around it is stored with them.
    if (json::trim_white_space(text).empty()) return SttModelSelection::NotConfigured();
    return SttModelSelection::Configured(text);
  }
  auto tagged = read_tagged_stt_model_selection(v);
  // The detailed error is dropped for one general message, so {"kind": "x"} and null fail alike.
  // Callers that need the detail use the tagged reader directly.
  if (!tagged) return std::unexpected(json::Error{std::string(kUntaggedMismatch)});
  return tagged;
}

// ---- Writing ---------------------------------------------------------------------------

json::OrderedValue write_network_timeouts(const NetworkTimeouts& timeouts) {
  json::OrderedValue out = json::OrderedValue::object();
  out["llmConnectSecs"] = timeouts.llm_connect_secs;
  out["providerCheckSecs"] = timeouts.provider_check_secs;
  out["downloadConnectSecs"] = timeouts.download_connect_secs;
  out["downloadReadSecs"] = timeouts.download_read_secs;
  return out;
}

json::OrderedValue write_stt_vad_profile(const SttVadProfile& profile) {
  json::OrderedValue out = json::OrderedValue::object();
  // Assigning the float itself would widen it and store 0.35 as 0.3499999940395355.
  out["threshold"] = write_f32(profile.threshold);
  out["minSpeechMs"] = profile.min_speech_ms;
  out["minSilenceMs"] = profile.min_silence_ms;
  out["edgePaddingMs"] = profile.edge_padding_ms;
  return out;
}

json::OrderedValue write_stt_model_profile(const SttModelProfile& profile) {
  json::OrderedValue out = json::OrderedValue::object();
  out["language"] = profile.language;
  // The library treats the 8-bit speed as a number, so 3 is written as the digit and not as a
  // character.
  out["speed"] = profile.speed;
  return out;
}

json::OrderedValue write_stt_term_entry(const SttTermEntry& entry) {
  json::OrderedValue out = json::OrderedValue::object();
  out["display"] = entry.display;
  out["heardForms"] = entry.heard_forms;
  return out;
}

json::OrderedValue write_stt_term_entries(std::span<const SttTermEntry> entries) {
  // Starts as an array, so an empty list is written as [] and not as null.
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& entry : entries) out.push_back(write_stt_term_entry(entry));
  return out;
}

json::OrderedValue write_stt_term_coverage(const SttTermCoverage& coverage) {
  json::OrderedValue forms = json::OrderedValue::array();
  for (const auto& form : coverage.forms) {
    json::OrderedValue item = json::OrderedValue::object();
    item["form"] = form.form;
    item["inserted"] = form.inserted;
    forms.push_back(std::move(item));
  }
  json::OrderedValue out = json::OrderedValue::object();
  out["supported"] = coverage.supported;
  // The list is moved only after the loop has filled it; with no forms it is still an empty array.
  out["forms"] = std::move(forms);
  return out;
}

// No mode is written as an explicit null, which keeps it apart from the word for either mode.
json::OrderedValue write_optional_stt_decode_mode(const std::optional<SttDecodeMode>& mode) {
  if (!mode) return nullptr;
  return std::string(json_text(*mode));
}

json::Result<json::OrderedValue> write_stt_model_selection(const SttModelSelection& selection) {
  json::OrderedValue out = json::OrderedValue::object();
  const auto& path = selection.configured_path();
  if (!path) {
    out["kind"] = "notConfigured";
    return out;
  }
  // Checked before the path goes into the object, because the library's dump throws by default on
  // invalid UTF-8. The caller gets an ordinary error here instead.
  if (!json::is_utf8(path->native())) {
    return std::unexpected(json::Error{"path contains invalid UTF-8 characters"});
  }
  out["kind"] = "configured";
  out["path"] = path->native();
  return out;
}

}  // namespace parlix::settings
