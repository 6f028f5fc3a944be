// The factory reset over a real data directory, a private Secret Service and a loopback account
// service.

#include "commands/reset.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "commands/testing/doubles.hpp"
#include "hotkey_registry/test_support.hpp"
#include "json/json.hpp"
#include "lifecycle/relaunch.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "platform/keyring/secret_service.hpp"
#include "providers/keychain.hpp"
#include "providers/store.hpp"
#include "record_bar_placement/record_bar_placement.hpp"
#include "scenarios/scenarios.hpp"
#include "settings_store/section_buffer.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/test_support.hpp"
#include "sso/sso.hpp"
#include "sso/testing/fake_account_service.hpp"
#include "sso/testing/sso_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_dir.hpp"

namespace parlix::commands::reset {
namespace reset_test {

namespace fs = std::filesystem;
namespace rbp = record_bar_placement;
using namespace std::chrono_literals;
using parlix::testing::read_file;
using parlix::testing::write_file;

// Files the reset must leave byte for byte.
const std::vector<std::string> kKeptFiles = {
    "stt_terms.json", "stt_terms.json.lkg",  "install_id",         "recording_stats.json",
    "llm_stats.json", "scenario_usage.json", "history/entries.db", "stt/model-a/model.bin",
    "logs/notes.txt", "logs/X.LOG"};
// SetUp writes each of these as "{}" and a reset must leave none behind. The kept list also holds
// a .lkg file, so a reset that removed files by that suffix instead of by name would fail the
// test.
const std::vector<std::string> kRemovedFiles = {"settings.json", "settings.json.lkg",
                                                "settings.json.migrated", "onboarding.json",
                                                "onboarding.json.lkg"};
// These must still exist after a reset but be empty. logs/notes.txt and logs/X.LOG stand in the
// kept list, so emptying the whole directory, or matching the extension without regard to case,
// would be noticed.
const std::vector<std::string> kLogFiles = {"logs/parlix.log", "logs/parlix.1.log",
                                            "logs/parlix.2.log"};

using commands::testing::provider;

// Gives each test a data directory filled with files to keep, to remove and to empty, plus a
// keyring and an account service of its own. The tests run the reset against these and then look
// at the disk, the keyring and the received requests.
class FactoryReset : public hotkey_registry::testing::HotkeyFixture {
 protected:
  void SetUp() override {
    HotkeyFixture::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no reset runs without the
    // private session.
    ASSERT_TRUE(session_.ok()) << session_.error();
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    fs::create_directories(dir_ / "history");
    fs::create_directories(dir_ / "stt/model-a");
    // A directory inside logs, to show that the step that empties log files passes over entries
    // that are not files.
    fs::create_directories(dir_ / "logs/sub");
    // Each file holds its own name, so contents swapped between two files would show as well as a
    // lost file.
    for (const auto& name : kKeptFiles) write_file(dir_ / name, "kept " + name);
    for (const auto& name : kRemovedFiles) write_file(dir_ / name, "{}");
    // Not empty, so that a size of 0 after the reset proves the truncation and a surviving
    // "line\n" proves that the step was not reached.
    for (const auto& name : kLogFiles) write_file(dir_ / name, "line\n");
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(keys_, state_);
    // Both members are set because a null one would send the reset to the program's own sign-in or
    // keyring.
    services_.sso = sso_;
    services_.keyring = keys_;
  }

