/*
 * Serves the provider list from the cache when it can and from the Keychain item otherwise, and
 * sends changes to the item before the cache. Each change but the full clear is a small callback
 * given to change_item, which holds the Keychain lock around read, callback, write and cache
 * update. Loads do not take that lock here; they detect an overlapping change through the shared
 * counter. When both locks are needed, the Keychain lock is taken first.
 */
#include "providers/store.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "app_state.hpp"

namespace parlix::providers {

namespace {

// Raised, under the cache's lock, by every change that stores into a cache. A load notes it
// before its unlocked read of the item and caches what it read only when nothing changed in
// between, so the cache ends up with the list last written. One counter for all caches: a
// change to another cache only costs a load its caching.
std::atomic<std::uint64_t> g_cache_changes{0};

// Passing no list marks the cache as not loaded. That counts as a change too, so a load that began
// before a clear cannot put the deleted list back.
void set_cache(ProviderConfigCache& cache, std::optional<std::vector<ProviderConfig>> list) {
  auto held = cache.lock();
  if (!held) return;
  **held = std::move(list);
  // Relaxed order is enough: for one cache, the raise and both reads of the counter happen under
  // that cache's lock, which already orders them.
  g_cache_changes.fetch_add(1, std::memory_order_relaxed);
}

// The frame of every change: under the Keychain lock, read the item, change it, write it, then
// cache the list written (when `cache` is given). A failed read or write changes nothing.
template <class Change>
std::expected<void, std::string> change_item(keyring::KeyringLike& keyring,
                                             ProviderConfigCache* cache, Change&& change) {
  // Held until the function returns, which includes the cache update. Released earlier, two
  // changes could write the item in one order and the cache in the other.
  auto held = provider_keychain_lock().lock();
  if (!held) return std::unexpected(std::string(kKeychainLockPoisoned));
  // The list is read from the item and not from the cache, so a change builds on what is stored
  // now. The lock already held is handed to the read.
  auto config = load_provider_keychain_config(keyring, *held);
  if (!config) return std::unexpected(std::move(config.error()));
  // The callback sees the whole item, and whatever it leaves alone is written back as read; this
  // is how token changes keep the list and list changes keep the tokens.
  std::forward<Change>(change)(*config);
  if (auto saved = save_provider_keychain_config(keyring, *config); !saved) return saved;
  // Reached only after a successful write, so the list can be moved out of the item.
  if (cache != nullptr) set_cache(*cache, std::move(config->providers));
  return {};
}

// The pointer refers into the vector and is valid only until the vector grows or is replaced.
// Gives null when no record has the id.
ProviderConfig* first_with_id(std::vector<ProviderConfig>& configs, std::string_view id) {
  const auto it = std::find_if(configs.begin(), configs.end(),
                               [&](const ProviderConfig& c) { return c.id == id; });
  return it == configs.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::vector<ProviderConfig>, std::string> provider_try_load_configs(
    keyring::KeyringLike& keyring, ProviderConfigCache& cache) {
  std::uint64_t seen = 0;
  if (auto held = cache.lock()) {
    // The inner test asks whether a list is loaded; an empty list counts as loaded. The return
    // copies it while the lock is held.
    if (**held) return ***held;
    seen = g_cache_changes.load(std::memory_order_relaxed);
  }
  // The cache lock is released by now, so a slow secret store does not hold up other users of the
  // cache.
  auto config = load_provider_keychain_config(keyring);
  if (!config) return std::unexpected(std::move(config.error()));
  if (auto held = cache.lock()) {
    // With a count of 4 noted and 4 found, the list is cached. If a clear made it 5, the cache
    // holds no list either, so neither branch runs and the list read is returned without being
    // cached.
    if (g_cache_changes.load(std::memory_order_relaxed) == seen) {
      **held = config->providers;
    } else if (**held) {
      // A change stored a newer list while the item was read.
      return ***held;
    }
  }
  return std::move(config->providers);
}

std::vector<ProviderConfig> provider_load_configs(keyring::KeyringLike& keyring,
                                                  ProviderConfigCache& cache) {
  auto list = provider_try_load_configs(keyring, cache);
  if (!list) return {};
  return std::move(*list);
}

std::vector<Provider> provider_load_all(keyring::KeyringLike& keyring, ProviderConfigCache& cache) {
  std::vector<Provider> out;
  for (const auto& config : provider_load_configs(keyring, cache)) {
    out.push_back(config.to_provider());
  }
  return out;
}

std::string provider_get_api_key(keyring::KeyringLike& keyring, std::string_view provider_id,
                                 ProviderConfigCache& cache) {
  return api_key_in(provider_load_configs(keyring, cache), provider_id);
}

std::expected<void, std::string> provider_save_all(keyring::KeyringLike& keyring,
                                                   std::span<const Provider> providers,
                                                   ProviderConfigCache& cache) {
  return provider_save_all_with_api_key(keyring, providers, std::nullopt, cache);
}

std::expected<void, std::string> provider_save_all_with_api_key(
    keyring::KeyringLike& keyring, std::span<const Provider> providers,
    std::optional<std::pair<std::string_view, std::string_view>> api_key,
    ProviderConfigCache& cache) {
  return change_item(keyring, &cache, [&](ProviderKeychainConfig& config) {
    // Must come before the given key is set: the conversion takes the kept keys from the old list,
    // and the new key then replaces the kept one. In the other order the conversion would work
    // from an altered old list.
    config.providers = to_provider_configs(providers, config.providers);
    if (!api_key) return;
    if (auto* record = first_with_id(config.providers, api_key->first)) {
      record->api_key = std::string(api_key->second);
    }
  });
}

std::expected<void, std::string> provider_delete_api_key(keyring::KeyringLike& keyring,
                                                         std::string_view provider_id,
                                                         ProviderConfigCache& cache) {
  return change_item(keyring, &cache, [&](ProviderKeychainConfig& config) {
    if (auto* record = first_with_id(config.providers, provider_id)) {
      record->api_key.clear();
      return;
    }
    // Reached only when no record has the id, so a second delete of the same id finds this record
    // and adds no other.
    ProviderConfig record;
    record.id = std::string(provider_id);
    config.providers.push_back(std::move(record));
  });
}

std::expected<void, std::string> provider_restore_configs(keyring::KeyringLike& keyring,
                                                          std::vector<ProviderConfig> configs,
                                                          ProviderConfigCache& cache) {
  return change_item(keyring, &cache, [&](ProviderKeychainConfig& config) {
    config.providers = std::move(configs);
  });
}

std::expected<void, std::string> provider_clear_all(keyring::KeyringLike& keyring,
                                                    ProviderConfigCache& cache) {
  // Goes without change_item because nothing is read or rewritten; an item whose text no longer
  // parses can therefore still be cleared.
  auto held = provider_keychain_lock().lock();
  if (!held) return std::unexpected(std::string(kKeychainLockPoisoned));
  // The legacy item first: left behind, it would be copied back by the next read.
  for (const auto service : {kLegacyKeychainService, kKeychainService}) {
    // Stops at the first failure. If the second deletion fails, the legacy item is already gone,
    // while the current item and the cache remain.
    if (auto deleted = keyring.delete_password(service, kKeychainAccount); !deleted) {
      return deleted;
    }
  }
  set_cache(cache, std::nullopt);
  return {};
}

std::expected<void, std::string> provider_save_openai_sso_tokens(keyring::KeyringLike& keyring,
                                                                 std::string_view tokens) {
  // No cache is passed, since the provider list does not change.
  return change_item(keyring, nullptr, [&](ProviderKeychainConfig& config) {
    config.openai_sso_tokens = std::string(tokens);
  });
}

std::expected<void, std::string> provider_clear_openai_sso_tokens(keyring::KeyringLike& keyring) {
  return change_item(keyring, nullptr,
                     [](ProviderKeychainConfig& config) { config.openai_sso_tokens.reset(); });
}

void ensure_local_engine_provider(std::vector<Provider>& providers) {
  // Shared by both paths below. It leaves the default model and the limits alone, so an existing
  // provider keeps its own and a new one has the record's defaults.
  const auto fix = [](Provider& provider) {
    provider.name = "Local engine";
    provider.base_url.clear();
    provider.api_kind = ApiKind::LocalEngine;
    provider.chatgpt.reset();
    provider.auth = ProviderAuth::KeySet;
    provider.api_key_set = true;
  };
  for (auto& provider : providers) {
    if (provider.id == kLocalEngineProviderId) {
      fix(provider);
      // Ends at the first match, so later records with the same id are not touched.
      return;
    }
  }
  Provider local;
  local.id = std::string(kLocalEngineProviderId);
  fix(local);
  providers.push_back(std::move(local));
}

}  // namespace parlix::providers
