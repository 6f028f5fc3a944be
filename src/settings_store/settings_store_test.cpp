/*
 * Runs the settings store against section files in a test directory and compares what is left on
 * disk, in the log, in the recovery records and in the settings cache. A typical test plants file
 * content, calls init or a read, and then looks at both the files and the returned record. The
 * cache in the application state outlives a single read, so content planted after init is seen by
 * load_settings_impl only once the cache is invalidated or unusable. ONBOARDING_DONE is shared by
 * the whole process, not by one test. Failures are produced by blocking a path or by a file hook,
 * which makes the rollback messages predictable to the letter.
 */
#include "settings_store/settings_store.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "health/health.hpp"
#include "providers/store.hpp"
#include "settings/normalize.hpp"
#include "settings_store/store.hpp"
#include "settings_store/test_support.hpp"
#include "support/json_values.hpp"

namespace parlix::settings_store {
namespace settings_store_test {

using parlix::testing::compact;
using parlix::testing::value_of;
using scenarios::Scenario;
using settings::Settings;
using settings::SttTermEntry;

// The system's text for a write whose target is a directory. It ends up inside error messages that
// are compared in full, so it has to match to the character.
constexpr std::string_view kIsADirectory = "Is a directory (os error 21)";

class SettingsStore : public testing::StoreTest {
 protected:
  // What a read of nothing gives: the defaults, normalised, with the built-in local engine.
  Settings defaults() {
    // A bare Settings{} is not what a normal read returns: the record is normalised and then gets
    // the built-in engine in its provider list. Only a read without a data directory gives the
    // bare record, and that test compares with Settings{} instead.
    Settings s;
    s.normalize_hotkeys();
    s.clamp_runtime_ranges();
    s.sync_active_model_profile();
    providers::ensure_local_engine_provider(s.providers);
    return s;
  }

  // Flattens each record to "source reason", for example "onboarding corrupted". The tag is taken
  // from the JSON form, where the record's "reason" is itself an object with a "reason" member, so
  // the serialised names are checked along with the logic.
  std::vector<std::string> recovery_reasons() {
    std::vector<std::string> out;
    const auto snapshot = health::get_health_snapshot(state_).value();
    for (const auto& r : snapshot.settings_recovery) {
      auto v = to_json(r);
      out.push_back(r.source + " " + v["reason"]["reason"].get<std::string>());
    }
    return out;
  }

  // Callers pass the name that was really being written, such as "scenarios.json.tmp": sections go
  // through a temporary file, and the message names that one and not the final file.
  std::string write_failure(std::string_view file) {
    return "Write(\"failed to write temporary file " + (dir_ / file).string() + ": " +
           std::string(kIsADirectory) + "\")";
  }

  json::Value file_value(std::string_view name) { return value_of(read(name)); }

  // Looks at the cache without filling it, which load_settings_impl would do. An empty optional
  // therefore means that nothing has been cached or that the cache was invalidated.
  std::optional<Settings> cached() {
    return state_.settings_cache.read([](const auto& c) { return c; }).value();
  }

  // Collects lines over the whole test, so a test with two phases calls clear() between them;
  // otherwise lines of the first phase would count against the second.
  testing::LogCapture log_;
};

// ---- Start-up -------------------------------------------------------------------------

TEST_F(SettingsStore, AFirstStartWritesNothingAndUsesTheDefaults) {
  ASSERT_TRUE(init(app_));
  EXPECT_EQ(testing::file_names(dir_), std::set<std::string>{});
  EXPECT_TRUE(log_.warnings().empty());
  EXPECT_TRUE(log_.errors().empty());
  EXPECT_TRUE(recovery_reasons().empty());
  EXPECT_TRUE(app_.events().emitted().empty());
  // Another test in the same process may have left the flag true, so init has to store false here
  // and not just leave the flag alone.
  EXPECT_FALSE(ONBOARDING_DONE.load());
  EXPECT_EQ(cached(), defaults());
}

TEST_F(SettingsStore, TheOlderStoreBecomesFiveSectionsAndAnArchive) {
  // The older store is recognisable by its wrapper: the settings sit under a "settings" member
  // beside the other sections. The term list inside the settings must lose against
  // stt_term_entries_v2, and the placement lacks x, y and monitor, which the migrated section then
  // holds as nulls.
  const std::string older = R"({
    "settings": {"appearance": "dark", "sttTerms": ["ignored"]},
    "scenarios": [],
    "stt_term_entries_v2": [{"display": "Parlix", "heardForms": ["parlix"]}],
    "recordBarPlacement": {"version": "2", "mode": "top"},
    "onboarding_done": true})";
  write("settings.json", older);
  ASSERT_TRUE(init(app_));

