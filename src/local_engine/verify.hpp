#pragma once

// The settings screen's check of the built-in local engine: start the server with the selected
// model, ask its API for the model list, and leave it running for the idle time as after a
// scenario.

#include <expected>
#include <string>

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::runtime {
class Runtime;
}  // namespace parlix::runtime

namespace parlix::commands {
class CommandTable;
}  // namespace parlix::commands

namespace parlix::local_engine {

// The model id that answered. Errors: "engine.model_missing" "No local engine model is
// selected", the start's own error unchanged, "engine.not_ready" "Local engine did not answer:
// {}" or "Local engine answered with HTTP {}". Unless a dictation is active, an idle unload is
// scheduled on `runtime` once the request has finished, whatever its outcome. Blocks the calling
// thread (for as long as a start takes).
std::expected<std::string, std::string> verify_local_engine_cmd(shell::App& app,
                                                                runtime::Runtime& runtime);

// Adds "verify_local_engine_cmd" (asynchronous, no arguments).
void register_commands(commands::CommandTable& table);

}  // namespace parlix::local_engine
