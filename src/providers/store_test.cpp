/*
 * Runs the provider store against an in-memory keyring and a cache of its own for each test, and
 * once against a real Secret Service session. Tests plant an item, as raw text or through the
 * writer, call a store function, and then look at the item, the cache and often the number of
 * reads. Failures come from switches on the keyring or from an exception thrown while a lock is
 * held. Overlapping loads and changes are forced by a keyring that stops in the middle of a read,
 * so those tests do not depend on timing.
 */
#include "providers/store.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "logging.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "platform/keyring/secret_service.hpp"
#include "support/log_capture.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_dir.hpp"

namespace parlix::providers {
namespace store_test {

using Change =
    std::function<std::expected<void, std::string>(keyring::KeyringLike&, ProviderConfigCache&)>;

// The message for an item text that fits neither accepted form, the bare list or the object with
// providers. It does not say what is wrong, so a missing apiKey and a repeated providers key both
// end in it.
constexpr std::string_view kNoVariant =
    "data did not match any variant of untagged enum StoredProviderKeychainConfig";

// The address is a full URL and the same for each id. Keys are kept on save only when the server
// matches, so with an empty address the tests that expect kept keys would fail.
ProviderConfig config(std::string_view id, std::string_view key) {
  ProviderConfig c;
  c.id = std::string(id);
  c.name = "Name " + std::string(id);
  c.base_url = "https://api.example/v1";
  c.default_model = "m";
  c.api_key = std::string(key);
  return c;
}

// Built from config() so that name, address and model agree with the stored record of the same id;
// only the key flags are then set by hand.
Provider provider(std::string_view id) {
  auto p = config(id, "").to_provider();
  // The settings form never carries a key; what it says about one is ignored on save.
  p.api_key_set = true;
  p.auth = ProviderAuth::KeySet;
  return p;
}

// The ids and keys of a list, in order.
std::vector<std::pair<std::string, std::string>> keys_of(const std::vector<ProviderConfig>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : list) out.emplace_back(c.id, c.api_key);
  return out;
}

class ProviderStore : public ::testing::Test {
 protected:
  // Stores the text as given, without the writer, which allows the older list form and texts that
  // do not parse.
  void put(std::string_view service, std::string_view text) {
    ASSERT_TRUE(keys_.set_password(service, kKeychainAccount, text));
  }
  void put_configs(const ProviderKeychainConfig& item) {
    ASSERT_TRUE(save_provider_keychain_config(keys_, item));
  }
  std::optional<std::string> current() const {
    return keys_.stored(kKeychainService, kKeychainAccount);
  }
  // Reads the item afresh, past the cache. A failed read is reported as a test failure and gives
  // an empty item, so the caller can carry on.
  ProviderKeychainConfig item() {
    auto loaded = load_provider_keychain_config(keys_);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded.value_or(ProviderKeychainConfig{});
  }
  // Copies the cached list, or none when nothing is loaded. The cache must not be poisoned, as the
  // lock result is used without a check.
  std::optional<std::vector<ProviderConfig>> cached() { return **cache_.lock(); }
  // A slot becomes poisoned when an exception unwinds past its holder, so the throw has to happen
  // while held is in scope.
  void poison_cache() {
    try {
      auto held = cache_.lock();
      throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(cache_.poisoned());
  }

  keyring::MemoryKeyring keys_;
  ProviderConfigCache cache_{"provider config cache"};
};

// ---- The item ----------------------------------------------------------------------------

TEST_F(ProviderStore, TheItemIsWrittenCompactAndReadsBackAsWritten) {
  // Pairs a provider with a key and one without, and adds a token text that is JSON itself, to
  // cover escaping.
  ProviderKeychainConfig with_tokens{{config("a", "sk-a"), config("b", "")},
                                     R"({"access_token":"t"})"};
  // A kind outside the known set has to reach the item with its own text.
  with_tokens.providers[1].api_kind = ApiKind::from_text("mistral");
  put_configs(with_tokens);
  // The exact text is compared because it is the stored format. The tokens are a string value and
  // not a nested object, hence the escaped quotes; the absent identity is left out.
  EXPECT_EQ(current(),
            R"({"providers":[{"id":"a","name":"Name a","baseUrl":"https://api.example/v1",)"
            R"("defaultModel":"m","apiKind":"openaiCompatible","apiKey":"sk-a","maxRetries":2,)"
            R"("timeoutSecs":60},{"id":"b","name":"Name b","baseUrl":"https://api.example/v1",)"
            R"("defaultModel":"m","apiKind":"mistral","apiKey":"","maxRetries":2,)"
            R"("timeoutSecs":60}],"openaiSsoTokens":"{\"access_token\":\"t\"}"})");
  EXPECT_EQ(item(), with_tokens);

  put_configs(ProviderKeychainConfig{});
  // Without tokens the key is left out, but the empty provider list is still written.
  EXPECT_EQ(current(), R"({"providers":[]})");
  EXPECT_EQ(item(), ProviderKeychainConfig{});

  // A text the writer refuses leaves the item as it was.
  ProviderKeychainConfig bad{{config("a", "sk-a")}, std::nullopt};
  // A lone 0xff byte is not valid UTF-8, so the record cannot be turned into JSON text. The error
  // has to come before the store is asked to replace the item.
  bad.providers[0].name = "\xff";
  const auto refused = save_provider_keychain_config(keys_, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "string contains invalid UTF-8");
  EXPECT_EQ(current(), R"({"providers":[]})");
}

// Follows one legacy item through its life: copied by the first load, left alone by a change, and
// removed by a clear.
TEST_F(ProviderStore, ALegacyItemIsCopiedToTheCurrentOneAndGoesOnlyWithAClear) {
  const std::string legacy = "[" + std::string(R"({"id":"a","name":"A","baseUrl":"",)") +
                             R"("defaultModel":"","apiKey":"sk-legacy"})" + "]";
  put(kLegacyKeychainService, legacy);
  EXPECT_EQ(keys_of(provider_load_configs(keys_, cache_)),
            (std::vector<std::pair<std::string, std::string>>{{"a", "sk-legacy"}}));
  // The text is copied as it stands, in the bare list form and without the keys that have
  // defaults; a load does not rewrite it.
  EXPECT_EQ(current(), legacy);

  // The next change writes the object form there; the legacy item stays as it was.
  ASSERT_TRUE(provider_save_openai_sso_tokens(keys_, "{}"));
  EXPECT_TRUE(current()->starts_with(R"({"providers":[{"id":"a",)")) << *current();
  EXPECT_EQ(item().openai_sso_tokens, "{}");
  // The legacy item outlives the migration, which is why a clear has to delete it as well.
  EXPECT_EQ(keys_.stored(kLegacyKeychainService, kKeychainAccount), legacy);

  // Clearing takes the legacy item with it, so nothing is copied back.
  ASSERT_TRUE(provider_clear_all(keys_, cache_));
  // The cache was unloaded by the clear, so this lookup reads the keyring again and would trigger
  // a copy if a legacy item were left.
  EXPECT_EQ(provider_get_api_key(keys_, "a", cache_), "");
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_EQ(keys_.item_count(), 0u);
}

// A migration that cannot be written must not cost the user the stored providers: the content is
// used anyway and the problem goes to the log.
TEST_F(ProviderStore, AFailedLegacyCopyIsLoggedWithoutTheSecretAndTheLegacyContentUsed) {
  // Has to exist before the load, or the warning would not be captured.
  parlix::testing::LogCapture log("");
  put(kLegacyKeychainService, R"({"providers":[)" + std::string(R"({"id":"a","name":"A",)") +
                                  R"("baseUrl":"","defaultModel":"","apiKey":"sk-legacy"}]})");
  // Only writes fail from here on, so the legacy item can still be read.
  keys_.fail_set("Keyring: Keychain write error: read-only collection");
  EXPECT_EQ(provider_get_api_key(keys_, "a", cache_), "sk-legacy");
  EXPECT_EQ(current(), std::nullopt);
  std::vector<std::string> warnings;
  for (const auto& r : log.records()) {
    // Level and target are both checked, which keeps unrelated messages out of the exact
    // comparison below.
    if (r.level == logging::Level::Warn && r.target == "parlix_lib::providers") {
      warnings.push_back(r.message);
    }
  }
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "providers: keychain migration write failed: Keyring: Keychain "
                          "write error: read-only collection"});
  // Looks at each captured line and not just at the warnings, since a key in a debug message would
  // be a leak as well.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
}

