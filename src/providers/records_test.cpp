/*
 * Pins how provider records, provider configs, subscription identities and organisation claims are
 * read from JSON and written back, and how the settings form and the Keychain form turn into each
 * other. Readers return either a record or an error, so a test first asserts that there is a
 * value, or compares the whole message taken with error_of. Written records are compared as
 * compact text, which makes key order and left-out keys part of the contract. The conversion tests
 * build their records in memory and follow the API key: to_provider reduces it to flags, and
 * to_provider_configs looks it up again by id and server.
 */
#include "providers/records.hpp"
#include "support/json_values.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace parlix::providers {
namespace records_test {

using parlix::testing::compact;
using parlix::testing::error_of;
using parlix::testing::value_of;

// Holds just the required keys, so everything else in a record read from it comes from a default.
// The empty defaultModel shows that a required key may be empty but not absent.
constexpr std::string_view kMinimalProvider =
    R"({"id": "p", "name": "P", "baseUrl": "http://127.0.0.1/v1", "apiKeySet": false,
        "defaultModel": ""})";

// The kind is an open set: a text outside the known ones reads without an error as Unrecognised
// and keeps its spelling, so that it can be written back later.
TEST(ApiKind, KnownTextsMapAndAnyOtherTextIsKept) {
  struct Case {
    std::string_view text;
    ApiKind::Value value;
  };
  // Matching is exact, including letter case: "openaiCompatible" is known, while
  // "OpenaiCompatible" and the empty text are Unrecognised.
  for (const auto [text, value] : {
           Case{"openaiCompatible", ApiKind::OpenaiCompatible},
           Case{"ollamaLocal", ApiKind::OllamaLocal},
           Case{"localEngine", ApiKind::LocalEngine},
           Case{"anthropic", ApiKind::Anthropic},
           Case{"azureOpenai", ApiKind::AzureOpenai},
           Case{"gemini", ApiKind::Gemini},
           Case{"ollama", ApiKind::Ollama},
           Case{"OpenaiCompatible", ApiKind::Unrecognised},
           Case{"mistral", ApiKind::Unrecognised},
           Case{"", ApiKind::Unrecognised},
       }) {
    // The value is built directly from the text and not parsed from JSON, so the table needs no
    // quoting.
    const auto kind = read_api_kind(json::Value(std::string(text)));
    ASSERT_TRUE(kind.has_value()) << text;
    EXPECT_EQ(kind->value(), value) << text;
    // The text must come back for known and unknown kinds alike; for "mistral" it is the only
    // thing that tells the kind from other unrecognised ones.
    EXPECT_EQ(kind->text(), text);
  }
  // A default-constructed kind has to agree with the default for a missing apiKind key, which the
  // provider test below expects to be the same value.
  EXPECT_EQ(ApiKind(), ApiKind::OpenaiCompatible);
  EXPECT_EQ(ApiKind::from_text("localEngine"), ApiKind::LocalEngine);
  // Both sides are Unrecognised, so comparing the enum value alone would call them equal; the
  // texts "a" and "b" have to take part in the comparison.
  EXPECT_NE(ApiKind::from_text("a"), ApiKind::from_text("b"));
  // Being open to unknown texts does not extend to other JSON types: a number or null is an error
  // and not Unrecognised.
  EXPECT_EQ(error_of(read_api_kind(value_of("1"))), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of(read_api_kind(value_of("null"))), "invalid type: null, expected a string");
}

// Reads the smallest valid record, checks each default and then writes it, so a default that is
// filled in but not written, or the reverse, shows up.
TEST(Provider, MissingOptionalKeysTakeTheirDefaults) {
  const auto p = read_provider(value_of(kMinimalProvider));
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->api_kind, ApiKind::OpenaiCompatible);
  // An absent identity stays absent in the output below, while the kind, auth state and limits are
  // written out even when they came from defaults.
  EXPECT_EQ(p->chatgpt, std::nullopt);
  EXPECT_EQ(p->auth, ProviderAuth::Missing);
  EXPECT_EQ(p->max_retries, 2);
  EXPECT_EQ(p->timeout_secs, 60u);
  EXPECT_EQ(compact(write_provider(*p)),
            R"({"id":"p","name":"P","baseUrl":"http://127.0.0.1/v1","apiKeySet":false,)"
            R"("defaultModel":"","apiKind":"openaiCompatible","auth":"missing",)"
            R"("maxRetries":2,"timeoutSecs":60})");
}

