/*
 * Tests how a configuration save merges sent settings into the stored ones, applies and writes
 * them, and what remains when a step fails; resetting a reasoning-refusal mark is covered too. The
 * first tests call the merge and the error texts directly. The others use ConfigSave, which points
 * the data directory at a temporary one, so that a test can compare file bytes, the loaded record,
 * events and the scenario revision around a call. Tests that write a record past the settings
 * cache invalidate it before going on. Two tests hold config_save_lock to fix the order in which
 * threads enter.
 */
#include "commands/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatch.hpp"
#include "commands/testing/recording_call.hpp"
#include "hotkey_registry/test_support.hpp"
#include "providers/records.hpp"
#include "runtime_config/runtime_config.hpp"
#include "scenario_runner/scenario_runner.hpp"
#include "settings/settings.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "settings_store/test_support.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace parlix::commands::config {
namespace config_test {

namespace fs = std::filesystem;
using settings::Settings;

// ---- Merge -------------------------------------------------------------------------------------

TEST(MergeSettings, TakesTheListedKeysOfTheSentRecordWhole) {
  Settings current;
  current.ui_language = "ru";
  current.appearance = "dark";
  current.skipped_update_version = "1.2.0";
  current.stt_threads = 4;
  Settings incoming;
  incoming.ui_language = "en";
  incoming.appearance = "light";
  incoming.stt_threads = 2;
  // A record the front end sent without these keys holds their defaults.
  incoming.skipped_update_version.reset();

  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> dirty;
    std::string ui_language;
    std::string appearance;
    std::optional<std::string> skipped;
    std::uint32_t threads;
  };
  // With the list uiLanguage, noSuchKey the merge takes "en" from the sent record and leaves
  // "dark", "1.2.0" and 4 as stored; the unknown name causes no error. Listing
  // skippedUpdateVersion alone clears "1.2.0", since an unset value is copied like a set one. No
  // list and an empty list are opposites: the first replaces the four checked fields, the second
  // none of them.
  const std::vector<Case> cases{
      {"no list takes the record whole", std::nullopt, "en", "light", std::nullopt, 2},
      {"an empty list keeps the stored record", std::vector<std::string>{}, "ru", "dark", "1.2.0",
       4},
      {"an unknown name is skipped", std::vector<std::string>{"uiLanguage", "noSuchKey"}, "en",
       "dark", "1.2.0", 4},
      {"null replaces", std::vector<std::string>{"skippedUpdateVersion"}, "ru", "dark",
       std::nullopt, 4},
  };
  for (const auto& c : cases) {
    auto merged = merge_settings(current, incoming, c.dirty);
    ASSERT_TRUE(merged) << c.name << ": " << merged.error().display();
    EXPECT_EQ(merged->ui_language, c.ui_language) << c.name;
    EXPECT_EQ(merged->appearance, c.appearance) << c.name;
    EXPECT_EQ(merged->skipped_update_version, c.skipped) << c.name;
    EXPECT_EQ(merged->stt_threads, c.threads) << c.name;
  }

  // A listed key the sent settings left out takes its default.
  auto defaulted = merge_settings(current, Settings{}, std::vector<std::string>{"sttThreads"});
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->stt_threads, Settings{}.stt_threads);
  EXPECT_EQ(defaulted->ui_language, "ru");
}

TEST(MergeSettings, AWriterFailureIsAnInternalMergeError) {
  Settings current;
  // The byte 0xFF cannot occur in UTF-8, so the stored path cannot be written as JSON. The dirty
  // list is empty, yet the merge still writes the current record and must answer an error instead
  // of throwing.
  current.stt_model_path = settings::SttModelSelection::Configured(fs::path("/models/\xff"));
  const auto merged = merge_settings(current, Settings{}, std::vector<std::string>{});
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().kind(), AppError::Kind::Internal);
  EXPECT_TRUE(merged.error().display().starts_with("Internal: settings merge: "))
      << merged.error().display();
}