// Covers a first start. Loading has to succeed with an empty list and must not create an item just
// because it looked for one.
TEST_F(ProviderStore, NoItemAtAllLoadsAsNoProviderAndWritesNothing) {
  EXPECT_EQ(item(), ProviderKeychainConfig{});
  EXPECT_TRUE(provider_load_configs(keys_, cache_).empty());
  EXPECT_TRUE(provider_load_all(keys_, cache_).empty());
  EXPECT_EQ(keys_.item_count(), 0u);
}

// ---- The cache ---------------------------------------------------------------------------

TEST_F(ProviderStore, LoadsAndKeysAreServedFromTheCacheUntilAChangeRefreshesIt) {
  // Writes the item without touching the cache, so the first load below has to go to the keyring.
  put_configs({{config("a", "sk-a"), config("b", "sk-b")}, std::nullopt});
  EXPECT_EQ(provider_load_all(keys_, cache_),
            (std::vector<Provider>{config("a", "sk-a").to_provider(),
                                   config("b", "sk-b").to_provider()}));
  // Taken after the first load, when the cache is filled; any later increase comes from the calls
  // that follow.
  const auto reads = keys_.read_count();
  EXPECT_EQ(provider_get_api_key(keys_, "b", cache_), "sk-b");
  // An id that is not in the loaded list is answered from the cache as well; a miss does not cause
  // another read.
  EXPECT_EQ(provider_get_api_key(keys_, "c", cache_), "");
  EXPECT_EQ(keys_.read_count(), reads);

  // A change reads the item once and caches the list it wrote.
  ASSERT_TRUE(provider_save_all_with_api_key(keys_, std::vector{provider("b")},
                                             std::pair{"b", "sk-new"}, cache_));
  // The one extra read is the change fetching the current item instead of relying on the cache.
  EXPECT_EQ(keys_.read_count(), reads + 1);
  // "a" was not in the saved list and is gone, while "b" has the new key. The lookup after this
  // costs no read, so the key comes from the cached list.
  EXPECT_EQ(keys_of(*cached()),
            (std::vector<std::pair<std::string, std::string>>{{"b", "sk-new"}}));
  EXPECT_EQ(provider_get_api_key(keys_, "b", cache_), "sk-new");
  EXPECT_EQ(keys_.read_count(), reads + 1);
}

