#pragma once

// The speech status the settings screen shows: whether the worker has a model loaded, and the
// engine and device it last reported.

#include "health/health.hpp"

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::commands {
class CommandTable;
}  // namespace parlix::commands

namespace parlix::stt {

// "get_stt_status_cmd": `loaded` when a worker runs with its model loaded; the engine text and
// device of the worker's last runtime report, "CrispASR" and no device before the first.
// Never fails.
health::SttStatus get_stt_status_cmd(app_state::AppState& state);

// Adds "get_stt_status_cmd" (synchronous, no arguments).
void register_commands(commands::CommandTable& table);

}  // namespace parlix::stt
