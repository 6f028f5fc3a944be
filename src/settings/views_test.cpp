/*
 * Checks how a settings copy turns a scenario step's provider id and model into a client, a local
 * engine model, an answer-guard profile or request options. The tests build their settings in
 * memory from helper-made providers; those that resolve a client also pass a provider store laid
 * over an in-memory keyring, which can count its reads and be told to fail. Most rules are written
 * as tables of cases run through one loop, so a new rule usually means a new row. Several failures
 * are compared by their whole display text, so rewording such an error breaks a test here.
 */
#include "settings/views.hpp"

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "providers/keychain.hpp"
#include "providers/transport.hpp"
#include "settings_store/provider_store.hpp"
#include "sso/sso.hpp"

namespace parlix::settings {
namespace views_test {

using providers::ApiKind;
using providers::GuardCheckMode;
using providers::LlmGuardProfile;
using providers::Provider;
using providers::ProviderConfig;

Provider provider(std::string id, ApiKind kind, std::string default_model = "model-a") {
  Provider p;
  p.name = "Provider " + id;
  // The name and the root are built from the id before it is moved into the provider; moving it
  // first would leave them built from a moved-from string.
  p.base_url = "https://" + id + ".example/v1";
  p.id = std::move(id);
  p.default_model = std::move(default_model);
  p.api_kind = kind;
  return p;
}

// With no default id given, an empty step id falls to the first provider of the list, so the order
// of the list matters to the callers.
Settings with_providers(std::vector<Provider> list, std::string default_id = {}) {
  Settings s;
  s.providers = std::move(list);
  s.default_provider_id = std::move(default_id);
  return s;
}

// Stores API keys for the given provider ids.
void put_keys(keyring::MemoryKeyring& store, const std::map<std::string, std::string>& keys) {
  std::vector<ProviderConfig> configs;
  for (const auto& [id, key] : keys) {
    ProviderConfig config;
    config.id = id;
    config.api_key = key;
    configs.push_back(config);
  }
  // All the keys go into one text under one service and account, written by the same function the
  // providers code offers, so a single read of the keyring brings back the keys of every provider.
  const auto text = json::dump_compact(providers::write_provider_configs(configs)).value();
  EXPECT_TRUE(store.set_password(providers::kKeychainService, providers::kKeychainAccount, text));
}

// The program's provider store over an in-memory Keychain holding `keys`, with a state (and so
// a provider cache) of its own.
struct Keychain {
  Keychain() = default;
  explicit Keychain(std::initializer_list<std::pair<const std::string, std::string>> keys) {
    // The keys are written to the keyring directly and not through the store, so the store has to
    // read them from there on its first load.
    put_keys(*memory, keys);
  }

  // The store is built from the keyring and the state, and members are initialised in declaration
  // order, so both must stay declared above it.
  std::shared_ptr<keyring::MemoryKeyring> memory = std::make_shared<keyring::MemoryKeyring>();
  app_state::AppState state;
  settings_store::ProviderStore store{memory, state};
};

// The address and the token differ from anything the provider helper makes, so a client holding
// them can only have taken them from the endpoint.
const local_engine::Endpoint kEndpoint{"http://127.0.0.1:43210/v1", "engine-token"};

class FakeCatalog final : public LlmCatalogLike {
 public:
  explicit FakeCatalog(std::map<std::string, std::optional<LlmGuardProfile>> entries)
      : entries_(std::move(entries)) {}
  // An entry holding no profile and a missing entry both come back as none. The map still keeps
  // them apart so that a test can set up either situation.
  std::optional<LlmGuardProfile> llm_guardrails(std::string_view model_id) const override {
    const auto it = entries_.find(std::string(model_id));
    return it == entries_.end() ? std::nullopt : it->second;
  }

