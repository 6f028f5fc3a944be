/*
 * Turns a language setting and a key into display text. The setting becomes a locale, the locale
 * selects one of two compiled-in JSON tables, and the key is read from the parsed table. The two
 * lookups differ in their last resort: the native one reads the English table again, while the
 * tray one uses a few fixed titles and also computes the tooltip from the model path. No state is
 * kept between calls, so a caller that needs several texts can load a table once and pass it in.
 */
#include "tray/strings.hpp"

#include <array>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "providers/store.hpp"
#include "runtime_config/runtime_config.hpp"
#include "settings/settings.hpp"
#include "startup/startup.hpp"

namespace parlix::tray {

namespace {

// Both tables keep the same 22 keys in the same order; four of them are the quit dialog's.
constexpr std::string_view kTrayStringsEn = R"({
  "open_settings": "Open Settings",
  "quit_app": "Quit Parlix",
  "model_not_set": "Model: not set",
  "model_with_name": "Model: {name}",
  "tooltip_not_set": "Parlix — model not set",
  "tooltip_with_name": "Parlix — {name}",
  "stt_models": "Speech model",
  "llm_provider": "LLM provider",
  "voice_scenario": "Voice scenario",
  "selection_scenario": "Text scenario",
  "quit_dialog_title": "Quit Parlix?",
  "quit_dialog_message": "A recording, model download, or scenario is still active. Quit and cancel it?",
  "quit_dialog_confirm": "Quit and cancel",
  "quit_dialog_keep": "Keep working",
  "audio_input": "Input device",
  "audio_input_default": "System input",
  "voice_engine": "Voice engine",
  "engine_voice": "Sound server voice processing",
  "engine_raw": "Raw input, straight from the device",
  "last_message": "Last message",
  "copy_last_message": "Copy to clipboard",
  "local_engine": "Local engine"
}
)";

// The name placeholder must stay spelled as in the English table, because it is searched for
// literally.
constexpr std::string_view kTrayStringsRu = R"({
  "open_settings": "Открыть настройки",
  "quit_app": "Выйти",
  "model_not_set": "Модель: не выбрана",
  "model_with_name": "Модель: {name}",
  "tooltip_not_set": "Parlix — модель не выбрана",
  "tooltip_with_name": "Parlix — {name}",
  "stt_models": "Модель речи",
  "llm_provider": "LLM-провайдер",
  "voice_scenario": "Голосовой сценарий",
  "selection_scenario": "Текстовый сценарий",
  "quit_dialog_title": "Выйти из Parlix?",
  "quit_dialog_message": "Идёт запись, загрузка модели или сценарий. Выйти и отменить их?",
  "quit_dialog_confirm": "Выйти и отменить",
  "quit_dialog_keep": "Продолжить работу",
  "audio_input": "Устройство ввода",
  "audio_input_default": "Системный вход",
  "voice_engine": "Движок голоса",
  "engine_voice": "Обработка голоса звукового сервера",
  "engine_raw": "Без обработки, напрямую с устройства",
  "last_message": "Последнее сообщение",
  "copy_last_message": "Скопировать в буфер",
  "local_engine": "Встроенный движок"
}
)";
// Empty when the table is not an object, the key is absent or its value is not a string; an empty
// string counts as found. The text is copied out, so it stays valid after a temporary table is
// gone.
std::optional<std::string> tray_table_text(const json::Value& table, std::string_view key) {
  if (!table.is_object()) return std::nullopt;
  const auto found = table.find(key);
  if (found == table.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The table all others fall back to, so there is nothing left to try when it does not parse: that
// is a programming error and throws.
json::Value tray_english() {
  auto parsed = json::parse(kTrayStringsEn);
  if (!parsed || !parsed->is_object()) throw std::logic_error("en tray.json must be valid JSON");
  return std::move(*parsed);
}

// The keys whose absence shows a fixed English text rather than nothing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTrayTitleFallbacks{{
    {"quit_app", "Quit Parlix"},
    {"open_settings", "Open Settings"},
    {"stt_models", "Speech model"},
    {"llm_provider", "LLM provider"},
    {"voice_scenario", "Voice scenario"},
    {"selection_scenario", "Text scenario"},
}};

