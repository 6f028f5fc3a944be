// Which catalog the program uses: the shipped file, the published one fetched from a loopback
// object-storage host over TLS, the caches and their age, the events, and the lookups built on
// the lists.
#include "models_manifest/resolve.hpp"

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "models_manifest/test_catalogs.hpp"
#include "platform/shell/headless.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "support/catalog_peer.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::models_manifest {
namespace resolve_test {

namespace fs = std::filesystem;
using download::LlmModel;
using download::SttModel;
using parlix::testing::eventually;
using parlix::testing::PeerReply;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Written out in full with the version folder and file name, so a change to either in the resolver
// makes these tests fail.
constexpr std::string_view kSttPath = "/parlix-models/catalog/2/models.json";
constexpr std::string_view kLlmPath = "/parlix-models/catalog/1/llm-models.json";
// Entry addresses are checked by host only, so the fixtures need no port.
const std::string kOrigin = "https://127.0.0.1";

// Takes a plain list, since the resolver has already turned parse errors into a fallback or an
// empty list.
template <class Entry>
std::vector<std::string> ids(const std::vector<Entry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

// Without a score the key is left out altogether, which is what lets the merge fill it from the
// shipped entry.
json::Value stt(const std::string& id, std::optional<int> accuracy = std::nullopt) {
  auto entry = testing::stt_entry(id, kOrigin);
  if (accuracy) entry["accuracy"] = *accuracy;
  return entry;
}
json::Value llm(const std::string& id) { return testing::llm_entry(id, kOrigin); }
// Fails only the digest rule: parses, then is dropped.
json::Value invalid(json::Value entry) {
  // Still a text, so the file as a whole stays readable and only this entry is lost.
  entry["sha256"] = "not-a-digest";
  return entry;
}

PeerReply ok(std::string body) {
  PeerReply reply;
  reply.body = std::move(body);
  return reply;
}

// Sets the resolver up with a shipped folder in a temporary directory, a loopback host, a clock
// the tests move by hand and a tray hook that counts its calls. Background refreshes run on a real
// runtime, so a test waits for their visible effect and calls drain() before it counts requests or
// checks that nothing more happened.
class CatalogResolution : public ::testing::Test {
 protected:
  CatalogResolution() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    fs::create_directories(resources_ / "resources");
    // The three entries serve the merge: "shared" lends its score 7, "scored" has an 8 that a
    // published score must beat, and "shipped-only" must vanish once a catalog without it is
    // stored.
    ship_stt(testing::catalog_text(2, {stt("shared", 7), stt("scored", 8), stt("shipped-only")}));
    ship_llm(testing::catalog_text(1, {llm("shipped-llm")}));
    // Looks below the temporary folder only. The error-code form of exists() keeps a file-system
    // error from throwing through the resolver.
    set_resource_finder([root = resources_](shell::App&, const fs::path& relative) {
      const fs::path candidate = root / relative;
      std::error_code ec;
      return fs::exists(candidate, ec) ? std::optional<fs::path>(candidate) : std::nullopt;
    });
    // The origin includes the peer's port while the entries' addresses have none; they still pass
    // because only the host is compared.
    set_object_storage({peer_.origin(), peer_.ca_file()});
    // Real time never enters: the clock is a fixed start plus an atomic count of seconds, which
    // refresh tasks read from the runtime's threads.
    set_clock([this] { return start_ + std::chrono::seconds(seconds_.load()); });
    set_tray_refresh([this](shell::App&) { ++tray_refreshes_; });
    state_.runtime = &runtime_;
  }
  ~CatalogResolution() override {
    // Refresh tasks end before the host, the state and the application they use.
    runtime_.shutdown();
    // The hooks capture this fixture, so they are reset only after the runtime has stopped and
    // before the members go away.
    set_tray_refresh(nullptr);
    set_clock(nullptr);
    set_resource_finder(nullptr);
  }

  // Overwrites the shipped file. The next load sees the change, because the file is read on every
  // call.
  void ship_stt(const std::string& text) {
    parlix::testing::write_file(resources_ / kSttManifestResource, text);
  }
  void ship_llm(const std::string& text) {
    parlix::testing::write_file(resources_ / kLlmManifestResource, text);
  }
  // Sets what the host answers from now on; a test calls it again to publish a new catalog.
  void publish_stt(std::vector<json::Value> models) {
    peer_.serve(std::string(kSttPath), ok(testing::catalog_text(2, std::move(models))));
  }
  void publish_llm(std::vector<json::Value> models) {
    peer_.serve(std::string(kLlmPath), ok(testing::catalog_text(1, std::move(models))));
  }
  // Moves the catalog clock without waiting, so an hour passes at once.
  void advance(std::int64_t seconds) { seconds_ += seconds; }

  std::vector<shell::RecordingEmitter::Emitted> events(std::string_view name) const {
    return app_.events().emitted(name);
  }
  // The payload of the `n`-th event of that name.
  json::Value payload(std::string_view name, std::size_t n = 0) const {
    // Both at() and value() throw when the event or its JSON is missing, which ends the test with
    // an error.
    return json::parse(events(name).at(n).payload).value();
  }
  // Waits for at least this many warnings. A test that needs an exact number drains the runtime
  // and compares the list afterwards.
  bool warned(std::size_t count) const {
    return eventually([&] { return logs_.warnings().size() >= count; });
  }
  // Lets every started refresh finish; nothing can start after this.
  void drain() { runtime_.shutdown(); }
  void serve_failure(std::string_view path) {
    PeerReply unavailable;
    unavailable.status = 503;
    peer_.serve(std::string(path), unavailable);
  }
  // Once exactly `count` background refreshes have failed, warned about or not.
  ::testing::AssertionResult refreshes_failed(std::size_t count) const {
    // Declared outside the poll so that the failure text can give the last count.
    std::size_t failed = 0;
    const bool reached = eventually([&] {
      // Each poll counts the whole log again, so the sum has to start from zero.
      failed = 0;
      for (const auto& record : logs_.records()) {
        // This part of the text is common to the speech and the language message and to both log
        // levels, so a failure is counted whether or not it was a warning.
        failed += record.message.find("manifest refresh failed, keeping current cache: ") !=
                  std::string::npos;
      }
      // Equality matters: one refresh too many already logged makes the check fail just as one too
      // few does.
      return failed == count;
    });
    if (reached) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << failed << " refreshes failed, not " << count;
  }

  // Copies the cache under its lock, so later refreshes do not change what the test compares. The
  // slot must not be poisoned, since the lock result is used unchecked.
  template <class Entry>
  ManifestCache<Entry> cache_of(app_state::Slot<ManifestCache<Entry>>& slot) {
    return **slot.lock();
  }
  // Poisons the slot by letting an exception unwind through a held lock, as a failing holder would
  // in the program.
  template <class T>
  static void poison(app_state::Slot<T>& slot) {
    try {
      // The guard needs a name, so that it is still held when the exception is thrown.
      auto held = slot.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(slot.poisoned());
  }

  // Members are built in this order and destroyed in reverse: the folder path needs the temporary
  // directory, the context needs the assets, and the application needs the context and the state.
  // The runtime comes last, so it is the first to go.
  parlix::testing::TempDir tmp_;
  fs::path resources_ = tmp_.path() / "bundle";
  parlix::testing::CatalogPeer peer_;
  parlix::testing::LogCapture logs_{"parlix_lib::models_manifest"};
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Atomic, like the tray counter below, because refresh tasks use them while the test thread
  // reads or changes them.
  std::atomic<std::int64_t> seconds_{0};
  std::atomic<int> tray_refreshes_{0};
  runtime::Runtime runtime_{runtime::RuntimeOptions{2, 16, std::chrono::seconds(10)}};
};

// The first answer is the shipped list although a catalog is published, because the call never
// waits. The refresh it starts then replaces that list with the published entries, completed from
// the shipped ones.
TEST_F(CatalogResolution, TheFirstListComesFromTheShippedFileAndOneFetchMergesThePublishedOne) {
  publish_stt({stt("shared"), stt("scored", 5), stt("published-only")});
  EXPECT_THAT(ids(resolve_models_immediate_sync(app_)),
              ElementsAre("shared", "scored", "shipped-only"));
  // The tray hook is the last step of a speech refresh, so once it has run the catalog is stored
  // and the event is out.
  ASSERT_TRUE(eventually([&] { return tray_refreshes_ == 1; }));

  ASSERT_EQ(events(kSttModelsUpdated).size(), 1u);
  const auto list = payload(kSttModelsUpdated);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "shared");
  EXPECT_EQ(list[0]["accuracy"], 7);  // missing in the publish: the shipped score
  EXPECT_EQ(list[1]["accuracy"], 5);  // published: kept
  EXPECT_EQ(list[2]["id"], "published-only");
  EXPECT_FALSE(list[2].contains("accuracy"));
  // The size goes out as a decimal even when it is a whole number.
  EXPECT_EQ(list[0]["size_mb"].dump(), "50.0");

  // Fresh now: answered from the cache, with no request.
  const auto cached = resolve_models_immediate_sync(app_);
  EXPECT_THAT(ids(cached), ElementsAre("shared", "scored", "published-only"));
  EXPECT_EQ(cached[0].accuracy, 7);
  // Ends the runtime before the counting, so a late request could not be missed.
  drain();
  EXPECT_EQ(peer_.request_count(kSttPath), 1u);
  // The total equals the speech count, so the language catalog was not fetched along the way.
  EXPECT_EQ(peer_.request_count(), 1u);
  EXPECT_THAT(logs_.warnings(), IsEmpty());
}

// The catalog is stored while the clock stands at second 0. It is still fresh at 3599 seconds and
// stale at exactly 3600.
TEST_F(CatalogResolution, AStoredCatalogGoesStaleAfterAnHourOnTheCatalogClock) {
  publish_llm({llm("published-llm")});
  EXPECT_THAT(ids(resolve_llm_models(app_)), ElementsAre("shipped-llm"));
  // The event follows the store, so the cache is filled once it is seen.
  ASSERT_TRUE(eventually([&] { return events(kLlmModelsUpdated).size() == 1; }));
  EXPECT_EQ(payload(kLlmModelsUpdated)[0]["id"], "published-llm");

  advance(3599);
  EXPECT_THAT(ids(resolve_llm_models(app_)), ElementsAre("published-llm"));
  advance(1);
  // Stale: the last stored list, while a new fetch runs.
  EXPECT_THAT(ids(resolve_llm_models(app_)), ElementsAre("published-llm"));
  ASSERT_TRUE(eventually([&] { return events(kLlmModelsUpdated).size() == 2; }));
  drain();
  // The first fetch and the one after the hour; the request at 3599 seconds caused none.
  EXPECT_EQ(peer_.request_count(kLlmPath), 2u);
  // The speech refresh alone rebuilds the tray.
  EXPECT_EQ(tray_refreshes_, 0);
}

// Both kinds are asked twice against a port that refuses connections. The answers stay the shipped
// lists, and each kind warns once, whatever the second round does.
TEST_F(CatalogResolution, AnUnreachableHostLeavesTheShippedListWithOneWarningPerCatalog) {
  parlix::testing::RefusingPort refusing;
  // Only the address changes; the CA file stays the peer's, so the refused connection is the
  // single cause of failure.
  set_object_storage({"https://127.0.0.1:" + std::to_string(refusing.port()), peer_.ca_file()});
  for (int call = 0; call < 2; ++call) {
    EXPECT_THAT(ids(resolve_models_immediate_sync(app_)),
                ElementsAre("shared", "scored", "shipped-only"));
    EXPECT_THAT(ids(resolve_llm_models(app_)), ElementsAre("shipped-llm"));
  }
  ASSERT_TRUE(warned(2));
  drain();
  const auto warnings = logs_.warnings();
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) {
    EXPECT_THAT(w, ::testing::AnyOf(
                       StartsWith("background manifest refresh failed, keeping current cache: "
                                  "manifest request: "),
                       StartsWith("background llm manifest refresh failed, keeping current cache: "
                                  "manifest request: ")));
  }
  EXPECT_THAT(app_.events().emitted(), IsEmpty());
  EXPECT_EQ(tray_refreshes_, 0);
  // A failure leaves no time stamp, so the cache does not pass for fresh.
  EXPECT_EQ(cache_of(state_.stt_manifest_cache).fetched_at, std::nullopt);
}

