// The provider commands of the settings screen through the command table, over a private
// Secret Service, a real data directory and a loopback model catalogue.

#include "commands/llm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "commands/command_table.hpp"
#include "commands/testing/doubles.hpp"
#include "commands/testing/recording_call.hpp"
#include "json/json.hpp"
#include "models_manifest/resolve.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "platform/keyring/secret_service.hpp"
#include "platform/shell/headless.hpp"
#include "providers/keychain.hpp"
#include "providers/store.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "settings_store/provider_store.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "sso/sso.hpp"
#include "sso/testing/fake_account_service.hpp"
#include "sso/testing/sso_fixture.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_dir.hpp"

namespace parlix::commands::llm_providers {
namespace llm_test {

using commands::testing::provider;
using json::Value;
using Levels = std::vector<std::string>;

// A provider with `chatgpt` set, which is what makes `reasoning_levels` consult the catalogue
// instead of answering the defaults.
providers::Provider subscription(const std::string& id, const std::string& model) {
  providers::Provider p = provider(id);
  p.default_model = model;
  p.chatgpt = providers::ChatGptAuth{};
  return p;
}

// Runs commands by name through the real command table, with keys held in a Secret Service session
// and settings in a temporary directory. Tests write providers with `store` and read answers as
// text from `run`.
class ReasoningGuardAndKeyCommands : public ::testing::Test {
 protected:
  ReasoningGuardAndKeyCommands()
      : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    // Built on the same keyring that `store` writes to, so the commands see the keys a test has
    // saved.
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(keys_, state_);
  }

  // Sends one command and blocks until it is answered. The text starts with "ok " or "error ", or
  // is "not found" when the dispatcher does not take the command.
  std::string run(const std::string& command, Value args) {
    // The call is kept in the fixture, as the task may still use it after the answer. Calls are
    // held by pointer, so adding another does not move the earlier ones.
    calls_.push_back(commands::testing::make_call(command, std::move(args), "settings", &app_));
    auto& call = *calls_.back();
    if (!dispatcher_.dispatch_command(call.invocation)) return "not found";
    return commands::testing::show(call.responder->wait());
  }

  // Replaces the whole provider list and saves at most one key with it; several keys take several
  // saves. A failed assertion here leaves only this helper, so the test itself carries on.
  void store(std::vector<providers::Provider> list,
             std::optional<std::pair<std::string_view, std::string_view>> key = std::nullopt) {
    ASSERT_TRUE(
        providers::provider_save_all_with_api_key(*keys_, list, key, state_.providers_cache));
  }

  // Members are destroyed in reverse order: the dispatcher and the runtime go before the calls,
  // the app and the state, and the keyring goes before the session it talks to.
  parlix::testing::SecretServiceSession session_;
  std::shared_ptr<keyring::SecretServiceKeyring> keys_ =
      std::make_shared<keyring::SecretServiceKeyring>();
  parlix::testing::TempDir tmp_;
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  app_state::AppState state_;
  shell::HeadlessApp app_;
  std::vector<std::unique_ptr<commands::testing::Call>> calls_;
  // Stopped first: no task outlives the state or the call it was given.
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  Dispatcher dispatcher_{build_command_table(), runtime_, &state_};
};

TEST(ReasoningLevels, FollowTheResolvedProviderAndTheCatalogueWithoutNone) {
  sso::testing::FakeAccountService account(std::string(sso::testing::kTestClientId));
  // One model offers "none" beside real levels and the other offers "none" alone, so filtering is
  // seen both with and without something left over.
  account.serve_catalogue(sso::testing::FakeReply{200, R"({"openai":{"models":{
      "gpt-5.5":{"reasoning_options":[{"type":"effort","values":["none","low","high"]}]},
      "gpt-5.6-mini":{"reasoning_options":[{"type":"effort","values":["none"]}]}}}})"});
  auto sso = sso::testing::make_sso(sso::testing::loopback_endpoints(account.origin()),
                                    std::make_shared<keyring::MemoryKeyring>());

  settings::Settings keys_only;
  keys_only.providers = {provider("a"), provider("b")};
  settings::Settings mixed;
  mixed.providers = {provider("key"), subscription("sub", "gpt-5.5")};
  mixed.default_provider_id = "sub";
  settings::Settings first_is_subscription;
  first_is_subscription.providers = {subscription("sub", "gpt-5.6-mini"), provider("key")};
  // Names no provider in the list, which forces the fallback to the first one.
  first_is_subscription.default_provider_id = "gone";

  const Levels defaults{"low", "medium", "high"};
  // The API-key cases come first: they must not reach the catalogue.
  EXPECT_EQ(reasoning_levels(settings::Settings{}, "", "", *sso), defaults);
  EXPECT_EQ(reasoning_levels(keys_only, "b", "gpt-5.5", *sso), defaults);
  EXPECT_EQ(reasoning_levels(mixed, "key", "gpt-5.5", *sso), defaults);
  // A provider without a subscription is answered before the model data is read, so no request may
  // have been made so far.
  EXPECT_EQ(account.catalogue_requests(), 0u);

  struct Case {
    const settings::Settings* settings;
    std::string provider_id;
    std::string model;
    Levels levels;
  };
  // A listed model whose only level is "none" gives an empty list, not the defaults:
  // ["none","low","high"] becomes ["low","high"] and ["none"] becomes []. The defaults return only
  // for a model the catalogue does not know.
  const std::vector<Case> cases = {
      {&mixed, "sub", "gpt-5.5", {"low", "high"}},
      {&mixed, "sub", "gpt-5.6-mini", {}},
      // An empty model is the provider's default model.
      {&mixed, "sub", "", {"low", "high"}},
      // An unknown id: the default provider; without one, the first.
      {&mixed, "gone", "", {"low", "high"}},
      {&first_is_subscription, "gone", "", {}},
      {&first_is_subscription, "", "gpt-5.5", {"low", "high"}},
      // A model the catalogue does not list.
      {&mixed, "sub", "gpt-4", defaults},
  };
  for (const Case& c : cases) {
    // Names the provider and model of the failing row.
    SCOPED_TRACE(c.provider_id + "/" + c.model);
    EXPECT_EQ(reasoning_levels(*c.settings, c.provider_id, c.model, *sso), c.levels);
  }
  // Cached for the hour: one read served every subscription case.
  EXPECT_EQ(account.catalogue_requests(), 1u);
}

