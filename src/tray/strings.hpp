#pragma once

// The tray's string tables: the menu texts and the quit dialog's, English and Russian, compiled
// in as JSON text and parsed on every lookup, so a lookup always reflects the shipped text.

#include <filesystem>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace parlix::runtime_config {
struct RuntimeConfigSnapshot;
}  // namespace parlix::runtime_config

namespace parlix::tray {

// The shipped texts, byte for byte.
std::string_view english_table();
std::string_view russian_table();

// The locale code of a `uiLanguage` value: "auto" is the system's language ("en" without one),
// anything else is used unchanged, even empty.
std::string resolve_locale(std::string_view ui_language);

// "ru" exactly is the Russian table, anything else the English one; a table that does not
// parse as an object falls back to English.
json::Value load_tray_strings(std::string_view locale);
// The same with `russian` as the Russian table's text.
json::Value load_tray_strings_with(std::string_view locale, std::string_view russian);

// The text of `key` in the table of `ui_language`'s locale, else the English text, else empty.
// No placeholders are filled.
std::string native_string(std::string_view ui_language, std::string_view key);
std::string native_string(const runtime_config::RuntimeConfigSnapshot& snapshot,
                          std::string_view key);

// The display text of `key` in the snapshot's locale. "tooltip" is computed from the model
// path; the menu titles fall back to fixed English texts, every other key to the empty text.
std::string tray_string(std::string_view key,
                        const runtime_config::RuntimeConfigSnapshot& snapshot);
// The same over an already loaded table.
std::string tray_string_in(const json::Value& table, std::string_view key,
                           const runtime_config::RuntimeConfigSnapshot& snapshot);

// The label of a provider in the provider list: the built-in local engine's in the table's
// language (its stored name is always the English one), else, and for every other provider,
// the stored name.
std::string provider_label(const json::Value& table, std::string_view provider_id,
                           std::string_view name);

// The last component of the model path (invalid UTF-8 replaced); the whole path when it has
// none.
std::string model_display_name(const std::filesystem::path& path);

}  // namespace parlix::tray