  EXPECT_EQ(read("settings.json.migrated"), older);
  EXPECT_EQ(read("scenarios.json"), "[]");
  EXPECT_EQ(file_value("stt_terms.json"),
            value_of(R"([{"display": "Parlix", "heardForms": ["parlix"]}])"));
  EXPECT_EQ(file_value("record_bar_placement.json"),
            value_of(R"({"version": "2", "mode": "top", "x": null, "y": null, "monitor": null})"));
  EXPECT_EQ(read("onboarding.json"), "true");
  EXPECT_EQ(file_value("settings.json")["appearance"], "dark");
  // Each migrated section must have its .lkg copy from the start, equal byte for byte, so that a
  // file damaged later can be restored even if no save has happened in between.
  for (const auto* name :
       {"settings", "scenarios", "stt_terms", "record_bar_placement", "onboarding"}) {
    EXPECT_EQ(read(std::string(name) + ".json.lkg"), read(std::string(name) + ".json")) << name;
  }
  EXPECT_TRUE(recovery_reasons().empty());
  EXPECT_TRUE(log_.warnings().empty());
  EXPECT_TRUE(ONBOARDING_DONE.load());
  const auto settings = load_settings_impl(app_);
  EXPECT_EQ(settings.appearance, "dark");
  EXPECT_EQ(settings.stt_term_entries, (std::vector<SttTermEntry>{{"Parlix", {"parlix"}}}));
}

TEST_F(SettingsStore, AnOlderStoreNextToNewerSectionsKeepsThemAndReportsTheArchive) {
  write("settings.json", R"({"settings": {}, "scenarios": [], "onboarding_done": false})");
  // Takes the exact text a section write would produce, so the later comparison is one of bytes.
  // The older store carries an empty scenario list; had it been migrated over this file, the
  // difference would show.
  const std::string newer = *section_text(Scenario::defaults());
  write("scenarios.json", newer);
  ASSERT_TRUE(init(app_));

  EXPECT_EQ(read("scenarios.json"), newer);
  const auto archive = dir_ / "settings.json.migrated";
  EXPECT_EQ(log_.warnings(),
            std::vector<std::string>{
                "settings_store: unified store found next to live sections (downgrade trace); "
                "kept [\"scenarios\"], archived \"" +
                (dir_ / "settings.json").string() + "\" as \"" + archive.string() + "\""});
  const auto snapshot = health::get_health_snapshot(state_).value();
  ASSERT_EQ(snapshot.settings_recovery.size(), 1u);
  // The record is filed under "settings", although the section that was kept is "scenarios": it
  // was settings.json that got archived, and the reason carries the archive's path so the user can
  // find it.
  EXPECT_EQ(snapshot.settings_recovery[0].source, "settings");
  EXPECT_EQ(snapshot.settings_recovery[0].reason,
            SectionRecoveryReason(RecoveryCorrupted{archive.string()}));
  EXPECT_EQ(app_.events().emitted("health-changed").size(), 1u);
}

TEST_F(SettingsStore, AMigrationCutOffAfterTheArchiveIsFinishedAtTheNextStart) {
  write("settings.json", R"({"settings": {"appearance": "dark"}})");
  {
    // The settings write of the migration fails, as after a crash right after the rename.
    testing::FileHookGuard hook([&](FileOp op, const std::filesystem::path& path) {
      // Returning a text makes the operation fail with it, and nullopt lets it go ahead. The hook
      // sees the final path of a section write, not the .tmp name, so the comparison is with
      // settings.json itself.
      return op == FileOp::Write && path == dir_ / "settings.json"
                 ? std::optional<std::string>("disk full")
                 : std::nullopt;
    });
    // A migration that breaks off is not a failed start: init still succeeds and reports the
    // trouble through the error log and a recovery record.
    ASSERT_TRUE(init(app_));
  }
  // An archive without a live settings file is the state the next start has to recognise as an
  // unfinished migration.
  EXPECT_FALSE(exists("settings.json"));
  EXPECT_TRUE(exists("settings.json.migrated"));
  const auto first = health::get_health_snapshot(state_).value().settings_recovery;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].reason,
            SectionRecoveryReason(RecoveryUnreadable{"settings: Write(\"disk full\")"}));
  const auto errors = log_.errors();
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "settings_store: migration aborted: settings: Write(\"disk full\")"),
            errors.end());

  // The archive wins over an older copy of the settings section.
  write("settings.json.lkg", R"({"appearance": "light"})");
  log_.clear();
  ASSERT_TRUE(init(app_));
  EXPECT_EQ(file_value("settings.json")["appearance"], "dark");
  // The planted copy said "light"; finishing the migration must also replace it, or a later
  // restore would bring the outdated value back.
  EXPECT_EQ(read("settings.json.lkg"), read("settings.json"));
  EXPECT_TRUE(log_.errors().empty());
  EXPECT_TRUE(recovery_reasons().empty());
  EXPECT_EQ(load_settings_impl(app_).appearance, "dark");
}

