/*
 * Moves the provider list and the subscription tokens between one secret-store item and a
 * ProviderKeychainConfig. A load reads the item's text, falls back to the legacy service name, and
 * passes what it found to the parser, which takes an object or a bare array. When a legacy text
 * has to be copied, the load without a guard takes the lock and starts over in the overload that
 * requires one, so the copy rests on a fresh read. Saving takes no lock itself: a caller that
 * changes the item must hold the lock from its load to its save.
 */
#include "providers/keychain.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "logging.hpp"

namespace parlix::providers {

namespace {

constexpr std::string_view kTarget = "parlix_lib::providers";

constexpr std::string_view kNoVariant =
    "data did not match any variant of untagged enum StoredProviderKeychainConfig";

// Neither key is required, so {} reads as no providers and no tokens, but {"providers":null} is
// refused.
json::Result<ProviderKeychainConfig> read_object_form(const json::Value& v) {
  static const json::Fields<ProviderKeychainConfig> fields{
      "struct ProviderKeychainConfig",
      {
          {"providers", &ProviderKeychainConfig::providers, read_provider_configs},
          {"openaiSsoTokens", &ProviderKeychainConfig::openai_sso_tokens},
      }};
  return fields.read(v);
}

struct ItemText {
  std::string text;
  // The text is the legacy item's: the current one is missing or empty.
  bool legacy = false;
};

// A store error at either read ends the lookup, so a locked store is never taken for an empty one.
// `legacy` is also true when both items are empty, so callers have to check the text as well.
std::expected<ItemText, std::string> read_item_text(const keyring::KeyringLike& keyring) {
  auto text = keyring.get_password(kKeychainService, kKeychainAccount);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!text->empty()) return ItemText{std::move(*text), false};
  auto legacy = keyring.get_password(kLegacyKeychainService, kKeychainAccount);
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  return ItemText{std::move(*legacy), true};
}

std::expected<ProviderKeychainConfig, std::string> parse_item_text(std::string_view text) {
  // Empty text is not valid JSON, so it is answered before the parser could refuse it.
  if (text.empty()) return ProviderKeychainConfig{};
  auto config = parse_provider_keychain_config(text);
  if (!config) return std::unexpected(std::move(config.error().message));
  return std::move(*config);
}

}  // namespace

json::Result<ProviderKeychainConfig> parse_provider_keychain_config(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) {
    // A repeated key makes the text fit neither form; only a syntax error is the parser's.
    if (json::parse(text)) return std::unexpected(json::Error{std::string(kNoVariant)});
    return std::unexpected(std::move(value.error()));
  }
  // The errors of both attempts are dropped; the caller gets one fixed text whichever form came
  // closer.
  if (auto object = read_object_form(*value)) return object;
  if (auto list = read_provider_configs(*value)) {
    // The array form has no place for tokens.
    return ProviderKeychainConfig{std::move(*list), std::nullopt};
  }
  return std::unexpected(json::Error{std::string(kNoVariant)});
}

app_state::Slot<std::monostate>& provider_keychain_lock() {
  static app_state::Slot<std::monostate> lock{"provider Keychain lock"};
  return lock;
}

std::expected<ProviderKeychainConfig, std::string> load_provider_keychain_config(
    keyring::KeyringLike& keyring) {
  auto item = read_item_text(keyring);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!item->legacy || item->text.empty()) return parse_item_text(item->text);
  // Copying without the lock could overwrite what a change wrote since the read above.
  auto held = provider_keychain_lock().lock();
  if (!held) {
    PARLIX_LOG_WARN(kTarget, "providers: keychain migration write failed: {}",
                    kKeychainLockPoisoned);
    return parse_item_text(item->text);
  }
  // The first text is discarded. If another thread saved in between, the second read returns that
  // newer content; `held` lives until this call is done, so it covers the copy too.
  return load_provider_keychain_config(keyring, *held);
}

std::expected<ProviderKeychainConfig, std::string> load_provider_keychain_config(
    keyring::KeyringLike& keyring, const KeychainLockHeld& /*held*/) {
  auto item = read_item_text(keyring);
  if (!item) return std::unexpected(std::move(item.error()));
  // The text is copied as it stands, before parsing, so a legacy text that does not parse is
  // copied too and then reported as an error.
  if (item->legacy && !item->text.empty()) {
    if (auto copied = keyring.set_password(kKeychainService, kKeychainAccount, item->text);
        !copied) {
      PARLIX_LOG_WARN(kTarget, "providers: keychain migration write failed: {}", copied.error());
    }
  }
  return parse_item_text(item->text);
}

std::expected<void, std::string> save_provider_keychain_config(
    keyring::KeyringLike& keyring, const ProviderKeychainConfig& config) {
  // The whole item is replaced: tokens missing from `config` are gone from the store afterwards,
  // so a caller changing only providers must pass on the tokens it loaded.
  json::OrderedValue item = json::OrderedValue::object();
  item["providers"] = write_provider_configs(config.providers);
  if (config.openai_sso_tokens) item["openaiSsoTokens"] = *config.openai_sso_tokens;
  auto text = json::dump_compact(item);
  // Returning before set_password leaves the stored item as it was.
  if (!text) return std::unexpected(std::move(text.error().message));
  return keyring.set_password(kKeychainService, kKeychainAccount, *text);
}

// Ids are compared exactly, so "A" does not find "a". An empty result does not tell an unknown id
// from a record without a key.
std::string api_key_in(std::span<const ProviderConfig> configs, std::string_view provider_id) {
  for (const auto& config : configs) {
    if (config.id == provider_id) return config.api_key;
  }
  return std::string();
}

}  // namespace parlix::providers
