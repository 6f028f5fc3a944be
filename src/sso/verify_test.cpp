/*
 * Drives the connection test end to end against loopback servers: a fake account service for
 * sign-in and a scripted peer as the model backend. The fixture caches two providers, one with an
 * API key and one on a subscription, and stores a valid token in its own sign-in service. The
 * cases then check the returned text together with what reached the servers, the store and the
 * settings cache.
 */
#include "sso/verify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "error.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "platform/shell/headless.hpp"
#include "settings/settings.hpp"
#include "settings_store/provider_store.hpp"
#include "sso/sso.hpp"
#include "sso/testing/fake_account_service.hpp"
#include "sso/testing/sso_fixture.hpp"
#include "support/llm_peer.hpp"

namespace parlix::sso {
namespace verify_test {

using parlix::testing::LlmPeer;
using parlix::testing::PeerReply;

// The provider store of these tests: the keys it was given, and a count of writes.
class CountingProviderStore final : public settings_store::ProviderStoreLike {
 public:
  std::vector<providers::ProviderConfig> load_configs() override { return {}; }
  std::expected<std::vector<providers::ProviderConfig>, std::string> try_load_configs() override {
    return std::vector<providers::ProviderConfig>{};
  }
  // The one place that counts; the keyed variant below forwards here, so each save adds one.
  // Restoring configs and deleting a key succeed without counting.
  std::expected<void, std::string> save_all(std::span<const providers::Provider>) override {
    ++saves;
    return {};
  }
  std::expected<void, std::string> save_all_with_api_key(
      std::span<const providers::Provider> list,
      std::optional<std::pair<std::string_view, std::string_view>>) override {
    return save_all(list);
  }
  std::expected<void, std::string> restore_configs(
      std::vector<providers::ProviderConfig>) override {
    return {};
  }
  std::expected<void, std::string> delete_api_key(std::string_view) override { return {}; }
  // Only "api" has a key, so the subscription provider has to get its credentials from the sign-in
  // service.
  std::string get_api_key(std::string_view id) override { return id == "api" ? "sk-test" : ""; }

  std::atomic<int> saves{0};
};

class VerifySsoProvider : public ::testing::Test {
 protected:
  VerifySsoProvider() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    state_.provider_store = store_;
    settings::Settings settings;
    providers::Provider api;
    api.id = "api";
    api.name = "API";
    // Points at the same peer as the subscription backend, so a request sent for this provider by
    // mistake would show up in the request count.
    api.base_url = backend_.origin();
    api.default_model = "gpt-4o";
    api.api_key_set = true;
    api.auth = providers::ProviderAuth::KeySet;
    providers::Provider chatgpt;
    chatgpt.id = "chatgpt-1";
    chatgpt.name = "ChatGPT";
    chatgpt.chatgpt = providers::ChatGptAuth{"acc-9", "plus", std::nullopt};
    // The saved state is still pending, yet the test request goes through: the token that counts
    // is the one held by `sso_`.
    chatgpt.auth = providers::ProviderAuth::SsoPending;
    settings.providers = {api, chatgpt};
    settings.default_provider_id = "api";
    // Kept as the reference copy, compared with the cache after the run to show that the settings
    // did not change.
    settings_ = settings;
    (void)state_.settings_cache.write([&](auto& cached) { cached = settings; });

    sso_ = testing::make_sso(testing::loopback_endpoints(account_.origin(), backend_.origin()),
                             std::make_shared<keyring::MemoryKeyring>());
    // Expires 3,600,000 ms, one hour, from now, so the token is used as it is and no refresh
    // reaches the account service.
    SsoTokens tokens{"at-9", "rt-9", now_millis() + 3600000, "acc-9", "plus", std::nullopt};
    EXPECT_TRUE(sso_->persist_tokens(tokens).has_value());
  }

  // A failed read and an empty cache both come back as nullopt, which never equals `settings_`, so
  // either one fails the comparison.
  std::optional<settings::Settings> cached_settings() {
    auto cached = state_.settings_cache.read([](const auto& c) { return c; });
    return cached ? *cached : std::nullopt;
  }

  testing::FakeAccountService account_{std::string(testing::kTestClientId)};
  // One scripted reply: an event stream with a single "OK" delta and no closing [DONE] event.
  LlmPeer backend_{
      {PeerReply{200,
                 "data: {\"type\":\"response.output_text.delta\",\"delta\":\"OK\"}\n\n",
                 "text/event-stream",
                 {}}}};
  // Members are built in this order, and `app_` takes `context_` and `state_`, so it has to stay
  // below them. The two servers come first because the constructor body needs their origins.
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  std::shared_ptr<CountingProviderStore> store_ = std::make_shared<CountingProviderStore>();
  settings::Settings settings_;
  std::shared_ptr<OpenAiSso> sso_;
};

TEST_F(VerifySsoProvider, TheSubscriptionProviderAnswersTheTestRequest) {
  const auto answer = verify_sso_provider(app_, "chatgpt-1", sso_);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, "LLM OK: model=gpt-5.5 response=OK");

  ASSERT_EQ(backend_.request_count(), 1u);
  const auto request = backend_.requests()[0];
  EXPECT_EQ(request.path, "/responses");
  EXPECT_EQ(request.header("Authorization"), "Bearer at-9");
  // Compared as parsed JSON, so key order does not matter. The 0.3 temperature set in the request
  // options is not part of the expected body.
  EXPECT_EQ(json::Value::parse(request.body),
            json::Value::parse(R"({"model":"gpt-5.5","input":[{"role":"user","content":)"
                               R"("Return a short OK response for this connection test."}],)"
                               R"("stream":true,"store":false,"reasoning":{"effort":"none"}})"));
  // Nothing written: no provider, no setting, no token.
  EXPECT_EQ(store_->saves, 0);
  EXPECT_EQ(cached_settings(), settings_);
  EXPECT_TRUE(account_.token_requests().empty());
}

TEST_F(VerifySsoProvider, OtherProvidersAreRefusedWithoutARequest) {
  EXPECT_EQ(verify_sso_provider(app_, "api", sso_).error(),
            error::err_structured("llm.not_chatgpt_provider",
                                  "Провайдер не использует подписку ChatGPT."));
  // No saved provider has this id, so the failure comes from resolving it, before the subscription
  // check is reached.
  EXPECT_THAT(verify_sso_provider(app_, "nobody", sso_).error(),
              ::testing::HasSubstr("llm.provider_missing"));
  // Checked after both calls, so it covers the refused provider and the missing one.
  EXPECT_EQ(backend_.request_count(), 0u);
}

TEST_F(VerifySsoProvider, AnEmptyAnswerIsAFailure) {
  // A 200 reply whose stream closes without any text delta. The saved provider is unchanged; only
  // the new sign-in service's backend origin steers the request to this peer instead of
  // `backend_`.
  LlmPeer empty({PeerReply{200, "data: [DONE]\n\n", "text/event-stream", {}}});
  auto sso = testing::make_sso(testing::loopback_endpoints(account_.origin(), empty.origin()),
                               std::make_shared<keyring::MemoryKeyring>());
  ASSERT_TRUE(
      sso->persist_tokens(SsoTokens{"a", "r", now_millis() + 3600000, "acc", {}, {}}).has_value());
  const auto answer = verify_sso_provider(app_, "chatgpt-1", sso);
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error(), ::testing::HasSubstr("llm.empty_response"));
}

}  // namespace verify_test
}  // namespace parlix::sso