TEST_F(SettingsStore, OlderKeysAreUpgradedOnceAndASecondStartWritesNothing) {
  write("settings.json",
        R"({"showInDock": false, "sttDecodeSpeed": 3, "speechEnhancementEnabled": true,
            "audioBackend": "voice"})");
  ASSERT_TRUE(init(app_));
  // The decode speed 3 moves to 7 on the newer scale, and a "voice" backend becomes "raw". Both
  // changes leave a V2 marker, because the new value alone does not tell whether the upgrade has
  // already run.
  EXPECT_EQ(file_value("settings.json"), value_of(R"({
    "hideFromDock": true, "sttDecodeSpeed": 7, "sttSpeedScaleV2": true,
    "speechEnhancement": "on", "audioBackend": "raw", "rawAudioDefaultV2": true,
    "duckSystemAudioMode": "duck"})"));
  const auto settings = load_settings_impl(app_);
  EXPECT_TRUE(settings.hide_from_dock);
  // File and record differ on purpose in this check: the file holds 7 after the upgrade, while the
  // record read from it reports 3.
  EXPECT_EQ(settings.stt_decode_speed, 3);
  EXPECT_EQ(settings.speech_enhancement, "on");

  const std::string upgraded = read("settings.json");
  {
    // Counting starts after the first init, so a zero shows that the markers and the renamed keys
    // stop each upgrade from running again. A repeated run would otherwise undo a later choice,
    // such as going back to "voice".
    testing::FileOpCounter ops;
    ASSERT_TRUE(init(app_));
    EXPECT_EQ(ops.count(FileOp::Write), 0u);
    EXPECT_EQ(read("settings.json"), upgraded);
  }

  // A settings file that is no object gets no upgrade; its read falls back to the defaults.
  write("settings.json", R"("dark")");
  log_.clear();
  EXPECT_EQ(read_settings_sections(dir_, providers_.get(), true).settings, defaults());
  EXPECT_EQ(read("settings.json"), R"("dark")");
  EXPECT_EQ(log_.warnings(),
            std::vector<std::string>{"Failed to parse settings, using defaults: invalid type: "
                                     "string \"dark\", expected struct Settings"});
}