// Every list request finds the cache stale while the host fails (two a dictation, and the
// settings' lists): after a failed refresh the next goes out a minute later, each further
// failure doubles the pause up to the cache's hour, and only the first failure is a warning.
TEST_F(CatalogResolution, AFailingHostIsAskedAgainOnlyAfterAGrowingPauseAndWarnedOnce) {
  serve_failure(kSttPath);
  serve_failure(kLlmPath);
  // Asks for both kinds and checks that a failing host never changes what the user is given.
  const auto ask = [&] {
    EXPECT_THAT(ids(resolve_models_immediate_sync(app_)),
                ElementsAre("shared", "scored", "shipped-only"));
    EXPECT_THAT(ids(resolve_llm_models(app_)), ElementsAre("shipped-llm"));
  };
  ask();
  // Counted per catalog. Both kinds fail together, so the log must show twice as many.
  std::size_t attempts = 1;
  ASSERT_TRUE(refreshes_failed(2 * attempts));
  // The pauses in seconds: a minute, doubled after each failure. After 1920 the next would be
  // 3840, which is cut to 3600 and stays there.
  for (const std::int64_t pause : {60, 120, 240, 480, 960, 1920, 3600, 3600}) {
    // One second before the pause ends two requests must start nothing; the last second then opens
    // the way for one refresh per kind, although the lists are asked for twice.
    advance(pause - 1);
    ask();
    ask();
    advance(1);
    ask();
    ask();
    ++attempts;
    // The failure must be recorded before the clock moves on, because the next pause is counted
    // from the time the clock shows at that moment.
    ASSERT_TRUE(refreshes_failed(2 * attempts)) << "after a pause of " << pause << " s";
  }
  drain();
  // One first attempt and eight after the pauses make nine requests per catalog.
  EXPECT_EQ(peer_.request_count(kSttPath), attempts);
  EXPECT_EQ(peer_.request_count(kLlmPath), attempts);
  EXPECT_THAT(logs_.warnings(),
              UnorderedElementsAre(
                  "background manifest refresh failed, keeping current cache: manifest server "
                  "status: 503 Service Unavailable",
                  "background llm manifest refresh failed, keeping current cache: manifest "
                  "server status: 503 Service Unavailable"));
  EXPECT_THAT(app_.events().emitted(), IsEmpty());
}

