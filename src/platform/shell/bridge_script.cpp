/*
 * Builds the script a window's page starts with and checks what comes back. `page_script` passes a
 * random key to the page, and `message_behind_key` accepts a message only when it begins with that
 * key, which it cuts off. An empty key means none could be made: the script then gets the label
 * alone and every message is refused.
 */
#include <unistd.h>

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/shell/bridge.hpp"

namespace parlix::shell::bridge {

// The text of bridge_page.js: one function expression taking the window's label.
extern const std::string_view kPageScriptFunction;

std::string page_script(std::string_view window_label, std::string_view page_key) {
  // The label travels as a JSON string, so no label can become script.
  const auto quoted = [](std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string script(kPageScriptFunction);
  while (!script.empty() && (script.back() == '\n' || script.back() == ' ')) script.pop_back();
  script += "(" + quoted(window_label);
  if (!page_key.empty()) script += ", " + quoted(page_key);
  script += ");\n";
  return script;
}

std::string new_page_key() {
  std::array<unsigned char, 32> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // High half first: 0x3f becomes "3f", so 32 bytes give 64 characters.
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

std::optional<std::string_view> message_behind_key(std::string_view text, std::string_view key) {
  if (key.empty() || text.size() < key.size()) return std::nullopt;
  unsigned char differ = 0;
  // Runs over the whole key instead of stopping at the first difference, so the time taken does
  // not tell how much matched.
  for (std::size_t i = 0; i < key.size(); ++i) {
    differ |= static_cast<unsigned char>(text[i] ^ key[i]);
  }
  if (differ != 0) return std::nullopt;
  return text.substr(key.size());
}

}  // namespace parlix::shell::bridge
