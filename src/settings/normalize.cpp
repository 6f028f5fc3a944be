/*
 * Brings settings values into the forms and ranges the rest of the program can rely on.
 * clamp_runtime_ranges limits numbers, replaces unknown names with the defaults at the end of the
 * file and passes the term dictionary through normalize_term_entries. normalize_hotkeys rewrites
 * combinations so that they no longer name a left or right modifier, and sync_active_model_profile
 * keeps the top-level speech settings and the active model's profile in step. Bad values are
 * repaired or dropped here, not reported as errors.
 */
#include "settings/normalize.hpp"

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>

#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include "logging.hpp"
#include "settings/settings.hpp"
#include "voice-protocol/msg.hpp"

namespace parlix::settings {

namespace {

constexpr std::string_view kNormalizeLog = "parlix_lib::settings";

// Unicode letters and digits through the C library's UTF-8 character classes, which follow
// the Unicode data; ASCII is decided without it.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  // Created once, on the first non-ASCII character, and kept for the life of the process. If the
  // system lacks this locale, only ASCII letters and digits count.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return false;
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

bool has_alphanumeric(std::string_view text) {
  // The loop has no step of its own: next_code_point moves `pos` forward. A piece that yields no
  // code point is passed over.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = json::next_code_point(text, pos);
    if (c && is_alphanumeric(*c)) return true;
  }
  return false;
}

// Matches whole names and letter case exactly; anything else, such as "Space" or a plain "Alt",
// comes back as it is. The result views either the static table or the caller's text, so it must
// not outlive `piece`.
std::string_view generic_modifier(std::string_view piece) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kSides = {{
      {"LeftCmd", "Cmd"},
      {"RightCmd", "Cmd"},
      {"LeftMeta", "Cmd"},
      {"RightMeta", "Cmd"},
      {"LeftCommand", "Cmd"},
      {"RightCommand", "Cmd"},
      {"LeftAlt", "Option"},
      {"RightAlt", "Option"},
      {"LeftOption", "Option"},
      {"RightOption", "Option"},
      {"LeftCtrl", "Ctrl"},
      {"RightCtrl", "Ctrl"},
      {"LeftControl", "Ctrl"},
      {"RightControl", "Ctrl"},
      {"LeftShift", "Shift"},
      {"RightShift", "Shift"},
  }};
  for (const auto& [side, generic] : kSides) {
    if (piece == side) return generic;
  }
  return piece;
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

// Accepts a known name, or translates an oklch() colour by its hue. "oklch(0.6 0.2 225)" splits
// into "0.6", "0.2" and "225)"; without the bracket the third piece is "225", which gives "blue".
// Hues are compared as text, so "225.0" matches nothing and ends at the default.
std::string accent_color_name(std::string_view color) {
  if (is_one_of(color, {"blue", "teal", "pink", "orange", "violet", "theme"})) {
    return std::string(color);
  }
  constexpr std::string_view kOklch = "oklch(";
  if (color.starts_with(kOklch)) {
    const auto pieces = json::split_white_space(color.substr(kOklch.size()));
    if (pieces.size() >= 3) {
      std::string_view hue = pieces[2];
      while (hue.ends_with(')')) hue.remove_suffix(1);
      static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kHues = {{
          {"225", "blue"},
          {"190", "teal"},
          {"40", "orange"},
          {"335", "pink"},
          {"295", "violet"},
      }};
      for (const auto& [h, name] : kHues) {
        if (hue == h) return std::string(name);
      }
    }
  }
  return default_accent_color();
}

// Rounds up to the next allowed period: 0 becomes 7, 8 becomes 14 and 180 stays. Whatever is above
// 180 becomes 365, so longer periods are cut to a year.
std::uint32_t snap_retention_days(std::uint32_t days) {
  for (const std::uint32_t allowed : {7u, 14u, 30u, 90u, 180u}) {
    if (days <= allowed) return allowed;
  }
  return 365;
}

}  // namespace

// ---- Terms -----------------------------------------------------------------------------

