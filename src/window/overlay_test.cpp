/*
 * Runs the overlay window functions against a test shell whose requests can be refused, and checks
 * the window's state, the recorded shell calls, the log and the owner numbers. Much of what is
 * tested happens in event handlers or worker threads, so the log lines serve as evidence that a
 * step ran, and for which owner. Several tests close and recreate the window to show that what
 * belongs to an old owner ends without touching the new one.
 */
#include "window/overlay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "window/test_support.hpp"

namespace parlix::window {
namespace overlay_test {

using ::testing::Contains;
using testing::eventually;
using ::testing::HasSubstr;

class Overlay : public testing::WindowFixture {};

TEST_F(Overlay, CreationTakesOwnerOneHiddenAndASecondCallOnlyConfiguresAgain) {
  ASSERT_TRUE(create_main_overlay_window(app_));
  EXPECT_EQ(CURRENT_MAIN_WINDOW_OWNER.load(), 1u);
  EXPECT_EQ(NEXT_MAIN_WINDOW_OWNER.load(), 2u);
  const auto bar = main_state();
  EXPECT_FALSE(bar.visible);
  EXPECT_FALSE(bar.focused);
  EXPECT_FALSE(bar.decorated);
  EXPECT_FALSE(bar.resizable);
  EXPECT_TRUE(bar.always_on_top);
  EXPECT_TRUE(bar.visible_on_all_workspaces);
  EXPECT_TRUE(bar.skip_taskbar);
  EXPECT_EQ(bar.title, "Parlix");
  EXPECT_EQ(bar.size, (shell::Size{375, 90}));
  EXPECT_EQ(bar.url, "parlix://localhost/");
  EXPECT_TRUE(log_.has("[record-bar] observer installed owner=1 ns_window=0x"));

  ASSERT_TRUE(create_main_overlay_window(app_));
  // The next number is still 2, so the second call took no new owner.
  EXPECT_EQ(NEXT_MAIN_WINDOW_OWNER.load(), 2u);
  EXPECT_EQ(CURRENT_MAIN_WINDOW_OWNER.load(), 1u);
  // The native set-up runs again for the same owner and must leave the installed observer in
  // place, which is why the overlay call is counted twice but the creation once.
  EXPECT_TRUE(log_.has("[record-bar] observer install skipped owner=1"));
  const auto calls = app_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create main"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "overlay main"), 2);

  // One pair of workers: each ends once when its window goes.
  ASSERT_TRUE(app_.close_window("main"));
  // The workers end on their own some time after the window closes, so their log lines are waited
  // for rather than expected at once.
  EXPECT_TRUE(eventually([&] {
    return log_.has("cursor-worker exit owner=1") && log_.has("quiet-worker exit owner=1");
  }));
  // The counts are taken after the shutdown, so an exit line logged a second time up to then would
  // be found as well.
  runtime_.shutdown();
  EXPECT_EQ(log_.count("cursor-worker exit"), 1u);
  EXPECT_EQ(log_.count("quiet-worker exit"), 1u);
}

TEST_F(Overlay, EachRefusedStepOfTheCreationAnswersItsOwnText) {
  struct Case {
    shell::WindowRequest request;
    std::string expected;
    bool window_exists;
  };
  // The cases follow the order of the steps in the creation. Only the refused creation leaves no
  // window; the later two fail in the configuration, when the window already exists.
  for (const auto& c : {
           Case{shell::WindowRequest::Create, "Не удалось создать overlay-окно Parlix: refused",
                false},
           Case{shell::WindowRequest::AllWorkspaces,
                "Не удалось включить показ Parlix на всех рабочих столах: refused", true},
           Case{shell::WindowRequest::MainTask,
                "Не удалось запланировать настройку native NSWindow Parlix: refused", true},
       }) {
    SCOPED_TRACE(c.expected);
    // The window left by the case before must go, or the call would only configure it and take no
    // new owner.
    if (app_.has_window("main")) {
      ASSERT_TRUE(app_.close_window("main"));
    }
    app_.refuse_requests("main", c.request, "refused");
    // The next number before the call is the one the call takes, so it must be the current owner
    // afterwards.
    const auto before = NEXT_MAIN_WINDOW_OWNER.load();
    const auto made = create_main_overlay_window(app_);
    // Lifts the refusal, so that the next case meets only its own.
    app_.refuse_requests("main", c.request, std::nullopt);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.expected);
    EXPECT_EQ(app_.has_window("main"), c.window_exists);
    // The new owner stays current, with or without a window.
    EXPECT_EQ(CURRENT_MAIN_WINDOW_OWNER.load(), before);
  }
}

TEST_F(Overlay, ARefusedKeepAboveOnlyWarns) {
  app_.refuse_requests("main", shell::WindowRequest::AlwaysOnTop, "no keep-above");
  ASSERT_TRUE(create_main_overlay_window(app_));
  EXPECT_THAT(log_.warnings(),
              Contains("overlay: не удалось включить always-on-top: no keep-above"));
  // The native set-up comes after the keep-above step, so this call shows that the warning did not
  // end the configuration.
  EXPECT_THAT(app_.calls(), Contains("overlay main"));
}

TEST_F(Overlay, RetiringAnOwnerNeverClearsANewerOne) {
  ASSERT_TRUE(create_main_overlay_window(app_));
  ASSERT_TRUE(app_.close_window("main"));
  EXPECT_EQ(CURRENT_MAIN_WINDOW_OWNER.load(), 0u);
  ASSERT_TRUE(create_main_overlay_window(app_));
  ASSERT_EQ(CURRENT_MAIN_WINDOW_OWNER.load(), 2u);
  {
    // The inner block drops the lock before the state is locked again further down. The values
    // written here are marks that the release of owner 1 must leave alone.
    auto quiet = main_window_quiet_state().lock();
    ASSERT_TRUE(quiet);
    (*quiet)->active = true;
    (*quiet)->generation = 7;
  }
  release_main_window_owner(1);
  EXPECT_EQ(CURRENT_MAIN_WINDOW_OWNER.load(), 2u);
  auto quiet = main_window_quiet_state().lock();
  ASSERT_TRUE(quiet);
  // The activity flag and generation 7 survive, and the state still belongs to owner 2.
  EXPECT_EQ(**quiet, (QuietDragWorkerState{true, 7, std::nullopt, 2}));
}

TEST_F(Overlay, DestroyingTheBarRetiresItsOwnerAndItsObserver) {
  ASSERT_TRUE(create_main_overlay_window(app_));
  ASSERT_TRUE(app_.close_window("main"));
  EXPECT_EQ(CURRENT_MAIN_WINDOW_OWNER.load(), 0u);
  EXPECT_TRUE(log_.has("[record-bar] observer removed owner=1 ns_window=0x"));
  // The slot itself can still be locked; only the observer inside it is gone.
  auto observer = main_window_drag_end_observer().lock();
  ASSERT_TRUE(observer);
  EXPECT_FALSE((*observer)->has_value());
}

TEST_F(Overlay, MovesAreToldApartAndAPoisonedControllerIsLogged) {
  ASSERT_TRUE(create_main_overlay_window(app_));
  // The bar is moved once by the program and once as if by the user; only the second may be logged
  // as observed. The logical point (60, 70) comes back unchanged in physical pixels, so the scale
  // is 1 here.
  move_main_window_to_target(app_, "main", PhysicalPoint{40, 50}, "restore");
  EXPECT_TRUE(log_.has("[record-bar] move origin=programmatic point=(40, 50)"));
  ASSERT_TRUE(app_.move_by_user("main", shell::Point{60, 70}));
  EXPECT_TRUE(log_.has("[record-bar] move origin=observed point=(60, 70)"));
  EXPECT_EQ(controller().last_observed_position, (PhysicalPoint{60, 70}));

  // With the controller poisoned its lock fails, so the handler must log the error and return
  // without using the controller.
  poison(state_.record_bar_placement);
  ASSERT_TRUE(app_.move_by_user("main", shell::Point{80, 90}));
  EXPECT_THAT(log_.errors(), Contains(HasSubstr("[record-bar] moved lock failure: ")));
  EXPECT_THAT(log_.errors(), Contains(HasSubstr("record bar placement")));
}

TEST_F(Overlay, CornersAreRoundedOnTheEventLoopAndZeroGivesTheRectangleBack) {
  ASSERT_TRUE(create_main_overlay_window(app_));
  ASSERT_TRUE(round_window_corners(app_, "main", 12));
  EXPECT_EQ(app_.corner_radius("main"), 12);
  ASSERT_TRUE(round_window_corners(app_, "main", 0));
  EXPECT_EQ(app_.corner_radius("main"), 0);

  // The task on the event loop is requested without a window label, so the refusal is registered
  // under an empty one.
  app_.refuse_requests("", shell::WindowRequest::MainTask, "loop gone");
  const auto refused = round_window_corners(app_, "main", 8);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Не удалось запланировать скругление окна: loop gone");
  // The refused task never ran, so the radius is still the 0 set before and not 8.
  EXPECT_EQ(app_.corner_radius("main"), 0);
}

TEST_F(Overlay, TheDockIconIsTheSettingsWindowsTaskbarEntry) {
  // Hiding the Dock icon must set skip-taskbar, and showing it must clear the flag again.
  ASSERT_TRUE(apply_dock_visibility(app_, false));
  EXPECT_TRUE(app_.window_state("settings")->skip_taskbar);
  ASSERT_TRUE(apply_dock_visibility(app_, true));
  EXPECT_FALSE(app_.window_state("settings")->skip_taskbar);
  EXPECT_TRUE(apply_overlay_activation_policy(app_));

  app_.refuse_requests("settings", shell::WindowRequest::SkipTaskbar, "no hint");
  const auto refused = apply_dock_visibility(app_, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Не удалось применить видимость Dock: no hint");

  // Without the settings window there is no taskbar entry to change.
  ASSERT_TRUE(app_.close_window("settings"));
  // The refusal set above is still in force, so success also shows that no skip-taskbar request
  // was made for the missing window.
  EXPECT_TRUE(apply_dock_visibility(app_, false));
}

}  // namespace overlay_test
}  // namespace parlix::window