// Structured and HotkeyConfig errors carry JSON here; a prefix such as "Internal: " in front would
// leave text that no longer parses. Store and Internal errors carry plain text and get their
// prefix.
TEST(SaveConfigurationIpcError, StructuredKindsAnswerTheirTextOthersTheirDisplay) {
  EXPECT_EQ(save_configuration_ipc_error(AppError::Structured(R"({"code":"a","fallback":"b"})")),
            R"({"code":"a","fallback":"b"})");
  EXPECT_EQ(save_configuration_ipc_error(AppError::HotkeyConfig(R"({"code":"hotkey.x"})")),
            R"({"code":"hotkey.x"})");
  EXPECT_EQ(save_configuration_ipc_error(AppError::Store("boom")), "Store error: boom");
  EXPECT_EQ(save_configuration_ipc_error(AppError::Internal("boom")), "Internal: boom");
}

// ---- The chain ---------------------------------------------------------------------------------

// The save on a headless shell with a data directory of its own, a provider store double and
// the hotkey doubles of the registry's tests.
class ConfigSave : public hotkey_registry::testing::HotkeyFixture {
 protected:
  // Done in the constructor, so the directory is in place before the base fixture's SetUp runs.
  // The provider double is shared with state_, which lets tests inspect what was saved to it.
  ConfigSave() {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    fs::create_directories(dir_);
    state_.provider_store = providers_;
  }

  // By default the whole settings record is taken and the scenarios are left as stored; a test
  // passes a dirty list or edits scenarios_dirty to choose otherwise.
  SaveConfigurationPayload payload(Settings s,
                                   std::optional<std::vector<std::string>> dirty = std::nullopt) {
    return SaveConfigurationPayload{.settings = std::move(s),
                                    .scenarios = settings_store::load_scenarios(app_),
                                    .dirty_settings_keys = std::move(dirty),
                                    .scenarios_dirty = false};
  }
  std::expected<json::OrderedValue, std::string> save(const SaveConfigurationPayload& p) {
    return save_configuration(app_, state_, p);
  }
  Settings stored() { return settings_store::load_settings_impl(app_); }
  std::string bytes(std::string_view name) const {
    std::error_code ec;
    if (!fs::exists(dir_ / name, ec)) return "<none>";
    return parlix::testing::read_file(dir_ / name);
  }
  // The configuration events; a re-registration of the hotkeys also reports their health.
  std::vector<std::string> config_event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events().emitted()) {
      if (e.event != "health-changed") out.push_back(e.event);
    }
    return out;
  }

  parlix::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path() / "com.parlix";
  std::shared_ptr<settings_store::testing::FakeProviderStore> providers_ =
      std::make_shared<settings_store::testing::FakeProviderStore>();
};

TEST_F(ConfigSave, TheBackEndOwnedKeysKeepTheirStoredValues) {
  Settings first = stored();
  first.llm_reasoning_refusals["p1::m1"] = 7;
  first.stt_model_profiles["m"] = settings::SttModelProfile{"ru", 2};
  // Written past the cache, hence the invalidation: without it the save could merge into a record
  // that lacks these two entries.
  ASSERT_TRUE(settings_store::save_settings_to_store_uncached(app_, first));
  store::invalidate_settings_cache(app_);

  Settings sent;
  sent.ui_language = "en";
  // Both maps are sent with entries of their own and no dirty list. Equality with first therefore
  // shows two things: the stored p1::m1 and m remain, and the sent other::x and n are not added.
  sent.llm_reasoning_refusals["other::x"] = 1;
  sent.stt_model_profiles["n"] = settings::SttModelProfile{"de", 1};
  auto answer = save(payload(sent));
  ASSERT_TRUE(answer) << answer.error();
  const Settings after = stored();
  EXPECT_EQ(after.ui_language, "en");
  EXPECT_EQ(after.llm_reasoning_refusals, first.llm_reasoning_refusals);
  EXPECT_EQ(after.stt_model_profiles, first.stt_model_profiles);
  EXPECT_EQ((*answer)["config"]["settings"]["uiLanguage"], "en");
  EXPECT_TRUE((*answer)["hotkeyReport"]["settingsHotkeyError"].is_null());
}