TEST_F(ReasoningGuardAndKeyCommands, TheGuardDefaultFollowsTheProvidersKind) {
  ASSERT_TRUE(session_.ok()) << session_.error();
  // The stored settings always carry the local engine; a list without any provider only
  // arises from a record like this one.
  EXPECT_EQ(json::dump_compact(providers::write_llm_guard_profile(
                settings::Settings{}.llm_guard_default("", "", models_manifest::LlmCatalog(app_)))),
            R"({"fewShot":false,"outputCheck":"warn"})");

  // The default model is in no catalog and the command below passes an empty model, so the
  // expected "block" has to come from the provider's kind.
  providers::Provider engine = provider("engine");
  engine.api_kind = providers::ApiKind::LocalEngine;
  engine.default_model = "not-in-any-catalog";
  providers::Provider ollama = provider("ollama");
  ollama.api_kind = providers::ApiKind::OllamaLocal;
  store({provider("key"), engine, ollama});
  // The list went through the provider store and not through a settings save, so the cached
  // settings are dropped before a command reads them.
  store::invalidate_settings_cache(app_);
  EXPECT_EQ(run("get_llm_guard_default_cmd", {{"providerId", "key"}, {"model", "m"}}),
            R"(ok {"fewShot":false,"outputCheck":"warn"})");
  EXPECT_EQ(run("get_llm_guard_default_cmd", {{"providerId", "engine"}, {"model", ""}}),
            R"(ok {"fewShot":false,"outputCheck":"block"})");
  EXPECT_EQ(run("get_llm_guard_default_cmd", {{"providerId", "ollama"}, {"model", "llama"}}),
            R"(ok {"fewShot":false,"outputCheck":"block"})");
  // An API-key provider's levels through the command: no sign-in service is asked.
  EXPECT_EQ(run("get_reasoning_levels", {{"providerId", "key"}, {"model", ""}}),
            R"(ok ["low","medium","high"])");
}

TEST_F(ReasoningGuardAndKeyCommands, RemovingAKeyClearsItAndTheNextSettingsReadShowsNone) {
  ASSERT_TRUE(session_.ok()) << session_.error();
  store({provider("p1"), provider("p2")}, std::pair{"p1", "sk-1"});
  // The list is saved again in full because a save carries one key; the key of the first provider
  // has to survive this second save.
  ASSERT_TRUE(
      providers::provider_save_all_with_api_key(*keys_, std::vector{provider("p1"), provider("p2")},
                                                std::pair{"p2", "sk-2"}, state_.providers_cache));
  // Tells three cases apart: true or false for a listed provider, no value for an id that is not
  // in the settings. A provider that vanished therefore cannot pass as one without a key.
  const auto key_set = [&](std::string_view id) {
    const auto settings = settings_store::load_settings_impl(app_);
    for (const auto& p : settings.providers) {
      if (p.id == id) return std::optional<bool>(p.api_key_set);
    }
    return std::optional<bool>();
  };
  ASSERT_EQ(key_set("p1"), true);

  EXPECT_EQ(run("provider_delete_api_key", {{"id", "p1"}}), "ok null");
  EXPECT_EQ(key_set("p1"), false);
  // Removing one key must leave the other provider's key alone.
  EXPECT_EQ(key_set("p2"), true);
  // The item itself, read past every cache.
  (*state_.providers_cache.lock())->reset();
  // A new store over the same keyring reads the item itself; a key that is not there reads as an
  // empty string.
  EXPECT_EQ(settings_store::ProviderStore(keys_, state_).get_api_key("p1"), "");
  EXPECT_EQ(settings_store::ProviderStore(keys_, state_).get_api_key("p2"), "sk-2");

  // A provider without a key answers null as well.
  EXPECT_EQ(run("provider_delete_api_key", {{"id", "p1"}}), "ok null");

  // With the Secret Service gone the store's failure is the answer, prefixed.
  session_.stop_service();
  (*state_.providers_cache.lock())->reset();
  // Only the prefix is checked, since the rest is the failure text of the store.
  EXPECT_THAT(run("provider_delete_api_key", {{"id", "p2"}}),
              ::testing::StartsWith("error Internal: "));
}

}  // namespace llm_test
}  // namespace parlix::commands::llm_providers
