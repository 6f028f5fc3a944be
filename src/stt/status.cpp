/*
 * Answers the speech status command from the supervisor held in the application state and
 * registers it as a synchronous handler; without a supervisor it reports nothing loaded and passes
 * on no runtime.
 */
#include "stt/status.hpp"

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/dispatch.hpp"
#include "supervisor/supervisor.hpp"

namespace parlix::stt {

health::SttStatus get_stt_status_cmd(app_state::AppState& state) {
  const auto& supervisor = state.supervisor;
  if (!supervisor) return health::stt_status(false, std::nullopt);
  return health::stt_status(supervisor->is_loaded(), supervisor->stt_runtime());
}

void register_commands(commands::CommandTable& table) {
  table.add_sync(
      "get_stt_status_cmd",
      [](app_state::AppState& state) { return health::to_json(get_stt_status_cmd(state)); },
      commands::arg::state());
}

}  // namespace parlix::stt