TEST_F(ConfigSave, AnEmptyDirtyListKeepsTheSettingsButStillWritesAndAnnounces) {
  Settings sent;
  sent.ui_language = "en";
  auto p = payload(sent, std::vector<std::string>{});
  p.scenarios.front().title = "Renamed";
  p.scenarios_dirty = std::nullopt;
  const auto revision = state_.scenario_revision.load();
  ASSERT_TRUE(save(p));
  // The language stays "auto" although "en" was sent, because no key is listed; the file is
  // written all the same.
  EXPECT_EQ(stored().ui_language, "auto");
  EXPECT_EQ(settings_store::load_scenarios(app_).front().title, "Renamed");
  EXPECT_TRUE(fs::exists(dir_ / "settings.json"));
  EXPECT_EQ(config_event_names(),
            (std::vector<std::string>{"settings-changed", "scenarios-changed", "config-changed"}));
  EXPECT_EQ(state_.scenario_revision.load(), revision + 1);
}

TEST_F(ConfigSave, ScenariosDirtyFalseKeepsTheStoredList) {
  const auto before = settings_store::load_scenarios(app_);
  auto p = payload(Settings{});
  // The title is edited but the list is marked unchanged, so the save must take its scenarios from
  // the store rather than from the payload.
  p.scenarios.front().title = "Ignored";
  ASSERT_TRUE(save(p));
  EXPECT_EQ(settings_store::load_scenarios(app_), before);
}

// The cases break rules that are checked before anything is applied. The unchanged scenario
// revision tells this apart from a rollback: a save that was applied and then undone raises it by
// 2.
TEST_F(ConfigSave, ErrorsBeforeTheApplyChangeNothing) {
  Settings first = stored();
  first.ui_language = "ru";
  ASSERT_TRUE(save(payload(first)));
  app_.events().clear();
  const std::string settings_before = bytes("settings.json");
  const std::string terms_before = bytes("stt_terms.json");
  const std::string scenarios_before = bytes("scenarios.json");
  const auto saves_before = providers_->saved.size();
  const auto revision = state_.scenario_revision.load();

  // Its last part equals that of custom/whisper-small in the fourth case. The two folders differ,
  // but the name whisper-small would stand for both.
  const fs::path elsewhere = tmp_.path() / "elsewhere" / "whisper-small";
  struct Case {
    std::string name;
    std::function<void(SaveConfigurationPayload&)> edit;
    std::string error_start;
  };
  const std::vector<Case> cases{
      {"term dictionary",
       [](auto& p) {
         p.settings.stt_term_entries = {settings::SttTermEntry{"", {"x"}}};
       },
       "Internal: Словарь терминов: запись 0: написание пустое или содержит перевод строки"},
      // A blank prompt never reaches the validator: normalising fills it with "{{input}}".
      {"invalid pipeline",
       [](auto& p) {
         // A selection scenario that asks for a voice instruction has its processors cleared, so
         // no LLM step is left to carry it out. The scenarios must be marked dirty, or the save
         // would use the stored list and not see this one.
         auto instruction = scenarios::Scenario::voice_default("instr", "Команда", "mic", "x");
         instruction.kind = scenarios::ScenarioKind::Selection;
         instruction.pipeline.source = scenarios::PipelineSource::SelectedText;
         instruction.pipeline.processors.clear();
         instruction.pipeline.voiceInstruction = true;
         p.scenarios.push_back(instruction);
         p.scenarios_dirty = true;
       },
       "Internal: Сценарий «Команда»: voice_instruction requires at least one LLM processor"},
      {"conflicting hotkeys",
       [](auto& p) {
         p.settings.settings_hotkey = "Ctrl+Shift+F5";
         p.settings.recording_hotkey = "Ctrl+Shift+F5";
       },
       R"({"code":"hotkey.conflict")"},
      {"model folder name conflict",
       [&](auto& p) {
         p.settings.stt_custom_model_paths = {tmp_.path() / "custom" / "whisper-small"};
         p.settings.stt_model_path = settings::SttModelSelection::Configured(elsewhere);
       },
       R"({"code":"stt.model_path_conflict","params":{"name":"whisper-small"})"},
  };
  for (const auto& c : cases) {
    // A fresh payload for each case keeps one case's edit from reaching the next.
    auto p = payload(first);
    c.edit(p);
    const auto answer = save(p);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_TRUE(answer.error().starts_with(c.error_start)) << c.name << ": " << answer.error();
    EXPECT_EQ(bytes("settings.json"), settings_before) << c.name;
    EXPECT_EQ(bytes("stt_terms.json"), terms_before) << c.name;
    EXPECT_EQ(bytes("scenarios.json"), scenarios_before) << c.name;
    EXPECT_EQ(providers_->saved.size(), saves_before) << c.name;
    EXPECT_EQ(state_.scenario_revision.load(), revision) << c.name;
    EXPECT_TRUE(config_event_names().empty()) << c.name;
    EXPECT_EQ(stored().ui_language, "ru") << c.name;
  }
}

