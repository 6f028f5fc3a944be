/*
 * Runs the provider store against a keyring held in memory, to show that the stored list and its
 * keys outlive failed loads and failed saves. The tests fill the Keychain item directly, then work
 * through the settings store or on ProviderStore itself, and look at the item afterwards. Faults
 * come from fail_get on the keyring or from a blocked section file. The provider list is cached in
 * the state, so a read fault takes effect only while that cache is empty.
 */
#include "settings_store/provider_store.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "providers/keychain.hpp"
#include "providers/store.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "settings_store/test_support.hpp"
#include "support/json_values.hpp"

namespace parlix::settings_store {
namespace provider_store_test {

using parlix::testing::value_of;
using providers::kKeychainAccount;
using providers::kKeychainService;

// Repeats the text of a constant that sits in an unnamed namespace of provider_store.cpp and
// cannot be reached from here, so the two must change together.
constexpr std::string_view kUnread =
    "the stored providers could not be read when the settings were loaded; they are not "
    "overwritten";

providers::ProviderConfig config(std::string_view id, std::string_view key) {
  providers::ProviderConfig c;
  c.id = std::string(id);
  c.name = "Name " + std::string(id);
  c.base_url = "https://api.example/v1";
  c.api_key = std::string(key);
  return c;
}

std::vector<std::string> ids_of(const std::vector<providers::Provider>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

// Puts the same store into the state that the tests hold as store_, so calls through the settings
// store and direct calls share one keyring, one provider cache and one load_failed_ flag.
class KeychainProviders : public testing::StoreTest {
 protected:
  KeychainProviders() { state_.provider_store = store_; }

  // Writes the item without touching the provider cache, so it has to run while the cache is
  // empty, or later loads would go on returning the cached list. A failed ASSERT here leaves this
  // helper but not the test that called it.
  void store_item(const std::vector<providers::ProviderConfig>& list) {
    ASSERT_TRUE(providers::save_provider_keychain_config(*keys_, {list, std::nullopt}));
  }
  std::string item() const { return keys_->stored(kKeychainService, kKeychainAccount).value(); }
  // Parses the text of the item instead of asking the store, so the cache cannot hide what was
  // really written.
  std::vector<providers::ProviderConfig> item_configs() const {
    return providers::parse_provider_keychain_config(item()).value().providers;
  }
  // Gives the id and key of the stored records in their stored order, as in "work=sk-work";
  // "home=" is a record with an empty key.
  std::vector<std::string> stored_keys() const {
    std::vector<std::string> out;
    for (const auto& c : item_configs()) out.push_back(c.id + "=" + c.api_key);
    return out;
  }

  testing::LogCapture log_;
  // Must stay above store_, which is built from it: members are initialised in the order of their
  // declaration.
  std::shared_ptr<keyring::MemoryKeyring> keys_ = std::make_shared<keyring::MemoryKeyring>();
  std::shared_ptr<ProviderStore> store_ = std::make_shared<ProviderStore>(keys_, state_);
};

TEST_F(KeychainProviders, AConfigurationSaveStoresTheProviderListInTheKeychainItem) {
  store_item({config("work", "sk-work")});
  ASSERT_TRUE(init(app_));
  auto settings = load_settings_impl(app_);
  // The item holds only "work"; "local-engine" is added while the settings are loaded, and the
  // save below then writes it into the item with an empty key.
  EXPECT_EQ(ids_of(settings.providers), (std::vector<std::string>{"work", "local-engine"}));
  EXPECT_EQ(settings.default_provider_id, "work");
  EXPECT_TRUE(settings.providers[0].api_key_set);

  // The new provider has no key, while "work" must keep the one already stored under its id.
  settings.providers.push_back(config("home", "").to_provider());
  ASSERT_TRUE(store::save_configuration_to_store(app_, settings, scenarios::Scenario::defaults()));
  EXPECT_EQ(stored_keys(), (std::vector<std::string>{"work=sk-work", "local-engine=", "home="}));
  EXPECT_TRUE(item().starts_with(R"({"providers":[{"id":"work",)")) << item();
  EXPECT_FALSE(value_of(read("settings.json")).contains("providers"));
  // A save leaves the cache equal to the item, so reads after it see the new list without going to
  // the keyring.
  EXPECT_EQ(**state_.providers_cache.lock(), item_configs());

  // After the caches are emptied the list comes back from the item.
  store::invalidate_settings_cache(app_);
  EXPECT_EQ(ids_of(load_settings_impl(app_).providers),
            (std::vector<std::string>{"work", "local-engine", "home"}));
}

TEST_F(KeychainProviders, SettingsBuiltWithoutAnUnreadableItemNeverOverwriteIt) {
  store_item({config("work", "sk-work")});
  const auto before = item();
  // Set before init, so that no earlier read can fill the provider cache and hide the failure.
  keys_->fail_get("Keyring: Keychain read error: the collection is locked");
  ASSERT_TRUE(init(app_));
  auto settings = load_settings_impl(app_);
  EXPECT_EQ(ids_of(settings.providers), std::vector<std::string>{"local-engine"});
  const auto warnings = log_.warnings();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "settings_store: providers not loaded: Keyring: Keychain read error: the "
                      "collection is locked"),
            warnings.end());

