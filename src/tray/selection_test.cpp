/*
 * Drives the tray's choices and its copy command against a headless shell, settings files in a
 * temporary directory and a fake provider store. The fixture sets the environment, saves a known
 * configuration, builds the icon from it and clears the events, in that order. Tests then pass
 * item ids to the save function, or click an item, and compare the stored value, the bytes of
 * settings.json, the emitted events and the number of menus set. The later tests seed a history
 * and check which text is picked for copying and when a notice appears.
 */
#include "tray/selection.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/config.hpp"
#include "commands/models.hpp"
#include "flow/state.hpp"
#include "history/test_entries.hpp"
#include "history_commands/test_commands.hpp"
#include "hotkey_registry/test_support.hpp"
#include "parlix_test_paths.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "settings_store/test_support.hpp"
#include "supervisor/supervisor.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tray/menu.hpp"
#include "tray/tray.hpp"

namespace parlix::tray {
namespace selection_test {

namespace fs = std::filesystem;
using parlix::testing::eventually;
using parlix::testing::LogCapture;
using scenarios::ScenarioKind;

// The tray of a headless shell over a data directory of its own, with two providers, two voice
// and one text scenario stored, and the icon built as the start-up builds it.
class TrayChoice : public hotkey_registry::testing::HotkeyFixture {
 protected:
  // The environment belongs to the whole process, so each test points both variables at its own
  // directory before anything is loaded or saved.
  TrayChoice() {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
    fs::create_directories(dir_);
    state_.provider_store = providers_;
    state_.runtime = &runtime_;
  }

  // The providers are in place before the settings name p1 as the default, and the tray is built
  // last, so its first menu already shows p1, v1 and s1 as the stored choices.
  void SetUp() override {
    HotkeyFixture::SetUp();
    providers_->configs = {provider("p1", "One"), provider("p2", "Two")};
    settings::Settings first = settings_store::load_settings_impl(app_);
    first.ui_language = "en";
    first.default_provider_id = "p1";
    auto scenarios = std::vector<scenarios::Scenario>{
        scenarios::Scenario::voice_default("v1", "Voice one", "mic", "x"),
        scenarios::Scenario::voice_default("v2", "Voice two", "mic", "x"),
        scenarios::Scenario::selection_default("s1", "Text one", "mic", "x"),
        scenarios::Scenario::selection_default("s2", "Text two", "mic", "x")};
    first.tray_voice_scenario_id = "v1";
    first.tray_selection_scenario_id = "s1";
    auto saved = commands::config::save_configuration(
        app_, state_,
        runtime_config::SaveConfigurationPayload{.settings = first,
                                                 .scenarios = scenarios,
                                                 .dirty_settings_keys = std::nullopt,
                                                 .scenarios_dirty = true});
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(build_tray(app_));
    // Drops what the setup's own save emitted; otherwise the exact event lists expected by the
    // tests would start with it.
    app_.events().clear();
  }

  static providers::ProviderConfig provider(std::string id, std::string name) {
    providers::ProviderConfig config;
    config.id = std::move(id);
    config.name = std::move(name);
    config.base_url = "https://llm.example/v1";
    return config;
  }

  // The stored settings, read after dropping the cache, so a test compares what was really saved
  // and not a value remembered from before.
  settings::Settings stored() {
    store::invalidate_settings_cache(app_);
    return settings_store::load_settings_impl(app_);
  }
  std::string bytes(std::string_view name) const { return parlix::testing::read_file(dir_ / name); }
  // Event names in the order they were emitted. "health-changed" is left out so that the lists
  // compared hold just the events that belong to a configuration save.
  std::vector<std::string> config_events() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events().emitted()) {
      if (e.event != "health-changed") out.push_back(e.event);
    }
    return out;
  }
  // Looks the item up in a copy of the current menu. The copy is kept in a member because the
  // returned reference points into it: the reference holds until the next call replaces the menu.
  // A missing id records a failure and yields an empty item, so the test goes on. The tray icon
  // must exist.
  const shell::MenuItem& item(std::string_view id) {
    menu_ = app_.tray_icon(kTrayId)->menu;
    const auto* found = shell::find_menu_item(menu_, id);
    EXPECT_NE(found, nullptr) << id;
    static const shell::MenuItem kNone;
    return found != nullptr ? *found : kNone;
  }

  // Declared before the directory path below, which is computed from it; members are initialised
  // in declaration order.
  parlix::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path() / "com.parlix";
  std::shared_ptr<settings_store::testing::FakeProviderStore> providers_ =
      std::make_shared<settings_store::testing::FakeProviderStore>();
  shell::Menu menu_;
};

