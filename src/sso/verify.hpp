#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace parlix::commands {
class CommandTable;
}  // namespace parlix::commands

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::sso {

class OpenAiSso;

// The connection test of a subscription provider: one short completion through `sso` for the
// saved provider `provider_id`, within the provider-check time-out. Writes nothing but what
// the sign-in service itself refreshes. "LLM OK: model=<model> response=<answer>", or the
// error text ("llm.not_chatgpt_provider" for any other provider, without a request).
std::expected<std::string, std::string> verify_sso_provider(shell::App& app,
                                                            std::string_view provider_id,
                                                            const std::shared_ptr<OpenAiSso>& sso);

// "verify_sso_provider" (app, "providerId"), on the process's sign-in service.
void register_commands(commands::CommandTable& table);

}  // namespace parlix::sso