TEST_F(ConfigSave, AFailedWriteIsAStoreErrorAndTheRunningProgramGoesBack) {
  ASSERT_TRUE(app_.create_configured_windows());
  ASSERT_TRUE(save(payload(stored())));
  app_.events().clear();
  const std::string settings_before = bytes("settings.json");
  // The directory takes the name of the temporary file, so the scenarios section cannot be written
  // and the settings of the same save have to go back with it.
  fs::create_directories(dir_ / "scenarios.json.tmp");
  const auto revision = state_.scenario_revision.load();

  Settings sent = stored();
  sent.hide_from_dock = true;
  const auto answer = save(payload(sent));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Store error: scenarios: ")) << answer.error();
  EXPECT_EQ(bytes("settings.json"), settings_before);
  EXPECT_FALSE(app_.window_state("settings")->skip_taskbar);
  // The apply and its reverse.
  EXPECT_EQ(state_.scenario_revision.load(), revision + 2);
  EXPECT_TRUE(config_event_names().empty());
  // Read without invalidating the cache, so the remembered record has to have gone back too.
  EXPECT_FALSE(stored().hide_from_dock);
}

TEST_F(ConfigSave, OnlyAHistoryKeyChangeSendsThePolicy) {
  parlix::testing::LogCapture log("parlix_lib::commands");
  struct Case {
    std::string name;
    std::function<void(Settings&)> edit;
    bool sent;
  };
  // The third case flips the appearance so that its save does change something; sending a record
  // equal to the stored one would not show that unrelated keys are ignored.
  const std::vector<Case> cases{
      {"retention", [](Settings& s) { s.history_retention_days += 7; }, true},
      {"enabled", [](Settings& s) { s.history_enabled = !s.history_enabled; }, true},
      {"appearance only",
       [](Settings& s) { s.appearance = s.appearance == "dark" ? "light" : "dark"; }, false},
  };
  for (const auto& c : cases) {
    log.clear();
    // Each round starts from what the previous one saved, so the edit is the only difference.
    Settings sent = stored();
    c.edit(sent);
    ASSERT_TRUE(save(payload(sent))) << c.name;
    EXPECT_EQ(log.count("history policy changed"), c.sent ? 1u : 0u) << c.name;
    logging::set_level(logging::Level::Debug);
  }
}

