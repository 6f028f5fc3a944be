/*
 * Checks showing, hiding and focus release of the record bar and the opening and closing of the
 * settings window against a test shell. The fixture swaps the process-wide settings activities for
 * ones that write each step into a list, so the order of the wind-down can be compared. A counting
 * platform with a chosen front pid drives the focus wait. Refusals set on the shell force the
 * error paths, and the results are read from window states, the shell's call list, sent events and
 * log lines.
 */
#include "window/visibility.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapters/testing/doubles.hpp"
#include "window/test_support.hpp"

namespace parlix::window {
namespace visibility_test {

using record_bar_placement::PlacementVersion;
using record_bar_placement::RecordBarMode;
using record_bar_placement::RecordBarPlacement;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Notes each step of the wind-down in the shared call list of the test, and can fail the resume.
class RecordingActivities final : public SettingsActivities {
 public:
  explicit RecordingActivities(std::function<void(std::string)> note) : note_(std::move(note)) {}
  void stop_hotkey_capture() override { note_("stop hotkey capture"); }
  std::expected<void, std::string> resume_hotkeys(shell::App&, app_state::AppState&) override {
    // The step is noted before it fails, so the list shows it was reached either way.
    note_("resume hotkeys");
    if (resume_error) return std::unexpected(*resume_error);
    return {};
  }
  void release_mic_monitor(app_state::AppState&) override { note_("release mic monitor"); }
  void quiesce_history_jobs(app_state::AppState&) override { note_("quiesce history jobs"); }

  std::optional<std::string> resume_error;

 private:
  std::function<void(std::string)> note_;
};

// Counts the front-application queries.
class CountingPlatform final : public adapters::PlatformLike {
 public:
  explicit CountingPlatform(std::int32_t front_pid) : front_pid_(front_pid) {}
  std::string get_frontmost_app() const override { return "front"; }
  adapters::AppTarget get_frontmost_target() const override {
    ++queries;
    return adapters::AppTarget{"front", std::nullopt, front_pid_};
  }
  void cg_copy() const override {}
  std::expected<std::optional<adapters::PrimaryRestore>, std::string> cg_paste() const override {
    return std::nullopt;
  }
  bool check_accessibility() const override { return true; }
  bool request_accessibility() const override { return true; }
  bool secure_input_active() const override { return false; }
  std::uint64_t modifier_flags() const override { return 0; }
  std::expected<std::vector<std::uint32_t>, std::string> keys_down() const override {
    return std::vector<std::uint32_t>{};
  }
  std::expected<std::optional<std::string>, std::string> front_selection_text() const override {
    return std::nullopt;
  }

  mutable std::atomic<int> queries{0};

 private:
  std::int32_t front_pid_;
};

// Installs the recording activities for the whole test. The constructor body runs after
// activities_ is built, and the destructor body puts nullptr back before the members go, so the
// process-wide pointer does not keep a callback into a dead fixture.
class Visibility : public testing::WindowFixture {
 protected:
  Visibility() { window::install_settings_activities(activities_); }
  ~Visibility() override { window::install_settings_activities(nullptr); }

  void note(std::string what) {
    std::lock_guard lock(notes_mutex_);
    notes_.push_back(std::move(what));
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(notes_mutex_);
    return notes_;
  }
  // The shell's calls on `label`'s window, in order.
  std::vector<std::string> calls_on(std::string_view label) {
    std::vector<std::string> out;
    for (const auto& call : app_.calls()) {
      // Calls are text such as "show-inactive main" or "skip-taskbar settings true": the label
      // stands last or between blanks, and requiring the blanks keeps it from matching part of a
      // longer word.
      if (call.ends_with(" " + std::string(label)) ||
          call.find(" " + std::string(label) + " ") != std::string::npos) {
        out.push_back(call);
      }
    }
    return out;
  }
  std::vector<std::string> visibility_events() {
    std::vector<std::string> out;
    for (const auto& e : app_.events().emitted("settings-visibility")) out.push_back(e.payload);
    return out;
  }

