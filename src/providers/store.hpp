#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/keyring/keyring_like.hpp"
#include "providers/keychain.hpp"
#include "providers/records.hpp"

namespace parlix::app_state {
template <class T>
class Slot;
}  // namespace parlix::app_state

// The provider store: every read and change of the provider list, the API keys and the
// subscription token text in the one Keychain item, with the application state's copy of the
// list as a cache.
//
// Locks: `provider_keychain_lock()` is held by every operation that writes the item, from
// before its read of the item until after its cache update; the cache lock is taken inside it
// and never held while the store is called. A poisoned cache is neither read nor written and
// never fails an operation; a poisoned Keychain lock fails every change.
//
// Everything here blocks on the secret store: call it from blocking-pool threads.
namespace parlix::providers {

// The application state's copy of the item's provider list, as last read or written; none
// until loaded and again after `provider_clear_all`.
using ProviderConfigCache = app_state::Slot<std::optional<std::vector<ProviderConfig>>>;

inline constexpr std::string_view kLocalEngineProviderId = "local-engine";

// The cached list, else the item's list (then cached). A failed read is an error and is not
// cached, so the next load asks the store again; a load that overlaps a change never replaces
// the list the change cached.
std::expected<std::vector<ProviderConfig>, std::string> provider_try_load_configs(
    keyring::KeyringLike& keyring, ProviderConfigCache& cache);

// As provider_try_load_configs, with a failed read giving the empty list. A caller that writes
// a list back must not take that empty list for the stored one: use provider_try_load_configs.
std::vector<ProviderConfig> provider_load_configs(keyring::KeyringLike& keyring,
                                                  ProviderConfigCache& cache);

// The loaded list in the settings form, in order.
std::vector<Provider> provider_load_all(keyring::KeyringLike& keyring, ProviderConfigCache& cache);

// The stored key of the provider with this id, from the cache when loaded; empty when the id is
// unknown, has no key or the item cannot be read.
std::string provider_get_api_key(keyring::KeyringLike& keyring, std::string_view provider_id,
                                 ProviderConfigCache& cache);

// The item's list becomes `providers` in Keychain form: same order, each keeping the stored key
// of its id, ids not in the list dropped with their keys. The token text stays.
std::expected<void, std::string> provider_save_all(keyring::KeyringLike& keyring,
                                                   std::span<const Provider> providers,
                                                   ProviderConfigCache& cache);

// As provider_save_all; then, in the same write, the record with the pair's id (the first, when
// several have it) takes the pair's key. A pair whose id is not in the list sets nothing.
std::expected<void, std::string> provider_save_all_with_api_key(
    keyring::KeyringLike& keyring, std::span<const Provider> providers,
    std::optional<std::pair<std::string_view, std::string_view>> api_key,
    ProviderConfigCache& cache);

// Empties the key of the first record with this id; an id that is not stored gets a record of
// its own with no key and empty fields.
std::expected<void, std::string> provider_delete_api_key(keyring::KeyringLike& keyring,
                                                         std::string_view provider_id,
                                                         ProviderConfigCache& cache);

// The item's list becomes `configs` (a list read earlier), keys included.
std::expected<void, std::string> provider_restore_configs(keyring::KeyringLike& keyring,
                                                          std::vector<ProviderConfig> configs,
                                                          ProviderConfigCache& cache);

// Deletes the legacy item, then the current one (a missing item counts as deleted), so that
// no earlier provider or key comes back with the next read; then marks the cache not loaded.
// A failure is returned with the cache left alone.
std::expected<void, std::string> provider_clear_all(keyring::KeyringLike& keyring,
                                                    ProviderConfigCache& cache);

// The item's token text becomes `tokens` (the JSON text of the subscription tokens); the
// provider list is written back as read and the cache is not touched.
std::expected<void, std::string> provider_save_openai_sso_tokens(keyring::KeyringLike& keyring,
                                                                 std::string_view tokens);
// Removes the token text; the provider list is written back as read.
std::expected<void, std::string> provider_clear_openai_sso_tokens(keyring::KeyringLike& keyring);

// The built-in provider of the local model server: appended last when no provider has its id,
// else the first with its id gets back its name, empty base URL, kind, no subscription and a
// set key; its model and limits stay the user's.
void ensure_local_engine_provider(std::vector<Provider>& providers);

}  // namespace parlix::providers
