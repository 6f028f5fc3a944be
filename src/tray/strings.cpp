#include "tray/strings.hpp"

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "startup/startup.hpp"

namespace parlix::tray {

namespace {

constexpr std::string_view kTrayStringsEn = R"({
  "quit_dialog_title": "Quit Parlix?",
  "quit_dialog_message": "A recording, model download, or scenario is still active. Quit and cancel it?",
  "quit_dialog_confirm": "Quit and cancel",
  "quit_dialog_keep": "Keep working"
})";

constexpr std::string_view kTrayStringsRu = R"({
  "quit_dialog_title": "Выйти из Parlix?",
  "quit_dialog_message": "Идёт запись, загрузка модели или сценарий. Выйти и отменить их?",
  "quit_dialog_confirm": "Выйти и отменить",
  "quit_dialog_keep": "Продолжить работу"
})";

std::string tray_string_in(std::string_view table, std::string_view key) {
  const auto parsed = json::parse(table);
  if (!parsed || !parsed->is_object()) return {};
  const auto found = parsed->find(key);
  if (found == parsed->end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

std::string resolve_locale(std::string_view ui_language) {
  if (ui_language == "auto") return startup::get_os_locale();
  return std::string(ui_language);
}

std::string native_string(std::string_view ui_language, std::string_view key) {
  if (resolve_locale(ui_language) == "ru") {
    if (auto text = tray_string_in(kTrayStringsRu, key); !text.empty()) return text;
  }
  return tray_string_in(kTrayStringsEn, key);
}

}  // namespace parlix::tray
