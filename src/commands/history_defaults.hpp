#pragma once

// Making the recognition options of one history entry the new defaults, through the
// configuration save chain.

#include <expected>
#include <string>
#include <vector>

#include "history/model.hpp"
#include "history_commands/records.hpp"
#include "json/json.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::runtime {
class Runtime;
}  // namespace parlix::runtime

namespace parlix::commands::history_defaults {

// Under the configuration-save lock: the rows of the current settings against `params` must
// be `expected` ("history.defaults_stale"); no rows answers the snapshot unsaved. A model row
// first saves the recognition's installed model ("history.model_unavailable" when there is
// none, nothing saved), then a second save writes language, speed, decode mode, hints and
// enhancement over what the first left. Answers the written snapshot of the last save, or the
// save chain's error text; a failing second save keeps the first one. Blocks.
std::expected<json::OrderedValue, std::string> apply_params_as_defaults(
    shell::App& app, app_state::AppState& state, const history::SttParams& params,
    const std::vector<history_commands::SettingDiff>& expected);

// "history_apply_as_defaults": reads the entry from the history owner, finds the finished
// recognition ("history.not_found") and runs apply_params_as_defaults on the blocking pool.
std::expected<json::OrderedValue, std::string> history_apply_as_defaults(
    shell::App& app, app_state::AppState& state, runtime::Runtime& runtime,
    const std::string& entry_id, const std::string& recognition_id,
    const std::vector<history_commands::SettingDiff>& expected);

}  // namespace parlix::commands::history_defaults