// If a locked store were cached as an empty list, the providers would look deleted even after
// unlocking.
TEST_F(ProviderStore, AFailedReadLoadsAsNoProviderAndIsNotCached) {
  put_configs({{config("a", "sk-a")}, std::nullopt});
  keys_.fail_get("Keyring: Keychain read error: the collection is locked");
  // The two loads differ here: the first reports why it failed, the other turns the failure into
  // an empty list, from which a caller cannot tell an empty store.
  EXPECT_EQ(provider_try_load_configs(keys_, cache_).error(),
            "Keyring: Keychain read error: the collection is locked");
  EXPECT_TRUE(provider_load_configs(keys_, cache_).empty());
  EXPECT_EQ(provider_get_api_key(keys_, "a", cache_), "");
  EXPECT_EQ(cached(), std::nullopt);

  // With the failure lifted the key is found at once, which shows that the empty result was not
  // kept.
  keys_.fail_get(std::nullopt);
  EXPECT_EQ(provider_get_api_key(keys_, "a", cache_), "sk-a");

  // An item that no longer reads is no better than a locked store.
  ASSERT_TRUE(provider_clear_all(keys_, cache_));
  // The record has no apiKey, so the text is valid JSON but not a valid item.
  put(kKeychainService, R"([{"id":"a","name":"A","baseUrl":"","defaultModel":""}])");
  EXPECT_EQ(provider_try_load_configs(keys_, cache_).error(), kNoVariant);
  EXPECT_TRUE(provider_load_configs(keys_, cache_).empty());
  EXPECT_EQ(cached(), std::nullopt);
}

// The cache is only a shortcut, so losing it may cost reads but must not fail an operation.
TEST_F(ProviderStore, APoisonedCacheIsBypassedAndNeverFailsAChange) {
  put_configs({{config("a", "sk-a")}, std::nullopt});
  poison_cache();
  const auto reads = keys_.read_count();
  EXPECT_EQ(provider_get_api_key(keys_, "a", cache_), "sk-a");
  EXPECT_EQ(provider_get_api_key(keys_, "a", cache_), "sk-a");
  // One read per lookup, as a poisoned cache neither answers the second one nor takes the list
  // from the first.
  EXPECT_EQ(keys_.read_count(), reads + 2);
  EXPECT_TRUE(provider_delete_api_key(keys_, "a", cache_));
  EXPECT_TRUE(provider_clear_all(keys_, cache_));
}

// A store whose next read takes the stored text and then waits until released.
class PausingKeyring final : public keyring::KeyringLike {
 public:
  // Implements a const read, which is why the members it changes are mutable.
  std::expected<std::string, std::string> get_password(std::string_view service,
                                                       std::string_view account) const override {
    // Taken before the wait, so the reader resumes with the text as it was before whatever
    // happened in between.
    auto value = inner.get_password(service, account);
    // The exchange lets exactly one read stop. The change made meanwhile on the test's thread
    // reads through the same keyring and must pass.
    if (pause_.exchange(false)) {
      paused_.set_value();
      released_.wait();
    }
    return value;
  }
  std::expected<void, std::string> set_password(std::string_view service, std::string_view account,
                                                std::string_view password) override {
    return inner.set_password(service, account, password);
  }
  std::expected<void, std::string> delete_password(std::string_view service,
                                                   std::string_view account) override {
    return inner.delete_password(service, account);
  }