// A refresh that stores a catalog ends the streak: once that catalog is stale, the next list
// request asks at once, a new failure is a warning again, and the pause starts over at a
// minute.
TEST_F(CatalogResolution, AStoredCatalogEndsTheFailureStreak) {
  serve_failure(kSttPath);
  (void)resolve_models_immediate_sync(app_);
  ASSERT_TRUE(refreshes_failed(1));
  // Exactly the first pause, so the next request may fetch again, this time from a host that
  // answers.
  advance(60);
  publish_stt({stt("shared")});
  (void)resolve_models_immediate_sync(app_);
  ASSERT_TRUE(eventually([&] { return events(kSttModelsUpdated).size() == 1; }));

  // Ages the stored catalog to the point where it is stale. No pause is left over from the earlier
  // failure.
  advance(3600);
  serve_failure(kSttPath);
  // The last stored list is served, no longer the shipped one.
  EXPECT_THAT(ids(resolve_models_immediate_sync(app_)), ElementsAre("shared"));
  // The count covers the whole test, so this is the first failure after the stored catalog.
  ASSERT_TRUE(refreshes_failed(2));
  // At 59 seconds the new pause still holds, and the second after it ends. A pause carried on from
  // the old streak would have been longer than a minute.
  advance(59);
  (void)resolve_models_immediate_sync(app_);
  advance(1);
  (void)resolve_models_immediate_sync(app_);
  ASSERT_TRUE(refreshes_failed(3));
  drain();
  // Failure, success, failure, failure: the request made at 59 seconds did not reach the host.
  EXPECT_EQ(peer_.request_count(kSttPath), 4u);
  const std::string failure =
      "background manifest refresh failed, keeping current cache: manifest server status: 503 "
      "Service Unavailable";
  // The first and second failures each opened a streak and were warnings. The third continued one
  // and was logged at debug level.
  EXPECT_THAT(logs_.warnings(), ElementsAre(failure, failure));
}

