#pragma once

// The settings screen's commands around language-model steps and providers: the reasoning
// levels a model offers and the default answer guard of a provider and model (the key removal is
// the provider commands' `delete_api_key_blocking`).

#include <string>
#include <string_view>
#include <vector>

#include "providers/guard_profile.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::settings {
struct Settings;
}  // namespace parlix::settings

namespace parlix::sso {
class OpenAiSso;
}  // namespace parlix::sso

namespace parlix::commands::llm_providers {

// "low", "medium", "high": what every provider that is not a subscription offers.
std::vector<std::string> default_reasoning_levels();

// The provider `provider_id` names, else the default provider, else the first one; for a
// subscription provider the levels the public catalogue lists for `model` (the provider's
// default model when empty) without "none", after bringing `sso`'s model data up to date (may
// wait on the network). Any other case, or a model the catalogue does not know: the defaults.
std::vector<std::string> reasoning_levels(const settings::Settings& settings,
                                          std::string_view provider_id, std::string_view model,
                                          sso::OpenAiSso& sso);

// "get_llm_guard_default_cmd": the stored settings' default guard for the pair, with the
// language-model catalog of `app`.
providers::LlmGuardProfile guard_default(shell::App& app, std::string_view provider_id,
                                         std::string_view model);

}  // namespace parlix::commands::llm_providers