std::string fold_case(std::string_view text) {
  // Works on UTF-8 bytes and folds ASCII and the Russian capitals; other letters pass unchanged.
  // Each replacement has as many bytes as the original, so the length stays the same.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      continue;
    }
    // The capitals share the lead byte D0, but their small letters are split over two. П (D0 9F)
    // becomes D0 BF by adding 20, while Р (D0 A0) becomes D1 80, with a new lead and 20
    // subtracted. A lead byte at the very end of the text is copied as it is.
    if (c == 0xD0 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x90 && next <= 0x9F) {  // А..П -> а..п
        out += static_cast<char>(0xD0);
        out += static_cast<char>(next + 0x20);
        ++i;
        continue;
      }
      if (next >= 0xA0 && next <= 0xAF) {  // Р..Я -> р..я
        out += static_cast<char>(0xD1);
        out += static_cast<char>(next - 0x20);
        ++i;
        continue;
      }
      if (next == 0x81) {  // Ё -> ё
        out += static_cast<char>(0xD1);
        out += static_cast<char>(0x91);
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Merges entries with the same display and gives each heard form to one owner, the first that
// claims it. With "Qt" heard as "qt" and "QT", the second form is a silent duplicate. A later
// "Cute" heard as "QT" gets an issue, has no form left and disappears. Numbers in the issues are
// zero-based positions in the input.
TermNormalization normalize_term_entries(std::span<const SttTermEntry> entries) {
  TermNormalization result;
  std::unordered_map<std::string, std::size_t> owner_of_form;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view display = json::trim_white_space(entries[i].display);
    if (display.empty() || display.find('\n') != std::string_view::npos) {
      result.issues.push_back(
          fmt::format("запись {}: написание пустое или содержит перевод строки", i));
      continue;
    }
    // An index, not a pointer or reference: push_back may move the entries, but positions stay
    // valid as long as nothing is erased.
    std::size_t owner = 0;
    const auto same_display = std::find_if(result.entries.begin(), result.entries.end(),
                                           [&](const auto& e) { return e.display == display; });
    if (same_display != result.entries.end()) {
      owner = static_cast<std::size_t>(same_display - result.entries.begin());
    } else {
      owner = result.entries.size();
      result.entries.push_back(SttTermEntry{.display = std::string(display), .heard_forms = {}});
    }

    const auto& forms = entries[i].heard_forms;
    for (std::size_t j = 0; j < forms.size(); ++j) {
      const std::string_view form = json::trim_white_space(forms[j]);
      if (form.empty() || form.find('\n') != std::string_view::npos) {
        result.issues.push_back(
            fmt::format("запись {}, форма {}: форма пустая или содержит перевод строки", i, j));
        continue;
      }
      if (!has_alphanumeric(form)) {
        result.issues.push_back(fmt::format("запись {}, форма {}: форма без букв и цифр", i, j));
        continue;
      }
      // Ownership is claimed only after the checks above, so an unusable form never blocks another
      // entry. The folded text is just the key; the form is stored in its own letter case.
      auto [it, inserted] = owner_of_form.try_emplace(fold_case(form), owner);
      if (!inserted) {
        if (it->second != owner) {
          result.issues.push_back(
              fmt::format("запись {}, форма {}: та же форма уже принадлежит другой записи", i, j));
        }
        continue;
      }
      result.entries[owner].heard_forms.emplace_back(form);
    }
  }
  // Has to wait until the end. Erasing earlier would shift the positions kept in owner_of_form,
  // and a later entry with the same display may still add forms. Entries dropped here add no
  // issue.
  std::erase_if(result.entries, [](const SttTermEntry& e) { return e.heard_forms.empty(); });
  return result;
}

// Each term becomes both the display and its only heard form. Of "Foo" and "foo" just the first
// survives, because their folded forms collide and the second is left without any. Issues are
// discarded.
std::vector<SttTermEntry> migrate_legacy_terms(std::span<const std::string> terms) {
  std::vector<SttTermEntry> entries;
  entries.reserve(terms.size());
  for (const auto& term : terms)
    entries.push_back(SttTermEntry{.display = term, .heard_forms = {term}});
  return normalize_term_entries(entries).entries;
}

// ---- Hotkeys ---------------------------------------------------------------------------

std::string normalize_side_specific_combo(std::string_view combo) {
  // A single key is returned untouched, so "LeftAlt" on its own keeps its side.
  if (combo.find('+') == std::string_view::npos) return std::string(combo);
  std::string out;
  out.reserve(combo.size());
  std::size_t start = 0;
  // "LeftAlt + Space" becomes "Option+Space". The exit test sits after the append, so the piece
  // behind the last plus is handled too, and empty pieces survive: "Ctrl++" stays "Ctrl++".
  while (true) {
    const std::size_t end = combo.find('+', start);
    const std::string_view piece =
        combo.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += generic_modifier(json::trim_white_space(piece));
    if (end == std::string_view::npos) break;
    out += '+';
    start = end + 1;
  }
  return out;
}

void Settings::normalize_hotkeys() {
  for (std::string* hotkey :
       {&recording_hotkey, &scenario_picker_hotkey, &settings_hotkey, &prev_scenario_hotkey,
        &next_scenario_hotkey, &voice_prev_scenario_hotkey, &voice_next_scenario_hotkey}) {
    *hotkey = normalize_side_specific_combo(*hotkey);
  }
}

// ---- Ranges ----------------------------------------------------------------------------