// A model download waits for the list and asks the host at once, pause or not; the catalog it
// stores ends the streak like a background one.
TEST_F(CatalogResolution, TheAwaitedListIsNotHeldBackByThePause) {
  serve_failure(kSttPath);
  (void)resolve_models_immediate_sync(app_);
  ASSERT_TRUE(refreshes_failed(1));
  // The clock has not moved, so the background pause still holds, yet this call reaches the host.
  // It fails too and falls back to the shipped list, as the cache is still empty.
  EXPECT_THAT(ids(*resolve_models(app_)), ElementsAre("shared", "scored", "shipped-only"));
  EXPECT_EQ(peer_.request_count(kSttPath), 2u);
  publish_stt({stt("shared")});
  // The failed call before stored nothing, so the list is not fresh and the host is asked a third
  // time.
  EXPECT_THAT(ids(*resolve_models(app_)), ElementsAre("shared"));
  EXPECT_EQ(peer_.request_count(kSttPath), 3u);

  advance(3600);
  serve_failure(kSttPath);
  (void)resolve_models_immediate_sync(app_);
  ASSERT_TRUE(refreshes_failed(2));
  drain();
  EXPECT_EQ(peer_.request_count(kSttPath), 4u);
  // One for the first background failure, one for the failed awaited fetch, and one for the
  // background failure after the stored catalog had ended the streak.
  EXPECT_EQ(logs_.warnings().size(), 3u);
}