TEST_F(ConfigSave, TwoSavesStartedTogetherRunInTurnTheSecondMergingIntoTheFirst) {
  // The test holds the lock so that both saves have to queue. Waiting until one is counted before
  // starting the other fixes their order; otherwise either thread could get in first.
  auto held = state_.config_save_lock.lock();
  Settings a;
  a.ui_language = "en";
  // The field each record does not list holds a default. If the second save merged into settings
  // read before the first had finished, the "en" of the first would be lost.
  Settings b;
  b.appearance = "dark";
  std::expected<json::OrderedValue, std::string> first = std::unexpected("not run");
  std::expected<json::OrderedValue, std::string> second = std::unexpected("not run");
  std::thread one([&] { first = save(payload(a, std::vector<std::string>{"uiLanguage"})); });
  ASSERT_TRUE(parlix::testing::eventually([&] { return state_.config_save_lock.waiting() == 1; }));
  std::thread two([&] { second = save(payload(b, std::vector<std::string>{"appearance"})); });
  ASSERT_TRUE(parlix::testing::eventually([&] { return state_.config_save_lock.waiting() == 2; }));
  held.unlock();
  one.join();
  two.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["config"]["settings"]["uiLanguage"], "en");
  EXPECT_EQ(stored().ui_language, "en");
  EXPECT_EQ(stored().appearance, "dark");
}

TEST_F(ConfigSave, TheCommandsAnswerThroughTheDispatcher) {
  Dispatcher dispatcher(build_command_table(), runtime_, &state_);
  // Sends a command under the window label "settings" and gives the answer as text: "ok " and the
  // JSON, or "error " and the message.
  const auto run = [&](std::string name, json::Value args) {
    auto call = testing::make_call(std::move(name), std::move(args), "settings", &app_);
    EXPECT_TRUE(dispatcher.dispatch_command(call->invocation));
    return testing::show(call->responder->wait());
  };
  json::Value payload = json::Value::object();
  payload["settings"] = json::Value{{"uiLanguage", "en"}};
  // An empty list does not clear the stored scenarios here, because it is sent as not dirty.
  payload["scenarios"] = json::Value::array();
  payload["scenariosDirty"] = false;
  const std::string saved = run("save_configuration", json::Value{{"payload", payload}});
  ASSERT_TRUE(saved.starts_with("ok ")) << saved;
  const auto answer = json::OrderedValue::parse(saved.substr(3));
  EXPECT_EQ(answer.at("config").at("settings").at("uiLanguage"), "en");
  EXPECT_TRUE(answer.at("hotkeyReport").at("scenarioNavErrors").is_array());

  payload["settings"] =
      json::parse(R"({"sttTermEntries":[{"display":"","heardForms":["x"]}]})").value();
  EXPECT_EQ(run("save_configuration", json::Value{{"payload", payload}}),
            "error Internal: Словарь терминов: запись 0: написание пустое или содержит перевод "
            "строки");
  EXPECT_EQ(run("retry_llm_reasoning_cmd", json::Value{{"providerId", "p"}, {"model", "m"}}),
            "ok null");
}

// ---- Reasoning-refusal reset -------------------------------------------------------------------

