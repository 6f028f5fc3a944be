#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "providers/records.hpp"

namespace parlix::settings_store {

// What the settings store needs of the provider store, which keeps the provider list with its
// API keys in the Keychain item (never in a section file) and caches it in the application
// state. The program's implementation comes with that store; tests pass their own.
class ProviderStoreLike {
 public:
  virtual ~ProviderStoreLike() = default;
  // The cached list, else the item's (then cached); an unreadable item is the empty list.
  virtual std::vector<providers::ProviderConfig> load_configs() = 0;
  // Writes the whole list into the item, each keeping the stored key of its id.
  virtual std::expected<void, std::string> save_all(
      std::span<const providers::Provider> providers) = 0;
  // Adds the built-in local-engine provider when the list lacks it, or restores its fixed
  // fields.
  virtual void ensure_local_engine_provider(std::vector<providers::Provider>& providers) = 0;
};

}  // namespace parlix::settings_store