  void pause_next_read() { pause_ = true; }
  bool wait_paused() {
    // The time limit turns a reader that did not arrive into a failed assertion instead of a hang.
    // A promise gives out its future once, so this may be called once per object.
    return paused_.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  void release() {
    // Setting a promise twice throws, and both the test and its guard call this, so only the first
    // call sets it.
    if (!released_once_.exchange(true)) release_.set_value();
  }

  // Open to the tests, which plant and inspect items without going through the pause.
  keyring::MemoryKeyring inner;

 private:
  mutable std::atomic<bool> pause_{false};
  mutable std::promise<void> paused_;
  std::promise<void> release_;
  // Initialised from release_ and therefore declared after it, since members are initialised in
  // declaration order.
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_once_{false};
};

// Forces the overlap that the change counter exists for: read old, change to new, then finish the
// load.
TEST_F(ProviderStore, ALoadThatOverlapsAChangeLeavesTheChangedListCached) {
  PausingKeyring keys;
  ASSERT_TRUE(save_provider_keychain_config(keys, {{config("old", "k")}, std::nullopt}));
  // Armed after the item is saved, so the pause goes to the loader's first read.
  keys.pause_next_read();
  std::vector<ProviderConfig> loaded;
  std::jthread loader([&] { loaded = provider_load_configs(keys, cache_); });
  // Declared after the thread and so destroyed before it. If an assertion leaves the test early,
  // the loader is released first; otherwise the thread's destructor would wait for it forever.
  struct Release {
    PausingKeyring& keys;
    ~Release() { keys.release(); }
  } release{keys};
  ASSERT_TRUE(keys.wait_paused());

  // The loader holds the old list while the change writes and caches the new one.
  ASSERT_TRUE(provider_restore_configs(keys, {config("new", "k2")}, cache_));
  keys.release();
  // The loader writes loaded, so it must have ended before the vector is read here.
  loader.join();
  EXPECT_EQ(keys_of(*cached()), (std::vector<std::pair<std::string, std::string>>{{"new", "k2"}}));
  // The load returns the newer list too: the counter has moved and a list is cached, so it drops
  // the old one it had read.
  EXPECT_EQ(keys_of(loaded), (std::vector<std::pair<std::string, std::string>>{{"new", "k2"}}));
}

// Here the overlapping load is also about to migrate. A copy made from its earlier finding would
// replace the item that the change has written since.
TEST_F(ProviderStore, AColdLoadThatFindsOnlyTheLegacyItemNeverOverwritesAChangeMadeMeanwhile) {
  using Keys = std::vector<std::pair<std::string, std::string>>;
  PausingKeyring keys;
  // The address matches the one provider() uses. With another server the save below would drop the
  // legacy key.
  ASSERT_TRUE(keys.inner.set_password(
      kLegacyKeychainService, kKeychainAccount,
      R"([{"id":"old","name":"A","baseUrl":"https://api.example/v1","defaultModel":"",)"
      R"("apiKey":"sk-legacy"}])"));
  // The first read asks for the current item, which does not exist yet, so the loader stops with
  // the answer that nothing is there.
  keys.pause_next_read();
  std::vector<ProviderConfig> loaded;
  std::jthread loader([&] { loaded = provider_load_configs(keys, cache_); });
  struct Release {
    PausingKeyring& keys;
    ~Release() { keys.release(); }
  } release{keys};
  ASSERT_TRUE(keys.wait_paused());

  // The loader found no current item and has not read the legacy one yet; meanwhile a change
  // migrates the legacy list and adds a provider with its key.
  ASSERT_TRUE(provider_save_all_with_api_key(keys, std::vector{provider("old"), provider("new")},
                                             std::pair{"new", "sk-new"}, cache_));
  keys.release();
  loader.join();

  // "old" has its key from the migrated legacy list and "new" from the pair given to the save.
  const Keys changed{{"old", "sk-legacy"}, {"new", "sk-new"}};
  EXPECT_EQ(keys_of(loaded), changed);
  EXPECT_EQ(keys_of(*cached()), changed);
  // What a cold start reads: the change, not the legacy list copied over it.
  const auto stored = parse_provider_keychain_config(
      keys.inner.stored(kKeychainService, kKeychainAccount).value_or(""));
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(keys_of(stored->providers), changed);
}

// The copy writes the item and so needs the Keychain lock, but reading does not. A poisoned lock
// therefore costs only the copy.
TEST_F(ProviderStore, WithThePoisonedLockALegacyItemIsReadButNotCopied) {
  parlix::testing::LogCapture log("");
  put(kLegacyKeychainService, R"([{"id":"a","name":"A","baseUrl":"","defaultModel":"",)"
                              R"("apiKey":"sk-legacy"}])");
  try {
    // The exception leaves while the lock is held, which poisons it as in poison_cache.
    auto held = provider_keychain_lock().lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(provider_get_api_key(keys_, "a", cache_), "sk-legacy");
  EXPECT_EQ(current(), std::nullopt);
  std::vector<std::string> warnings;
  for (const auto& r : log.records()) {
    if (r.level == logging::Level::Warn) warnings.push_back(r.message);
  }
  // The lock error is reported in the same warning as a failed write, exactly once.
  EXPECT_EQ(warnings, std::vector<std::string>{"providers: keychain migration write failed: "
                                               "provider Keychain lock poisoned"});
}

// ---- Changes -----------------------------------------------------------------------------

TEST_F(ProviderStore, SavingAListKeepsTheStoredKeyOfEachIdAndSetsOnlyTheKeyGiven) {
  using Keys = std::vector<std::pair<std::string, std::string>>;
  // The expected list pairs ids with keys in saved order, so each row checks order, removal and
  // keys together.
  struct Case {
    std::string_view name;
    std::vector<std::string_view> ids;
    std::optional<std::pair<std::string_view, std::string_view>> key;
    Keys expected;
  };
  // Each row starts from "a" and "b" with stored keys. For the repeated id both records first get
  // sk-a, then only the first takes sk-2. For the id that is not listed, "b" is already dropped
  // when its key would be set, so sk-x goes nowhere.
  const Case cases[] = {
      {"same ids, other order", {"b", "a"}, std::nullopt, {{"b", "sk-b"}, {"a", "sk-a"}}},
      {"a provider removed", {"b"}, std::nullopt, {{"b", "sk-b"}}},
      {"a new id", {"a", "b", "c"}, std::nullopt, {{"a", "sk-a"}, {"b", "sk-b"}, {"c", ""}}},
      {"a key for the new id", {"a", "c"}, std::pair{"c", "sk-c"}, {{"a", "sk-a"}, {"c", "sk-c"}}},
      {"a key replaced", {"a", "b"}, std::pair{"a", "sk-2"}, {{"a", "sk-2"}, {"b", "sk-b"}}},
      {"a key emptied", {"a", "b"}, std::pair{"a", ""}, {{"a", ""}, {"b", "sk-b"}}},
      {"a key for an id not in the list", {"a"}, std::pair{"b", "sk-x"}, {{"a", "sk-a"}}},
      {"the first of a repeated id",
       {"a", "a"},
       std::pair{"a", "sk-2"},
       {{"a", "sk-2"}, {"a", "sk-a"}}},
      {"an empty list", {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Restores the item for each row. The cache still holds the previous row's list, which does
    // not matter because a change reads the item.
    put_configs({{config("a", "sk-a"), config("b", "sk-b")}, "{}"});
    std::vector<Provider> list;
    for (const auto id : c.ids) list.push_back(provider(id));
    const auto saved = c.key ? provider_save_all_with_api_key(keys_, list, c.key, cache_)
                             : provider_save_all(keys_, list, cache_);
    ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error();
    const auto stored = item();
    EXPECT_EQ(keys_of(stored.providers), c.expected) << c.name;
    // Saving providers rewrites the whole item, so the tokens have to be carried along.
    EXPECT_EQ(stored.openai_sso_tokens, "{}") << c.name;
    // The cache must equal what a fresh read of the item gives, not just contain the same keys.
    EXPECT_EQ(cached(), stored.providers) << c.name;
    ASSERT_EQ(stored.providers.size(), list.size()) << c.name;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // provider() claims a set key for each entry, so the expectation is corrected to what the
      // stored key implies: the new id "c" without a key must come back as Missing.
      auto expected = list[i];
      expected.api_key_set = !stored.providers[i].api_key.empty();
      expected.auth = expected.api_key_set ? ProviderAuth::KeySet : ProviderAuth::Missing;
      EXPECT_EQ(stored.providers[i].to_provider(), expected) << c.name << " #" << i;
    }
  }
}

// Covers both outcomes in sequence: the known id stays in its place with its other fields, and the
// unknown one is appended.
TEST_F(ProviderStore, DeletingAKeyEmptiesItOrAddsABareRecordForAnUnknownId) {
  put_configs({{config("a", "sk-a"), config("b", "sk-b")}, std::nullopt});
  ASSERT_TRUE(provider_delete_api_key(keys_, "a", cache_));
  ASSERT_TRUE(provider_delete_api_key(keys_, "new", cache_));
  auto expected_a = config("a", "");
  // Everything but the id is left at its default, so a changed default would be noticed in the
  // text comparison below.
  ProviderConfig bare;
  bare.id = "new";
  const std::vector<ProviderConfig> expected{expected_a, config("b", "sk-b"), bare};
  EXPECT_EQ(item().providers, expected);
  EXPECT_EQ(cached(), expected);
  EXPECT_TRUE(current()->ends_with(R"({"id":"new","name":"","baseUrl":"","defaultModel":"",)"
                                   R"("apiKind":"openaiCompatible","apiKey":"","maxRetries":2,)"
                                   R"("timeoutSecs":60}]})"))
      << *current();
}

// Restoring replaces the list and does not merge: "a" is not in the backup and disappears, while
// the token text stays.
TEST_F(ProviderStore, RestoringPutsBackTheListGivenWithItsKeysAndKeepsTheTokens) {
  put_configs({{config("a", "sk-a")}, "tokens"});
  const std::vector<ProviderConfig> backup{config("x", "sk-x"), config("y", "")};
  ASSERT_TRUE(provider_restore_configs(keys_, backup, cache_));
  EXPECT_EQ(item(), (ProviderKeychainConfig{backup, "tokens"}));
  EXPECT_EQ(cached(), backup);
}

TEST_F(ProviderStore, TheTokenTextChangesAloneAndLeavesTheCacheAsItWas) {
  // Planted in the bare list form, so the change also has to carry that list over into the object
  // form.
  put(kKeychainService, "[" + std::string(R"({"id":"a","name":"A","baseUrl":"",)") +
                            R"("defaultModel":"","apiKey":"sk-a"})" + "]");
  // Differs from the item's list on purpose; if a token change refreshed the cache, this list
  // would be replaced.
  const std::vector<ProviderConfig> sentinel{config("cached", "")};
  **cache_.lock() = sentinel;

  ASSERT_TRUE(provider_save_openai_sso_tokens(keys_, R"({"refresh":"r"})"));
  EXPECT_EQ(current(),
            R"({"providers":[{"id":"a","name":"A","baseUrl":"","defaultModel":"",)"
            R"("apiKind":"openaiCompatible","apiKey":"sk-a","maxRetries":2,"timeoutSecs":60}],)"
            R"("openaiSsoTokens":"{\"refresh\":\"r\"}"})");
  EXPECT_EQ(cached(), sentinel);

  // Removing the tokens has to take away the key itself and keep the provider that the rewrite
  // went through.
  ASSERT_TRUE(provider_clear_openai_sso_tokens(keys_));
  EXPECT_EQ(current()->find("openaiSsoTokens"), std::string::npos) << *current();
  EXPECT_EQ(item().providers.size(), 1u);
  EXPECT_EQ(cached(), sentinel);
}

// Walks through the states a clear can meet: no item, both items, only the legacy one, and a store
// that refuses.
TEST_F(ProviderStore, ClearingDeletesTheLegacyAndTheCurrentItemAndUnloadsTheCache) {
  // With no item at all it succeeds too.
  EXPECT_TRUE(provider_clear_all(keys_, cache_));
  EXPECT_EQ(cached(), std::nullopt);

  put(kLegacyKeychainService, "[" + std::string(R"({"id":"old","name":"A","baseUrl":"",)") +
                                  R"("defaultModel":"","apiKey":"sk-old"})" + "]");
  put_configs({{config("a", "sk-a")}, "tokens"});
  // Fills the cache first, so that the unloaded cache after the clear is a real change.
  ASSERT_FALSE(provider_load_configs(keys_, cache_).empty());
  ASSERT_TRUE(provider_clear_all(keys_, cache_));
  EXPECT_EQ(keys_.item_count(), 0u);
  EXPECT_EQ(cached(), std::nullopt);
  // A load after the clear finds nothing and must not bring an item back.
  EXPECT_TRUE(provider_load_configs(keys_, cache_).empty());
  EXPECT_EQ(keys_.item_count(), 0u);

  // Only the legacy item left: it goes as well.
  put(kLegacyKeychainService, "[]");
  ASSERT_TRUE(provider_clear_all(keys_, cache_));
  EXPECT_EQ(keys_.item_count(), 0u);

  put_configs({{config("a", "sk-a")}, std::nullopt});
  ASSERT_FALSE(provider_load_configs(keys_, cache_).empty());
  // With deletion refused, both the item and the loaded cache have to stay, so the application
  // does not show an empty list while the keys still exist.
  keys_.fail_delete("Keyring: Keychain delete error: denied");
  EXPECT_EQ(provider_clear_all(keys_, cache_).error(), "Keyring: Keychain delete error: denied");
  EXPECT_TRUE(current().has_value());
  EXPECT_EQ(keys_of(*cached()), (std::vector<std::pair<std::string, std::string>>{{"a", "sk-a"}}));
}

// Every operation that writes the item, with a stored item of provider "a".
std::vector<std::pair<std::string_view, Change>> changes() {
  // Each entry adapts one store function to the common signature, so the failure tests can loop
  // over them. The token operations take no cache and ignore theirs. The entries are valid calls,
  // and any error comes from what the test arranged.
  return {
      {"save all",
       [](auto& k, auto& c) { return provider_save_all(k, std::vector{provider("a")}, c); }},
      {"save with a key",
       [](auto& k, auto& c) {
         return provider_save_all_with_api_key(k, std::vector{provider("a")},
                                               std::pair{"a", "sk-2"}, c);
       }},
      {"delete a key", [](auto& k, auto& c) { return provider_delete_api_key(k, "a", c); }},
      {"restore", [](auto& k, auto& c) { return provider_restore_configs(k, {}, c); }},
      {"save tokens", [](auto& k, auto&) { return provider_save_openai_sso_tokens(k, "{}"); }},
      {"clear tokens", [](auto& k, auto&) { return provider_clear_openai_sso_tokens(k); }},
  };
}

// Runs each change against each failure. The item may be neither half changed nor replaced, and
// the cache must not show a list that was not written.
TEST_F(ProviderStore, AFailedChangeReturnsTheErrorAndLeavesItemAndCacheAlone) {
  struct Failure {
    std::string_view name;
    std::function<void()> arrange;
    std::string_view error;
  };
  const Failure failures[] = {
      {"read fails", [this] { keys_.fail_get("Keyring: Keychain read error: locked"); },
       "Keyring: Keychain read error: locked"},
      {"write fails", [this] { keys_.fail_set("Keyring: Keychain write error: full"); },
       "Keyring: Keychain write error: full"},
      {"item unreadable", [this] { put(kKeychainService, R"({"providers":[],"providers":[]})"); },
       kNoVariant},
  };
  for (const auto& failure : failures) {
    for (const auto& [name, change] : changes()) {
      // Earlier failures are lifted first, as the setup below has to write the item. That write
      // also replaces the unreadable text left by the last failure.
      keys_.fail_get(std::nullopt);
      keys_.fail_set(std::nullopt);
      put_configs({{config("a", "sk-a")}, std::nullopt});
      // A list that no operation here would write, so any touch of the cache can be seen.
      const std::vector<ProviderConfig> sentinel{config("cached", "")};
      **cache_.lock() = sentinel;
      failure.arrange();
      // Taken after the failure is arranged, because the unreadable case replaces the item itself.
      const auto before = current();

      const auto changed = change(keys_, cache_);
      ASSERT_FALSE(changed.has_value()) << failure.name << ", " << name;
      EXPECT_EQ(changed.error(), failure.error) << failure.name << ", " << name;
      EXPECT_EQ(current(), before) << failure.name << ", " << name;
      EXPECT_EQ(cached(), sentinel) << failure.name << ", " << name;
    }
  }
}

// After a holder failed midway, the stored state is in doubt, so changes stop at the lock and do
// not even read.
TEST_F(ProviderStore, APoisonedKeychainLockFailsEveryChangeBeforeTheStoreIsAsked) {
  put_configs({{config("a", "sk-a")}, std::nullopt});
  try {
    auto held = provider_keychain_lock().lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  const auto before = current();
  const auto reads = keys_.read_count();
  auto all = changes();
  // Added only here: clearing neither reads nor writes the item, so the read and write failures of
  // the previous test would not make it fail.
  all.emplace_back("clear all", [](auto& k, auto& c) { return provider_clear_all(k, c); });
  for (const auto& [name, change] : all) {
    const auto changed = change(keys_, cache_);
    ASSERT_FALSE(changed.has_value()) << name;
    EXPECT_EQ(changed.error(), kKeychainLockPoisoned) << name;
  }
  // An unchanged count shows that the lock is checked before the keyring is used, not merely
  // before it is written.
  EXPECT_EQ(keys_.read_count(), reads);
  EXPECT_EQ(current(), before);
  // Loads do not take the lock.
  EXPECT_EQ(provider_get_api_key(keys_, "a", cache_), "sk-a");
}

// Each thread saves the full list but sets only its own key. If the read and the write of a change
// were not under one lock, a thread could write back an older key of another.
TEST_F(ProviderStore, ConcurrentChangesNeverLoseEachOthersKeys) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<Provider> list;
  for (int i = 0; i < kThreads; ++i) list.push_back(provider("p" + std::to_string(i)));
  ASSERT_TRUE(provider_save_all(keys_, list, cache_));
  {
    // The inner scope ends by joining the threads, so all rounds are done before the item is
    // checked. The list is shared but only read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        const std::string id = "p" + std::to_string(i);
        for (int round = 0; round < kRounds; ++round) {
          const std::string key = "k" + std::to_string(round);
          // The pair of strings is a temporary that the views refer to; it lives until the call
          // has returned.
          EXPECT_TRUE(provider_save_all_with_api_key(keys_, list, std::pair{id, key}, cache_));
        }
      });
    }
  }
  const auto stored = item();
  ASSERT_EQ(stored.providers.size(), static_cast<std::size_t>(kThreads));
  // Rounds count from 0 to 19, so the last key each thread sets is k19. An older one would be a
  // lost update.
  for (const auto& c : stored.providers) EXPECT_EQ(c.api_key, "k19") << c.id;
  // The cache is updated inside the Keychain lock, so the last list cached is also the last one
  // written.
  EXPECT_EQ(cached(), stored.providers);
}