 private:
  std::map<std::string, std::optional<LlmGuardProfile>> entries_;
};

const FakeCatalog kEmptyCatalog({});

// The table covers a default that exists, a default that matches nothing (\"Z\" falls to the first
// provider, A) and an empty default. Ids are compared exactly: \"b\" does not find \"B\", and the
// unknown \"X\" fails although the default B would work. A needs its stored key, while B runs on
// the endpoint passed in.
TEST(ResolveLlmClient, AnEmptyStepIdTakesTheDefaultProviderAndAnyOtherIdOnlyItsOwnProvider) {
  Keychain keys({{"A", "sk-a"}});
  struct Case {
    std::string_view step_id;
    std::string default_id;
    std::optional<std::string_view> chosen;  // none: the step's provider is missing
  };
  for (const auto& c :
       {Case{"", "B", "B"}, Case{"", "Z", "A"}, Case{"", "", "A"}, Case{"A", "B", "A"},
        Case{"B", "A", "B"}, Case{"X", "B", std::nullopt}, Case{"b", "B", std::nullopt}}) {
    const auto s = with_providers(
        {provider("A", ApiKind::OpenaiCompatible), provider("B", ApiKind::LocalEngine)},
        c.default_id);
    const auto resolved = s.resolve_llm_client(c.step_id, "", keys.store, kEndpoint);
    if (c.chosen) {
      ASSERT_TRUE(resolved.has_value()) << c.step_id << ": " << resolved.error().display();
      EXPECT_EQ(resolved->provider_id, *c.chosen) << c.step_id;
      EXPECT_EQ(resolved->provider_name, "Provider " + std::string(*c.chosen));
    } else {
      ASSERT_FALSE(resolved.has_value()) << c.step_id;
      EXPECT_EQ(resolved.error(),
                AppError::Llm(error::err_structured_params(
                    "llm.provider_missing", {{"providerId", std::string(c.step_id)}},
                    "Provider '" + std::string(c.step_id) + "' is not configured")));
    }
  }
}

TEST(ResolveLlmClient, AStepNamingAMissingProviderNeverReachesAnotherEndpoint) {
  // The default is a remote service; the step was written for a private one since removed.
  const auto s = with_providers({provider("cloud", ApiKind::OpenaiCompatible)}, "cloud");
  Keychain keys({{"cloud", "sk-cloud"}});
  const auto resolved = s.resolve_llm_client("private-lan", "m", keys.store, std::nullopt);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().display(),
            R"(LLM: {"code":"llm.provider_missing","params":{"providerId":"private-lan"},)"
            R"("fallback":"Provider 'private-lan' is not configured"})");
  // The provider is settled before any key is looked up, so a missing provider costs no Keychain
  // read, even though a key for the default provider is stored.
  EXPECT_EQ(keys.memory->read_count(), 0u);
}

// An empty list gives one general error for an empty and a named id alike, not the
// \"llm.provider_missing\" error that a named id gets when other providers exist.
TEST(ResolveLlmClient, WithoutProvidersFailsWhateverTheStepNames) {
  for (const auto id : {"", "A"}) {
    Keychain none;
    const auto resolved = Settings{}.resolve_llm_client(id, "", none.store, kEndpoint);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().display(), "Flow: No providers configured");
  }
}

// The model sits in two places: the resolved model follows the step, while the client keeps the
// provider's default. With \"model-b\" asked for, the first is \"model-b\" and the second stays
// \"model-a\". A caller that sends the client's model would therefore ignore the step's choice.
// The provider here also resolves without a key and carries no authentication.
TEST(ResolveLlmClient, TheClientCarriesTheDefaultModelWhileRequestsNameTheStepModel) {
  const auto s = with_providers({provider("ollama", ApiKind::OllamaLocal, "model-a")});
  Keychain none;
  const auto plain = s.resolve_llm_client("", "", none.store, std::nullopt).value();
  EXPECT_EQ(plain.model, "model-a");
  EXPECT_EQ(plain.client.model, "model-a");
  const auto named = s.resolve_llm_client("", "model-b", none.store, std::nullopt).value();
  EXPECT_EQ(named.model, "model-b");
  EXPECT_EQ(named.client.model, "model-a");
  EXPECT_EQ(named.client.base_url, "https://ollama.example/v1");
  EXPECT_EQ(named.client.auth, llm::LlmAuth{llm::LlmAuth::None{}});
}

TEST(ResolveLlmClient, RequestTimeOutIsHeldToTenToSixHundredSecondsOverTheSettingsConnectTimeOut) {
  struct Case {
    std::uint32_t timeout_secs;
    std::int64_t request_secs;
  };
  // The rows sit on both sides of each bound: 9 rises to 10, 10 and 600 stay, 3600 falls to 600.
  // The largest 32-bit value must also give 600, which would fail if it turned negative on the way
  // to the signed seconds.
  for (const auto [timeout_secs, request_secs] :
       {Case{0, 10}, Case{9, 10}, Case{10, 10}, Case{75, 75}, Case{600, 600}, Case{3600, 600},
        Case{4294967295u, 600}}) {
    auto p = provider("o", ApiKind::OllamaLocal);
    p.timeout_secs = timeout_secs;
    p.max_retries = 5;
    auto s = with_providers({p});
    // The connect time-out comes from the settings and not from the provider, so it is 25 seconds
    // in every row whatever the request time-out is.
    s.network_timeouts.llm_connect_secs = 25;
    Keychain none;
    const auto resolved = s.resolve_llm_client("o", "", none.store, std::nullopt);
    ASSERT_TRUE(resolved.has_value()) << timeout_secs;
    ASSERT_NE(resolved->client.transport, nullptr);
    EXPECT_EQ(resolved->client.transport->request_timeout(), std::chrono::seconds(request_secs))
        << timeout_secs;
    EXPECT_EQ(resolved->client.transport->connect_timeout(), std::chrono::seconds(25));
    EXPECT_EQ(resolved->client.max_retries, 5);
  }
}