  std::mutex notes_mutex_;
  std::vector<std::string> notes_;
  std::shared_ptr<RecordingActivities> activities_ =
      std::make_shared<RecordingActivities>([this](std::string what) { note(std::move(what)); });
};

TEST_F(Visibility, TheBarIsShownWithoutActivationAndTakesEscape) {
  ASSERT_TRUE(create_main_overlay_window(app_));
  ASSERT_TRUE(show_overlay_window(app_, "main"));
  EXPECT_TRUE(main_state().visible);
  EXPECT_FALSE(main_state().focused);
  EXPECT_TRUE(escape_registered());
  EXPECT_THAT(calls_on("main"), Contains("show-inactive main"));
  EXPECT_THAT(calls_on("main"), Not(Contains("focus main")));
  // Level 101 is the keep-above case, and 329 is 257 for sticky plus 64 and 8 for the two skip
  // flags, so this one line shows that all four overlay states are held.
  EXPECT_TRUE(log_.has("main overlay: shown level=101 behavior=329 on_active_space=true"));

  // The empty label goes with a main-loop task, which belongs to no window. The refusal's text
  // must come back behind the function's own prefix.
  app_.refuse_requests("", shell::WindowRequest::MainTask, "loop gone");
  const auto refused = show_overlay_window_after_delivery(app_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Не удалось запланировать показ native NSWindow Parlix: loop gone");
}

TEST_F(Visibility, WithoutTheBarTheShowAfterDeliveryTakesNoEscape) {
  EXPECT_TRUE(show_overlay_window_after_delivery(app_));
  EXPECT_FALSE(escape_registered());
}

TEST_F(Visibility, AHideForOutputDuringADragSavesTheBarWhereItWasAndReleasesEscape) {
  ASSERT_TRUE(create_main_overlay_window(app_));
  // The window stands at 100,100 but the drag below ends at 300,200, so the saved centre tells
  // which was used: 487,245 comes from the drag, while the window's position would give 287,145.
  ASSERT_TRUE(app_.set_window_position("main", shell::Point{100, 100}));
  ASSERT_TRUE(show_overlay_window(app_, "main"));
  ASSERT_TRUE(escape_registered());
  {
    // The braces drop the controller's lock before hide_main_window_for_output takes it again.
    auto c = state_.record_bar_placement.lock();
    ASSERT_TRUE(c);
    (*c)->bar_size = BarSize{375, 90};
    record_bar_placement::CursorDragState drag;
    drag.generation = 4;
    drag.last_point = PhysicalPoint{300, 200};
    drag.moved = true;
    (*c)->drag = drag;
  }
  ASSERT_TRUE(hide_main_window_for_output(app_, state_));
  EXPECT_FALSE(main_state().visible);
  EXPECT_FALSE(escape_registered());
  EXPECT_TRUE(log_.has("[record-bar] hidden candidate_present=true"));
  EXPECT_TRUE(log_.has("persist.success reason=hide-output"));
  // The bar's centre: 300 + 375 / 2, 200 + 90 / 2.
  EXPECT_EQ(stored_placement(), (RecordBarPlacement{PlacementVersion::PhysicalV2,
                                                    RecordBarMode::Free, 487, 245, std::nullopt}));
  // The hide must end the drag itself and remember its generation, 4, as finished; no pointer
  // release is simulated.
  EXPECT_FALSE(controller().drag);
  EXPECT_EQ(controller().finished_drag_generation, 4u);
}

TEST_F(Visibility, AHideWithoutTheBarStillFlushesAndSucceeds) {
  {
    // Finding this queued Top placement in the store afterwards proves that the flush does not
    // depend on the window.
    auto c = state_.record_bar_placement.lock();
    ASSERT_TRUE(c);
    (void)(*c)->queue_candidate(RecordBarPlacement{PlacementVersion::PhysicalV2, RecordBarMode::Top,
                                                   std::nullopt, std::nullopt, std::nullopt});
  }
  EXPECT_TRUE(hide_main_window_for_output(app_, state_));
  EXPECT_EQ(stored_placement()->mode, RecordBarMode::Top);

  ASSERT_TRUE(create_main_overlay_window(app_));
  app_.refuse_requests("main", shell::WindowRequest::Hide, "no hide");
  const auto refused = hide_main_window_for_output(app_, state_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Не удалось скрыть окно Parlix: no hide");
}

TEST_F(Visibility, TheFocusReleaseWaitEndsAtOnceWhenAnotherApplicationIsInFront) {
  // Any pid but this process's own will do. One query means the loop ended on its first test,
  // without a sleep.
  const CountingPlatform other(::getpid() + 1);
  await_overlay_focus_release(other);
  EXPECT_EQ(other.queries.load(), 1);
  EXPECT_FALSE(overlay_is_frontmost(other));
  EXPECT_THAT(log_.warnings(), IsEmpty());
}

TEST_F(Visibility, TheFocusReleaseWaitGivesUpAfterTwoHundredMilliseconds) {
  const CountingPlatform ours(::getpid());
  // This makes the first query, so a count above two further down means the wait itself asked at
  // least twice.
  EXPECT_TRUE(overlay_is_frontmost(ours));
  await_overlay_focus_release(ours);
  // Every 5 ms for 200 ms: many queries, not a fixed number.
  EXPECT_GT(ours.queries.load(), 2);
  EXPECT_THAT(log_.warnings(), ElementsAre("overlay still frontmost after 200 ms;" +
                                           std::string(18, ' ') + "dispatching paste anyway"));
}

TEST_F(Visibility, OpeningTheSettingsShowsAndFocusesItAndSaysSoOnce) {
  // Starts without a taskbar entry, so the false below shows that open_settings_window brought it
  // back.
  ASSERT_TRUE(app_.set_skip_taskbar("settings", true));
  open_settings_window(app_);
  const auto settings = app_.window_state("settings");
  EXPECT_TRUE(settings->visible);
  EXPECT_TRUE(settings->focused);
  EXPECT_FALSE(settings->skip_taskbar);
  EXPECT_THAT(visibility_events(), ElementsAre("true"));
  EXPECT_TRUE(log_.has("open_settings_window: opening settings"));
}

TEST_F(Visibility, ARefusedShowOfTheSettingsSaysNothingButStillAsksForFocus) {
  app_.refuse_requests("settings", shell::WindowRequest::Show, "no show");
  open_settings_window(app_);
  EXPECT_THAT(visibility_events(), IsEmpty());
  EXPECT_THAT(log_.errors(), Contains("open_settings_window: show failed: no show"));
  EXPECT_THAT(calls_on("settings"), Contains("focus settings"));

  // Closing the window reaches the early return: with no settings window the function logs and
  // leaves before asking for a show or focus.
  ASSERT_TRUE(app_.close_window("settings"));
  open_settings_window(app_);
  EXPECT_THAT(log_.errors(), Contains("open_settings_window: settings window not found"));
}

TEST_F(Visibility, ClosingTheSettingsWindsDownInOrderAndHidesTheTaskbarEntryFirst) {
  // hideFromDock true turns into visibility false and so into "skip-taskbar settings true" in the
  // call list. The window is shown first so that its hidden state at the end proves something.
  write_settings(json::Value{{"hideFromDock", true}});
  ASSERT_TRUE(app_.show_window("settings"));
  // The failing resume must not cut the wind-down short: all four notes are expected below.
  activities_->resume_error = "tap gone";
  ASSERT_TRUE(close_settings(app_, state_));
  EXPECT_THAT(notes(), ElementsAre("stop hotkey capture", "resume hotkeys", "release mic monitor",
                                   "quiesce history jobs"));
  EXPECT_THAT(log_.errors(), Contains("quiesce_settings: resume_hotkeys failed: tap gone"));
  const auto calls = calls_on("settings");
  const auto skip = std::find(calls.begin(), calls.end(), "skip-taskbar settings true");
  const auto hide = std::find(calls.begin(), calls.end(), "hide settings");
  // Both calls must be found before their order is compared: with the hide missing, its end
  // iterator would satisfy the comparison too.
  ASSERT_NE(skip, calls.end());
  ASSERT_NE(hide, calls.end());
  EXPECT_LT(skip, hide);
  EXPECT_FALSE(app_.window_state("settings")->visible);
  EXPECT_THAT(visibility_events(), ElementsAre("false"));
}

TEST_F(Visibility, ARefusedHideOfTheSettingsAnswersTheShellsTextAndSaysNothing) {
  app_.refuse_requests("settings", shell::WindowRequest::Hide, "no hide");
  const auto refused = close_settings(app_, state_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Не удалось скрыть окно настроек: no hide");
  EXPECT_THAT(visibility_events(), IsEmpty());

  // A refused taskbar entry stops the close before the window is touched.
  app_.refuse_requests("settings", shell::WindowRequest::SkipTaskbar, "no hint");
  // The Hide refusal is still in force, so getting the Dock text proves that the close stopped at
  // the earlier step.
  const auto dock = close_settings(app_, state_);
  ASSERT_FALSE(dock);
  EXPECT_EQ(dock.error(), "Не удалось применить видимость Dock: no hint");

  // Without a settings window there is nothing to close.
  app_.refuse_requests("settings", shell::WindowRequest::Hide, std::nullopt);
  // The taskbar refusal stays set, so success here also needs apply_dock_visibility to accept a
  // missing window.
  ASSERT_TRUE(app_.close_window("settings"));
  EXPECT_TRUE(close_settings(app_, state_));
}

TEST_F(Visibility, TheFlowReachesTheBarThroughTheInstalledRecordBar) {
  ASSERT_TRUE(create_main_overlay_window(app_));
  state_.record_bar =
      std::make_shared<OverlayRecordBar>(std::make_shared<const CountingPlatform>(::getpid() + 1));
  // Calling through the base reference checks that the overrides reach the functions in the
  // namespace. The platform reports another pid, so the bar counts as not in front even while it
  // is visible.
  flow::RecordBarWindow& bar = *state_.record_bar;
  bar.position_main_window(app_);
  ASSERT_TRUE(bar.show_overlay_window(app_));
  EXPECT_TRUE(main_state().visible);
  EXPECT_FALSE(bar.overlay_is_frontmost(app_));
  ASSERT_TRUE(bar.hide_main_window_for_output(app_, state_));
  EXPECT_FALSE(main_state().visible);
  ASSERT_TRUE(bar.show_overlay_window_after_delivery(app_));
  EXPECT_TRUE(main_state().visible);
  bar.open_settings_window(app_);
  EXPECT_TRUE(app_.window_state("settings")->visible);
}

}  // namespace visibility_test
}  // namespace parlix::window