TEST_F(ConfigSave, AResetForgetsTheMarkAndAnnouncesIt) {
  Settings s = stored();
  s.llm_reasoning_refusals = {{"p1::m1", 5}, {"p1::a::b", 6}, {"p2::m1", 7}};
  ASSERT_TRUE(settings_store::save_settings_to_store_uncached(app_, s));
  store::invalidate_settings_cache(app_);

  ASSERT_TRUE(retry_llm_reasoning(app_, "p1", "m1"));
  const auto events = app_.events().emitted(scenario_runner::REASONING_REFUSAL_EVENT);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::parse(events[0].payload).value(),
            json::parse(R"({"providerId":"p1","model":"m1","at":null})").value());
  // The snapshot is loaded without invalidating the cache first, so a reset that changed the file
  // alone would still show the mark here.
  auto snapshot =
      runtime_config::write_runtime_config_snapshot(store::load_runtime_config_snapshot(app_));
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE((*snapshot)["settings"]["llmReasoningRefusals"].contains("p1::m1"));
  // The same pair again: the mark is gone, so nothing more is announced.
  ASSERT_TRUE(retry_llm_reasoning(app_, "p1", "m1"));
  EXPECT_EQ(app_.events().emitted(scenario_runner::REASONING_REFUSAL_EVENT).size(), 1u);

  // A model holding the separator is used as it is.
  ASSERT_TRUE(retry_llm_reasoning(app_, "p1", "a::b"));
  // Joining p1 and a::b with "::" gives p1::a::b, which is removed. p1::m1 went earlier; p2::m1
  // names the same model but another provider, so it stays.
  EXPECT_EQ(stored().llm_reasoning_refusals, (std::map<std::string, std::int64_t>{{"p2::m1", 7}}));

  // No mark: nothing written, nothing sent.
  app_.events().clear();
  const std::string before = bytes("settings.json");
  // With the file gone, even a write of identical bytes would show, because it would create the
  // file again.
  fs::remove(dir_ / "settings.json");
  ASSERT_TRUE(retry_llm_reasoning(app_, "p9", "m1"));
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
  EXPECT_TRUE(app_.events().emitted().empty());
  (void)before;
}

TEST_F(ConfigSave, AResetDuringASaveLosesNeitherChange) {
  Settings s = stored();
  s.llm_reasoning_refusals = {{"p1::m1", 5}};
  ASSERT_TRUE(settings_store::save_settings_to_store_uncached(app_, s));
  store::invalidate_settings_cache(app_);

  // A reset waits on the same lock as a save. Holding it here lets both queue up, the save first.
  auto held = state_.config_save_lock.lock();
  Settings sent;
  sent.ui_language = "en";
  std::expected<json::OrderedValue, std::string> saved = std::unexpected("not run");
  error::Result<void> reset = std::unexpected(AppError::Internal("not run"));
  std::thread saving([&] { saved = save(payload(sent, std::vector<std::string>{"uiLanguage"})); });
  ASSERT_TRUE(parlix::testing::eventually([&] { return state_.config_save_lock.waiting() == 1; }));
  std::thread resetting([&] { reset = retry_llm_reasoning(app_, "p1", "m1"); });
  ASSERT_TRUE(parlix::testing::eventually([&] { return state_.config_save_lock.waiting() == 2; }));
  held.unlock();
  saving.join();
  resetting.join();
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(reset) << reset.error().display();
  // Dropping the cache makes the checks read the file, so both changes must have reached the disk:
  // "en" from the save and the missing mark from the reset.
  store::invalidate_settings_cache(app_);
  EXPECT_EQ(stored().ui_language, "en");
  EXPECT_TRUE(stored().llm_reasoning_refusals.empty());
}

TEST_F(ConfigSave, AFailedResetWriteIsAnInternalErrorAndTheCacheKeepsTheMark) {
  Settings s = stored();
  s.llm_reasoning_refusals = {{"p1::m1", 5}};
  ASSERT_TRUE(settings_store::save_settings_to_store_uncached(app_, s));
  store::invalidate_settings_cache(app_);
  (void)stored();
  // The load above fills the cache before the write is blocked, so the later read shows whether
  // the failed reset altered it.
  fs::create_directories(dir_ / "settings.json.tmp");
  const auto reset = retry_llm_reasoning(app_, "p1", "m1");
  ASSERT_FALSE(reset);
  // A reset reports a failed write as Internal, where a save answers "Store error: ".
  EXPECT_TRUE(reset.error().display().starts_with("Internal: settings: "))
      << reset.error().display();
  EXPECT_TRUE(stored().llm_reasoning_refusals.contains("p1::m1"));
  // No event goes out for a reset that was not stored; a listener would otherwise drop a mark that
  // still exists.
  EXPECT_TRUE(app_.events().emitted().empty());
}

}  // namespace config_test
}  // namespace parlix::commands::config