TEST(ResolveLlmClient, UnservedKindsFailUnlessTheProviderIsASubscription) {
  // Each kind is tried twice with the same provider, first plain and then with a subscription
  // added. The last one is a text outside the named kinds: it is kept as given, so the error can
  // quote it.
  for (const auto& kind :
       {ApiKind(ApiKind::Anthropic), ApiKind(ApiKind::AzureOpenai), ApiKind(ApiKind::Gemini),
        ApiKind(ApiKind::Ollama), ApiKind::from_text("mistralNative")}) {
    auto p = provider("p", kind);
    Keychain none;
    const auto plain = with_providers({p}).resolve_llm_client("p", "", none.store, std::nullopt);
    ASSERT_FALSE(plain.has_value()) << kind.text();
    EXPECT_EQ(plain.error().display(), "Flow: Unsupported API profile '" +
                                           std::string(kind.text()) + "' \u2014 update Parlix");

    // Adding the subscription is what makes the same kind resolve. The client then uses the
    // subscription's own authentication and backend root in place of the provider's base URL,
    // needs no stored key, and still has its request time-out of 3600 seconds cut to 600.
    p.chatgpt = providers::ChatGptAuth{"acct-1", "plus", std::nullopt};
    p.timeout_secs = 3600;
    const auto subscription =
        with_providers({p}).resolve_llm_client("p", "", none.store, std::nullopt);
    ASSERT_TRUE(subscription.has_value()) << kind.text() << subscription.error().display();
    EXPECT_EQ(subscription->client.auth,
              llm::LlmAuth{llm::LlmAuth::ChatGpt{llm::OpenAiSso::prod()}});
    EXPECT_EQ(subscription->client.base_url, llm::OpenAiSso::prod()->backend_base_url());
    EXPECT_EQ(subscription->client.transport->request_timeout(), std::chrono::seconds(600));
    EXPECT_EQ(subscription->model, "model-a");
  }
}

// A provider saved with a key for a public plain-http root before saving refused it: its steps
// fail with the error a save gives, and the key is never handed to a client.
TEST(ResolveLlmClient, AKeyForAPublicPlainHttpRootIsRefusedAsASaveRefusesIt) {
  struct Case {
    const char* base_url;
    bool allowed;
  };
  // Spaces around the root do not hide a public address, and a bracketed IPv6 address is judged
  // like any other host. Plain HTTP passes for this computer and for a private network address,
  // and HTTPS passes for a public host.
  for (const auto& [base_url, allowed] : {
           Case{"http://api.example.com/v1", false},
           Case{" http://203.0.113.7:8080/v1 ", false},
           Case{"http://[2001:db8::1]/v1", false},
           Case{"https://api.example.com/v1", true},
           Case{"http://localhost:11434/v1", true},
           Case{"http://192.168.1.20/v1", true},
       }) {
    auto p = provider("legacy", ApiKind::OpenaiCompatible);
    p.base_url = base_url;
    Keychain keys({{"legacy", "sk-legacy"}});
    const auto resolved =
        with_providers({p}).resolve_llm_client("legacy", "", keys.store, std::nullopt);
    ASSERT_EQ(resolved.has_value(), allowed) << base_url;
    if (allowed) continue;
    EXPECT_EQ(resolved.error(), AppError::Llm(providers::insecure_transport_error())) << base_url;
    EXPECT_EQ(resolved.error().display(),
              R"(LLM: {"code":"provider.insecure_transport","fallback":"An API key goes over )"
              R"(plain HTTP only to this computer or a private network"})");
  }
}