// ---- On the Secret Service --------------------------------------------------------------

class ProviderStoreOnSecretService : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test continues without a working
  // session.
  void SetUp() override { ASSERT_TRUE(session_.ok()) << session_.error(); }

  // Whether the service holds an item for (service, "config"), found by its attributes alone
  // as any other client of the service would look it up.
  bool holds(std::string_view service) {
    const auto reply = session_.call_service(
        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
        {"dict:string:string:service," + std::string(service) + ",account,config"});
    EXPECT_TRUE(reply.has_value());
    // The search itself succeeds even without a match, so the answer is looked through for the
    // path of an item inside a collection.
    return reply && reply->find("/org/freedesktop/secrets/collection/") != std::string::npos;
  }
  std::optional<std::vector<ProviderConfig>> cached() { return **cache_.lock(); }

  // Declared before the keyring, so the session is up when the keyring is made and outlives it.
  parlix::testing::SecretServiceSession session_;
  keyring::SecretServiceKeyring keys_;
  ProviderConfigCache cache_{"provider config cache"};
};

// Repeats the migration and the clear on a real service, where items are told apart by their
// attributes; a wrong attribute would leave an item that the store no longer finds.
TEST_F(ProviderStoreOnSecretService, TheLegacyItemIsCopiedOnceAndClearingRemovesBoth) {
  const std::string legacy =
      R"([{"id":"old","name":"A","baseUrl":"","defaultModel":"","apiKey":"sk-old"}])";
  ASSERT_TRUE(keys_.set_password(kLegacyKeychainService, kKeychainAccount, legacy));
  ASSERT_FALSE(holds(kKeychainService));
  EXPECT_EQ(provider_get_api_key(keys_, "old", cache_), "sk-old");
  EXPECT_TRUE(holds(kKeychainService));
  // The copy is the same text as the legacy item, as with the in-memory keyring.
  EXPECT_EQ(keys_.get_password(kKeychainService, kKeychainAccount).value_or(""), legacy);

  // The legacy record has an empty address and provider("old") a full one, so its key is not kept
  // here. The test needs only a rewritten current item beside the legacy one.
  ASSERT_TRUE(provider_save_all_with_api_key(keys_, std::vector{provider("old"), provider("b")},
                                             std::pair{"b", "sk-b"}, cache_));
  ASSERT_TRUE(provider_clear_all(keys_, cache_));
  EXPECT_FALSE(holds(kKeychainService));
  EXPECT_FALSE(holds(kLegacyKeychainService));
  EXPECT_EQ(cached(), std::nullopt);

  // Loading once more shows that nothing is left to migrate and that no item is created again.
  EXPECT_TRUE(provider_load_configs(keys_, cache_).empty());
  EXPECT_FALSE(holds(kKeychainService));
}

