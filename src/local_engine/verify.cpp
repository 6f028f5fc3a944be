/*
 * Finds the model selected for the local engine in the settings, has the shared engine bring up a
 * server for it and sends that server one authenticated GET. The outcome becomes either the model
 * id or an error string. The command entry at the end runs this blocking sequence on the runtime's
 * blocking pool and hands its result back unchanged.
 */
#include "local_engine/verify.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/dispatch.hpp"
#include "error.hpp"
#include "llm/client.hpp"
#include "local_engine/local_engine.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "providers/store.hpp"
#include "runtime/runtime.hpp"
#include "settings_store/settings_store.hpp"

namespace parlix::local_engine {

std::expected<std::string, std::string> verify_local_engine_cmd(shell::App& app,
                                                                runtime::Runtime& runtime) {
  const auto settings = settings_store::load_settings_impl(app);
  std::string model_id;
  for (const auto& provider : settings.providers) {
    if (provider.id == providers::kLocalEngineProviderId) {
      model_id = provider.default_model;
      break;
    }
  }
  // Empty both when no provider entry has the local engine's id and when that entry has no model
  // selected, so the engine is not touched in either case.
  if (model_id.empty()) {
    return std::unexpected(
        error::err_structured("engine.model_missing", "No local engine model is selected"));
  }

  auto& state = app.state();
  const auto engine = state.local_engine_owner;
  auto endpoint = engine->ensure_ready(app, model_id, settings.llm_context_size);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));

  const llm::HttpsClient client(
      std::chrono::seconds(settings.network_timeouts.provider_check_secs),
      std::chrono::seconds(settings.network_timeouts.provider_check_secs));
  llm::HttpRequest request;
  request.method = "GET";
  request.url = endpoint->base_url + "/models";
  request.headers.push_back({"Authorization", "Bearer " + endpoint->token});
  const auto reply = client.send(request, runtime.shutdown_token());

  // A dictation that runs schedules its own unload when its scenario ends.
  if (auto flow = state.flow_controller.lock(); flow && !(*flow)->active) {
    // Scheduled before the reply is examined, because the returns below would otherwise leave a
    // server that failed the check running with no unload planned. `flow` lives to the end of this
    // `if`, so the controller stays locked while the unload is scheduled.
    spawn_unload_after_scenario(runtime, engine,
                                std::chrono::seconds(settings.llm_idle_unload_secs),
                                engine->use_generation());
  }

  if (!reply) {
    return std::unexpected(error::err_structured(
        "engine.not_ready", fmt::format("Local engine did not answer: {}", reply.error().message)));
  }
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(error::err_structured(
        "engine.not_ready",
        fmt::format("Local engine answered with HTTP {}", llm::status_text(reply->status))));
  }
  // The selected id from the settings, not a value read from the reply; the body of the model list
  // is not compared with it.
  return model_id;
}

void register_commands(commands::CommandTable& table) {
  table.add_async(
      "verify_local_engine_cmd",
      [](shell::App& app, runtime::Runtime& runtime) -> std::expected<std::string, std::string> {
        // Capturing by reference holds because the join below ends the task before this lambda
        // returns.
        auto task = runtime.spawn_blocking(
            [&app, &runtime] { return verify_local_engine_cmd(app, runtime); });
        auto result = task.join();
        // This error belongs to the task itself; a failed check arrives as the inner result, which
        // the next line passes on.
        if (!result) return std::unexpected(result.error().message);
        return std::move(*result);
      },
      commands::arg::app(), commands::arg::runtime());
}

}  // namespace parlix::local_engine
