/*
 * Runs one short completion against a saved subscription provider and reduces the outcome to one
 * string, a success line or an error text. Saved settings and the provider store resolve to a
 * client, whose transport, sign-in service and base URL are then replaced before the request is
 * sent. The registered command runs this blocking path in a task and joins it.
 */
#include "sso/verify.hpp"

#include "app_state.hpp"
#include "commands/dispatch.hpp"
#include "error.hpp"
#include "llm/answer.hpp"
#include "llm/client.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "settings/views.hpp"
#include "settings_store/settings_store.hpp"
#include "sso/sso.hpp"

namespace parlix::sso {

namespace {

constexpr std::string_view kTestPrompt = "Return a short OK response for this connection test.";

}  // namespace

std::expected<std::string, std::string> verify_sso_provider(shell::App& app,
                                                            std::string_view provider_id,
                                                            const std::shared_ptr<OpenAiSso>& sso) {
  const settings::Settings settings = settings_store::load_settings_impl(app);
  const auto& store = app.state().provider_store;
  // Must come before the resolve call, which dereferences the store.
  if (!store) return std::unexpected(AppError::Internal("provider store unavailable").display());
  // An unknown id already fails here with the resolver's error; a provider using an API key
  // resolves and is turned away by the auth check below.
  auto resolved = settings.resolve_llm_client(provider_id, "", *store, std::nullopt);
  if (!resolved) return std::unexpected(resolved.error().display());
  llm::LlmClient& client = resolved->client;
  client.transport =
      llm::runtime_client(std::chrono::seconds(settings.network_timeouts.provider_check_secs),
                          settings.network_timeouts);

  // The pointer reaches into the client's own auth variant, so setting `sso` through it changes
  // the client that sends the request.
  auto* chatgpt = std::get_if<llm::LlmAuth::ChatGpt>(&client.auth.value);
  if (chatgpt == nullptr) {
    return std::unexpected(error::err_structured("llm.not_chatgpt_provider",
                                                 "Провайдер не использует подписку ChatGPT."));
  }
  // The one service of the process in a shipped build; a test's own on loopback.
  chatgpt->sso = sso;
  // Taken from the same service that supplies the tokens, so a test's service also redirects the
  // request to its own backend.
  client.base_url = sso->backend_base_url();

  const std::string model = resolved->model.empty() ? client.model : resolved->model;
  settings::LlmRequestOptions options;
  options.temperature = 0.3f;
  options.disable_thinking = true;
  auto raw = client.complete_via_responses("", kTestPrompt, model, options);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // A completed request can still fail here: a stream with no text ends as "llm.empty_response".
  auto answer = llm::finalize_answer(*raw, "");
  if (!answer) return std::unexpected(std::move(answer.error()));
  PARLIX_LOG_INFO("parlix_lib::llm", "[llm] chatgpt test OK model={}", model);
  return "LLM OK: model=" + model + " response=" + answer->text;
}

void register_commands(commands::CommandTable& table) {
  table.add_async(
      "verify_sso_provider",
      [](shell::App& app, runtime::Runtime& runtime,
         std::string provider_id) -> std::expected<std::string, std::string> {
        // The completion blocks on the network: off the command workers.
        auto task = runtime.spawn_blocking([&app, provider_id = std::move(provider_id)] {
          return verify_sso_provider(app, provider_id, OpenAiSso::prod());
        });
        auto result = task.join();
        // Two layers of failure: this one means the task itself failed, while an error text from
        // the check passes through in the inner result.
        if (!result) return std::unexpected(AppError::Internal(result.error().message).display());
        return std::move(*result);
      },
      commands::arg::app(), commands::arg::runtime(),
      commands::arg::required<std::string>("providerId"));
}

}  // namespace parlix::sso