// Apart from the last, each table record departs from a valid one in a single place, so the
// expected message can come from that place only.
TEST(Provider, RequiredKeysAndTypesAreChecked) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // For maxRetries the table steps just outside 0 to 255 on both sides, with 256 and -1; both are
  // reported as invalid values. A fraction such as 1.5 is reported as a wrong type instead. An
  // auth of null is refused although the key may be missing, so null does not stand for the
  // default there.
  for (const auto& [json_text, error] : {
           Case{R"({"name": "P", "baseUrl": "", "apiKeySet": false, "defaultModel": ""})",
                "missing field `id`"},
           Case{R"({"id": "p", "name": "P", "baseUrl": "", "defaultModel": ""})",
                "missing field `apiKeySet`"},
           Case{R"({"id": "p", "name": "P", "baseUrl": "", "apiKeySet": false})",
                "missing field `defaultModel`"},
           Case{R"({"id": "p", "name": "P", "baseUrl": "", "apiKeySet": false,
                    "defaultModel": "", "maxRetries": 256})",
                "invalid value: integer `256`, expected u8"},
           Case{R"({"id": "p", "name": "P", "baseUrl": "", "apiKeySet": false,
                    "defaultModel": "", "maxRetries": -1})",
                "invalid value: integer `-1`, expected u8"},
           Case{R"({"id": "p", "name": "P", "baseUrl": "", "apiKeySet": false,
                    "defaultModel": "", "timeoutSecs": 1.5})",
                "invalid type: floating point `1.5`, expected u32"},
           Case{R"({"id": "p", "name": "P", "baseUrl": "", "apiKeySet": false,
                    "defaultModel": "", "auth": "KeySet"})",
                "unknown variant `KeySet`, expected one of `keySet`, `ssoPending`, `missing`"},
           Case{R"({"id": "p", "name": "P", "baseUrl": "", "apiKeySet": false,
                    "defaultModel": "", "auth": null})",
                "invalid type: null, expected string or map"},
           Case{R"({"id": "p", "name": "P", "baseUrl": "", "apiKeySet": false,
                    "defaultModel": "", "chatgpt": {}})",
                "missing field `accountId`"},
           Case{R"({"id": "p", "name": "P", "baseUrl": "", "apiKeySet": false,
                    "defaultModel": "", "auth": "unknown"})",
                "unknown variant `unknown`, expected one of `keySet`, `ssoPending`, `missing`"},
           Case{R"({"id": "p", "name": "P", "baseUrl": "", "apiKeySet": false,
                    "defaultModel": "", "chatgpt": {"planType": "plus"}})",
                "missing field `accountId`"},
           Case{R"({"id": "p", "name": "P", "baseUrl": "", "apiKeySet": false,
                    "defaultModel": "", "apiKind": 3})",
                "invalid type: integer `3`, expected a string"},
           Case{"7", "invalid type: integer `7`, expected struct Provider"},
       }) {
    // The JSON text is streamed so that a failing row can be recognised, as several rows expect
    // the same message.
    EXPECT_EQ(error_of(read_provider(value_of(json_text))), error) << json_text;
  }
  // A repeated key is visible only while the text is parsed, hence parse_provider and not
  // read_provider. Column 16 is the closing quote of the second "id" in the line. The text also
  // lacks defaultModel, so the duplicate has to be reported before missing fields are looked for.
  EXPECT_EQ(error_of(parse_provider(
                R"({"id": "p", "id": "q", "name": "P", "baseUrl": "", "apiKeySet": false})")),
            "duplicate field `id` at line 1 column 16");
}