  // A provider with a key in the current item, another in the legacy one.
  void store_providers() {
    // The key goes through the state's provider cache as well as the keyring, so the tests can
    // tell whether the reset leaves a stale cached provider. An ASSERT in a helper like this
    // leaves the helper, not the calling test.
    ASSERT_TRUE(providers::provider_save_all_with_api_key(
        *keys_, std::vector{provider("p1")}, std::pair{"p1", "sk-1"}, state_.providers_cache));
    ASSERT_TRUE(
        keys_->set_password(providers::kLegacyKeychainService, providers::kKeychainAccount,
                            R"([{"id":"old","name":"Old","baseUrl":"https://old.example.com"}])"));
  }

  // Puts tokens into the keyring through the sign-in object itself. The refresh token "rt-1" is
  // the value that the revocation request is later expected to carry.
  void store_sign_in() {
    sso::SsoTokens tokens;
    tokens.access_token = "at-1";
    tokens.refresh_token = "rt-1";
    tokens.expires_at = 4102444800000;
    tokens.account_id = "acc-1";
    ASSERT_TRUE(sso_->persist_tokens(tokens));
  }

  // A failed lookup reads as "error", so a check for "" tells a deleted item from a keyring that
  // cannot answer.
  std::string item(std::string_view service) {
    return keys_->get_password(service, providers::kKeychainAccount).value_or("error");
  }

  // Members are built in this order and destroyed in reverse: the session comes before its keyring
  // client, keys_ and account_ before sso_, which is made from both, and tmp_ before dir_, whose
  // initializer reads its path.
  parlix::testing::SecretServiceSession session_;
  std::shared_ptr<keyring::SecretServiceKeyring> keys_ =
      std::make_shared<keyring::SecretServiceKeyring>();
  sso::testing::FakeAccountService account_{std::string(sso::testing::kTestClientId)};
  std::shared_ptr<sso::OpenAiSso> sso_ =
      sso::testing::make_sso(sso::testing::loopback_endpoints(account_.origin()), keys_);
  parlix::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path() / "com.parlix";
  ResetServices services_;
};

TEST_F(FactoryReset, ResetsTheConfigurationAndKeepsTheUsersData) {
  store_providers();
  store_sign_in();
  std::vector<std::string> kept_before;
  for (const auto& name : kKeptFiles) kept_before.push_back(read_file(dir_ / name));
  // Process-wide flag, set so that the end of the test can show the reset does not touch it.
  settings_store::ONBOARDING_DONE = true;

  const auto done = reset_all_settings_internal(app_, state_, services_);
  ASSERT_TRUE(done) << done.error().display();

  // The revocation went out before the reset returned.
  ASSERT_EQ(account_.revoke_bodies().size(), 1u);
  // The refresh token is sent, not the access token "at-1".
  EXPECT_EQ(account_.revoke_bodies()[0],
            "token=rt-1&client_id=" + std::string(sso::testing::kTestClientId));
  EXPECT_EQ(item(providers::kKeychainService), "");
  EXPECT_EQ(item(providers::kLegacyKeychainService), "");
  // Reads through the same cache that the save was given, so a cached "p1" that outlived the
  // deletion of the keyring item would show here.
  auto loaded = providers::provider_try_load_configs(*keys_, state_.providers_cache);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->empty());

  for (const auto& name : kRemovedFiles) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (std::size_t i = 0; i < kKeptFiles.size(); ++i) {
    EXPECT_EQ(read_file(dir_ / kKeptFiles[i]), kept_before[i]) << kKeptFiles[i];
  }
  for (const auto& name : kLogFiles) {
    // Existence and size are checked apart: the file has to be emptied in place, not removed.
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_EQ(fs::file_size(dir_ / name), 0u) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "logs/sub"));
  EXPECT_EQ(settings_store::load_scenarios(app_), scenarios::Scenario::defaults());