TEST_F(CatalogResolution, AServerErrorIsReportedWithItsStatusAndReason) {
  PeerReply unavailable;
  unavailable.status = 503;
  // The message must end with the status and its reason, so this body must not show up in it.
  unavailable.body = "busy";
  peer_.serve(std::string(kSttPath), unavailable);
  (void)resolve_models_immediate_sync(app_);
  ASSERT_TRUE(warned(1));
  EXPECT_THAT(logs_.warnings().front(),
              EndsWith("keeping current cache: manifest server status: 503 Service Unavailable"));
  EXPECT_THAT(app_.events().emitted(), IsEmpty());
}

// Both catalogs are first stored in a valid form, then go stale and are published again with
// nothing but a broken entry. Such a publish reads without error, so it is the empty result that
// has to be treated as a failure.
TEST_F(CatalogResolution, APublishWithNoValidEntryKeepsBothCachesAsTheyWere) {
  publish_stt({stt("shared")});
  publish_llm({llm("published-llm")});
  (void)resolve_models_immediate_sync(app_);
  (void)resolve_llm_models(app_);
  ASSERT_TRUE(eventually([&] {
    return events(kSttModelsUpdated).size() == 1 && events(kLlmModelsUpdated).size() == 1;
  }));
  // Copies from before the bad publish, to be compared with the caches afterwards.
  const auto stt_before = cache_of(state_.stt_manifest_cache);
  const auto llm_before = cache_of(state_.llm_manifest_cache);

  advance(3600);
  publish_stt({invalid(stt("broken"))});
  publish_llm({invalid(llm("broken"))});
  EXPECT_THAT(ids(resolve_models_immediate_sync(app_)), ElementsAre("shared"));
  EXPECT_THAT(ids(resolve_llm_models(app_)), ElementsAre("published-llm"));
  ASSERT_TRUE(warned(2));
  drain();
  EXPECT_THAT(logs_.warnings(),
              Contains("background manifest refresh failed, keeping current cache: remote "
                       "manifest returned empty model list"));
  EXPECT_THAT(logs_.warnings(),
              Contains("background llm manifest refresh failed, keeping current cache: remote "
                       "manifest returned empty model list"));
  EXPECT_EQ(events(kSttModelsUpdated).size(), 1u);
  EXPECT_EQ(events(kLlmModelsUpdated).size(), 1u);
  EXPECT_EQ(cache_of(state_.stt_manifest_cache).entries, stt_before.entries);
  // The stamp is unchanged too: the old list is kept, but it is not made to look fresh.
  EXPECT_EQ(cache_of(state_.stt_manifest_cache).fetched_at, stt_before.fetched_at);
  EXPECT_EQ(cache_of(state_.llm_manifest_cache).entries, llm_before.entries);
  EXPECT_EQ(cache_of(state_.llm_manifest_cache).fetched_at, llm_before.fetched_at);
}