// Both ends of each range are valid, split over the two record types: the provider takes 255
// retries and a timeout of 0, the config takes 0 retries and the largest u32.
TEST(Provider, LimitsReadAtTheEndsOfTheirRanges) {
  const auto p = read_provider(value_of(
      R"({"id": "p", "name": "P", "baseUrl": "", "apiKeySet": false, "defaultModel": "",
          "maxRetries": 255, "timeoutSecs": 0})"));
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->max_retries, 255);
  EXPECT_EQ(p->timeout_secs, 0u);
  const auto c = read_provider_config(value_of(
      R"({"id": "p", "name": "P", "baseUrl": "", "defaultModel": "", "apiKey": "",
          "maxRetries": 0, "timeoutSecs": 4294967295})"));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->max_retries, 0);
  EXPECT_EQ(c->timeout_secs, 4294967295u);
  // One more than 4294967295 has to be an error; a plain narrowing to 32 bits would turn it into a
  // timeout of 0.
  EXPECT_EQ(error_of(read_provider_config(value_of(
                R"({"id": "p", "name": "P", "baseUrl": "", "defaultModel": "", "apiKey": "",
                    "timeoutSecs": 4294967296})"))),
            "invalid value: integer `4294967296`, expected u32");
}

// A kind this code does not know must survive a load and save unchanged, or saving the settings
// would lose it.
TEST(Provider, AnUnrecognisedKindIsWrittenBackWithItsText) {
  // The text is already compact and in the writer's key order, which is what allows the
  // byte-for-byte comparison after the round trip.
  const std::string text =
      R"({"id":"p","name":"P","baseUrl":"u","apiKeySet":true,"defaultModel":"m",)"
      R"("apiKind":"futureProfile","auth":"keySet","maxRetries":0,"timeoutSecs":5})";
  const auto p = parse_provider(text);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->api_kind.value(), ApiKind::Unrecognised);
  EXPECT_EQ(compact(write_provider(*p)), text);
}

// The auth state is accepted as a plain string or as an object with exactly one key, the variant
// name, whose value is null.
TEST(Provider, AuthReadsTheOneKeyObjectForm) {
  EXPECT_EQ(read_provider_auth(value_of(R"({"keySet": null})")).value(), ProviderAuth::KeySet);
  EXPECT_EQ(read_provider_auth(value_of(R"("ssoPending")")).value(), ProviderAuth::SsoPending);
  // A payload other than null, a second key and a value that is neither string nor object each
  // break that form and are refused.
  EXPECT_FALSE(read_provider_auth(value_of(R"({"keySet": 1})")).has_value());
  EXPECT_FALSE(read_provider_auth(value_of(R"({"keySet": null, "missing": null})")).has_value());
  EXPECT_FALSE(read_provider_auth(value_of("0")).has_value());
}

// Null has two meanings here: for the whole identity it reads as none, while inside an identity
// the writer uses it for an unknown plan or email.
TEST(ChatGptAuth, NullIsNoIdentityAndUnknownPartsAreWrittenNull) {
  auto p = read_provider(value_of(
      R"({"id": "p", "name": "P", "baseUrl": "", "apiKeySet": false, "defaultModel": "",
          "chatgpt": null})"));
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->chatgpt, std::nullopt);
  // The key is left out entirely and not written as null, so the name must not occur anywhere in
  // the text.
  EXPECT_EQ(compact(write_provider(*p)).find("chatgpt"), std::string::npos);

  // The accountId alone is enough, and the unknown key "extra" is skipped without an error.
  const auto auth = read_chatgpt_auth(value_of(R"({"accountId": "acc", "extra": 1})"));
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(*auth, (ChatGptAuth{.account_id = "acc", .plan_type = {}, .email = {}}));
  EXPECT_EQ(compact(write_chatgpt_auth(*auth)),
            R"({"accountId":"acc","planType":null,"email":null})");
  // Reuses the provider read above, so the identity is the only thing that changes in its written
  // form.
  p->chatgpt = ChatGptAuth{.account_id = "a", .plan_type = "pro", .email = "e@x"};
  // The fragment starts at apiKind and ends at the auth key, which pins the place of the identity
  // between the two as well as its contents.
  EXPECT_NE(
      compact(write_provider(*p))
          .find(
              R"("apiKind":"openaiCompatible","chatgpt":{"accountId":"a","planType":"pro","email":"e@x"},"auth")"),
      std::string::npos);
}

