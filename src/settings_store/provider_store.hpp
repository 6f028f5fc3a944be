#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/keyring/keyring_like.hpp"
#include "providers/records.hpp"

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::settings_store {

// What the settings store needs of the provider store, which keeps the provider list with its
// API keys in the Keychain item (never in a section file) and caches it in the application
// state. Tests of the settings store pass their own.
class ProviderStoreLike {
 public:
  virtual ~ProviderStoreLike() = default;
  // The cached list, else the item's (then cached); an unreadable item is the empty list.
  virtual std::vector<providers::ProviderConfig> load_configs() = 0;
  // As load_configs, but an unreadable item is an error: for a caller that must put the
  // stored list back later and so cannot take "nothing read" for "nothing stored".
  virtual std::expected<std::vector<providers::ProviderConfig>, std::string> try_load_configs() = 0;
  // Writes the whole list into the item, each keeping the stored key of its id.
  virtual std::expected<void, std::string> save_all(
      std::span<const providers::Provider> providers) = 0;
  // As save_all; then, in the same write, the record with the pair's id takes the pair's key.
  virtual std::expected<void, std::string> save_all_with_api_key(
      std::span<const providers::Provider> providers,
      std::optional<std::pair<std::string_view, std::string_view>> api_key) = 0;
  // Writes a list read earlier with try_load_configs back into the item, keys included.
  virtual std::expected<void, std::string> restore_configs(
      std::vector<providers::ProviderConfig> configs) = 0;
  // The stored API key of the provider with this id, from the cache once loaded; empty when
  // the id is unknown, has no key or the item cannot be read.
  virtual std::string get_api_key(std::string_view provider_id) = 0;
  // Empties the stored key of this id.
  virtual std::expected<void, std::string> delete_api_key(std::string_view provider_id) = 0;
};

// The program's provider store: the Keychain item through `keyring`, cached in the state's
// provider cache. Safe to call from any thread; every call may block on the secret store.
//
// An item that cannot be read loads as no provider, so the settings built then lack the stored
// ones. Until a later load succeeds, a save that would drop stored providers is refused and
// the settings cache emptied, so the next settings read brings them back.
class ProviderStore final : public ProviderStoreLike {
 public:
  // `state` must outlive the store; the state itself holds it.
  ProviderStore(std::shared_ptr<keyring::KeyringLike> keyring, app_state::AppState& state);

  std::vector<providers::ProviderConfig> load_configs() override;
  std::expected<std::vector<providers::ProviderConfig>, std::string> try_load_configs() override;
  std::expected<void, std::string> save_all(
      std::span<const providers::Provider> providers) override;
  std::expected<void, std::string> save_all_with_api_key(
      std::span<const providers::Provider> providers,
      std::optional<std::pair<std::string_view, std::string_view>> api_key) override;
  std::expected<void, std::string> restore_configs(
      std::vector<providers::ProviderConfig> configs) override;
  std::string get_api_key(std::string_view provider_id) override;
  std::expected<void, std::string> delete_api_key(std::string_view provider_id) override;

 private:
  std::shared_ptr<keyring::KeyringLike> keyring_;
  app_state::AppState& state_;
  // The last load failed to read the item.
  std::atomic<bool> load_failed_{false};
};

}  // namespace parlix::settings_store