// The awaited list handles an empty publish differently from a background refresh: it warns, but
// stores the shipped list as if it had been fetched, with the event and the tray call that go with
// it.
TEST_F(CatalogResolution, TheAwaitedListStoresTheFallbackAsFreshWhenThePublishIsEmpty) {
  publish_stt({invalid(stt("broken"))});
  const auto result = resolve_models(app_);
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(ids(*result), ElementsAre("shared", "scored", "shipped-only"));
  EXPECT_THAT(logs_.warnings(),
              ElementsAre("remote manifest returned empty model list; keeping current"));
  ASSERT_EQ(events(kSttModelsUpdated).size(), 1u);
  EXPECT_EQ(payload(kSttModelsUpdated).size(), 3u);
  // Needs no waiting, because the awaited list does all its work on the calling thread.
  EXPECT_EQ(tray_refreshes_, 1);
  // The clock was not moved, so the stamp is exactly the start time.
  EXPECT_EQ(cache_of(state_.stt_manifest_cache).fetched_at, start_);

  // Fresh: neither the awaited nor the immediate list asks again.
  EXPECT_THAT(ids(*resolve_models(app_)), ElementsAre("shared", "scored", "shipped-only"));
  (void)resolve_models_immediate_sync(app_);
  drain();
  // Three list requests and one fetch: the fallback counts as fresh.
  EXPECT_EQ(peer_.request_count(kSttPath), 1u);
  EXPECT_EQ(events(kSttModelsUpdated).size(), 1u);
}

TEST_F(CatalogResolution, TheAwaitedListMergesAPublishAndFallsBackWhenTheFetchFails) {
  PeerReply unavailable;
  unavailable.status = 503;
  peer_.serve(std::string(kSttPath), unavailable);
  EXPECT_THAT(ids(*resolve_models(app_)), ElementsAre("shared", "scored", "shipped-only"));
  EXPECT_THAT(logs_.warnings(), ElementsAre("remote manifest fetch failed, using bundled: "
                                            "manifest server status: 503 Service Unavailable"));
  EXPECT_THAT(app_.events().emitted(), IsEmpty());
  // No stamp after a failed fetch, which is why the second call below asks the host again without
  // any time passing.
  EXPECT_EQ(cache_of(state_.stt_manifest_cache).fetched_at, std::nullopt);

  publish_stt({stt("shared"), stt("new")});
  const auto merged = resolve_models(app_);
  EXPECT_THAT(ids(*merged), ElementsAre("shared", "new"));
  // The published entry has no score, so it carries the 7 of the shipped one.
  EXPECT_EQ(merged->front().accuracy, 7);
  // The caller gets the same merged entries that the cache keeps.
  EXPECT_EQ(cache_of(state_.stt_manifest_cache).entries, *merged);
  EXPECT_EQ(events(kSttModelsUpdated).size(), 1u);
}

TEST_F(CatalogResolution, AnAwaitedListCancelledMidFetchLeavesTheCacheAlone) {
  auto stalled = ok(testing::catalog_text(2, {stt("shared")}));
  // The host accepts the request but holds its answer, so the call is certain to be inside the
  // fetch when it is cancelled.
  stalled.stall = true;
  peer_.serve(std::string(kSttPath), stalled);
  std::stop_source operation;
  auto resolving =
      runtime_.spawn_blocking([&] { return resolve_models(app_, operation.get_token()); });
  // Stopping before the request had arrived would test a call that never got under way.
  ASSERT_TRUE(peer_.wait_for_requests(1, std::chrono::seconds(20)));
  operation.request_stop();
  // The stalled answer is still held back: the call ends on the cancellation alone.
  auto result = resolving.join();
  // Two layers are checked: the task finished with a result, and that result is the empty answer
  // of a cancelled call.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
  // Lets the held answer go only now, so it cannot have ended the call.
  peer_.release();
  EXPECT_EQ(cache_of(state_.stt_manifest_cache).fetched_at, std::nullopt);
  EXPECT_THAT(cache_of(state_.stt_manifest_cache).entries, IsEmpty());
  EXPECT_THAT(app_.events().emitted(), IsEmpty());
  EXPECT_EQ(tray_refreshes_, 0);

  // A stop requested beforehand gives the same empty answer, and no event goes out.
  std::stop_source already;
  already.request_stop();
  EXPECT_EQ(resolve_models(app_, already.get_token()), std::nullopt);
  EXPECT_THAT(app_.events().emitted(), IsEmpty());
}