// Unlike the settings form, which carries just a flag, the Keychain form must have the key itself,
// even if empty; the flag and the auth state are then worked out from it.
TEST(ProviderConfig, TheApiKeyIsRequiredAndDecidesTheAuthState) {
  EXPECT_EQ(error_of(read_provider_config(
                value_of(R"({"id": "p", "name": "P", "baseUrl": "", "defaultModel": ""})"))),
            "missing field `apiKey`");

  struct Case {
    std::string_view api_key;
    bool chatgpt;
    bool key_set;
    ProviderAuth auth;
  };
  // The flag says whether the key text is non-empty, with no trimming, so a single space counts as
  // a key. An identity takes precedence in the auth state: "sk-1" with an identity gives
  // SsoPending, yet its flag stays true.
  for (const auto& [api_key, chatgpt, key_set, auth] : {
           Case{"", false, false, ProviderAuth::Missing},
           Case{" ", false, true, ProviderAuth::KeySet},
           Case{"sk-1", false, true, ProviderAuth::KeySet},
           Case{"sk-1", true, true, ProviderAuth::SsoPending},
           Case{"", true, false, ProviderAuth::SsoPending},
       }) {
    ProviderConfig config;
    config.id = "p";
    config.api_key = std::string(api_key);
    if (chatgpt) config.chatgpt = ChatGptAuth{.account_id = "a", .plan_type = {}, .email = {}};
    const Provider p = config.to_provider();
    EXPECT_EQ(p.api_key_set, key_set) << api_key << chatgpt;
    EXPECT_EQ(p.auth, auth) << api_key << chatgpt;
  }
}

// Checks the config both ways: written back it gives the text it was read from, non-ASCII name
// included, and converted it gives a provider with the same fields.
TEST(ProviderConfig, ConvertsToTheSettingsFormFieldForField) {
  const auto config = parse_provider_config(
      R"({"id":"local-engine","name":"Локальный","baseUrl":"http://127.0.0.1:1/v1",)"
      R"("defaultModel":"qwen","apiKind":"localEngine","apiKey":"k","maxRetries":1,"timeoutSecs":300})");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(
      compact(write_provider_config(*config)),
      R"({"id":"local-engine","name":"Локальный","baseUrl":"http://127.0.0.1:1/v1",)"
      R"("defaultModel":"qwen","apiKind":"localEngine","apiKey":"k","maxRetries":1,"timeoutSecs":300})");
  const Provider p = config->to_provider();
  // Comparing whole records covers each field at once. The key "k" appears only as api_key_set and
  // the KeySet state; its text has no place in this form.
  EXPECT_EQ(p, (Provider{.id = "local-engine",
                         .name = "Локальный",
                         .base_url = "http://127.0.0.1:1/v1",
                         .api_key_set = true,
                         .default_model = "qwen",
                         .api_kind = ApiKind::LocalEngine,
                         .chatgpt = {},
                         .auth = ProviderAuth::KeySet,
                         .max_retries = 1,
                         .timeout_secs = 300}));
}

