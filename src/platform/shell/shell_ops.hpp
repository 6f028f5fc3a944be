#pragma once

// The shell's own operations as pages call them ("window.show", "event.emit", "log.log",
// "opener.open_url", ...): every call is checked against the grants of the calling window
// first, so a window reaches exactly the operations its capability set names.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/invoke.hpp"

namespace parlix::shell {

// The page that called: its window, and how its page subscribes to events (the web view keeps
// the subscriptions; without them listen and unlisten only pass the grant check).
// An operation that waits for the user (a file chooser) answers through `answer_later`, once,
// from the event loop; without it such an operation is refused.
struct PageCaller {
  std::string window;
  std::function<void(std::string_view event)> listen;
  std::function<void(std::string_view event)> unlisten;
  std::function<void(Answer)> answer_later;
};

// Window operations act on the calling window unless the arguments name another by "label".
// None: the answer comes later, through the caller's `answer_later`.
//
// "autostart.is_enabled", "autostart.enable", "autostart.disable": the login item
// (platform::login_item). "dialog.open" {"directory", "multiple", "title", "defaultPath",
// "filters": [{"name", "extensions"}]}, every key optional: a chooser modal to the calling
// window; null when cancelled, else the chosen path, or the list of paths when "multiple".
std::optional<Answer> run_shell_operation(App& app, const PageCaller& caller,
                                          std::string_view operation, const json::Value& args);

// "shell operation `x` is not available"
std::string operation_not_available(std::string_view operation);

}  // namespace parlix::shell
