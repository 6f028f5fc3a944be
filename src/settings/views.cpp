/*
 * Turns the provider and model named by a step into what is needed to run it: the local engine's
 * model, a ready LLM client, or the guard profile. The lookups go through choose and model_for, so
 * they agree on which provider and model an empty name stands for. local_engine_step tells a
 * caller that the step runs on the local engine, and the LocalEngine case of resolve_llm_client
 * fails unless it is handed that engine's endpoint. The methods are const and leave the settings
 * unchanged.
 */
#include "settings/views.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "json/json.hpp"
#include "providers/transport.hpp"
#include "settings_store/provider_store.hpp"
#include "sso/sso.hpp"

namespace parlix::settings {

namespace {

using providers::ApiKind;
using providers::GuardCheckMode;
using providers::LlmGuardProfile;
using providers::Provider;

// The provider a step runs on. `provider` is null when the list is empty or when the step
// names an id that is not in the list (`unknown_id`).
struct ProviderChoice {
  // Points into settings.providers, so it is valid only while that list is neither changed nor
  // destroyed.
  const Provider* provider = nullptr;
  bool unknown_id = false;
};

// An empty id means the default provider. A named id that is not found is reported and never
// replaced by the default, so a step cannot silently run on another provider.
ProviderChoice choose(const Settings& settings, std::string_view provider_id) {
  const auto& list = settings.providers;
  // Keeps front() below from being called on an empty list. unknown_id stays false here even if
  // the step named an id, so callers that need a separate error test for the empty list
  // themselves.
  if (list.empty()) return {};
  const auto with_id = [&](std::string_view id) {
    return std::find_if(list.begin(), list.end(), [&](const Provider& p) { return p.id == id; });
  };
  if (!provider_id.empty()) {
    const auto it = with_id(provider_id);
    if (it == list.end()) return {nullptr, true};
    return {&*it, false};
  }
  // A default id that matches nothing falls back to the first provider: with providers "a" and "b"
  // and the default "c", the result is "a".
  const auto it = with_id(settings.default_provider_id);
  return {it != list.end() ? &*it : &list.front(), false};
}

std::string model_for(const Provider& provider, std::string_view model) {
  return model.empty() ? provider.default_model : std::string(model);
}

// The two fallbacks differ only in the mode. kNoProviderGuard is also what llm_guard_default
// returns for providers that are neither LocalEngine nor OllamaLocal, not just when no provider is
// found.
constexpr LlmGuardProfile kNoProviderGuard{false, GuardCheckMode::Warn};
constexpr LlmGuardProfile kLocalGuard{false, GuardCheckMode::Block};

}  // namespace

// Lists each entry's display form first and then its heard forms, trimmed and without blanks.
// Duplicates are kept: display " API " with heard forms "api" and "API" gives "API", "api", "API".
std::vector<std::string> term_coverage_forms(const Settings& settings) {
  std::vector<std::string> forms;
  const auto take = [&](std::string_view raw) {
    const std::string_view form = json::trim_white_space(raw);
    if (!form.empty()) forms.emplace_back(form);
  };
  for (const SttTermEntry& entry : settings.stt_term_entries) {
    take(entry.display);
    for (const auto& heard : entry.heard_forms) take(heard);
  }
  return forms;
}

LlmRequestOptions LlmRequestOptions::from_step(const scenarios::LlmStep& step) {
  LlmRequestOptions options;
  options.keep_alive = step.keepAlive;
  // Trimmed, so a value of only white space becomes the empty string.
  options.reasoning_effort = std::string(json::trim_white_space(step.reasoningEffort));
  options.max_tokens = step.maxTokens;
  options.temperature = step.temperature;
  options.disable_thinking = step.disableThinking;
  return options;
}

std::optional<std::string> Settings::local_engine_step(std::string_view provider_id,
                                                       std::string_view model) const {
  const auto choice = choose(*this, provider_id);
  // The null test must come first; it covers both an empty provider list and an unknown id.
  if (choice.provider == nullptr || choice.provider->api_kind.value() != ApiKind::LocalEngine) {
    return std::nullopt;
  }
  return model_for(*choice.provider, model);
}

std::expected<ResolvedLlmClient, AppError> Settings::resolve_llm_client(
    std::string_view provider_id, std::string_view model,
    settings_store::ProviderStoreLike& provider_store,
    std::optional<local_engine::Endpoint> endpoint) const {
  // Together with the unknown_id check below, this guarantees that choice.provider is not null
  // when it is dereferenced.
  if (providers.empty()) return std::unexpected(AppError::Flow("No providers configured"));
  const auto choice = choose(*this, provider_id);
  if (choice.unknown_id) {
    return std::unexpected(AppError::Llm(error::err_structured_params(
        "llm.provider_missing", {{"providerId", std::string(provider_id)}},
        fmt::format("Provider '{}' is not configured", provider_id))));
  }
  const Provider& provider = *choice.provider;

  llm::LlmClient client;
  // The chatgpt flag is tested before api_kind and overrides it: on this path no stored key is
  // read and neither the base URL nor the endpoint is used.
  if (provider.chatgpt) {
    client = llm::LlmClient::chatgpt(llm::OpenAiSso::prod());
  } else {
    switch (provider.api_kind.value()) {
      case ApiKind::OpenaiCompatible: {
        // From the provider cache once it is loaded: a step never waits on the Keychain again.
        auto key = provider_store.get_api_key(provider.id);
        // Has to run before the key is moved into the client below, which leaves the string in an
        // unspecified state.
        if (key.empty()) {
          return std::unexpected(
              AppError::Keyring(fmt::format("API key not set for provider '{}'", provider.name)));
        }
        // A provider saved before such roots were refused, or stored with an address that
        // names no http(s) scheme (a hand edit, an older version), still holds its key: the key
        // must not go out in clear text, or under a guessed scheme, from a step either.
        if (!providers::key_allowed_over(json::trim_white_space(provider.base_url))) {
          return std::unexpected(AppError::Llm(providers::insecure_transport_error()));
        }
        client.base_url = provider.base_url;
        client.model = provider.default_model;
        client.auth = llm::LlmAuth{llm::LlmAuth::ApiKey{std::move(key)}};
        break;
      }
      // No key is looked up or attached here, so the address check of the case above does not
      // apply.
      case ApiKind::OllamaLocal:
        client.base_url = provider.base_url;
        client.model = provider.default_model;
        client.auth = llm::LlmAuth{llm::LlmAuth::None{}};
        break;
      case ApiKind::LocalEngine:
        if (!endpoint) {
          return std::unexpected(AppError::Llm(
              error::err_structured("engine.not_ready", "Local engine is not running")));
        }
        // The server's own address and token; the provider's base URL is not used.
        client.base_url = std::move(endpoint->base_url);
        client.model = provider.default_model;
        client.auth = llm::LlmAuth{llm::LlmAuth::ApiKey{std::move(endpoint->token)}};
        break;
      // The message quotes the kind's own text, so the user sees which profile was not supported.
      default:
        return std::unexpected(AppError::Flow(fmt::format(
            "Unsupported API profile '{}' \u2014 update Parlix", provider.api_kind.text())));
    }
  }

  client.max_retries = provider.max_retries;
  // Bounds the provider's own time-out whatever was stored: 5 becomes 10, 900 becomes 600 and 60
  // stays.
  const auto timeout_secs = std::clamp<std::uint32_t>(provider.timeout_secs, 10, 600);
  client.transport = llm::runtime_client(std::chrono::seconds(timeout_secs), network_timeouts);
  // client.model, where set, is the provider's default; the model chosen for this step travels
  // separately. The id and name tell the caller which provider was picked when the step named
  // none.
  return ResolvedLlmClient{std::move(client), model_for(provider, model), provider.id,
                           provider.name};
}

providers::LlmGuardProfile Settings::llm_guard_default(std::string_view provider_id,
                                                       std::string_view model,
                                                       const LlmCatalogLike& catalog) const {
  const auto choice = choose(*this, provider_id);
  if (choice.provider == nullptr) return kNoProviderGuard;
  switch (choice.provider->api_kind.value()) {
    case ApiKind::LocalEngine:
      // The catalog is asked only for local engine models; one without guardrails there gets the
      // blocking fallback.
      return catalog.llm_guardrails(model_for(*choice.provider, model)).value_or(kLocalGuard);
    case ApiKind::OllamaLocal:
      return kLocalGuard;
    default:
      return kNoProviderGuard;
  }
}

providers::LlmGuardProfile Settings::llm_guard_profile(std::string_view provider_id,
                                                       std::string_view model,
                                                       const LlmCatalogLike& catalog) const {
  const auto choice = choose(*this, provider_id);
  // Built from the resolved names, so a step that leaves both empty finds the profile stored under
  // the default provider and its default model. Without a provider the raw arguments form the key,
  // so a stored entry for an id no longer in the list still matches.
  const auto key =
      choice.provider != nullptr
          ? providers::guardrails_key(choice.provider->id, model_for(*choice.provider, model))
          : providers::guardrails_key(provider_id, model);
  // A stored profile replaces the default as a whole; the two are not merged.
  if (const auto it = llm_guardrails.find(key); it != llm_guardrails.end()) return it->second;
  return llm_guard_default(provider_id, model, catalog);
}

}  // namespace parlix::settings