// Covers five of the six lists; the speech model needs a real model and has its own test. The
// cases share one store and each must change settings.json, so their order counts: "@system"
// stores an empty device name, which is a change only because "USB mic" was stored just before it.
// Likewise "fancy", an engine stored as "raw", is a change only after "voice".
TEST_F(TrayChoice, EachListSavesThroughTheConfigurationSave) {
  struct Case {
    std::string id;
    std::function<std::string(const settings::Settings&)> read;
    std::string stored;
  };
  const std::vector<Case> cases{
      {"tray-provider:p2", [](const auto& s) { return s.default_provider_id; }, "p2"},
      {"tray-voice-scenario:v2", [](const auto& s) { return s.tray_voice_scenario_id; }, "v2"},
      {"tray-selection-scenario:s2", [](const auto& s) { return s.tray_selection_scenario_id; },
       "s2"},
      {"tray-audio-input:USB mic", [](const auto& s) { return s.selected_audio_device; },
       "USB mic"},
      {"tray-audio-input:@system", [](const auto& s) { return s.selected_audio_device; }, ""},
      {"tray-voice-engine:voice", [](const auto& s) { return s.audio_backend; }, "voice"},
      {"tray-voice-engine:fancy", [](const auto& s) { return s.audio_backend; }, "raw"},
  };
  for (const auto& c : cases) {
    app_.events().clear();
    // Taken before the call, since menus set by the setup and by earlier cases are in the count
    // too.
    const auto menus = app_.tray_menu_count(kTrayId);
    const std::string before = bytes("settings.json");
    save_tray_selection(app_, c.id);
    EXPECT_EQ(c.read(stored()), c.stored) << c.id;
    EXPECT_NE(bytes("settings.json"), before) << c.id;
    // The whole list is compared, so a missing, repeated or reordered event fails as well.
    EXPECT_EQ(config_events(),
              (std::vector<std::string>{"settings-changed", "scenarios-changed", "config-changed"}))
        << c.id;
    EXPECT_EQ(app_.tray_menu_count(kTrayId), menus + 1) << c.id;
  }
  // The last menu must show the sum of all the cases: the second provider and scenarios are
  // checked, and "raw" is checked because "fancy" ended up as that.
  EXPECT_TRUE(item("tray-provider:p2").checked);
  EXPECT_FALSE(item("tray-provider:p1").checked);
  EXPECT_TRUE(item("tray-voice-scenario:v2").checked);
  EXPECT_TRUE(item("tray-selection-scenario:s2").checked);
  EXPECT_TRUE(item("tray-voice-engine:raw").checked);
}

// Three kinds of id lead to no save: the value already stored (p1, v1, s1, "@system", "raw"), a
// value that does not exist (p2 once removed, "zz", "removed", "unknown") and an empty value after
// the prefix. Each still sets one new menu.
TEST_F(TrayChoice, NothingToSaveOnlyRebuildsTheMenu) {
  // Shows that p2 was in the menu as built, so choosing it below is a click on an item that has
  // since become stale.
  ASSERT_TRUE(item("tray-provider:p2").id == "tray-provider:p2");
  // The provider goes after the menu was built.
  providers_->configs = {provider("p1", "One")};
  store::invalidate_settings_cache(app_);
  const std::string before = bytes("settings.json");
  for (const std::string id :
       {"tray-provider:p1", "tray-provider:p2", "tray-voice-scenario:v1", "tray-voice-scenario:zz",
        "tray-selection-scenario:s1", "tray-audio-input:@system", "tray-audio-input:",
        "tray-voice-engine:raw", "tray-voice-engine:", "tray-stt-model:removed", "unknown"}) {
    // The count must rise by one for each id even though no event is emitted and the file keeps
    // its bytes.
    const auto menus = app_.tray_menu_count(kTrayId);
    save_tray_selection(app_, id);
    EXPECT_EQ(app_.tray_menu_count(kTrayId), menus + 1) << id;
    EXPECT_TRUE(config_events().empty()) << id;
    EXPECT_EQ(bytes("settings.json"), before) << id;
  }
  // Searched directly and not through the fixture's lookup, which would record a failure for the
  // very absence expected here.
  menu_ = app_.tray_icon(kTrayId)->menu;
  EXPECT_EQ(shell::find_menu_item(menu_, "tray-provider:p2"), nullptr);
}