// The settings list decides the order, names and limits, while the stored list contributes nothing
// but keys.
TEST(ProviderConfig, SettingsListKeepsStoredKeysByIdOnly) {
  // One server for all: only the ids decide here.
  constexpr std::string_view kRoot = "https://api.example.com/v1";
  std::vector<ProviderConfig> stored(3);
  for (auto& config : stored) config.base_url = kRoot;
  stored[0].id = "a";
  stored[0].api_key = "key-a";
  stored[1].id = "b";
  stored[1].api_key = "key-b";
  // A second stored record with the id "a" and another key shows which one a lookup takes.
  stored[2].id = "a";
  stored[2].api_key = "second-a";

  std::vector<Provider> list(3);
  for (auto& provider : list) provider.base_url = kRoot;
  list[0].id = "b";
  list[0].name = "Renamed";
  // The flags in the settings list are set against the stored truth on purpose: "b" claims no key
  // but has one, and "new" claims a key that was not stored.
  list[0].api_key_set = false;
  list[1].id = "new";
  list[1].api_key_set = true;
  list[1].auth = ProviderAuth::KeySet;
  list[2].id = "a";
  list[2].timeout_secs = 7;
  list[2].chatgpt = ChatGptAuth{.account_id = "x", .plan_type = {}, .email = {}};

  // Results line up with the settings list by position: b, new, a, although the stored order is a,
  // b, a.
  const auto configs = to_provider_configs(list, stored);
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_EQ(configs[0].id, "b");
  EXPECT_EQ(configs[0].name, "Renamed");
  EXPECT_EQ(configs[0].api_key, "key-b");
  EXPECT_EQ(configs[1].id, "new");
  // The claim of a set key cannot create one, so an id without a stored record gets the empty key.
  EXPECT_EQ(configs[1].api_key, "");
  // The first stored record with the id wins over "second-a".
  EXPECT_EQ(configs[2].api_key, "key-a");
  EXPECT_EQ(configs[2].timeout_secs, 7u);
  EXPECT_EQ(configs[2].chatgpt, list[2].chatgpt);

  // Removing a provider drops its key with it.
  const auto fewer = to_provider_configs(std::span(list).first(1), stored);
  ASSERT_EQ(fewer.size(), 1u);
  EXPECT_EQ(fewer[0].api_key, "key-b");
}

// An id match is not enough to keep a key. The stored and the sent address must also name the same
// server, or editing the address would send the key to a different host.
TEST(ProviderConfig, AStoredKeyDoesNotFollowItsProviderToAnotherServer) {
  struct Case {
    std::string_view stored;
    std::string_view sent;
    bool keeps_key;
  };
  // Scheme, host and port make up the server. Path, query, user part, surrounding spaces and host
  // letter case do not matter, and an explicit 443 equals the https default. A change from https
  // to http or from port 8080 to 8081 counts as another server.
  for (const auto& c : {
           Case{"https://api.example.com/v1", "https://api.example.com/v2/", true},
           Case{"https://api.example.com", "https://API.Example.com:443/v1?x=1", true},
           Case{"https://api.example.com", "https://user@api.example.com/v1", true},
           Case{" https://api.example.com/v1 ", "https://api.example.com/v2", true},
           // An address that is no absolute URL names no server, so no other address is its
           // own, not even the same text.
           Case{"", "", false},
           Case{"api.example.com/v1", "api.example.com/v1", false},
           Case{"127.0.0.1:8080/v1", "127.0.0.1:8080/v1", false},
           Case{"api.example.com/v1", "https://api.example.com/v1", false},
           Case{"https://api.example.com/v1", "https://evil.example.net/v1", false},
           Case{"https://api.example.com/v1", "http://api.example.com/v1", false},
           Case{"https://api.example.com/v1", "https://api.example.com:8443/v1", false},
           Case{"http://127.0.0.1:8080", "http://127.0.0.1:8081", false},
           Case{"https://api.example.com", "", false},
           Case{"https://[::1]:9000/v1", "https://[::1]:9000/v2", true},
       }) {
    std::vector<ProviderConfig> stored(1);
    stored[0].id = "p";
    stored[0].base_url = std::string(c.stored);
    stored[0].api_key = "sk-stored";
    std::vector<Provider> list(1);
    list[0].id = "p";
    list[0].base_url = std::string(c.sent);
    const auto configs = to_provider_configs(list, stored);
    ASSERT_EQ(configs.size(), 1u);
    // A key that is not kept becomes empty, while the provider itself stays in the list.
    EXPECT_EQ(configs[0].api_key, c.keeps_key ? "sk-stored" : "") << c.stored << " -> " << c.sent;
  }
}

