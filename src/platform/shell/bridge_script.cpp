#include <nlohmann/json.hpp>

#include "platform/shell/bridge.hpp"

namespace parlix::shell::bridge {

// The text of bridge_page.js: one function expression taking the window's label.
extern const std::string_view kPageScriptFunction;

std::string page_script(std::string_view window_label) {
  // The label travels as a JSON string, so no label can become script.
  const std::string label = nlohmann::json(std::string(window_label))
                                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string script(kPageScriptFunction);
  while (!script.empty() && (script.back() == '\n' || script.back() == ' ')) script.pop_back();
  script += "(" + label + ");\n";
  return script;
}

}  // namespace parlix::shell::bridge