TEST_F(TrayChoice, AnInstalledModelIsCheckedThenChosen) {
  fs::create_directories(dir_ / "stt");
  // A link puts a loadable model into the data directory without copying it.
  fs::create_directory_symlink(PARLIX_DEFAULT_STT_MODEL_DIR, dir_ / "stt" / "packed");
  supervisor::SupervisorOptions options;
  options.worker_executable = fs::path(PARLIX_VOICE_WORKER_BIN);
  // The save checks a model before storing it, so this test needs a supervisor with the real
  // worker program.
  state_.supervisor = supervisor::VoiceWorkerSupervisor::create(options);
  save_tray_selection(app_, "tray-stt-model:packed");
  const auto path = stored().stt_model_path.configured_path();
  ASSERT_TRUE(path);
  // Compared as model paths, not as text, so another spelling of the same directory would also be
  // accepted.
  EXPECT_TRUE(commands::models::same_model_path(*path, dir_ / "stt" / "packed")) << *path;
  EXPECT_EQ(config_events(),
            (std::vector<std::string>{"settings-changed", "scenarios-changed", "config-changed"}));
  // The tooltip takes the last component of the stored path, so the link's own name must have been
  // kept.
  EXPECT_EQ(app_.tray_icon(kTrayId)->tooltip, "Parlix — packed");

  // Chosen again: nothing to save.
  app_.events().clear();
  const std::string before = bytes("settings.json");
  save_tray_selection(app_, "tray-stt-model:packed");
  EXPECT_TRUE(config_events().empty());
  EXPECT_EQ(bytes("settings.json"), before);
}

// Expects a refused save to leave the model unset and emit no configuration event, yet still to
// log one warning and set one menu.
TEST_F(TrayChoice, AFailedSaveIsLoggedAndTheMenuShowsTheStoredState) {
  // The model is installed but does not load: the save's check refuses it.
  fs::create_directories(dir_ / "stt" / "broken");
  parlix::testing::write_file(dir_ / "stt" / "broken" / "model.gguf", "not a model");
  LogCapture logs("parlix_lib::tray");
  const auto menus = app_.tray_menu_count(kTrayId);
  save_tray_selection(app_, "tray-stt-model:broken");
  EXPECT_FALSE(stored().stt_model_path.is_configured());
  const auto warnings = logs.warnings();
  // Stops the test on a wrong count, because the next check reads the first element.
  ASSERT_EQ(warnings.size(), 1u);
  // Just the prefix is compared; the reason after it comes from the model check.
  EXPECT_TRUE(warnings[0].starts_with("tray: failed to save selection: ")) << warnings[0];
  EXPECT_EQ(app_.tray_menu_count(kTrayId), menus + 1);
  EXPECT_TRUE(config_events().empty());
  EXPECT_EQ(app_.tray_icon(kTrayId)->tooltip, "Parlix — model not set");
}

// The click is handed to the runtime's blocking pool, so this thread can hold the lock while the
// choice waits. Run on the calling thread, the choice would wait for a lock that the same thread
// holds.
TEST_F(TrayChoice, AChoiceWaitsForTheConfigurationSaveLock) {
  auto held = state_.config_save_lock.lock();
  ASSERT_TRUE(app_.click_tray_item(kTrayId, "tray-provider:p2"));
  // One waiter means the choice has reached the lock, so the p1 read next is a value protected by
  // it and not merely a click that has not started.
  ASSERT_TRUE(eventually([&] { return state_.config_save_lock.waiting() == 1; }));
  EXPECT_EQ(stored().default_provider_id, "p1");
  held.unlock();
  // Polled, because the save finishes on another thread some time after the unlock.
  EXPECT_TRUE(eventually([&] { return stored().default_provider_id == "p2"; }));
}

// The snapshot is changed in memory to p2 so that the refused menu differs from the shown one;
// with equal menus the last comparison would pass even if the new menu had been set.
TEST_F(TrayChoice, ARefusedMenuKeepsTheOldOne) {
  LogCapture logs("parlix_lib::tray");
  const auto before = app_.tray_icon(kTrayId)->menu;
  app_.fail_trays_with("menu refused");
  auto snapshot = store::load_runtime_config_snapshot(app_);
  snapshot.settings.default_provider_id = "p2";
  rebuild_tray_menu(app_, snapshot);
  EXPECT_EQ(logs.warnings(),
            std::vector<std::string>{"tray: failed to rebuild menu: menu refused"});
  EXPECT_EQ(app_.tray_icon(kTrayId)->menu, before);
}

// Uses a shell of its own because the fixture's setup already builds an icon. The window icon is
// removed before the shell is made from the context, and the build must then return an error and
// leave no tray icon behind.
TEST(TrayBuild, NeedsTheDefaultWindowIcon) {
  assets::EmbeddedAssets assets;
  auto context = *app_context::build_app_context(assets);
  context.default_window_icon.reset();
  app_state::AppState state;
  shell::HeadlessApp app(context, state);
  parlix::testing::TempDir tmp;
  ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  EXPECT_EQ(build_tray(app), std::unexpected(std::string("default window icon not found")));
  EXPECT_FALSE(app.tray_icon(kTrayId));
}

