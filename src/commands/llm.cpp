#include "commands/llm.hpp"

#include <algorithm>
#include <utility>

#include "commands/providers.hpp"
#include "models_manifest/resolve.hpp"
#include "settings/settings.hpp"
#include "settings_store/settings_store.hpp"
#include "sso/sso.hpp"

namespace parlix::commands::llm_providers {

namespace {

// Unlike a step's provider, a reasoning-level lookup never ends without a provider while the
// list has one: an id that is gone falls back to the default provider, then to the first.
const providers::Provider* provider_for_reasoning(const settings::Settings& settings,
                                                  std::string_view provider_id) {
  const auto& list = settings.providers;
  const auto with_id = [&](std::string_view id) {
    return std::find_if(list.begin(), list.end(),
                        [&](const providers::Provider& p) { return p.id == id; });
  };
  if (!provider_id.empty()) {
    if (const auto it = with_id(provider_id); it != list.end()) return &*it;
  }
  if (const auto it = with_id(settings.default_provider_id); it != list.end()) return &*it;
  return list.empty() ? nullptr : &list.front();
}

}  // namespace

std::vector<std::string> default_reasoning_levels() { return {"low", "medium", "high"}; }

std::vector<std::string> reasoning_levels(const settings::Settings& settings,
                                          std::string_view provider_id, std::string_view model,
                                          sso::OpenAiSso& sso) {
  const providers::Provider* provider = provider_for_reasoning(settings, provider_id);
  if (provider == nullptr || !provider->chatgpt) return default_reasoning_levels();
  const std::string model_id = model.empty() ? provider->default_model : std::string(model);
  // Only for its side effect: the read brings the per-model levels up to date.
  (void)sso.resolve_models();
  auto levels = sso.effort_levels_of(model_id);
  if (!levels) return default_reasoning_levels();
  return filter_reasoning_levels(std::move(*levels));
}

providers::LlmGuardProfile guard_default(shell::App& app, std::string_view provider_id,
                                         std::string_view model) {
  const settings::Settings settings = settings_store::load_settings_impl(app);
  const models_manifest::LlmCatalog catalog(app);
  return settings.llm_guard_default(provider_id, model, catalog);
}

}  // namespace parlix::commands::llm_providers