TEST_F(SettingsStore, EachUpgradeRunsOnlyWhenItsGuardHolds) {
  struct Case {
    std::string_view stored;
    // Keys the file holds afterwards with these values; keys given as null are gone.
    std::string_view expected;
  };
  // In the first case "showInDock" is no boolean, so the snake_case key decides: true becomes
  // hideFromDock false and both older keys go. In the second the newer key already exists, so the
  // older one stays untouched. Speeds map 2 to 3 and 3 to 7, also inside model profiles, while a
  // profile that is no object and a speed of -3 are left alone. For speech enhancement the
  // camelCase flag wins over the snake_case one, which then remains in the file. An upgraded value
  // stays under the spelling in which it was stored.
  for (const auto& [stored, expected] : {
           Case{R"({"show_in_dock": true, "showInDock": "yes"})",
                R"({"hideFromDock": false, "showInDock": null, "show_in_dock": null})"},
           Case{R"({"hide_from_dock": false, "showInDock": false})",
                R"({"showInDock": false, "hideFromDock": null})"},
           Case{R"({"stt_decode_speed": 2, "sttModelProfiles": {"m": {"speed": 3}, "n": 1}})",
                R"({"stt_decode_speed": 3, "sttModelProfiles": {"m": {"speed": 7}, "n": 1}})"},
           Case{R"({"sttDecodeSpeed": 3, "stt_speed_scale_v2": true})",
                R"({"sttDecodeSpeed": 3, "sttSpeedScaleV2": null})"},
           Case{R"({"sttDecodeSpeed": -3})", R"({"sttDecodeSpeed": -3})"},
           Case{"{}", R"({"speechEnhancement": "off", "duckSystemAudioMode": "duck"})"},
           Case{R"({"speech_enhancement": "auto", "speechEnhancementEnabled": true})",
                R"({"speech_enhancement": "auto", "speechEnhancement": null,
                    "speechEnhancementEnabled": null})"},
           Case{R"({"speechEnhancementEnabled": false, "speech_enhancement_enabled": true})",
                R"({"speechEnhancement": "off", "speech_enhancement_enabled": true})"},
           Case{R"({"speech_enhancement_enabled": true})", R"({"speechEnhancement": "on"})"},
           Case{R"({"audioBackend": "voice", "raw_audio_default_v2": true})",
                R"({"audioBackend": "voice", "rawAudioDefaultV2": null})"},
           Case{R"({"audio_backend": "voice"})",
                R"({"audio_backend": "raw", "rawAudioDefaultV2": true})"},
           Case{R"({"duck_system_audio_mode": "off"})",
                R"({"duck_system_audio_mode": "off", "duckSystemAudioMode": null})"},
       }) {
    write("settings.json", stored);
    // The returned record does not matter here; the call is made for its write-back, which happens
    // because persist is true.
    read_settings_sections(dir_, providers_.get(), true);
    const auto file = file_value("settings.json");
    const auto wanted = value_of(expected);
    for (const auto& [key, value] : wanted.items()) {
      if (value.is_null()) {
        EXPECT_FALSE(file.contains(key)) << stored << " keeps " << key;
      } else {
        // A missing key yields null instead of an exception, so the check fails with the case's
        // text and the loop goes on to the next case.
        EXPECT_EQ(file.value(key, json::Value()), value) << stored << " at " << key;
      }
    }
  }
}

TEST_F(SettingsStore, AnOlderDecodeStrategyBecomesADecodeSpeedOnce) {
  struct Case {
    std::string_view stored;
    int speed;
  };
  // For beam search the speed follows the beam size: 4 gives 3, 2 gives 1, and -7 also ends at 1.
  // Without a beam size the result is 3. Greedy gives 0 whatever beam size stands beside it, here
  // 8.
  for (const auto& [stored, speed] : {
           Case{R"({"sttDecodeStrategy": "beam_search", "sttBeamSize": 4})", 3},
           Case{R"({"sttDecodeStrategy": "beam_search", "sttBeamSize": 2})", 1},
           Case{R"({"sttDecodeStrategy": "beam_search", "sttBeamSize": -7})", 1},
           Case{R"({"sttDecodeStrategy": "beam_search"})", 3},
           Case{R"({"sttDecodeStrategy": "greedy", "sttBeamSize": 8})", 0},
       }) {
    write("settings.json", stored);
    // This local hides the fixture's read() for the rest of the loop body. Both older fields must
    // be empty in the record, so that a later save cannot convert them a second time.
    const auto read = read_settings_sections(dir_, providers_.get(), false).settings;
    EXPECT_EQ(read.stt_decode_speed, speed) << stored;
    EXPECT_FALSE(read.stt_decode_strategy) << stored;
    EXPECT_FALSE(read.stt_beam_size) << stored;
  }
}

TEST_F(SettingsStore, ADamagedOnboardingFlagNeverStartsOnboardingAgain) {
  struct Case {
    std::optional<std::string> live;
    std::optional<std::string> copy;
    bool done;
    std::vector<std::string> recovery;
  };
  // A missing flag without a copy means a new user and gives false with no record. A usable copy
  // decides with its own value, even when that is false. A file that is there but cannot be used,
  // with no copy to fall back on, counts as done, since someone must have been through onboarding
  // to have it.
  for (const auto& [live, copy, done, recovery] : {
           Case{"true", std::nullopt, true, {}},
           Case{std::nullopt, std::nullopt, false, {}},
           Case{std::nullopt, "true", true, {"onboarding restoredFromSnapshot"}},
           Case{"{", "false", false, {"onboarding restoredFromSnapshot"}},
           Case{"{", std::nullopt, true, {"onboarding corrupted"}},
           Case{"(directory)", std::nullopt, true, {"onboarding unreadable"}},
       }) {
    for (const auto* name : {"onboarding.json", "onboarding.json.lkg"}) {
      // remove_all is needed because a case may leave a directory under this name, and it accepts
      // names that do not exist.
      std::filesystem::remove_all(dir_ / name);
    }
    if (live == "(directory)") {
      block("onboarding.json");
    } else if (live) {
      write("onboarding.json", *live);
    }
    if (copy) write("onboarding.json.lkg", *copy);
    // Starts from the opposite value, so the check passes only if init really stored the flag.
    ONBOARDING_DONE.store(!done);
    ASSERT_TRUE(init(app_));
    EXPECT_EQ(ONBOARDING_DONE.load(), done) << live.value_or("missing");
    // Each init replaces the recovery list of the one before it; were the records added up, the
    // later cases would see those of the earlier ones.
    EXPECT_EQ(recovery_reasons(), recovery) << live.value_or("missing");
  }
}