void Settings::clamp_runtime_ranges() {
  auto& t = network_timeouts;
  t.llm_connect_secs = std::clamp(t.llm_connect_secs, 1u, 120u);
  t.provider_check_secs = std::clamp(t.provider_check_secs, 5u, 300u);
  t.download_connect_secs = std::clamp(t.download_connect_secs, 1u, 120u);
  t.download_read_secs = std::clamp(t.download_read_secs, 5u, 600u);

  // Only an upper bound is needed for these two; zero is kept.
  input_channel = std::min(input_channel, 32u);
  stt_threads = std::min(stt_threads, 16u);

  if (!is_one_of(speech_enhancement, {"on", "auto", "off"})) {
    speech_enhancement = default_speech_enhancement();
  }
  history_retention_days = snap_retention_days(history_retention_days);
  stt_decode_speed = std::min<std::uint8_t>(stt_decode_speed, 3);
  for (auto& [id, profile] : stt_model_profiles) {
    profile.speed = std::min<std::uint8_t>(profile.speed, 3);
    if (profile.language.empty()) profile.language = "auto";
  }
  if (stt_language.empty()) stt_language = "auto";

  for (auto& [id, profile] : stt_vad_profiles) {
    // The limits live in the message type's clamped(), not here. The profile is then rebuilt from
    // these four fields, so a field added to SttVadProfile must be carried over here too, or this
    // step resets it to its default.
    const msg::SttVadParams clamped =
        msg::SttVadParams{
            .threshold = profile.threshold,
            .min_speech_ms = profile.min_speech_ms,
            .min_silence_ms = profile.min_silence_ms,
            .edge_padding_ms = profile.edge_padding_ms,
        }
            .clamped();
    profile = SttVadProfile{
        .threshold = clamped.threshold,
        .min_speech_ms = clamped.min_speech_ms,
        .min_silence_ms = clamped.min_silence_ms,
        .edge_padding_ms = clamped.edge_padding_ms,
    };
  }

  // Plus infinity becomes 0 too: a non-finite penalty is no setting at all.
  if (!std::isfinite(stt_blank_penalty)) stt_blank_penalty = 0.0f;
  // Must follow the finite check: std::clamp passes NaN through, as every comparison with it is
  // false.
  stt_blank_penalty = std::clamp(stt_blank_penalty, 0.0f, 10.0f);
  // All negative values collapse into -1, which the upper bound below leaves alone; 0 is a value
  // of its own and stays.
  if (stt_whisper_tail_paddings < 0) stt_whisper_tail_paddings = -1;
  stt_whisper_tail_paddings = std::min(stt_whisper_tail_paddings, 10000);

  auto terms = normalize_term_entries(stt_term_entries);
  stt_term_entries = std::move(terms.entries);
  if (!terms.issues.empty()) {
    // Logs the number of issues, not their texts. An issue may also stand for a whole entry whose
    // display was unusable.
    PARLIX_LOG_WARN(kNormalizeLog, "term dictionary: dropped {} invalid form(s)",
                    terms.issues.size());
  }

  if (!is_one_of(stt_provider, {"cpu", "auto", "coreml"})) stt_provider = default_stt_provider();
  if (!is_one_of(audio_backend, {"raw", "voice"})) audio_backend = default_audio_backend();
  if (!is_one_of(appearance, {"dark", "light", "system"})) appearance = default_appearance();
  if (!is_one_of(theme_style, {"brut", "gloss", "classic"})) theme_style = default_theme_style();
  accent_color = accent_color_name(accent_color);
}

void Settings::sync_active_model_profile() {
  const std::string id = active_model_id();
  if (id.empty()) return;
  // Adds default values for a model seen for the first time; an existing profile is left alone.
  stt_vad_profiles.try_emplace(id, SttVadProfile{});
  if (const auto it = stt_model_profiles.find(id); it != stt_model_profiles.end()) {
    // An existing profile wins over the top-level values. Without one, the flow is reversed: with
    // language "ru" and speed 2 set, a new model starts with a profile of "ru" and 2.
    stt_language = it->second.language;
    stt_decode_speed = it->second.speed;
  } else {
    stt_model_profiles.emplace(
        id, SttModelProfile{.language = stt_language, .speed = stt_decode_speed});
  }
}

// ---- Defaults --------------------------------------------------------------------------

std::string default_appearance() { return "system"; }
// Where clamp_runtime_ranges checks a name against a list, its default must be on that list, or
// the repair would put in a value that is refused again on the next run.
std::string default_theme_style() { return "gloss"; }
std::string default_accent_color() { return "theme"; }
std::string default_stt_provider() { return "auto"; }
std::string default_audio_backend() { return "raw"; }
std::string default_speech_enhancement() { return "off"; }
// The default combinations name no side, so normalize_side_specific_combo leaves them unchanged.
// That includes "Command", which is not rewritten to "Cmd" without a side.
std::string default_prev_scenario_hotkey() { return "Option+ArrowLeft"; }
std::string default_next_scenario_hotkey() { return "Option+ArrowRight"; }
std::string default_voice_prev_scenario_hotkey() { return "Command+ArrowLeft"; }
std::string default_voice_next_scenario_hotkey() { return "Command+ArrowRight"; }

}  // namespace parlix::settings
