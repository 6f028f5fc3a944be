#pragma once

// The settings screen's commands around language-model steps and providers: the reasoning
// levels a model offers, the default answer guard of a provider and model, and removing a
// provider's stored API key.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "providers/guard_profile.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::keyring {
class KeyringLike;
}  // namespace parlix::keyring

namespace parlix::settings {
struct Settings;
}  // namespace parlix::settings

namespace parlix::sso {
class OpenAiSso;
}  // namespace parlix::sso

namespace parlix::commands::llm {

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

// "provider_delete_api_key": clears the key stored for `provider_id` under the provider
// Keychain lock, then empties the settings cache so the next read reports no key. Errors are
// the display text "Internal: <the store's text>". Blocks: call it on the blocking pool.
std::expected<void, std::string> delete_api_key(shell::App& app, app_state::AppState& state,
                                                keyring::KeyringLike& keyring,
                                                std::string_view provider_id);

}  // namespace parlix::commands::llm
