/*
 * Pins the tray's texts and the rules that choose them: table sizes and key order, the path from
 * language setting to locale to table, the tooltip, provider labels and the fallbacks for missing
 * keys or a broken table. Most tests run a list of cases through one lookup. The locale test
 * changes process-wide environment variables; the others name their language directly and do not
 * depend on them.
 */
#include "tray/strings.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime_config/runtime_config.hpp"

namespace parlix::tray {
namespace strings_test {

// All other settings keep their defaults, so no model is configured and the tooltip takes its "not
// set" form until a test adds a path.
runtime_config::RuntimeConfigSnapshot with_language(std::string language) {
  runtime_config::RuntimeConfigSnapshot snapshot;
  snapshot.settings.ui_language = std::move(language);
  return snapshot;
}

std::vector<std::string> keys_of(std::string_view table) {
  std::vector<std::string> keys;
  // The ordered variant keeps the keys as written; the library's default object would sort them
  // and hide a changed order.
  const auto parsed = nlohmann::ordered_json::parse(table);
  for (const auto& [key, value] : parsed.items()) {
    keys.push_back(key);
  }
  return keys;
}

TEST(TrayStrings, TablesAreAsShipped) {
  // Sizes are in bytes and include the line break after the closing brace. Cyrillic letters take
  // two bytes each in UTF-8, which is why the Russian table is larger with the same keys. Editing
  // a text usually changes these numbers.
  EXPECT_EQ(english_table().size(), 934u);
  EXPECT_EQ(russian_table().size(), 1324u);
  const std::vector<std::string> order{
      "open_settings",       "quit_app",           "model_not_set",     "model_with_name",
      "tooltip_not_set",     "tooltip_with_name",  "stt_models",        "llm_provider",
      "voice_scenario",      "selection_scenario", "quit_dialog_title", "quit_dialog_message",
      "quit_dialog_confirm", "quit_dialog_keep",   "audio_input",       "audio_input_default",
      "voice_engine",        "engine_voice",       "engine_raw",        "last_message",
      "copy_last_message",   "local_engine"};
  // Comparing both tables with one list also proves that neither has a key the other lacks.
  EXPECT_EQ(keys_of(english_table()), order);
  EXPECT_EQ(keys_of(russian_table()), order);
}

// Checks the locale and a text chosen by it together. The system value "ru_RU.UTF-8" is reduced to
// "ru" and gives Russian, while the explicit setting "ru-RU" is left whole and gives English. "C",
// "POSIX" and no locale variable at all mean "en".
TEST(TrayStrings, LocaleRule) {
  struct Case {
    std::string language;
    // LC_ALL for "auto"; none: no locale variable at all.
    std::optional<std::string> system;
    std::string locale;
    std::string quit;
  };
  const std::vector<Case> cases{
      {"ru", std::nullopt, "ru", "Выйти"},
      {"en", std::nullopt, "en", "Quit Parlix"},
      {"ru-RU", std::nullopt, "ru-RU", "Quit Parlix"},
      {"de", std::nullopt, "de", "Quit Parlix"},
      {"", std::nullopt, "", "Quit Parlix"},
      {"auto", "ru_RU.UTF-8", "ru", "Выйти"},
      {"auto", "POSIX", "en", "Quit Parlix"},
      {"auto", "C", "en", "Quit Parlix"},
      {"auto", std::nullopt, "en", "Quit Parlix"},
  };
  for (const auto& c : cases) {
    // All three are removed before each case, so neither the machine's own locale nor the previous
    // case can decide the result.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
    if (c.system) ::setenv("LC_ALL", c.system->c_str(), 1);
    const std::string label = c.language + " / " + c.system.value_or("-");
    EXPECT_EQ(resolve_locale(c.language), c.locale) << label;
    EXPECT_EQ(tray_string("quit_app", with_language(c.language)), c.quit) << label;
  }
}

TEST(TrayStrings, Tooltips) {
  struct Case {
    std::string language;
    std::optional<std::filesystem::path> model;
    std::string tooltip;
  };
  // A trailing slash does not hide the directory's name, and the root, which has no last
  // component, is shown as the whole path.
  for (const auto& c : {Case{"en", std::nullopt, "Parlix — model not set"},
                        Case{"ru", std::nullopt, "Parlix — модель не выбрана"},
                        Case{"en", "/data/stt/whisper-small", "Parlix — whisper-small"},
                        Case{"ru", "/data/stt/whisper-small/", "Parlix — whisper-small"},
                        Case{"en", "/", "Parlix — /"}}) {
    auto snapshot = with_language(c.language);
    if (c.model)
      snapshot.settings.stt_model_path = settings::SttModelSelection::Configured(*c.model);
    EXPECT_EQ(tray_string("tooltip", snapshot), c.tooltip) << c.language;
  }
}

// Translation needs both the built-in engine's id and the exact locale "ru". The last case has the
// engine's name under another id and must keep it.
TEST(TrayStrings, TheLocalEngineIsNamedInTheInterfaceLanguage) {
  struct Case {
    std::string language;
    std::string id;
    std::string name;
    std::string label;
  };
  for (const auto& c : {Case{"ru", "local-engine", "Local engine", "Встроенный движок"},
                        Case{"en", "local-engine", "Local engine", "Local engine"},
                        Case{"ru-RU", "local-engine", "Local engine", "Local engine"},
                        Case{"ru", "openai", "OpenAI", "OpenAI"},
                        Case{"ru", "my-engine", "Local engine", "Local engine"}}) {
    EXPECT_EQ(provider_label(load_tray_strings(c.language), c.id, c.name), c.label)
        << c.language << " " << c.id;
  }
  // A table without the text keeps the stored name.
  EXPECT_EQ(provider_label(json::Value::object(), "local-engine", "Local engine"), "Local engine");
}

// Starts from a table with no keys: the menu titles and the tooltip have fixed texts, while
// "audio_input" has none and gives the empty text.
TEST(TrayStrings, MissingKeysFallBack) {
  const auto snapshot = with_language("en");
  const json::Value empty = json::Value::object();
  struct Case {
    std::string key;
    std::string text;
  };
  for (const auto& c :
       {Case{"quit_app", "Quit Parlix"}, Case{"open_settings", "Open Settings"},
        Case{"stt_models", "Speech model"}, Case{"llm_provider", "LLM provider"},
        Case{"voice_scenario", "Voice scenario"}, Case{"selection_scenario", "Text scenario"},
        Case{"audio_input", ""}, Case{"tooltip", "Parlix — model not set"}}) {
    EXPECT_EQ(tray_string_in(empty, c.key, snapshot), c.text) << c.key;
  }
  // A value that is a string is used as is, also when empty; any other value counts as missing.
  const json::Value odd{
      {"quit_app", ""}, {"open_settings", 5}, {"tooltip_with_name", "{name}|{name}"}};
  EXPECT_EQ(tray_string_in(odd, "quit_app", snapshot), "");
  // The number 5 is not a string, so the title falls back as if the key were absent.
  EXPECT_EQ(tray_string_in(odd, "open_settings", snapshot), "Open Settings");
  // A copy gets the model path, as the shared snapshot is constant. The path "/m/x" gives the name
  // "x", which must fill both placeholders.
  auto with_model = snapshot;
  with_model.settings.stt_model_path = settings::SttModelSelection::Configured("/m/x");
  EXPECT_EQ(tray_string_in(odd, "tooltip", with_model), "x|x");
}

TEST(TrayStrings, ABrokenRussianTableFallsBackToEnglish) {
  // Cut-off text fails to parse; the array on the next line parses but is no object. The intact
  // table at the end shows that "ru" does not simply always give English.
  EXPECT_EQ(load_tray_strings_with("ru", "{\"quit_app\": ")["quit_app"], "Quit Parlix");
  EXPECT_EQ(load_tray_strings_with("ru", "[1]")["quit_app"], "Quit Parlix");
  EXPECT_EQ(load_tray_strings_with("ru", russian_table())["quit_app"], "Выйти");
}

// Reads through both overloads, by snapshot and by language. Languages other than exactly "ru",
// the empty one included, give English.
TEST(NativeStrings, QuitDialogTextsFollowTheInterfaceLanguage) {
  EXPECT_EQ(native_string(with_language("ru"), "quit_dialog_title"), "Выйти из Parlix?");
  EXPECT_EQ(native_string("ru", "quit_dialog_keep"), "Продолжить работу");
  for (const auto* language : {"en", "ru-RU", "de", ""}) {
    EXPECT_EQ(native_string(language, "quit_dialog_confirm"), "Quit and cancel") << language;
  }
  EXPECT_EQ(native_string("en", "no_such_key"), "");
  // The placeholder comes back unfilled, since this lookup knows no model name.
  EXPECT_EQ(native_string("en", "model_with_name"), "Model: {name}");
}

}  // namespace strings_test
}  // namespace parlix::tray