// ---- Last message ------------------------------------------------------------------------

using history_commands::CopyTarget;
using history_commands::testing::fixture_entry;

// A run with the given id and result over the shared test values. No result stands for a run that
// produced no text; the origin is live unless stated.
history::Run live_run(std::string id, std::optional<std::string> result,
                      history::Origin origin = history::Origin::Live) {
  history::Run run = history::testing::test_run();
  run.id = std::move(id);
  run.result = std::move(result);
  run.origin = origin;
  return run;
}

// The same setup under a second suite name for the history tests.
class TrayLastMessage : public TrayChoice {};

// Results are tried from the newest live run: "u2" wins over "u1". A result of whitespace, or a
// run started from the history, is passed over for recognition "r1"; when that is blank too, the
// error text is returned.
TEST_F(TrayLastMessage, TakesTheNewestLiveText) {
  struct Case {
    std::string name;
    std::function<void(history::HistoryEntry&)> edit;
    // Either the copy target expected or the exact error text.
    std::expected<CopyTarget, std::string> target;
  };
  const std::vector<Case> cases{
      {"a live run",
       [](auto& e) {
         e.runs = {live_run("u1", "done"), live_run("u2", "later")};
       },
       CopyTarget{CopyTarget::Kind::Run, "u2"}},
      {"whitespace run gives the recognition", [](auto& e) { e.runs = {live_run("u1", " \n\t")}; },
       CopyTarget{CopyTarget::Kind::Recognition, "r1"}},
      {"a history run is ignored",
       [](auto& e) { e.runs = {live_run("u1", "re-run", history::Origin::History)}; },
       CopyTarget{CopyTarget::Kind::Recognition, "r1"}},
      {"nothing with text",
       [](auto& e) {
         e.recognitions[0].text = "  ";
         e.runs = {live_run("u1", std::nullopt)};
       },
       std::unexpected(std::string(kEntryWithoutText))},
  };
  for (const auto& c : cases) {
    // A new directory and history per case, so no entry of an earlier case can be taken for the
    // newest.
    parlix::testing::TempDir root;
    history_commands::testing::SeededHistory history(state_, root.path());
    // A second entry is present to show that a choice is made; the id checked below must be that
    // of the edited one.
    history.seed(fixture_entry(9));
    auto newest = fixture_entry(1);
    c.edit(newest);
    history.seed(newest);
    history.start();
    auto found = last_message(history.handle());
    if (c.target) {
      ASSERT_TRUE(found) << c.name << ": " << found.error();
      EXPECT_EQ(found->first.id, newest.id) << c.name;
      EXPECT_EQ(found->second, *c.target) << c.name;
    } else {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error(), c.target.error()) << c.name;
    }
  }
}

// The same empty history is copied twice, first idle and then during a dictation, so the flow's
// state alone decides whether the notice is sent.
TEST_F(TrayLastMessage, AnEmptyHistoryIsANoticeOnlyWhileNoDictationRuns) {
  parlix::testing::TempDir root;
  history_commands::testing::SeededHistory history(state_, root.path());
  history.start();
  EXPECT_EQ(last_message(history.handle()), std::unexpected(std::string(kHistoryEmpty)));
  app_context::WindowConfig bar;
  bar.label = "main";
  bar.url = "/";
  ASSERT_TRUE(app_.create_window(bar));
  LogCapture logs("parlix_lib::tray");
  copy_last_message(app_);
  EXPECT_TRUE(logs.has("tray: last message not copied: дневник пуст"));
  const auto notices = app_.events().emitted("flow-notice");
  ASSERT_EQ(notices.size(), 1u);
  // The "error" field is itself JSON text with a code and an English fallback, unlike the plain
  // text written to the log.
  EXPECT_EQ(
      nlohmann::json::parse(notices[0].payload)["error"],
      R"({"code":"history.copy_empty","fallback":"The latest history entry has no text to copy."})");

  // While a dictation runs the notice would cover its record bar: it is dropped.
  app_.events().clear();
  {
    // The inner block gives the controller's lock back before the copy runs, while the started
    // session stays active.
    auto flow = state_.flow_controller.lock();
    ASSERT_TRUE(flow);
    ASSERT_TRUE((*flow)->start_session(flow::FlowSelectionSnapshot{},
                                       flow::FlowPhase::RecordingForScenario, ScenarioKind::Voice));
  }
  copy_last_message(app_);
  EXPECT_TRUE(app_.events().emitted("flow-notice").empty());
}

}  // namespace selection_test
}  // namespace parlix::tray