  // The store is readable again, but these settings do not know the stored provider.
  keys_->fail_get(std::nullopt);
  // Taken before the refused save, to show afterwards that it left no new file behind, not even
  // for the changed appearance.
  const auto files = testing::file_names(dir_);
  settings.appearance = "dark";
  // These settings list only "local-engine" while the item holds "work", so the store refuses the
  // save and empties the settings cache. That is why the load further down builds the settings
  // anew instead of returning the same incomplete ones.
  auto saved = store::save_configuration_to_store(app_, settings, scenarios::Scenario::defaults());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            error::err_structured("provider.persistence_failed",
                                  "Не удалось сохранить провайдеров: " + std::string(kUnread)));
  EXPECT_EQ(item(), before);
  EXPECT_EQ(testing::file_names(dir_), files);

  // The next read brings the stored provider back, and saving works again.
  settings = load_settings_impl(app_);
  EXPECT_EQ(ids_of(settings.providers), (std::vector<std::string>{"work", "local-engine"}));
  settings.appearance = "dark";
  ASSERT_TRUE(store::save_configuration_to_store(app_, settings, scenarios::Scenario::defaults()));
  EXPECT_EQ(stored_keys(), (std::vector<std::string>{"work=sk-work", "local-engine="}));
}

TEST_F(KeychainProviders, AFailedSectionPutsTheStoredProvidersBackWithTheirKeys) {
  store_item({config("work", "sk-work"), config("home", "sk-home")});
  ASSERT_TRUE(init(app_));
  auto settings = load_settings_impl(app_);
  const auto before = item();
  // The settings to be saved lack "home", so a list left over from the failed save would show up
  // as a changed item below.
  std::erase_if(settings.providers, [](const auto& p) { return p.id == "home"; });
  block("scenarios.json.tmp");
  ASSERT_FALSE(store::save_configuration_to_store(app_, settings, scenarios::Scenario::defaults()));
  EXPECT_EQ(item(), before);
  // With the cache emptied, the key has to come from the item itself.
  store::invalidate_settings_cache(app_);
  EXPECT_EQ(store_->get_api_key("home"), "sk-home");
}

// Unlike the case of a failed load, the settings here were loaded in full, so load_failed_ is not
// set and the error carries the text of the failing read instead of kUnread.
TEST_F(KeychainProviders, AnUnreadableItemRefusesTheSaveBeforeAnyWrite) {
  store_item({config("work", "sk-work")});
  ASSERT_TRUE(init(app_));
  const auto settings = load_settings_impl(app_);
  const auto files = testing::file_names(dir_);
  const auto before = item();
  // The cached list would hide the failing read.
  store::invalidate_settings_cache(app_);
  keys_->fail_get("Keyring: Keychain read error: the collection is locked");
  auto saved = store::save_configuration_to_store(app_, settings, scenarios::Scenario::defaults());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            error::err_structured("provider.persistence_failed",
                                  "Не удалось сохранить провайдеров: Keyring: Keychain read "
                                  "error: the collection is locked"));
  keys_->fail_get(std::nullopt);
  EXPECT_EQ(item(), before);
  EXPECT_EQ(testing::file_names(dir_), files);
}

TEST_F(KeychainProviders, AfterAFailedLoadASaveGoesAheadWhenItDropsNothingStored) {
  struct Case {
    std::string_view name;
    std::vector<providers::ProviderConfig> stored;
    std::vector<std::string_view> saved_ids;
    bool saves;
  };
  // "local-engine" is not stored in any case, which shows that adding an id is no obstacle; only
  // the last case leaves out a stored one, "b".
  const Case cases[] = {
      {"nothing stored", {}, {"local-engine"}, true},
      {"every stored id kept", {config("a", "k")}, {"a", "local-engine"}, true},
      {"a stored id dropped", {config("a", "k"), config("b", "")}, {"a"}, false},
  };
  for (const auto& c : cases) {
    // Empties the item and the cache left by the case before; with a filled cache load_configs
    // would not reach the failing keyring and would not set load_failed_.
    ASSERT_TRUE(providers::provider_clear_all(*keys_, state_.providers_cache));
    store_item(c.stored);
    keys_->fail_get("Keyring: Keychain read error: locked");
    // This failed load is what arms the guard that the save below meets.
    ASSERT_TRUE(store_->load_configs().empty()) << c.name;
    keys_->fail_get(std::nullopt);

    std::vector<providers::Provider> list;
    for (const auto id : c.saved_ids) list.push_back(config(id, "").to_provider());
    const auto saved = store_->save_all(list);
    EXPECT_EQ(saved.has_value(), c.saves) << c.name;
    std::vector<std::string> ids;
    for (const auto& stored : item_configs()) ids.push_back(stored.id);
    if (c.saves) {
      EXPECT_EQ(ids, std::vector<std::string>(c.saved_ids.begin(), c.saved_ids.end())) << c.name;
      // A save that went ahead ends the guard: a later drop is the user's own.
      EXPECT_TRUE(store_->save_all({})) << c.name;
    } else {
      EXPECT_EQ(saved.error(), kUnread) << c.name;
      EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"})) << c.name;
      // A load that succeeds ends the guard too.
      EXPECT_EQ(store_->load_configs().size(), 2u) << c.name;
      // The very list refused above, still without "b", now passes.
      EXPECT_TRUE(store_->save_all(list)) << c.name;
    }
  }
}

}  // namespace provider_store_test
}  // namespace parlix::settings_store