TEST_F(SettingsStore, TermsRestoredFromTheCopyOfAMissingFileAreKept) {
  const std::string terms = R"([{"display": "Parlix", "heardForms": ["parlix"]}])";
  write("stt_terms.json.lkg", terms);
  // The older term list may be migrated only when there is no term section. A surviving copy
  // counts as one, so "Older" must not appear in the result.
  write("settings.json", R"({"sttTerms": ["Older"]})");
  ASSERT_TRUE(init(app_));
  EXPECT_EQ(recovery_reasons(), std::vector<std::string>{"stt_terms restoredFromSnapshot"});
  auto settings = load_settings_impl(app_);
  EXPECT_EQ(settings.stt_term_entries, (std::vector<SttTermEntry>{{"Parlix", {"parlix"}}}));

  // The next save writes the dictionary back instead of an empty list over both files.
  ASSERT_TRUE(save_settings_to_store_uncached(app_, settings));
  EXPECT_EQ(file_value("stt_terms.json"), value_of(terms));
  EXPECT_EQ(file_value("stt_terms.json.lkg"), value_of(terms));
}

TEST_F(SettingsStore, TheOlderTermListIsMigratedWhenThereIsNoTermSection) {
  write("settings.json", R"({"sttTerms": ["Parlix", " "]})");
  ASSERT_TRUE(init(app_));
  const auto settings = load_settings_impl(app_);
  // The expected value comes from the same conversion function, blank entry included. The test
  // therefore fixes that the start-up read uses this conversion and stores its outcome, not what
  // the conversion does with a blank term.
  EXPECT_EQ(settings.stt_term_entries,
            settings::migrate_legacy_terms(std::vector<std::string>{"Parlix", " "}));
  EXPECT_TRUE(settings.stt_terms.empty());
  EXPECT_EQ(file_value("stt_terms.json"),
            json::Value(settings::write_stt_term_entries(settings.stt_term_entries)));
}

TEST_F(SettingsStore, StoredProvidersReplaceTheSettingsListAndFixTheDefault) {
  providers::ProviderConfig config;
  config.id = "work";
  config.name = "Work";
  config.api_key = "secret";
  providers_->configs = {config};
  // The stored default names a provider that does not exist, so it has to move to one that does,
  // here "work".
  write("settings.json", R"({"defaultProviderId": "gone"})");
  const auto settings = read_settings_sections(dir_, providers_.get(), false).settings;
  ASSERT_EQ(settings.providers.size(), 2u);
  EXPECT_EQ(settings.providers[0], config.to_provider());
  EXPECT_EQ(settings.providers[1].id, "local-engine");
  EXPECT_EQ(settings.default_provider_id, "work");

  providers_->configs.clear();
  // With no stored provider the default becomes empty, although the built-in engine is still in
  // the list: it is not picked as a replacement default.
  EXPECT_EQ(read_settings_sections(dir_, providers_.get(), false).settings.default_provider_id, "");

  // The built-in local engine does not depend on a provider store.
  const auto alone = read_settings_sections(dir_, nullptr, false).settings.providers;
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].id, "local-engine");
  EXPECT_EQ(alone[0].name, "Local engine");
}

// ---- The cache ------------------------------------------------------------------------

TEST_F(SettingsStore, ReadsAfterStartUpAreServedFromTheCacheWithoutAFile) {
  write("settings.json", R"({"appearance": "dark"})");
  ASSERT_TRUE(init(app_));
  // Created after init, whose own file reads would otherwise be counted. From here on both reads
  // have to come from the cache.
  testing::FileOpCounter ops;
  const auto first = load_settings_impl(app_);
  const auto second = load_settings_impl(app_);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.appearance, "dark");
  EXPECT_EQ(ops.count(FileOp::Read) + ops.count(FileOp::Write), 0u);
}

