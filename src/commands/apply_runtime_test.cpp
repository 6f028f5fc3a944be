/*
 * Tests the runtime apply, the snap rollback and the tray comparison on a fixture application
 * whose data directory is temporary. The tests build two snapshots that differ in chosen fields,
 * apply the change, and then read the effects from the controller, the hotkey plugin's calls, the
 * scenario revision, the log or the worker's pid. The speech worker tests start a real worker
 * process and load real model files, and the last of them also goes through the full save.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "commands/config.hpp"
#include "health/health.hpp"
#include "hotkey_registry/test_support.hpp"
#include "parlix_test_paths.hpp"
#include "record_bar_placement/controller.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/test_support.hpp"
#include "supervisor/supervisor.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "window/overlay.hpp"

namespace parlix::commands::config {
namespace apply_runtime_test {

namespace fs = std::filesystem;
namespace rbp = record_bar_placement;
using settings::Settings;

// The version is fixed, so two snapshots differ only in the settings and scenarios a test passes
// in.
RuntimeConfigSnapshot snapshot_of(Settings settings,
                                  std::vector<scenarios::Scenario> scenarios = {}) {
  return RuntimeConfigSnapshot{
      .settings = std::move(settings), .scenarios = std::move(scenarios), .app_version = "1.0.0"};
}

// Starts from settings without hotkeys, so two of these differ in the snap flag at most and give
// the apply no hotkey change to act on.
Settings snapping(bool on) {
  Settings s = hotkey_registry::testing::no_hotkeys();
  s.snap_enabled = on;
  return s;
}

class ApplyRuntime : public hotkey_registry::testing::HotkeyFixture {
 protected:
  // Members are initialised before this body runs, so tmp_ and providers_ can be used here
  // although they are declared at the end of the class.
  ApplyRuntime() {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    fs::create_directories(tmp_.path() / "com.parlix");
    state_.provider_store = providers_;
  }

  // Both snapshots have an empty scenario list, so scenarios never count as changed through this
  // helper.
  error::Result<ApplyRuntimeConfigResult> apply(const Settings& from, const Settings& to) {
    return apply_runtime_config(app_, state_, snapshot_of(from), snapshot_of(to));
  }

  // The bar "main" at (x, y), snapped at the bottom, `size` known to the controller.
  void bar_at(double x, double y, std::optional<rbp::BarSize> size,
              rbp::RecordBarMode mode = rbp::RecordBarMode::Bottom) {
    // The window is created and moved before the controller is locked, as the window-moved handler
    // takes that lock too. A failed assertion here ends this helper and not the test that called
    // it.
    ASSERT_TRUE(app_.create_window(window::main_window_config()));
    ASSERT_TRUE(app_.set_window_position("main", shell::Point{x, y}));
    auto controller = state_.record_bar_placement.lock();
    ASSERT_TRUE(controller);
    rbp::RecordBarPlacement placement;
    placement.mode = mode;
    // A free placement carries its own coordinates; for a snapped mode they keep their defaults,
    // and the position comes from the window.
    if (mode == rbp::RecordBarMode::Free) {
      placement.x = static_cast<std::int32_t>(x);
      placement.y = static_cast<std::int32_t>(y);
    }
    (*controller)->initialize(placement);
    (*controller)->bar_size = size;
  }

  // Lets the looping tests create the bar anew for each case. The check is needed because no
  // window exists on the first pass.
  void close_bar() {
    if (app_.has_window("main")) {
      ASSERT_TRUE(app_.close_window("main"));
    }
  }

  // Returns a copy, and the lock is released as soon as it is made. Tests can thus compare the
  // state before and after an apply without holding the lock while the apply needs it.
  rbp::RecordBarPlacementController controller() { return **state_.record_bar_placement.lock(); }

  parlix::testing::TempDir tmp_;
  std::shared_ptr<settings_store::testing::FakeProviderStore> providers_ =
      std::make_shared<settings_store::testing::FakeProviderStore>();
};

// ---- Snapping ----------------------------------------------------------------------------------

TEST_F(ApplyRuntime, TurningSnapOffStagesAFreeCandidateAtTheBarsCentre) {
  // The expected centre is x = 100 + 300/2 = 250 and y = 700 + 80/2 = 740.
  bar_at(100, 700, rbp::BarSize{300, 80});
  const auto applied = apply(snapping(true), snapping(false));
  ASSERT_TRUE(applied) << applied.error().display();
  ASSERT_TRUE(applied->staged_snap_toggle);
  const auto c = controller();
  ASSERT_TRUE(c.pending);
  EXPECT_EQ(c.pending->mode, rbp::RecordBarMode::Free);
  EXPECT_EQ(c.pending->version, rbp::PlacementVersion::PhysicalV2);
  EXPECT_EQ(c.pending->x, 250);
  EXPECT_EQ(c.pending->y, 740);
  EXPECT_FALSE(c.pending->monitor);
  EXPECT_TRUE(c.dirty);
  EXPECT_EQ(c.pending_token, applied->staged_snap_toggle->candidate.token.value);
  // The observed position stays the window's top-left corner; only the candidate is converted to
  // the centre.
  EXPECT_EQ(c.last_observed_position, (rbp::PhysicalPoint{100, 700}));
}

// With no size there is no centre to compute, so the same bar yields (100,700) unchanged, and the
// version is what tells the two meanings apart.
TEST_F(ApplyRuntime, WithoutTheBarsSizeTheCandidateIsItsTopLeftInVersionOne) {
  bar_at(100, 700, std::nullopt);
  ASSERT_TRUE(apply(snapping(true), snapping(false)));
  const auto c = controller();
  ASSERT_TRUE(c.pending);
  EXPECT_EQ(c.pending->version, rbp::PlacementVersion::PhysicalV1);
  EXPECT_EQ(c.pending->x, 100);
  EXPECT_EQ(c.pending->y, 700);
}

TEST_F(ApplyRuntime, SnapOnAFreeBarOrNoKnownPositionStagesNothing) {
  struct Case {
    std::string name;
    bool from;
    bool to;
    bool window;
    rbp::RecordBarMode mode;
  };
  // Each row breaks a condition for staging: the switch goes the wrong way, the bar is already
  // free, no position is known, or snapping stays on.
  for (const auto& c : {Case{"snap on", false, true, true, rbp::RecordBarMode::Bottom},
                        Case{"free bar", true, false, true, rbp::RecordBarMode::Free},
                        Case{"nothing known", true, false, false, rbp::RecordBarMode::Bottom},
                        Case{"unchanged", true, true, true, rbp::RecordBarMode::Bottom}}) {
    close_bar();
    // The free-bar row leaves an observed position in the controller, so the row without a window
    // relies on initialize to forget it. Otherwise that position would be used to stage a
    // candidate.
    if (c.window) {
      bar_at(100, 700, rbp::BarSize{300, 80}, c.mode);
    } else {
      (*state_.record_bar_placement.lock())->initialize(rbp::RecordBarPlacement::bottom_default());
    }
    const auto before = controller();
    const auto applied = apply(snapping(c.from), snapping(c.to));
    ASSERT_TRUE(applied) << c.name;
    EXPECT_FALSE(applied->staged_snap_toggle) << c.name;
    EXPECT_EQ(controller().pending, before.pending) << c.name;
    EXPECT_EQ(controller().dirty, before.dirty) << c.name;
  }
}

TEST_F(ApplyRuntime, ARollbackPutsThePendingCandidateBackUnlessANewerOneCame) {
  parlix::testing::LogCapture log("parlix_lib::commands");
  for (const bool newer : {false, true}) {
    close_bar();
    bar_at(100, 700, rbp::BarSize{300, 80});
    // An earlier candidate is queued first so that the rollback has something to restore. Dirty is
    // then cleared by hand, because staging sets it and the test must see it return to false.
    rbp::RecordBarPlacement earlier = rbp::RecordBarPlacement::bottom_default();
    earlier.mode = rbp::RecordBarMode::Top;
    const auto earlier_candidate = (*state_.record_bar_placement.lock())->queue_candidate(earlier);
    (*state_.record_bar_placement.lock())->dirty = false;

    auto applied = apply(snapping(true), snapping(false));
    ASSERT_TRUE(applied && applied->staged_snap_toggle);
    // Queues a placement equal to the earlier one, which gets a token of its own. The rollback
    // must therefore decide by token and leave this candidate alone.
    if (newer) (void)(*state_.record_bar_placement.lock())->queue_candidate(earlier);
    const auto before_rollback = controller();
    // Cleared here so that the discarded= text found below comes from this pass.
    log.clear();
    rollback_staged_snap_toggle(**state_.record_bar_placement.lock(),
                                std::move(*applied->staged_snap_toggle));
    const auto c = controller();
    if (newer) {
      EXPECT_TRUE(c == before_rollback);
      EXPECT_TRUE(log.has("discarded=false"));
    } else {
      EXPECT_EQ(c.pending, earlier);
      EXPECT_EQ(c.pending_token, earlier_candidate.token.value);
      EXPECT_FALSE(c.dirty);
      EXPECT_TRUE(log.has("discarded=true"));
    }
  }
}

// ---- Hotkeys -----------------------------------------------------------------------------------

TEST_F(ApplyRuntime, HotkeysRegisterWhenTheyTheScenariosOrTheirHealthAskForIt) {
  // One hotkey is set so that a registration has something to send to the plugin, whose recorded
  // calls are how the test notices it.
  Settings s = hotkey_registry::testing::no_hotkeys();
  s.settings_hotkey = "Ctrl+Shift+F9";
  const std::vector<scenarios::Scenario> list{
      hotkey_registry::testing::scenario_with("s1", "Один", "")};
  // Only the title differs. Scenario lists are compared whole, so this is enough to register
  // again.
  auto renamed = list;
  renamed[0].title = "Другой";

  struct Case {
    std::string name;
    std::vector<scenarios::Scenario> to;
    bool paused;
    bool conflict_in_health;
    bool registers;
  };
  const std::vector<Case> cases{
      {"nothing changed", list, false, false, false},
      {"a scenario title changed", renamed, false, false, true},
      {"paused", renamed, true, false, false},
      {"a hotkey marked as a conflict", list, false, true, true},
  };
  for (const auto& c : cases) {
    // Calls and health are reset for each row, since an earlier registration may have left
    // entries. Empty health counts as fully registered, which is why the unchanged row expects no
    // calls.
    plugin_->clear_calls();
    **state_.hotkeys_paused.lock() = c.paused;
    (*state_.health.lock())->hotkeys.clear();
    if (c.conflict_in_health) {
      (*state_.health.lock())->hotkeys["settings"] =
          health::HotkeyStatus{health::HotkeyConflict{"taken", health::OpenHotkeySettings{}}};
    }
    const auto revision = state_.scenario_revision.load();
    const auto applied =
        apply_runtime_config(app_, state_, snapshot_of(s, list), snapshot_of(s, c.to));
    ASSERT_TRUE(applied) << c.name << ": " << applied.error().display();
    EXPECT_EQ(!plugin_->calls().empty(), c.registers) << c.name;
    EXPECT_EQ(state_.scenario_revision.load(), revision + 1) << c.name;
    // Without a registration the report must still equal a default one, so the caller can tell
    // that nothing was attempted.
    if (!c.registers) {
      EXPECT_EQ(applied->hotkey_report, HotkeyApplyReport{}) << c.name;
    }
  }
}

TEST_F(ApplyRuntime, AFailingCallStillRaisesTheRevision) {
  // The windows must exist for the taskbar request to be made at all. Refusing it for one of them
  // makes the first fallible step fail, before snapping or hotkeys are reached.
  ASSERT_TRUE(app_.create_configured_windows());
  app_.refuse_requests("settings", shell::WindowRequest::SkipTaskbar, "refused");
  Settings from = snapping(true);
  Settings to = from;
  to.hide_from_dock = true;
  const auto revision = state_.scenario_revision.load();
  const auto applied = apply(from, to);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(
      applied.error().display().starts_with("Internal: Не удалось применить видимость Dock: "))
      << applied.error().display();
  EXPECT_EQ(state_.scenario_revision.load(), revision + 1);
}

// ---- Tray --------------------------------------------------------------------------------------

TEST(TrayRebuildRequired, FollowsWhatTheMenuShows) {
  struct Case {
    std::string name;
    std::function<void(RuntimeConfigSnapshot&)> edit;
    bool required;
  };
  // The rows pair changes the comparison looks at with ones it ignores. A provider's name is
  // compared but its base URL is not, and appearance does not count.
  const std::vector<Case> cases{
      {"nothing", [](auto&) {}, false},
      {"uiLanguage", [](auto& s) { s.settings.ui_language = "en"; }, true},
      {"appearance", [](auto& s) { s.settings.appearance = "dark"; }, false},
      {"model",
       [](auto& s) { s.settings.stt_model_path = settings::SttModelSelection::Configured("/m"); },
       true},
      {"provider name", [](auto& s) { s.settings.providers[0].name = "Other"; }, true},
      {"provider key", [](auto& s) { s.settings.providers[0].base_url = "https://x"; }, false},
      {"default provider", [](auto& s) { s.settings.default_provider_id = "p2"; }, true},
      {"input device", [](auto& s) { s.settings.selected_audio_device = "usb"; }, true},
      {"voice engine", [](auto& s) { s.settings.audio_backend = "voice"; }, true},
      {"history", [](auto& s) { s.settings.history_enabled = true; }, true},
      {"tray scenario", [](auto& s) { s.settings.tray_voice_scenario_id = "x"; }, true},
      {"scenario title", [](auto& s) { s.scenarios[0].title = "x"; }, true},
  };
  // One provider and one scenario are needed because the edits index element 0 of each list.
  Settings base;
  providers::Provider provider;
  provider.id = "p1";
  provider.name = "One";
  base.providers = {provider};
  const auto from = snapshot_of(base, {hotkey_registry::testing::scenario_with("s", "S", "")});
  for (const auto& c : cases) {
    auto to = from;
    c.edit(to);
    EXPECT_EQ(tray_rebuild_required(from, to), c.required) << c.name;
  }
}

// ---- The speech worker -------------------------------------------------------------------------

class SpeechWorkerApply : public ApplyRuntime {
 protected:
  // Spawns the built worker program and checks that it has a pid, so a missing pid after an apply
  // means that the apply ended it.
  void SetUp() override {
    ApplyRuntime::SetUp();
    supervisor::SupervisorOptions options;
    options.worker_executable = fs::path(PARLIX_VOICE_WORKER_BIN);
    state_.supervisor = supervisor::VoiceWorkerSupervisor::create(options);
    ASSERT_TRUE(state_.supervisor->spawn_worker());
    ASSERT_TRUE(state_.supervisor->worker_pid());
  }

  Settings model(const fs::path& path) {
    Settings s = hotkey_registry::testing::no_hotkeys();
    s.stt_model_path = settings::SttModelSelection::Configured(path);
    return s;
  }

  const fs::path packed_ = PARLIX_DEFAULT_STT_MODEL_DIR;
  // Created with the fixture, before SetUp runs. The prefix also takes in the longer target under
  // which the validation line is logged.
  parlix::testing::LogCapture log_{"parlix_lib::commands"};
};

// The model path is the same on both sides, so the worker is killed for the new thread count and
// the function returns before validation.
TEST_F(SpeechWorkerApply, AThreadsChangeEndsTheWorkerWithoutValidation) {
  Settings from = model(packed_);
  Settings to = from;
  to.stt_threads = 2;
  ASSERT_TRUE(apply(from, to));
  EXPECT_FALSE(state_.supervisor->worker_pid());
  EXPECT_FALSE(log_.has("STT model validated"));
}

// Validation runs in a process of its own, so the supervisor still has no worker afterwards: the
// apply does not start one.
TEST_F(SpeechWorkerApply, ANewModelEndsTheWorkerAndIsValidated) {
  const auto applied = apply(hotkey_registry::testing::no_hotkeys(), model(packed_));
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_FALSE(state_.supervisor->worker_pid());
  EXPECT_TRUE(log_.has("STT model validated: " + packed_.string()));
}

// The model counts as changed, which kills the worker, but the new side has no path that could be
// validated.
TEST_F(SpeechWorkerApply, ClearingTheModelValidatesNothing) {
  ASSERT_TRUE(apply(model(packed_), hotkey_registry::testing::no_hotkeys()));
  EXPECT_FALSE(state_.supervisor->worker_pid());
  EXPECT_FALSE(log_.has("STT model validated"));
}

TEST_F(SpeechWorkerApply, AModelThatDoesNotLoadFailsTheSaveWhichAppliesTheStoredOneBack) {
  // The directory exists and holds a file with unusable content, so the failure comes from loading
  // the model and not from a missing path.
  const fs::path broken = tmp_.path() / "broken-model";
  fs::create_directories(broken);
  parlix::testing::write_file(broken / "model.gguf", "not a model");
  const auto applied = apply(hotkey_registry::testing::no_hotkeys(), model(broken));
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().display().starts_with(
      "Speech-to-text: Настройки не применены: модель не загрузилась: "))
      << applied.error().display();

  // Through the save: the error reaches the front end, and the reverse apply runs.
  const auto revision = state_.scenario_revision.load();
  // The scenarios are the stored ones and marked as not dirty, which leaves the model as the
  // change under test.
  SaveConfigurationPayload payload{.settings = model(broken),
                                   .scenarios = settings_store::load_scenarios(app_),
                                   .dirty_settings_keys = std::nullopt,
                                   .scenarios_dirty = false};
  const auto saved = save_configuration(app_, state_, payload);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(
      saved.error().starts_with("Speech-to-text: Настройки не применены: модель не загрузилась: "))
      << saved.error();
  // One step comes from the apply that fails and one from the reverse apply that follows it.
  EXPECT_EQ(state_.scenario_revision.load(), revision + 2);
  // The broken model must not remain in the stored settings, and no change event may be emitted
  // for a save that failed.
  EXPECT_FALSE(settings_store::load_settings_impl(app_).stt_model_path.is_configured());
  EXPECT_TRUE(app_.events().emitted("config-changed").empty());
}

}  // namespace apply_runtime_test
}  // namespace parlix::commands::config