// ---- The local engine --------------------------------------------------------------------

TEST(LocalEngineProvider, IsAppendedWhenMissingElseItsFixedFieldsAreRestored) {
  // The expected built-in entry. Its address stays empty and its model and limits stay at the
  // record's defaults, as for a newly added one.
  Provider builtin;
  builtin.id = "local-engine";
  builtin.name = "Local engine";
  builtin.api_kind = ApiKind::LocalEngine;
  builtin.auth = ProviderAuth::KeySet;
  builtin.api_key_set = true;

  // Changes the fixed fields as well as the user's own, so the test can tell those that are put
  // back from those that are kept.
  Provider changed = builtin;
  changed.name = "My engine";
  changed.base_url = "http://127.0.0.1:1";
  changed.api_kind = ApiKind::OpenaiCompatible;
  changed.chatgpt = ChatGptAuth{"acct", std::nullopt, std::nullopt};
  changed.auth = ProviderAuth::Missing;
  changed.api_key_set = false;
  changed.default_model = "qwen";
  changed.max_retries = 5;
  changed.timeout_secs = 300;
  // The built-in entry with the user's model, 5 retries and 300 seconds: what has to remain of the
  // changed one.
  Provider restored = builtin;
  restored.default_model = "qwen";
  restored.max_retries = 5;
  restored.timeout_secs = 300;

  const auto a = provider("a");
  struct Case {
    std::string_view name;
    std::vector<Provider> list;
    std::vector<Provider> expected;
  };
  // In the row with two changed entries only the first is put back, and no third is appended
  // because the id was found.
  const Case cases[] = {
      {"empty list", {}, {builtin}},
      {"appended last", {a}, {a, builtin}},
      {"fields restored, model and limits kept", {changed, a}, {restored, a}},
      {"only the first with the id", {a, changed, changed}, {a, restored, changed}},
      {"already as built in", {builtin}, {builtin}},
  };
  // Taken by value because the function alters the list it is given, while the table is const.
  for (auto c : cases) {
    ensure_local_engine_provider(c.list);
    EXPECT_EQ(c.list, c.expected) << c.name;
  }
}

}  // namespace store_test
}  // namespace parlix::providers