// Replaces each placeholder from left to right. With "{name}|{name}" and "x", the first match at 0
// gives "x|{name}", the search resumes at 1, finds 2 and gives "x|x".
std::string tray_replace_name(std::string text, std::string_view name) {
  constexpr std::string_view kPlaceholder = "{name}";
  // The search resumes behind the inserted name. Starting again at the same place would never end
  // for a name that itself contains the placeholder.
  for (auto at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + name.size())) {
    text.replace(at, kPlaceholder.size(), name);
  }
  return text;
}

}  // namespace

// Both views point at constants and stay valid for the whole run.
std::string_view english_table() { return kTrayStringsEn; }
std::string_view russian_table() { return kTrayStringsRu; }

// Region suffixes are not cut from an explicit setting: "ru-RU" stays as it is and later selects
// the English table.
std::string resolve_locale(std::string_view ui_language) {
  if (ui_language == "auto") return startup::get_os_locale();
  return std::string(ui_language);
}

json::Value load_tray_strings_with(std::string_view locale, std::string_view russian) {
  if (locale == "ru") {
    // Valid JSON is not enough: "[1]" parses, but holds no keys, so it is treated like a broken
    // table.
    if (auto parsed = json::parse(russian); parsed && parsed->is_object()) {
      return std::move(*parsed);
    }
  }
  return tray_english();
}

json::Value load_tray_strings(std::string_view locale) {
  return load_tray_strings_with(locale, kTrayStringsRu);
}

// A key missing from the Russian table shows in English rather than as nothing.
std::string native_string(std::string_view ui_language, std::string_view key) {
  if (auto text = tray_table_text(load_tray_strings(resolve_locale(ui_language)), key)) {
    return std::move(*text);
  }
  // For an English locale this repeats the failed lookup, so an unknown key ends as the empty
  // text.
  return tray_table_text(tray_english(), key).value_or(std::string());
}

std::string native_string(const runtime_config::RuntimeConfigSnapshot& snapshot,
                          std::string_view key) {
  return native_string(snapshot.settings.ui_language, key);
}

// A path such as "/" gives no model id and is shown whole, so the name is not left blank.
std::string model_display_name(const std::filesystem::path& path) {
  if (auto name = settings::model_id_of_path(path); !name.empty()) return name;
  return json::utf8_lossy(path.native());
}

std::string tray_string_in(const json::Value& table, std::string_view key,
                           const runtime_config::RuntimeConfigSnapshot& snapshot) {
  // Decided before the table is read, so an entry called "tooltip" in a table would have no
  // effect. Both tooltip texts have their own fixed fallback.
  if (key == "tooltip") {
    const auto& path = snapshot.settings.stt_model_path.configured_path();
    if (!path) return tray_table_text(table, "tooltip_not_set").value_or("Parlix — model not set");
    return tray_replace_name(
        tray_table_text(table, "tooltip_with_name").value_or("Parlix — {name}"),
        model_display_name(*path));
  }
  // A text that is present but empty is returned as it is; the fallbacks serve missing or
  // non-string values.
  if (auto text = tray_table_text(table, key)) return std::move(*text);
  for (const auto& [name, fallback] : kTrayTitleFallbacks) {
    if (name == key) return std::string(fallback);
  }
  return {};
}

// The id decides, not the name: another provider stored as "Local engine" keeps that name in
// Russian too.
std::string provider_label(const json::Value& table, std::string_view provider_id,
                           std::string_view name) {
  if (provider_id == providers::kLocalEngineProviderId) {
    if (auto text = tray_table_text(table, "local_engine")) return std::move(*text);
  }
  return std::string(name);
}

// Parses the table on each call; use the variant that takes a table when several texts are needed.
std::string tray_string(std::string_view key,
                        const runtime_config::RuntimeConfigSnapshot& snapshot) {
  return tray_string_in(load_tray_strings(resolve_locale(snapshot.settings.ui_language)), key,
                        snapshot);
}

}  // namespace parlix::tray