// Both catalogs are published, so a single request to the host would show that a poisoned slot
// still led to a fetch.
TEST_F(CatalogResolution, APoisonedCacheGivesTheShippedListAndStartsNothing) {
  publish_stt({stt("shared")});
  publish_llm({llm("published-llm")});
  poison(state_.stt_manifest_cache);
  poison(state_.llm_manifest_cache);
  EXPECT_THAT(ids(resolve_models_immediate_sync(app_)),
              ElementsAre("shared", "scored", "shipped-only"));
  EXPECT_THAT(ids(*resolve_models(app_)), ElementsAre("shared", "scored", "shipped-only"));
  EXPECT_THAT(ids(resolve_llm_models(app_)), ElementsAre("shipped-llm"));
  // The lookup searches the shipped catalog without a word.
  EXPECT_EQ(llm_catalog_entry(app_, "shipped-llm")->id, "shipped-llm");
  drain();
  // In the order of the calls: the immediate speech list, the awaited one, the language list. The
  // lookup by id adds no line.
  EXPECT_THAT(logs_.warnings(), ElementsAre("manifest cache lock poisoned; using bundled",
                                            "manifest cache lock poisoned; using bundled",
                                            "llm manifest cache lock poisoned; using bundled"));
  EXPECT_EQ(peer_.request_count(), 0u);
}

// Walks through the ways a shipped file can fail: missing, a directory in its place, JSON cut
// short, the wrong version, and bytes that are not UTF-8. Each gives an empty list and exactly one
// error line.
TEST_F(CatalogResolution, AShippedFileThatCannotBeUsedGivesItsErrorLineAndAnEmptyList) {
  fs::remove(resources_ / kSttManifestResource);
  EXPECT_THAT(load_bundled_manifest(app_), IsEmpty());
  // A directory at the file's path passes the finder's existence check, so the failure comes from
  // reading.
  fs::create_directories(resources_ / kSttManifestResource);
  EXPECT_THAT(load_bundled_manifest(app_), IsEmpty());
  ship_llm("{\"schema_version\": 1");
  EXPECT_THAT(load_bundled_catalog(app_), IsEmpty());
  ship_llm(testing::catalog_text(2, {}));
  EXPECT_THAT(load_bundled_catalog(app_), IsEmpty());
  // A lone 0xff byte is not valid UTF-8, so it is reported as a read error and never reaches the
  // JSON parser.
  ship_llm("\xff");
  EXPECT_THAT(load_bundled_catalog(app_), IsEmpty());

  const auto errors = logs_.errors();
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0], "bundled models manifest not found: resources/models.json");
  EXPECT_EQ(errors[1], "bundled models manifest read error \"" +
                           (resources_ / kSttManifestResource).string() +
                           "\": Is a directory (os error 21)");
  EXPECT_THAT(errors[2],
              StartsWith("bundled models manifest parse error: invalid manifest JSON: "));
  EXPECT_EQ(errors[3],
            "bundled models manifest parse error: unsupported manifest "
            "schema_version 2 (expected 1)");
  EXPECT_THAT(errors[4], StartsWith("bundled models manifest read error "));
}

