/*
 * Checks loading and parsing of the Keychain item against an in-memory store. The table test puts
 * each case's texts into a new store, loads without a guard, and compares the key or error and
 * then both stored items, so an unwanted write shows up as well as a wrong result. Two smaller
 * tests cover a store that fails to read and the parser on its own.
 */
#include "providers/keychain.hpp"

#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "platform/keyring/memory_keyring.hpp"

namespace parlix::providers {
namespace keychain_test {

// The start of an expected error text.
struct Fails {
  // Matched as a prefix, because a syntax error's text goes on with the parser's position, which
  // the table leaves out.
  std::string_view prefix;
};

constexpr Fails kNoVariant{
    "data did not match any variant of untagged enum StoredProviderKeychainConfig"};

// Both arguments are pasted in unescaped, so neither may hold a quote or a backslash. The optional
// "chatgpt" is left out.
std::string config_json(std::string_view id, std::string_view key) {
  return std::string(R"({"id":")") + std::string(id) +
         R"(","name":"N","baseUrl":"https://api.example","defaultModel":"m","apiKind":)"
         R"("openaiCompatible","apiKey":")" +
         std::string(key) + R"(","maxRetries":2,"timeoutSecs":60})";
}

TEST(ProviderKeychainItem, IsReadFromTheCurrentItemElseTheLegacyOneInEitherStoredForm) {
  const auto a = config_json("a", "sk-current");
  const auto b = config_json("b", "");
  struct Case {
    std::string_view name;
    // nullopt means the item is not stored at all; an empty string is stored as an empty item.
    std::optional<std::string> current;
    std::optional<std::string> legacy;
    std::string_view id;
    // The alternative picks the check: a string, even an empty one, demands a successful load,
    // while Fails demands an error.
    std::variant<std::string, Fails> expected;  // the key, or the error
  };
  // In the object case b comes before a, so the lookup has to pass a record that does not match.
  // The "[]" case shows that an empty list is still content: its text has two characters, so the
  // legacy item is not consulted. The last two cases put a key into malformed text to give the
  // leak check below something to find.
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
      {"providers null", R"({"providers":null})", std::nullopt, "a", kNoVariant},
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
    // Cases with only legacy content go through the lock and the second read here.
    const auto loaded = load_provider_keychain_config(store);
    if (const auto* expected = std::get_if<std::string>(&c.expected)) {
      // The streamed error() is evaluated only when the assertion fails, so it is not called on a
      // loaded value.
      ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error();
      EXPECT_EQ(api_key_in(loaded->providers, c.id), *expected) << c.name;
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.name;
      EXPECT_TRUE(loaded.error().starts_with(std::get<Fails>(c.expected).prefix))
          << c.name << ": " << loaded.error();
      // Each non-empty key in the table begins with "sk-", so this catches a piece of the item's
      // text in the message.
      EXPECT_EQ(loaded.error().find("sk-"), std::string::npos) << c.name << ": " << loaded.error();
    }
    // A current item with content is never written by a read; an empty or missing one takes
    // the legacy text.
    const bool copied = c.legacy && (!c.current || c.current->empty());
    // For "legacy item only" the current item must now equal the legacy text; for "[]" over a
    // legacy item it must still be "[]".
    EXPECT_EQ(store.stored(kKeychainService, kKeychainAccount), copied ? c.legacy : c.current)
        << c.name;
    // Copying must leave the legacy item in place.
    EXPECT_EQ(store.stored(kLegacyKeychainService, kKeychainAccount), c.legacy) << c.name;
  }
}

TEST(ProviderKeychainItem, AStoreErrorIsAnErrorNotAnEmptyList) {
  keyring::MemoryKeyring store;
  // A valid list is stored first, so only the failing read can cause the error.
  ASSERT_TRUE(
      store.set_password(kKeychainService, kKeychainAccount, "[" + config_json("a", "k") + "]"));
  store.fail_get("Keyring: Keychain read error: the collection is locked");
  const auto loaded = load_provider_keychain_config(store);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "Keyring: Keychain read error: the collection is locked");
}

TEST(ProviderKeychainConfig, ObjectFormCarriesTheTokenTextAndBothEmptyFormsReadAlike) {
  // The tokens are a JSON string that itself holds JSON. Reading removes one level of escaping, so
  // {\"access\":\"t\"} arrives as {"access":"t"} and is kept as text, not as an object.
  const auto with_tokens = parse_provider_keychain_config(
      R"({"providers":[)" + config_json("a", "k") + R"(],"openaiSsoTokens":"{\"access\":\"t\"}"})");
  ASSERT_TRUE(with_tokens.has_value()) << with_tokens.error().message;
  ASSERT_EQ(with_tokens->providers.size(), 1u);
  EXPECT_EQ(with_tokens->providers[0].api_key, "k");
  EXPECT_EQ(with_tokens->openai_sso_tokens, R"({"access":"t"})");

  // A default config has no providers and no tokens; all three spellings must equal it in both
  // members.
  const ProviderKeychainConfig empty;
  EXPECT_EQ(parse_provider_keychain_config(R"({"providers":[]})").value(), empty);
  EXPECT_EQ(parse_provider_keychain_config("[]").value(), empty);
  EXPECT_EQ(parse_provider_keychain_config("{}").value(), empty);
}

}  // namespace keychain_test
}  // namespace parlix::providers