TEST(ResolveLlmClient, AnApiKeyProviderNeedsAReadableNonEmptyKey) {
  auto p = provider("my", ApiKind::OpenaiCompatible);
  p.name = "My API";
  const auto s = with_providers({p});
  const std::string not_set = "Keyring: API key not set for provider 'My API'";

  Keychain none;
  EXPECT_EQ(s.resolve_llm_client("my", "", none.store, std::nullopt).error().display(), not_set);
  // A stored but empty key counts as not set, and the key of another provider is no substitute.
  Keychain empty_key({{"my", ""}, {"other", "sk-other"}});
  EXPECT_EQ(s.resolve_llm_client("my", "", empty_key.store, std::nullopt).error().display(),
            not_set);

  Keychain locked({{"my", "sk-my"}});
  // The failed read shows up as the same \"not set\" error; the keyring's own message does not
  // reach the caller.
  locked.memory->fail_get("Keyring: Keychain read error: locked");
  EXPECT_EQ(s.resolve_llm_client("my", "", locked.store, std::nullopt).error().display(), not_set);
  // A failed read is not remembered: once the store answers, the key is there.
  locked.memory->fail_get(std::nullopt);
  const auto resolved = s.resolve_llm_client("my", "", locked.store, std::nullopt);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
  EXPECT_EQ(resolved->client.auth, llm::LlmAuth{llm::LlmAuth::ApiKey{"sk-my"}});
  EXPECT_EQ(resolved->client.base_url, "https://my.example/v1");
}

// The keyring's read count shows whether the cache was used. Loading the key for \"a\" also brings
// in the one for \"b\", since both lie in one stored text, so the later calls must leave the count
// where it was.
TEST(ResolveLlmClient, KeysComeFromTheProviderCacheAfterTheFirstLoad) {
  const auto s = with_providers(
      {provider("a", ApiKind::OpenaiCompatible), provider("b", ApiKind::OpenaiCompatible)});
  Keychain keys({{"a", "sk-a"}, {"b", "sk-b"}});
  ASSERT_TRUE(s.resolve_llm_client("a", "", keys.store, std::nullopt).has_value());
  // The number of reads in the first load is not fixed here, only that there was at least one;
  // later counts are compared with this one.
  const auto reads = keys.memory->read_count();
  EXPECT_GT(reads, 0u);

  // Building a step's client again, for either provider, does not ask the Keychain.
  const auto again = s.resolve_llm_client("a", "", keys.store, std::nullopt);
  const auto other = s.resolve_llm_client("b", "", keys.store, std::nullopt);
  ASSERT_TRUE(again.has_value() && other.has_value());
  EXPECT_EQ(again->client.auth, llm::LlmAuth{llm::LlmAuth::ApiKey{"sk-a"}});
  EXPECT_EQ(other->client.auth, llm::LlmAuth{llm::LlmAuth::ApiKey{"sk-b"}});
  EXPECT_EQ(keys.memory->read_count(), reads);
}

TEST(ResolveLlmClient, TheLocalEngineNeedsTheRunningServersEndpoint) {
  const auto s = with_providers({provider("local-engine", ApiKind::LocalEngine, "qwen.gguf")});
  Keychain none;
  const auto missing = s.resolve_llm_client("", "", none.store, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            R"(LLM: {"code":"engine.not_ready","fallback":"Local engine is not running"})");

  const auto resolved = s.resolve_llm_client("", "", none.store, kEndpoint);
  ASSERT_TRUE(resolved.has_value());
  // The running server's address replaces the provider's base URL and its token serves as the API
  // key, which is why an empty Keychain is enough.
  EXPECT_EQ(resolved->client.base_url, kEndpoint.base_url);
  EXPECT_EQ(resolved->client.auth, llm::LlmAuth{llm::LlmAuth::ApiKey{kEndpoint.token}});
  EXPECT_EQ(resolved->client.model, "qwen.gguf");
}

// The answer is a model name exactly when the step lands on a local engine provider: the step's
// model if it names one, else the provider's default. \"O\" is also local but of another kind, so
// it gives none. \"X\" gives none although the default provider is a local engine.
TEST(LocalEngineStep, NamesTheModelOnlyForAStepOnTheLocalEngine) {
  const auto s = with_providers(
      {provider("O", ApiKind::OllamaLocal), provider("L", ApiKind::LocalEngine, "model-a")}, "L");
  struct Case {
    std::string_view id;
    std::string_view model;
    std::optional<std::string_view> expected;
  };
  for (const auto& c :
       {Case{"O", "", std::nullopt}, Case{"L", "", "model-a"}, Case{"L", "model-b", "model-b"},
        Case{"", "", "model-a"}, Case{"X", "", std::nullopt}}) {
    EXPECT_EQ(s.local_engine_step(c.id, c.model), c.expected) << c.id << "/" << c.model;
  }
  EXPECT_EQ(Settings{}.local_engine_step("L", "m"), std::nullopt);
}