  // A store opened here over the directory, so the placement must have reached the disk; the
  // controller checked further down is the copy in memory.
  settings_store::SectionBufferStore placements(dir_);
  const auto placement = placements.get_json(rbp::kPlacementKey);
  ASSERT_TRUE(placement);
  EXPECT_EQ(rbp::read_record_bar_placement(*placement), rbp::RecordBarPlacement::bottom_default());
  EXPECT_EQ((*placement)["version"], "2");
  EXPECT_EQ((*placement)["mode"], "bottom");
  // The first star takes the guard out of the lock's result, the second the controller. The
  // controller is copied and the guard is released at the end of the statement, so the checks run
  // without the lock.
  const auto controller = **state_.record_bar_placement.lock();
  EXPECT_EQ(controller.persisted, rbp::RecordBarPlacement::bottom_default());
  EXPECT_FALSE(controller.pending);
  // The running process keeps its flag until the relaunch.
  EXPECT_TRUE(settings_store::ONBOARDING_DONE.load());
  // Put back because the flag would otherwise carry over into later tests of the same process.
  settings_store::ONBOARDING_DONE = false;
}

// The drag counter starts at its largest value, 2^64 - 1. One more plain increment would wrap it
// to 0, so finding the same value afterwards shows that it stops at the top.
TEST_F(FactoryReset, WithoutASignInNothingIsSentAndTheCounterSaturates) {
  (*state_.record_bar_placement.lock())->drag_generation_counter =
      std::numeric_limits<std::uint64_t>::max();
  // A missing logs directory must neither fail the reset nor be created by it.
  fs::remove_all(dir_ / "logs");

  const auto done = reset_all_settings_internal(app_, state_, services_);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(account_.revoke_bodies().empty());
  // No revocation was even started, which an empty request list alone would not show.
  EXPECT_EQ(sso_->last_revocation(), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
  EXPECT_EQ((*state_.record_bar_placement.lock())->drag_generation_counter,
            std::numeric_limits<std::uint64_t>::max());
}

// Pins the order of the steps: the files handled before the keyring are gone, while the logs,
// handled last, still have their line.
TEST_F(FactoryReset, AFailingDeleteStopsBeforeHotkeysWorkerAndLogs) {
  auto memory = std::make_shared<keyring::MemoryKeyring>();
  memory->fail_delete("locked");
  // Just the provider deletion meets the failing keyring. sso_ still works on keys_, which holds
  // no tokens here, so the sign-out before it passes and the error comes from the intended step.
  services_.keyring = memory;

  const auto done = reset_all_settings_internal(app_, state_, services_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "Keyring: locked");
  // Done before the failure and not undone.
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
  EXPECT_EQ(read_file(dir_ / "logs/parlix.log"), "line\n");
  // The command answers the same text and does not relaunch.
  bool relaunched = false;
  install_relaunch([&](shell::App&, std::string_view) -> std::expected<void, std::string> {
    relaunched = true;
    return {};
  });
  // This second reset runs over the directory that the first one left half done. Settings files
  // that are already gone do not stop it, so it gets as far as the same keyring failure.
  EXPECT_EQ(reset_all_settings(app_, state_, services_).error(), "Keyring: locked");
  EXPECT_FALSE(relaunched);
  // The installed function is process-wide and refers to the local flag, so it must go before the
  // flag does.
  install_relaunch(nullptr);
}

TEST_F(FactoryReset, TheCommandRelaunchesWithItsReason) {
  std::vector<std::string> reasons;
  install_relaunch([&](shell::App&, std::string_view reason) -> std::expected<void, std::string> {
    reasons.emplace_back(reason);
    return std::unexpected("IO: cannot start");
  });
  // The reset itself has succeeded by now; the relaunch's own text becomes the answer, with
  // nothing put in front of it.
  EXPECT_EQ(reset_all_settings(app_, state_, services_).error(), "IO: cannot start");
  EXPECT_EQ(reasons, std::vector<std::string>{"factory-reset"});

  // Without a relaunch the program keeps running and the answer is null.
  install_relaunch(nullptr);
  // Also a reset of an already reset directory, which has to succeed just the same.
  const auto answer = reset_all_settings(app_, state_, services_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
}

// Over the real Secret Service: with the service gone the provider item's deletion fails after
// the section files were reset, and nothing relaunches; with it back, a development build resets,
// warns and keeps running.
TEST_F(FactoryReset, AFailingSecretServiceKeepsItRunningAndADevelopmentBuildStaysUp) {
  store_providers();
  // Sign-in tokens kept off the bus, so the deletion is the step that meets the missing service.
  services_.sso = sso::testing::make_sso(sso::testing::loopback_endpoints(account_.origin()),
                                         std::make_shared<keyring::MemoryKeyring>());
  bool relaunched = false;
  install_relaunch([&](shell::App&, std::string_view) -> std::expected<void, std::string> {
    relaunched = true;
    return {};
  });
  // Stopped after the provider was stored, so there is an item whose deletion can fail.
  session_.stop_service();
  const auto failed = reset_all_settings(app_, state_, services_);
  ASSERT_FALSE(failed);
  // Just the prefix is compared, since the rest of the text depends on how the missing service is
  // reported.
  EXPECT_TRUE(failed.error().starts_with("Keyring: ")) << failed.error();
  for (const auto& name : kRemovedFiles) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  EXPECT_EQ(settings_store::load_scenarios(app_), scenarios::Scenario::defaults());
  // Emptying the logs comes after the keyring step, so the line is still there.
  EXPECT_EQ(read_file(dir_ / "logs/parlix.log"), "line\n");
  EXPECT_FALSE(relaunched);
  EXPECT_FALSE(app_.exit_code().has_value());

  ASSERT_TRUE(session_.start_service());
  // The later check for an empty item means something only if the item was there before the second
  // reset.
  ASSERT_NE(item(providers::kKeychainService), "");
  // The start-up's relaunch, for a development build's program that is no installed file.
  install_relaunch(
      [&](shell::App& owner, std::string_view reason) -> std::expected<void, std::string> {
        // Nothing in this test creates build/parlix. With that path the relaunch logs a warning
        // and reports success without asking the program to exit, so the command answers null.
        auto done = lifecycle::relaunch_program(owner, reason, tmp_.path() / "build" / "parlix");
        if (!done) return std::unexpected(done.error().display());
        return {};
      });
  // Started before the reset, because the warning is logged inside the call.
  parlix::testing::LogCapture logs("parlix_lib");
  const auto answer = reset_all_settings(app_, state_, services_);
  // Removed before the first ASSERT, which could return early and leave a function installed that
  // reads this fixture's tmp_.
  install_relaunch(nullptr);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(
      logs.count("factory-reset: dev build outside a bundle, staying alive instead of exiting"),
      1u);
  EXPECT_EQ(item(providers::kKeychainService), "");
  EXPECT_EQ(fs::file_size(dir_ / "logs/parlix.log"), 0u);
  EXPECT_FALSE(app_.exit_code().has_value());
  EXPECT_FALSE(state_.exit_confirmed.load());
}

// A save that holds the lock when the reset starts finishes first; what it wrote is then
// removed, so no user setting survives into the relaunch.
TEST_F(FactoryReset, WaitsForASaveThatHoldsTheLock) {
  // Stands in for a save in progress: the reset needs the same lock before it may touch a file.
  auto save = state_.config_save_lock.lock();
  // Runs on its own thread because this one holds the lock; a direct call would wait for itself.
  auto reset = std::async(std::launch::async,
                          [&] { return reset_all_settings_internal(app_, state_, services_); });
  // A timeout here is the passing case: the reset is still waiting after 300 ms.
  EXPECT_EQ(reset.wait_for(300ms), std::future_status::timeout);
  // Written while the reset waits. A reset that had removed the files before taking the lock would
  // leave this one behind.
  write_file(dir_ / "settings.json", R"({"language":"en"})");
  // Must come before get(), which would otherwise wait for a reset that waits for this lock.
  save.unlock();
  const auto done = reset.get();
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
}

// A save that queues while the reset runs writes after it, over the reset files.
TEST_F(FactoryReset, ASaveQueuedBehindTheResetRunsAfterIt) {
  // Declared outside the hook's block, so the result can still be collected after the hook is
  // gone.
  std::future<std::expected<bool, std::string>> queued;
  {
    settings_store::testing::FileHookGuard hook(
        [&](settings_store::FileOp op, const fs::path& path) -> std::optional<std::string> {
          // The write of scenarios.json happens inside the reset, while it holds the save lock,
          // which makes it a sure moment to queue a save. The valid() test starts just one save
          // even if the file is written more than once.
          if (op == settings_store::FileOp::Write && path.filename() == "scenarios.json" &&
              !queued.valid()) {
            // A separate thread is needed: a save made directly in the hook would wait for the
            // lock that the hook's own thread holds.
            queued = std::async(std::launch::async, [&] {
              return settings_store::update_settings_under_save_lock(app_,
                                                                     [](settings::Settings& s) {
                                                                       s.stt_language = "de";
                                                                       return true;
                                                                     });
            });
          }
          // No text means that the file operation goes ahead; a text would make it fail.
          return std::nullopt;
        });
    const auto done = reset_all_settings_internal(app_, state_, services_);
    ASSERT_TRUE(done) << done.error().display();
  }
  ASSERT_TRUE(queued.valid());
  const auto saved = queued.get();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(*saved);
  // Written after the reset removed the file, so it is there with the queued change.
  ASSERT_TRUE(fs::exists(dir_ / "settings.json"));
  // The search includes the space after the colon, so it depends on how the settings file is laid
  // out.
  EXPECT_NE(read_file(dir_ / "settings.json").find("\"sttLanguage\": \"de\""), std::string::npos);
}

}  // namespace reset_test
}  // namespace parlix::commands::reset