TEST_F(SettingsStore, WithoutADataDirectoryReadsGiveTheDefaultsAndCacheNothing) {
  // A regular file in the place of the data home makes creating any directory beneath it fail.
  parlix::testing::write_file(tmp_ / "file", "");
  ::setenv("XDG_DATA_HOME", (tmp_ / "file").c_str(), 1);
  auto failed = init(app_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to create models directory: ")) << failed.error();
  EXPECT_EQ(load_settings_impl(app_), Settings{});
  EXPECT_EQ(load_settings_impl(app_), Settings{});
  // The fallback record must not be cached, or it would go on being served after the data
  // directory becomes available.
  EXPECT_EQ(cached(), std::nullopt);
  EXPECT_EQ(load_scenarios(app_), Scenario::defaults());
}

TEST_F(SettingsStore, AfterInvalidationTheNextReadUpgradesInMemoryOnly) {
  ASSERT_TRUE(init(app_));
  const std::string older = R"({"showInDock": false})";
  write("settings.json", older);
  // Puts an empty list into the provider cache first. An empty list and no list are different
  // states, so the later nullopt shows that the invalidation cleared it and not that it was never
  // filled.
  ASSERT_TRUE(state_.providers_cache.lock().value()->emplace().empty());
  store::invalidate_settings_cache(app_);
  EXPECT_EQ(**state_.providers_cache.lock(), std::nullopt);
  EXPECT_EQ(cached(), std::nullopt);

  testing::FileOpCounter ops;
  EXPECT_TRUE(load_settings_impl(app_).hide_from_dock);
  EXPECT_EQ(ops.count(FileOp::Write), 0u);
  // The upgrade is visible in the record while the file keeps its older form: reads after start-up
  // do not write, so they cannot collide with a save in progress.
  EXPECT_EQ(read("settings.json"), older);
  EXPECT_TRUE(cached().has_value());
}

TEST_F(SettingsStore, APoisonedCacheLeavesEveryReadToTheFiles) {
  ASSERT_TRUE(init(app_));
  // An exception thrown inside the write callback poisons the cache. After that a read can neither
  // use nor refill it, which is why both later changes to the file show up at once without an
  // invalidation.
  EXPECT_THROW((void)state_.settings_cache.write([](auto&) { throw std::runtime_error("lost"); }),
               std::runtime_error);
  write("settings.json", R"({"appearance": "dark"})");
  EXPECT_EQ(load_settings_impl(app_).appearance, "dark");
  write("settings.json", R"({"appearance": "light"})");
  EXPECT_EQ(load_settings_impl(app_).appearance, "light");

  auto settings = load_settings_impl(app_);
  settings.appearance = "dark";
  // The save must still succeed and reach the files, even though it cannot put its record into the
  // poisoned cache.
  ASSERT_TRUE(store::save_configuration_to_store(app_, settings, Scenario::defaults()));
  EXPECT_EQ(load_settings_impl(app_).appearance, "dark");
  // The provider cache is emptied even so.
  ASSERT_TRUE(state_.providers_cache.lock().value()->emplace().empty());
  store::invalidate_settings_cache(app_);
  EXPECT_EQ(**state_.providers_cache.lock(), std::nullopt);
}

// ---- Saving ---------------------------------------------------------------------------

TEST_F(SettingsStore, AConfigurationSaveWritesEverySectionAndCachesTheRecordGiven) {
  ASSERT_TRUE(init(app_));
  auto settings = load_settings_impl(app_);
  settings.appearance = "dark";
  settings.stt_term_entries = {{"Parlix", {"parlix"}}};
  auto list = Scenario::defaults();
  ASSERT_TRUE(store::save_configuration_to_store(app_, settings, list));

  const auto stored = file_value("settings.json");
  EXPECT_EQ(stored["appearance"], "dark");
  // Providers carry API keys and go to the provider store, and the terms have a section of their
  // own; neither may appear a second time in settings.json.
  EXPECT_FALSE(stored.contains("providers"));
  EXPECT_FALSE(stored.contains("sttTermEntries"));
  EXPECT_EQ(file_value("stt_terms.json"),
            value_of(R"([{"display": "Parlix", "heardForms": ["parlix"]}])"));
  // The scenarios are normalised before they are written, so the file is compared with the
  // normalised list and not with the list passed in.
  EXPECT_EQ(read("scenarios.json"), *section_text(scenarios::normalize_scenarios(list)));
  ASSERT_EQ(providers_->saved.size(), 1u);
  EXPECT_EQ(providers_->saved[0], settings.providers);

  testing::FileOpCounter ops;
  EXPECT_EQ(load_settings_impl(app_), settings);
  // Equality with the record given, without a single file read, shows that the save left this
  // record in the cache.
  EXPECT_EQ(ops.count(FileOp::Read), 0u);
}

// settings.json is read by people: a float setting stands there with the digits it was given,
// not those of its widening to 64 bits (0.699999988079071 for 0.7), and still reads back as
// the same float.
TEST_F(SettingsStore, EveryFloatSettingIsWrittenWithItsShortestDigitsAndReadsBack) {
  ASSERT_TRUE(init(app_));
  struct Case {
    float penalty;
    std::string penalty_text;
    float threshold;
    std::string threshold_text;
  };
  for (const auto& c : {Case{0.7f, "0.7", 0.35f, "0.35"}, Case{0.1f, "0.1", 0.05f, "0.05"},
                        Case{9.99f, "9.99", 0.95f, "0.95"}, Case{1e-7f, "1e-7", 0.3f, "0.3"},
                        Case{2.0f, "2.0", 0.55f, "0.55"}}) {
    SCOPED_TRACE(c.penalty_text);
    auto settings = load_settings_impl(app_);
    settings.stt_blank_penalty = c.penalty;
    settings.stt_vad_profiles["ggml-small.bin"] = settings::SttVadProfile{.threshold = c.threshold};
    ASSERT_TRUE(store::save_configuration_to_store(app_, settings, Scenario::defaults()));

    const std::string file = read("settings.json");
    // The text after the number is part of the search: without the comma or line break, "0.7"
    // would also match the start of "0.70000001". It also fixes that the penalty is followed by
    // another member and that the threshold is the last one in its profile.
    EXPECT_NE(file.find("\"sttBlankPenalty\": " + c.penalty_text + ",\n"), std::string::npos)
        << file;
    EXPECT_NE(file.find("\"threshold\": " + c.threshold_text + "\n"), std::string::npos) << file;

    // Without this the next read would return the cached record, and the comparison would say
    // nothing about the digits in the file.
    store::invalidate_settings_cache(app_);
    const Settings back = load_settings_impl(app_);
    EXPECT_EQ(back.stt_blank_penalty, c.penalty);
    EXPECT_EQ(back.stt_vad_profiles.at("ggml-small.bin").threshold, c.threshold);
  }
}

TEST_F(SettingsStore, AFailedScenarioWriteRollsSettingsAndTermsBack) {
  struct Case {
    std::string_view what;
    bool saved_before;
    // A copy of the settings outliving its file.
    bool older_copy;
  };
  for (const auto& [what, saved_before, older_copy] : {
           Case{"files existed", true, false},
           Case{"no files existed", false, false},
           Case{"only an older settings copy existed", false, true},
       }) {
    // The cases share one directory, so each starts by emptying it; what exists before the save is
    // exactly what the case sets up.
    for (const auto& name : testing::file_names(dir_)) std::filesystem::remove_all(dir_ / name);
    Settings settings = defaults();
    if (saved_before) {
      ASSERT_TRUE(store::save_configuration_to_store(app_, settings, {}));
    }
    if (older_copy) write("settings.json.lkg", R"({"appearance": "light"})");
    // Names and bytes are taken before the path is blocked, and the block is lifted before they
    // are compared, so the blocking entry itself does not count as a difference.
    const auto before = testing::file_names(dir_);
    std::map<std::string, std::string> bytes;
    for (const auto& name : before) bytes[name] = read(name);

    settings.appearance = "dark";
    settings.stt_term_entries = {{"Parlix", {"parlix"}}};
    block("scenarios.json.tmp");
    auto saved = store::save_configuration_to_store(app_, settings, Scenario::defaults());
    unblock("scenarios.json.tmp");
    ASSERT_FALSE(saved) << what;
    EXPECT_EQ(saved.error(), "scenarios: " + write_failure("scenarios.json.tmp") +
                                 "; settings written, settings and stt_terms rolled back to "
                                 "previous bytes")
        << what;
    // Going back means more than restoring content: files and copies that the failed save created
    // have to disappear again, and an older copy without a live file has to stay as it was.
    EXPECT_EQ(testing::file_names(dir_), before) << what;
    for (const auto& [name, content] : bytes) {
      EXPECT_EQ(read(name), content) << what << " " << name;
    }
    // The cache is filled only after a successful write, so the rejected "dark" must not show up
    // here either.
    EXPECT_NE(load_settings_impl(app_).appearance, "dark") << what;
  }
}

TEST_F(SettingsStore, AFailedTermWriteRollsTheSettingsBack) {
  ASSERT_TRUE(write_settings_to_store(dir_, defaults()));
  const std::string before = read("settings.json");
  auto settings = defaults();
  settings.appearance = "dark";
  block("stt_terms.json.tmp");
  auto saved = write_settings_to_store(dir_, settings);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "stt_terms: " + write_failure("stt_terms.json.tmp") +
                               "; settings written, settings rolled back to previous bytes");
  EXPECT_EQ(read("settings.json"), before);
  // The settings write had already refreshed the copy, so the rollback has to cover it too;
  // otherwise a later restore would bring in the rejected settings.
  EXPECT_EQ(read("settings.json.lkg"), before);

  // A settings file that cannot be written stops before the terms.
  block("settings.json.tmp");
  EXPECT_EQ(write_settings_to_store(dir_, settings).error(),
            "settings: " + write_failure("settings.json.tmp") + "; stt_terms not written");
}