TEST(LlmGuard, StoredProfileFirstThenTheDefaultOfTheProviderKind) {
  // The four profiles differ from one another, so the one returned tells which source answered:
  // the stored settings, the catalog, or one of the two defaults by kind.
  const LlmGuardProfile stored{true, GuardCheckMode::Off};
  const LlmGuardProfile from_catalog{true, GuardCheckMode::Warn};
  const LlmGuardProfile warn{false, GuardCheckMode::Warn};
  const LlmGuardProfile block{false, GuardCheckMode::Block};
  const FakeCatalog catalog({{"model-b", from_catalog}, {"model-c", std::nullopt}});

  auto chatgpt_local = provider("S", ApiKind::OpenaiCompatible);
  chatgpt_local.chatgpt = providers::ChatGptAuth{"acct", std::nullopt, std::nullopt};
  auto s = with_providers(
      {provider("A", ApiKind::OpenaiCompatible), provider("B", ApiKind::LocalEngine, "model-a"),
       provider("O", ApiKind::OllamaLocal), chatgpt_local},
      "B");
  // Stored profiles are keyed by provider id, \"::\" and model. The second key names a provider
  // that is not in the list, to show that a stored profile is found even then.
  s.llm_guardrails = {{"B::model-a", stored}, {"X::m", stored}};

  struct Case {
    std::string_view id;
    std::string_view model;
    LlmGuardProfile expected;
  };
  // A stored profile wins, then the catalog, then the kind: the local engine and local Ollama
  // block, the OpenAI-compatible kind warns. \"A\" with \"model-a\" does not pick up the profile
  // stored for \"B\" with the same model. \"X\" with \"model-b\" gets the warning default although
  // the catalog has a profile for that model.
  for (const auto& c : {
           Case{"B", "model-a", stored},
           Case{"B", "", stored},  // the provider's default model makes the key
           Case{"", "", stored},   // so does the default provider
           Case{"B", "model-b", from_catalog},
           Case{"B", "model-c", block},  // catalog entry without a profile
           Case{"B", "model-z", block},  // no catalog entry
           Case{"A", "model-a", warn},
           Case{"O", "llama3", block},
           Case{"S", "gpt", warn},  // a subscription counts by its kind
           Case{"X", "m", stored},  // a missing provider keys by the step as given
           Case{"X", "model-b", warn},
       }) {
    EXPECT_EQ(s.llm_guard_profile(c.id, c.model, catalog), c.expected) << c.id << "/" << c.model;
  }

  // The default leaves the stored profiles out: \"B\" with \"model-a\" has one, yet the answer is
  // the blocking default of its kind.
  EXPECT_EQ(s.llm_guard_default("B", "model-a", catalog), block);
  EXPECT_EQ(s.llm_guard_default("B", "model-b", catalog), from_catalog);
  Settings empty;
  // Without providers the default is to warn, and a stored profile is still found by the ids as
  // given.
  EXPECT_EQ(empty.llm_guard_profile("A", "m", kEmptyCatalog), warn);
  empty.llm_guardrails = {{"A::m", stored}};
  EXPECT_EQ(empty.llm_guard_profile("A", "m", kEmptyCatalog), stored);
}

TEST(LlmRequestOptions, CopiesTheStepAndTrimsOnlyTheReasoningEffort) {
  scenarios::LlmStep step;
  step.keepAlive = " 5m ";
  // The text starts with a no-break space, which a trim limited to ASCII white space would leave
  // in place. The keep-alive text keeps its spaces.
  step.reasoningEffort = "\u00a0 high\t\n";
  step.maxTokens = 256;
  step.temperature = 0.7f;
  step.disableThinking = true;
  const auto options = LlmRequestOptions::from_step(step);
  EXPECT_EQ(options.keep_alive, " 5m ");
  EXPECT_EQ(options.reasoning_effort, "high");
  EXPECT_TRUE(options.shots.empty());
  EXPECT_EQ(options.max_tokens, 256u);
  EXPECT_EQ(options.temperature, 0.7f);
  EXPECT_TRUE(options.disable_thinking);

  // An effort made up of white space alone ends up empty, here with an em space in the middle.
  step.reasoningEffort = " \u2003 ";
  EXPECT_EQ(LlmRequestOptions::from_step(step).reasoning_effort, "");
}

}  // namespace views_test
}  // namespace parlix::settings