// The first record is complete and only the second lacks its key. The list fails as a whole
// instead of coming back shorter, since writing back a shortened list would drop a provider.
TEST(ProviderConfig, OneBadRecordRefusesTheList) {
  EXPECT_EQ(error_of(parse_provider_configs(
                R"([{"id":"a","name":"A","baseUrl":"","defaultModel":"","apiKey":""},)"
                R"({"id":"b","name":"B","baseUrl":"","defaultModel":""}])")),
            "missing field `apiKey`");
  // An empty list is a valid value, distinct from an error, and is written as an empty array.
  const auto list = parse_provider_configs("[]");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(compact(write_provider_configs({})), "[]");
}

// Claims carry more than is needed here, so other keys are skipped whatever their type, including
// a null role; the id alone must be present and a string.
TEST(OrgClaim, NeedsItsIdAndSkipsEverythingElse) {
  EXPECT_EQ(read_org_claim(value_of(R"({"id": "org-1", "title": "Personal", "is_default": true})"))
                .value(),
            OrgClaim{"org-1"});
  const auto list = read_org_claims(value_of(R"([{"id": "a"}, {"id": "b", "role": null}])"));
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_EQ(*list, (std::vector<OrgClaim>{{"a"}, {"b"}}));
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // A missing id and a null id give different messages: null counts as a value of the wrong type.
  for (const auto& [json_text, error] : {
           Case{R"({"title": "Personal"})", "missing field `id`"},
           Case{R"({"id": null})", "invalid type: null, expected a string"},
           Case{R"({"id": 7})", "invalid type: integer `7`, expected a string"},
           Case{R"("org-1")", "invalid type: string \"org-1\", expected struct OrgClaim"},
       }) {
    EXPECT_EQ(error_of(read_org_claim(value_of(json_text))), error) << json_text;
  }
  // As with configs, one bad element fails the whole list, here the empty object in second place.
  EXPECT_EQ(error_of(read_org_claims(value_of(R"([{"id": "a"}, {}])"))), "missing field `id`");
}

// The function returns a plain list and no error, so input of an unexpected shape has to end as an
// empty list or be skipped.
TEST(EffortLevels, TakesTheStringValuesOfEveryEffortOptionInOrder) {
  struct Case {
    std::string_view name;
    std::string_view model;
    std::vector<std::string> levels;
  };
  // Options are taken in order and their values joined without removing repeats: low, high
  // followed by high, max gives four levels. The type must be exactly "effort", and within values
  // only direct strings count, so numbers, nulls and nested strings are passed over.
  const Case cases[] = {
      {"one option",
       R"({"reasoning_options": [{"type": "effort", "values": ["low", "medium", "high"]}]})",
       {"low", "medium", "high"}},
      {"mixed values",
       R"({"reasoning_options": [{"type": "effort",
                           "values": ["low", 1, null, ["x"], {"v": "y"}, "high", true]}]})",
       {"low", "high"}},
      {"several options, repeats kept",
       R"({"reasoning_options": [
           {"type": "effort", "values": ["low", "high"]},
           {"type": "budget", "values": ["1024"]},
           {"type": "effort", "values": ["high", "max"]}]})",
       {"low", "high", "high", "max"}},
      {"type in other letter case",
       R"({"reasoning_options": [{"type": "Effort", "values": ["low"]}]})",
       {}},
      {"values given as a string",
       R"({"reasoning_options": [{"type": "effort", "values": "low"}]})",
       {}},
      {"elements that are not options",
       R"({"reasoning_options": ["effort", null, 3, [], {"values": ["low"]}]})",
       {}},
      {"options not a list", R"({"reasoning_options": {"type": "effort", "values": ["low"]}})", {}},
      {"no options", R"({"id": "m", "name": "Model"})", {}},
      {"not an object", R"(["reasoning_options"])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(effort_levels(value_of(c.model)), c.levels) << c.name;
}

}  // namespace records_test
}  // namespace parlix::providers
