#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "platform/keyring/keyring_like.hpp"
#include "providers/records.hpp"

// The one secret-store item that holds every provider with its API key and the subscription
// tokens. Its text is a secret: never log it, nor a key read from it.
namespace parlix::providers {

inline constexpr std::string_view kKeychainService = "com.parlix.providers";
inline constexpr std::string_view kKeychainAccount = "config";
// Read only when the current item is missing or empty; never written or deleted.
inline constexpr std::string_view kLegacyKeychainService = "com.corvella.providers";

// The item's content.
struct ProviderKeychainConfig {
  std::vector<ProviderConfig> providers;
  // The JSON text of the subscription tokens, when stored.
  std::optional<std::string> openai_sso_tokens;

  friend bool operator==(const ProviderKeychainConfig&, const ProviderKeychainConfig&) = default;
};

// The item's text: the object {"providers", "openaiSsoTokens"} (both optional, null tokens read
// as none, unknown keys skipped), else the bare provider array of earlier versions. Text that
// fits neither, a key given twice included, fails with "data did not match any variant of
// untagged enum StoredProviderKeychainConfig"; text that is not JSON fails with the parser's
// position, never with a piece of the text.
json::Result<ProviderKeychainConfig> parse_provider_keychain_config(std::string_view text);

// Reads the item: the current one, else (missing or empty) the legacy one; both empty give an
// empty list. Legacy content is copied unchanged into the current item (a failed copy is logged
// and the content used all the same). A store error or an unreadable item is an error text.
std::expected<ProviderKeychainConfig, std::string> load_provider_keychain_config(
    keyring::KeyringLike& keyring);

// Writes the item in compact form: {"providers":[...]} and "openaiSsoTokens" only when tokens
// are held. A store error, or a text the JSON writer refuses, is an error text.
std::expected<void, std::string> save_provider_keychain_config(
    keyring::KeyringLike& keyring, const ProviderKeychainConfig& config);

// The key of the first record with this id; empty when none has it.
std::string api_key_in(std::span<const ProviderConfig> configs, std::string_view provider_id);

// The stored API key of the provider with this id, read from the item without the provider
// cache and without copying a legacy item over; empty when the id is not stored or has no key.
// A store error or an unreadable item is an error, which callers treat as no key.
std::expected<std::string, std::string> provider_get_api_key(const keyring::KeyringLike& keyring,
                                                             std::string_view provider_id);

}  // namespace parlix::providers
