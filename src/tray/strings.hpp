#pragma once

// The native string tables: texts the program shows outside the web pages (the quit dialog),
// in the user-interface language.

#include <string>
#include <string_view>

namespace parlix::tray {

// The locale code of a `uiLanguage` value: "auto" is the system's language, anything else is
// used unchanged.
std::string resolve_locale(std::string_view ui_language);

// The text of `key` in the table of `ui_language`'s locale ("ru" Russian, every other
// English), else the English text, else empty.
std::string native_string(std::string_view ui_language, std::string_view key);

}  // namespace parlix::tray
