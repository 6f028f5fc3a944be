#include "providers/keychain.hpp"

#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "platform/keyring/memory_keyring.hpp"

namespace parlix::providers {
namespace {

// The start of an expected error text.
struct Fails {
  std::string_view prefix;
};

constexpr Fails kNoVariant{
    "data did not match any variant of untagged enum StoredProviderKeychainConfig"};

std::string config_json(std::string_view id, std::string_view key) {
  return std::string(R"({"id":")") + std::string(id) +
         R"(","name":"N","baseUrl":"https://api.example","defaultModel":"m","apiKind":)"
         R"("openaiCompatible","apiKey":")" +
         std::string(key) + R"(","maxRetries":2,"timeoutSecs":60})";
}

TEST(ProviderApiKey, IsReadFromTheCurrentItemElseTheLegacyOneInEitherStoredForm) {
  const auto a = config_json("a", "sk-current");
  const auto b = config_json("b", "");
  struct Case {
    std::string_view name;
    std::optional<std::string> current;
    std::optional<std::string> legacy;
    std::string_view id;
    std::variant<std::string, Fails> expected;  // the key, or the error
  };
  const Case cases[] = {
      {"no item at all", std::nullopt, std::nullopt, "a", std::string()},
      {"object form", R"({"providers":[)" + b + "," + a + "]}", std::nullopt, "a",
       std::string("sk-current")},
      {"object form with null tokens", R"({"openaiSsoTokens":null,"x":1,"providers":[)" + a + "]}",
       std::nullopt, "a", std::string("sk-current")},
      {"bare array of earlier versions", "[" + a + "]", std::nullopt, "a",
       std::string("sk-current")},
      {"id without a key", "[" + a + "," + b + "]", std::nullopt, "b", std::string()},
      {"id not stored", "[" + a + "]", std::nullopt, "A", std::string()},
      {"empty current item reads the legacy one", std::string(),
       "[" + config_json("a", "sk-legacy") + "]", "a", std::string("sk-legacy")},
      {"legacy item only", std::nullopt, R"({"providers":[)" + config_json("a", "sk-old") + "]}",
       "a", std::string("sk-old")},
      {"current item hides the legacy one", "[]", "[" + config_json("a", "sk-old") + "]", "a",
       std::string()},
      {"record without apiKey", R"([{"id":"a","name":"N","baseUrl":"","defaultModel":""}])",
       std::nullopt, "a", kNoVariant},
      {"key given twice", R"({"providers":[],"providers":[)" + a + "]}", std::nullopt, "a",
       kNoVariant},
      {"neither form", R"({"providers":{}})", std::nullopt, "a", kNoVariant},
      {"not JSON", R"({"providers":[{"apiKey":"sk-secret")", std::nullopt, "a",
       Fails{"EOF while parsing"}},
      {"text after the value", "[] sk-secret", std::nullopt, "a", Fails{"trailing characters"}},
  };
  for (const auto& c : cases) {
    keyring::MemoryKeyring store;
    if (c.current) {
      ASSERT_TRUE(store.set_password(kKeychainService, kKeychainAccount, *c.current));
    }
    if (c.legacy) {
      ASSERT_TRUE(store.set_password(kLegacyKeychainService, kKeychainAccount, *c.legacy));
    }
    const auto items = store.item_count();
    const auto key = provider_get_api_key(store, c.id);
    if (const auto* expected = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error();
      EXPECT_EQ(*key, *expected) << c.name;
    } else {
      ASSERT_FALSE(key.has_value()) << c.name;
      EXPECT_TRUE(key.error().starts_with(std::get<Fails>(c.expected).prefix))
          << c.name << ": " << key.error();
      EXPECT_EQ(key.error().find("sk-"), std::string::npos) << c.name << ": " << key.error();
    }
    // This read never writes: the legacy item is copied over by the store's loads and changes.
    EXPECT_EQ(store.item_count(), items) << c.name;
  }
}

TEST(ProviderApiKey, AStoreErrorIsAnErrorNotAMissingKey) {
  keyring::MemoryKeyring store;
  ASSERT_TRUE(
      store.set_password(kKeychainService, kKeychainAccount, "[" + config_json("a", "k") + "]"));
  store.fail_get("Keyring: Keychain read error: the collection is locked");
  const auto key = provider_get_api_key(store, "a");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), "Keyring: Keychain read error: the collection is locked");
}

TEST(ProviderKeychainConfig, ObjectFormCarriesTheTokenTextAndBothEmptyFormsReadAlike) {
  const auto with_tokens = parse_provider_keychain_config(
      R"({"providers":[)" + config_json("a", "k") + R"(],"openaiSsoTokens":"{\"access\":\"t\"}"})");
  ASSERT_TRUE(with_tokens.has_value()) << with_tokens.error().message;
  ASSERT_EQ(with_tokens->providers.size(), 1u);
  EXPECT_EQ(with_tokens->providers[0].api_key, "k");
  EXPECT_EQ(with_tokens->openai_sso_tokens, R"({"access":"t"})");

  const ProviderKeychainConfig empty;
  EXPECT_EQ(parse_provider_keychain_config(R"({"providers":[]})").value(), empty);
  EXPECT_EQ(parse_provider_keychain_config("[]").value(), empty);
  EXPECT_EQ(parse_provider_keychain_config("{}").value(), empty);
}

}  // namespace
}  // namespace parlix::providers
