// The language of the user's locale.
#include <cstdlib>
#include <string>
#include <string_view>

#include "startup/startup.hpp"

namespace parlix::startup {

std::string os_language(std::string_view locale) {
  // "C.UTF-8" is the C locale too: the codeset and a modifier are not part of the name.
  if (const auto end = locale.find_first_of(".@"); end != std::string_view::npos) {
    locale = locale.substr(0, end);
  }
  if (locale.empty() || locale == "C" || locale == "POSIX") return "en";
  // Two characters, not bytes: a UTF-8 sequence is kept whole.
  std::size_t end = 0;
  for (int taken = 0; taken < 2; ++taken) {
    if (end >= locale.size()) return "en";
    ++end;
    while (end < locale.size() && (static_cast<unsigned char>(locale[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(locale.substr(0, end));
}

std::string get_os_locale() {
  // The variables in the order the C library's LC_MESSAGES reads them; an empty one is unset.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return os_language(value);
  }
  return os_language({});
}

}  // namespace parlix::startup
