#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "platform/keyring/keyring_like.hpp"
#include "providers/records.hpp"

namespace parlix::app_state {
template <class T>
class Slot;
template <class T>
class SlotGuard;
}  // namespace parlix::app_state

// The one secret-store item that holds every provider with its API key and the subscription
// tokens. Its text is a secret: never log it, nor a key read from it.
namespace parlix::providers {

inline constexpr std::string_view kKeychainService = "com.parlix.providers";
inline constexpr std::string_view kKeychainAccount = "config";
// Read only when the current item is missing or empty, and then copied into it; never
// written, and deleted only with the current item by provider_clear_all.
inline constexpr std::string_view kLegacyKeychainService = "com.corvella.providers";

inline constexpr std::string_view kKeychainLockPoisoned = "provider Keychain lock poisoned";

// The process-wide lock around every read-modify-write of the item, the copy of the legacy
// item included.
app_state::Slot<std::monostate>& provider_keychain_lock();
using KeychainLockHeld = app_state::SlotGuard<std::monostate>;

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
// empty list. A store error or an unreadable item is an error text.
//
// For a caller that does not hold provider_keychain_lock() (settings loads, the sign-in): the
// read itself never writes. When only the legacy item has content, the lock is taken, the
// current item read again, and the legacy text copied into it only while it is still missing
// or empty; otherwise a change made meanwhile is what this read returns. A failed copy (or a
// poisoned lock) is logged and the legacy content used all the same.
std::expected<ProviderKeychainConfig, std::string> load_provider_keychain_config(
    keyring::KeyringLike& keyring);
// The same read for a caller holding the lock (`held`): the legacy text is copied at once.
std::expected<ProviderKeychainConfig, std::string> load_provider_keychain_config(
    keyring::KeyringLike& keyring, const KeychainLockHeld& held);

// Writes the item in compact form: {"providers":[...]} and "openaiSsoTokens" only when tokens
// are held. A store error, or a text the JSON writer refuses, is an error text.
std::expected<void, std::string> save_provider_keychain_config(
    keyring::KeyringLike& keyring, const ProviderKeychainConfig& config);

// The key of the first record with this id; empty when none has it.
std::string api_key_in(std::span<const ProviderConfig> configs, std::string_view provider_id);

}  // namespace parlix::providers