TEST_F(CatalogResolution, TheLanguageModelLookupFallsBackToTheShippedCatalog) {
  ship_llm(testing::catalog_text(
      1, {[] {
            auto entry = llm("guarded");
            entry["guardrails"] = {{"fewShot", true}, {"outputCheck", "warn"}};
            return entry;
          }(),
          llm("plain")}));
  ASSERT_TRUE(llm_catalog_entry(app_, "guarded").has_value());
  // Ids are compared with their case.
  EXPECT_EQ(llm_catalog_entry(app_, "Guarded"), std::nullopt);

  const LlmCatalog catalog(app_);
  // The shipped entry's "fewShot" and "outputCheck" keys come back as these two values.
  const providers::LlmGuardProfile guarded{true, providers::GuardCheckMode::Warn};
  EXPECT_EQ(catalog.llm_guardrails("guarded"), guarded);
  EXPECT_EQ(catalog.llm_guardrails("plain"), std::nullopt);

  settings::Settings s;
  providers::Provider engine;
  engine.id = "local-engine";
  engine.api_kind = providers::ApiKind::LocalEngine;
  engine.default_model = "guarded";
  s.providers = {engine};
  EXPECT_EQ(s.llm_guard_default("local-engine", "", catalog), guarded);
  EXPECT_EQ(s.llm_guard_profile("local-engine", "guarded", catalog), guarded);
  // Without a catalog profile the local engine blocks.
  EXPECT_EQ(s.llm_guard_default("local-engine", "plain", catalog).output_check,
            providers::GuardCheckMode::Block);

  // A stored catalog answers whatever its age, and no refresh starts.
  {
    // In a block of its own, so that the lock is released before the lookups below take it again.
    auto cache = state_.llm_manifest_cache.lock();
    LlmModel stored;
    stored.id = "guarded";
    stored.name = "stored";
    (*cache)->entries = {stored};
  }
  // Far beyond the hour, and the stored entries have no time stamp either; the lookup uses them
  // all the same.
  advance(100000);
  EXPECT_EQ(llm_catalog_entry(app_, "guarded")->name, "stored");
  // The stored entry has no profile, and the one in the shipped catalog does not show through.
  EXPECT_EQ(catalog.llm_guardrails("guarded"), std::nullopt);
  // This model is only in the shipped file, which is not searched while the cache holds entries.
  EXPECT_EQ(llm_catalog_entry(app_, "plain"), std::nullopt);
  drain();
  EXPECT_EQ(peer_.request_count(), 0u);
}

// Uses the default finder, so this reads the catalogs that come with the build. They hold no
// entries, and a missing file would give an empty list too; only the empty error log shows that
// both were found and parsed.
TEST_F(CatalogResolution, TheShippedCatalogsOfTheBuildAreReadable) {
  set_resource_finder(nullptr);
  EXPECT_THAT(load_bundled_manifest(app_), IsEmpty());
  EXPECT_THAT(load_bundled_catalog(app_), IsEmpty());
  EXPECT_THAT(logs_.errors(), IsEmpty());
}

// Fills only the fields the replacement lookup reads. Empty `replaces` and a false `recommended`
// stay absent, as in a catalog without those keys.
SttModel entry(std::string id, std::vector<std::string> replaces = {}, bool recommended = false) {
  SttModel m;
  m.id = std::move(id);
  if (!replaces.empty()) m.replaces = std::move(replaces);
  if (recommended) m.recommended = true;
  return m;
}

TEST(OutdatedSttModel, ALegacyModelIsReplacedByItsSuccessorElseTheRecommendedElseTheFirst) {
  // Both "pick" and "also" name "gigaam-v3-ru", so the earlier one must win, and neither the first
  // entry nor the recommended one may come before it.
  const std::vector<SttModel> with_successor = {
      entry("first"), entry("pick", {"whisper-turbo", "gigaam-v3-ru"}),
      entry("also", {"gigaam-v3-ru"}), entry("star", {}, true)};
  const std::vector<SttModel> recommended = {entry("first"), entry("star", {}, true)};
  const std::vector<SttModel> plain = {entry("first"), entry("second")};
  struct Case {
    // Points to the lists above, so they must outlive the table.
    const std::vector<SttModel>* catalog;
    std::string path;
    std::optional<std::string> replacement;
  };
  const std::vector<SttModel> none;
  // "gigaam-v3-fp16" is a legacy id that no entry names, so the recommended "star" is chosen;
  // without a recommendation it is the first entry, and with an empty catalog none. "pick" is a
  // current model, and "GigaAM-v3-ru" differs in case from the legacy id, so neither is reported.
  const Case cases[] = {
      {&with_successor, "/data/stt/gigaam-v3-ru", "pick"},
      {&with_successor, "/data/stt/gigaam-v3-ru/", "pick"},
      {&with_successor, "/data/stt/gigaam-v3-fp16", "star"},
      {&recommended, "gigaam-v3-ru", "star"},
      {&plain, "/data/stt/gigaam-v3-ru", "first"},
      {&none, "/data/stt/gigaam-v3-ru", std::nullopt},
      {&with_successor, "/data/stt/pick", std::nullopt},
      {&with_successor, "/data/stt/GigaAM-v3-ru", std::nullopt},
      {&with_successor, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outdated_stt_model_replacement(*c.catalog, c.path), c.replacement) << c.path;
  }
}

}  // namespace resolve_test
}  // namespace parlix::models_manifest