TEST_F(SettingsStore, ARollbackThatFailsLeavesTheNewerFileAndSaysSo) {
  ASSERT_TRUE(store::save_configuration_to_store(app_, defaults(), {}));
  int settings_writes = 0;
  testing::FileHookGuard hook([&](FileOp op, const std::filesystem::path& path) {
    // The hook is installed after the first save, so write 1 is the new settings and write 2 is
    // the rollback putting the old bytes back. Only the second fails. The counter comes last in
    // the condition, so writes to other files do not advance it.
    if (op == FileOp::Write && path == dir_ / "settings.json" && ++settings_writes == 2) {
      return std::optional<std::string>("disk full");
    }
    return std::optional<std::string>();
  });
  auto settings = defaults();
  settings.appearance = "dark";
  block("scenarios.json.tmp");
  auto saved = store::save_configuration_to_store(app_, settings, {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "scenarios: " + write_failure("scenarios.json.tmp") +
                               "; settings written, settings and stt_terms NOT rolled back: "
                               "disk full");
  // The newer value stays on disk, in agreement with the "NOT rolled back" in the message.
  EXPECT_EQ(file_value("settings.json")["appearance"], "dark");
}

TEST_F(SettingsStore, AFailedProviderSaveWritesNoSection) {
  // Providers are saved before the section files, so a failure here leaves the directory empty and
  // there is nothing to roll back.
  providers_->save_error = "the keyring is locked";
  auto saved = store::save_configuration_to_store(app_, defaults(), Scenario::defaults());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            error::err_structured("provider.persistence_failed",
                                  "Не удалось сохранить провайдеров: the keyring is locked"));
  EXPECT_EQ(save_settings_to_store_uncached(app_, defaults()).error(), saved.error());
  EXPECT_EQ(testing::file_names(dir_), std::set<std::string>{});
  EXPECT_EQ(cached(), std::nullopt);

  // Without a provider store nothing is saved either.
  state_.provider_store.reset();
  EXPECT_TRUE(save_settings_to_store_uncached(app_, defaults())
                  .error()
                  .find("provider.persistence_failed") != std::string::npos);
}

// ---- Scenarios ------------------------------------------------------------------------

TEST_F(SettingsStore, ScenariosAreRepairedOnReadAndNotWrittenBack) {
  // With no scenario file the result is what normalising an empty list gives.
  EXPECT_EQ(load_scenarios(app_), scenarios::normalize_scenarios({}));

  auto list = Scenario::defaults();
  list[0].hotkey = "RightCommand+Space";
  // Written through save_section directly, because a configuration save would normalise the hotkey
  // first and leave the read nothing to repair.
  ASSERT_TRUE(save_section(dir_, kScenariosSection, list));
  const std::string stored = read("scenarios.json");
  testing::FileOpCounter ops;
  const auto loaded = load_scenarios(app_);
  EXPECT_EQ(loaded[0].hotkey, "Cmd+Space");
  EXPECT_EQ(ops.count(FileOp::Write), 0u);
  EXPECT_EQ(read("scenarios.json"), stored);
}

}  // namespace settings_store_test
}  // namespace parlix::settings_store
