/*
 * Hands provider calls on to the functions in providers, with the keyring and the state's provider
 * cache, and keeps a settings save from wiping providers those settings never saw. load_configs
 * sets load_failed_ when it fails and clears it when it succeeds. While the flag is set,
 * save_all_with_api_key, which save_all also goes through, reads the stored list again and writes
 * only if the list to be saved has each stored id.
 */
#include "settings_store/provider_store.hpp"

#include <algorithm>
#include <utility>

#include "app_state.hpp"
#include "logging.hpp"
#include "providers/store.hpp"

namespace parlix::settings_store {

namespace {

constexpr std::string_view kTarget = "parlix_lib::settings_store";

constexpr std::string_view kUnreadProviders =
    "the stored providers could not be read when the settings were loaded; they are not "
    "overwritten";

}  // namespace

ProviderStore::ProviderStore(std::shared_ptr<keyring::KeyringLike> keyring,
                             app_state::AppState& state)
    : keyring_(std::move(keyring)), state_(state) {}

// A failed read comes back as an empty list, which the caller cannot tell from a store without
// providers; load_failed_ keeps that difference for the next save.
std::vector<providers::ProviderConfig> ProviderStore::load_configs() {
  auto list = providers::provider_try_load_configs(*keyring_, state_.providers_cache);
  if (!list) {
    load_failed_.store(true);
    PARLIX_LOG_WARN(kTarget, "settings_store: providers not loaded: {}", list.error());
    return {};
  }
  load_failed_.store(false);
  return std::move(*list);
}

std::expected<std::vector<providers::ProviderConfig>, std::string>
ProviderStore::try_load_configs() {
  // Leaves load_failed_ alone: the settings being saved may still be the ones built from the
  // failed load, and save_all must go on refusing to drop the providers they lack.
  return providers::provider_try_load_configs(*keyring_, state_.providers_cache);
}

std::expected<void, std::string> ProviderStore::restore_configs(
    std::vector<providers::ProviderConfig> configs) {
  return providers::provider_restore_configs(*keyring_, std::move(configs), state_.providers_cache);
}

// Leaves load_failed_ as it is, because the list read here serves one key lookup and is then
// dropped.
std::string ProviderStore::get_api_key(std::string_view provider_id) {
  auto list = providers::provider_try_load_configs(*keyring_, state_.providers_cache);
  if (!list) {
    // The error names the store's failure, never the item's text.
    PARLIX_LOG_WARN(kTarget, "settings_store: API key of provider {} not read: {}",
                    json::debug_quoted(provider_id), list.error());
    return std::string();
  }
  return providers::api_key_in(*list, provider_id);
}

std::expected<void, std::string> ProviderStore::delete_api_key(std::string_view provider_id) {
  return providers::provider_delete_api_key(*keyring_, provider_id, state_.providers_cache);
}

std::expected<void, std::string> ProviderStore::save_all(
    std::span<const providers::Provider> list) {
  return save_all_with_api_key(list, std::nullopt);
}

std::expected<void, std::string> ProviderStore::save_all_with_api_key(
    std::span<const providers::Provider> list,
    std::optional<std::pair<std::string_view, std::string_view>> api_key) {
  if (load_failed_.load()) {
    auto stored = providers::provider_try_load_configs(*keyring_, state_.providers_cache);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Only ids are compared. With a and b stored and only a in the list, b finds no match and the
    // save is refused; an empty store drops nothing, so any list passes.
    const bool drops = std::any_of(stored->begin(), stored->end(), [&](const auto& config) {
      return std::none_of(list.begin(), list.end(),
                          [&](const auto& provider) { return provider.id == config.id; });
    });
    // load_failed_ stays set here, so repeating the save with the same list is refused again until
    // a load succeeds.
    if (drops) {
      (void)state_.settings_cache.write([](auto& cached) { cached.reset(); });
      return std::unexpected(std::string(kUnreadProviders));
    }
    // The list covers what is stored, so a later save that leaves an id out is a wanted removal
    // and must not be held back.
    load_failed_.store(false);
  }
  return providers::provider_save_all_with_api_key(*keyring_, list, api_key,
                                                   state_.providers_cache);
}

}  // namespace parlix::settings_store
