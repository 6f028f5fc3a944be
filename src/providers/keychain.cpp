#include "providers/keychain.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace parlix::providers {

namespace {

constexpr std::string_view kNoVariant =
    "data did not match any variant of untagged enum StoredProviderKeychainConfig";

json::Result<ProviderKeychainConfig> read_object_form(const json::Value& v) {
  static const json::Fields<ProviderKeychainConfig> fields{
      "struct ProviderKeychainConfig",
      {
          {"providers", &ProviderKeychainConfig::providers, read_provider_configs},
          {"openaiSsoTokens", &ProviderKeychainConfig::openai_sso_tokens},
      }};
  return fields.read(v);
}

}  // namespace

json::Result<ProviderKeychainConfig> parse_provider_keychain_config(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) {
    // A repeated key makes the text fit neither form; only a syntax error is the parser's.
    if (json::parse(text)) return std::unexpected(json::Error{std::string(kNoVariant)});
    return std::unexpected(std::move(value.error()));
  }
  if (auto object = read_object_form(*value)) return object;
  if (auto list = read_provider_configs(*value)) {
    return ProviderKeychainConfig{std::move(*list), std::nullopt};
  }
  return std::unexpected(json::Error{std::string(kNoVariant)});
}

std::expected<ProviderKeychainConfig, std::string> load_provider_keychain_config(
    const keyring::KeyringLike& keyring) {
  auto text = keyring.get_password(kKeychainService, kKeychainAccount);
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->empty()) {
    text = keyring.get_password(kLegacyKeychainService, kKeychainAccount);
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->empty()) return ProviderKeychainConfig{};
  }
  auto config = parse_provider_keychain_config(*text);
  if (!config) return std::unexpected(std::move(config.error().message));
  return std::move(*config);
}

std::expected<std::string, std::string> provider_get_api_key(const keyring::KeyringLike& keyring,
                                                             std::string_view provider_id) {
  auto config = load_provider_keychain_config(keyring);
  if (!config) return std::unexpected(std::move(config.error()));
  for (auto& provider : config->providers) {
    if (provider.id == provider_id) return std::move(provider.api_key);
  }
  return std::string();
}

}  // namespace parlix::providers
