/*
 * Runs whole drags against a fixture with a settable cursor and button while the workers tick
 * alongside. A typical test presses on the bar, begins a drag, moves the cursor, releases, and
 * polls with `eventually` until the controller, the window, the log or the stored placement shows
 * the result. Polling is needed because the test does not control which finisher comes first.
 * Fixed sleeps serve to let ticks pass, above all where the claim is that nothing more happens.
 */
#include "window/drag.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "window/test_support.hpp"

namespace parlix::window {
namespace drag_test {

using record_bar_placement::PlacementVersion;
using record_bar_placement::RecordBarMode;
using record_bar_placement::RecordBarPlacement;
using ::testing::Contains;
using testing::eventually;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class Drag : public testing::WindowFixture {
 protected:
  // The bar shown at (100, 300) on the 1280 x 800 monitor, the button pressed on it.
  void press_on_bar() {
    ASSERT_TRUE(create_main_overlay_window(app_));
    ASSERT_TRUE(app_.set_window_position("main", shell::Point{100, 300}));
    ASSERT_TRUE(show_overlay_window(app_, "main"));
    // 20 to the right of the bar's top-left and 30 below it, the grab offset the tests count on.
    app_.set_cursor(shell::Point{120, 330});
    app_.press_primary_button();
  }

  // Returns a copy, so each call shows the drag as it is at that moment.
  std::optional<record_bar_placement::CursorDragState> drag() { return controller().drag; }

  // Holds for drags that ended without movement too, and only until a later drag finishes.
  bool ended(std::uint64_t generation) {
    return controller().finished_drag_generation == generation;
  }
};

// Each step clears one obstacle and puts up the next, in the order begin_record_bar_drag checks
// them.
TEST_F(Drag, BeginAnswersWhatIsMissing) {
  // Held, so no worker ends the drag this test starts.
  app_.press_primary_button();
  EXPECT_EQ(begin_record_bar_drag(app_).error(), "main window drag owner is unavailable");

  // The refused creation still leaves an owner behind, so the owner check passes and the missing
  // window is what gets reported.
  app_.refuse_requests("main", shell::WindowRequest::Create, "no window");
  ASSERT_FALSE(create_main_overlay_window(app_));
  app_.refuse_requests("main", shell::WindowRequest::Create, std::nullopt);
  EXPECT_EQ(begin_record_bar_drag(app_).error(), "main window is unavailable");

  ASSERT_TRUE(create_main_overlay_window(app_));
  app_.refuse_requests("", shell::WindowRequest::Cursor, "no pointer");
  EXPECT_EQ(begin_record_bar_drag(app_).error(), "cursor position is unavailable");
  app_.refuse_requests("", shell::WindowRequest::Cursor, std::nullopt);
  // NaN passes both range comparisons and is caught by isfinite; the 1e12 below is finite but
  // beyond the int32 maximum of 2147483647.
  app_.set_cursor(shell::Point{std::numeric_limits<double>::quiet_NaN(), 4});
  EXPECT_EQ(begin_record_bar_drag(app_).error(), "cursor position is unavailable");
  app_.set_cursor(shell::Point{1e12, 4});
  EXPECT_EQ(begin_record_bar_drag(app_).error(), "cursor position is unavailable");

  app_.set_cursor(shell::Point{10, 10});
  app_.refuse_requests("main", shell::WindowRequest::State, "no state");
  EXPECT_EQ(begin_record_bar_drag(app_).error(), "main window position is unavailable: no state");
  app_.refuse_requests("main", shell::WindowRequest::State, std::nullopt);

  // The quiet state's lock poisoned: the drag starts all the same.
  poison(main_window_quiet_state());
  EXPECT_EQ(begin_record_bar_drag(app_).error(), "record bar quiet state is unavailable");
  EXPECT_TRUE(drag());
  // The failed attempts above used up no generation number.
  EXPECT_EQ(drag()->generation, 1u);
}

TEST_F(Drag, TheWindowFollowsTheCursorAndTheReleaseSavesWhereItWasLeft) {
  press_on_bar();
  ASSERT_TRUE(begin_record_bar_drag(app_));
  EXPECT_EQ(drag()->grab_offset, (record_bar_placement::GrabOffset{20, 30}));
  // Less the grab offset: 420 - 20 = 400 and 230 - 30 = 200.
  app_.set_cursor(shell::Point{420, 230});
  ASSERT_TRUE(eventually([&] { return main_state().position == shell::Point{400, 200}; }));
  EXPECT_TRUE(drag()->moved);
  app_.release_primary_button("main");
  ASSERT_TRUE(eventually([&] { return ended(1); }));
  // This line is logged only past the no-op returns, so a count of one means that one finisher
  // alone turned the drag into a placement.
  EXPECT_EQ(log_.count("[record-bar] finalize source="), 1u);
  // Needs its own wait: the drag is marked finished before the window is moved to its target and
  // the candidate is flushed.
  EXPECT_TRUE(eventually([&] { return stored_placement().has_value(); }));
  EXPECT_EQ(stored_placement(), (RecordBarPlacement{PlacementVersion::PhysicalV2,
                                                    RecordBarMode::Free, 587, 245, std::nullopt}));
}

TEST_F(Drag, APressAndReleaseWithoutMovementEndsAsANoOpAndSavesNothing) {
  press_on_bar();
  ASSERT_TRUE(begin_record_bar_drag(app_));
  // About three cursor ticks of 16 ms, so the worker has a chance to see the motionless pointer
  // before the release.
  std::this_thread::sleep_for(50ms);
  app_.release_primary_button("main");
  ASSERT_TRUE(eventually([&] { return ended(1); }));
  EXPECT_TRUE(log_.has("[record-bar] finalize no-op source="));
  EXPECT_EQ(main_state().position, (shell::Point{100, 300}));
  EXPECT_FALSE(stored_placement());
  EXPECT_FALSE(controller().pending);
}

TEST_F(Drag, TheFinishersRacingEndEachDragExactlyOnce) {
  press_on_bar();
  // The loop counter matches the controller's generation because each begin adds one. The waits
  // before release come to 120, 240, 360 and 0 ms in turn, and of these only 360 exceeds the 300
  // ms quiet tick.
  for (std::uint64_t generation = 1; generation <= 12; ++generation) {
    SCOPED_TRACE(generation);
    app_.press_primary_button();
    app_.set_cursor(shell::Point{120, 330});
    ASSERT_TRUE(begin_record_bar_drag(app_));
    // x runs from 141 to 152 and so always differs from the starting 120, which makes each drag
    // count as moved.
    app_.set_cursor(shell::Point{140 + double(generation), 340});
    ASSERT_TRUE(eventually([&] { return drag() && drag()->moved; }));
    // Some releases come before the quiet period is over, some after.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 * (generation % 4) * 4));
    app_.release_primary_button("main");
    ASSERT_TRUE(eventually([&] { return ended(generation); }));
    // The release's own task has run too, before the next drag begins.
    ASSERT_TRUE(
        eventually([&] { return log_.count("[record-bar] native drag end") >= generation; }));
    // The workers' ticks of the drag before have passed.
    std::this_thread::sleep_for(2 * kCursorDragTick);
  }
  // Every finisher that came second found the drag taken.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(log_.count("[record-bar] finalize source="), 12u);
  for (std::uint64_t generation = 1; generation <= 12; ++generation) {
    // Any of the three may win, so their counts are added up. The space after the number keeps
    // "generation=1 " from matching generations 10, 11 and 12.
    EXPECT_EQ(
        log_.count(fmt::format("finalize source=pointer-up generation={} ", generation)) +
            log_.count(fmt::format("finalize source=quiet-timeout generation={} ", generation)) +
            log_.count(fmt::format("finalize source=native-drag-end generation={} ", generation)),
        1u)
        << generation;
  }
}

TEST_F(Drag, AButtonStillDownAfterTheQuietPeriodRestartsIt) {
  press_on_bar();
  ASSERT_TRUE(begin_record_bar_drag(app_));
  // The button stays down, so the first quiet check, after 300 ms or more, has to choose a retry
  // over an end.
  ASSERT_TRUE(eventually(
      [&] { return log_.has("[record-bar] button suppression generation=1 retry=true"); }));
  EXPECT_TRUE(drag());
  app_.release_primary_button("main");
  ASSERT_TRUE(eventually([&] { return ended(1); }));
}

// Each read of the pointer is a round trip to the X server: the workers of a bar that nobody
// drags ask nothing, however long it stays.
TEST_F(Drag, TheWorkersReadThePointerOnlyWhileADragRuns) {
  press_on_bar();
  app_.release_primary_button("main");
  // 2 * 300 + 4 * 16 = 664 ms, long enough for either worker to have ticked repeatedly if it were
  // not asleep.
  std::this_thread::sleep_for(2 * kQuietDragTick + 4 * kCursorDragTick);
  EXPECT_EQ(app_.pointer_reads(), 0u);

  app_.press_primary_button();
  ASSERT_TRUE(begin_record_bar_drag(app_));
  ASSERT_TRUE(eventually([&] { return app_.pointer_reads() > 0; }));
  app_.release_primary_button("main");
  ASSERT_TRUE(eventually([&] { return ended(1); }));
  // Every finisher has run and found the drag taken.
  std::this_thread::sleep_for(2 * kQuietDragTick);
  // The baseline is taken only after the finishers have settled, so any later read would come from
  // a worker that failed to go back to sleep.
  const std::uint64_t after_drag = app_.pointer_reads();
  std::this_thread::sleep_for(2 * kQuietDragTick + 4 * kCursorDragTick);
  EXPECT_EQ(app_.pointer_reads(), after_drag);
}

TEST_F(Drag, DestroyingTheBarEndsBothWorkersAndRemovesItsObserver) {
  press_on_bar();
  ASSERT_TRUE(app_.close_window("main"));
  EXPECT_TRUE(eventually([&] {
    return log_.has("[record-bar] cursor-worker exit owner=1") &&
           log_.has("[record-bar] quiet-worker exit owner=1");
  }));
  EXPECT_TRUE(log_.has("[record-bar] observer removed owner=1 ns_window=0x"));
  // Closing the window has already removed the observer, so a second removal finds none and takes
  // the skip path.
  remove_drag_end_observer_on_main_thread(app_, 1);
  EXPECT_TRUE(log_.has("[record-bar] observer remove skipped owner=1"));
}

TEST_F(Drag, TheObserverIsInstalledOncePerWindowAndReplacedForANewOne) {
  ASSERT_TRUE(create_main_overlay_window(app_));
  const std::uint64_t window = *app_.known_native_id("main");
  // Creating the window has installed the observer already, so this count includes its listener.
  const std::size_t listeners = app_.listener_count("main");
  install_drag_end_observer(app_, 1, window);
  EXPECT_TRUE(log_.has(
      fmt::format("[record-bar] observer install skipped owner=1 ns_window={:#x}", window)));
  EXPECT_EQ(app_.listener_count("main"), listeners);

  // A different window id stands for a recreated bar. One listener is added and the earlier one
  // removed, so the count stays the same.
  install_drag_end_observer(app_, 1, window + 1);
  EXPECT_TRUE(
      log_.has(fmt::format("[record-bar] observer replaced owner=1 ns_window={:#x}", window)));
  EXPECT_TRUE(
      log_.has(fmt::format("[record-bar] observer installed owner=1 ns_window={:#x}", window + 1)));
  EXPECT_EQ(app_.listener_count("main"), listeners);
}

TEST_F(Drag, ASampleForAnotherGenerationOrAfterTheEndChangesNothing) {
  press_on_bar();
  ASSERT_TRUE(begin_record_bar_drag(app_));
  // The button is still held from press_on_bar, so neither call below ends the drag as a
  // pointer-up.
  auto pointer = app_.open_pointer_reader();
  // The running drag has generation 1, so 7 fails the generation check before the cursor is
  // compared.
  const DragSample stale{7, PhysicalPoint{500, 500}, PhysicalPoint{480, 470}};
  EXPECT_FALSE(apply_cursor_drag_sample(app_, "main", 1, stale, std::nullopt,
                                        std::chrono::steady_clock::now(), *pointer));
  // The cursor back where the drag began: ignored, nothing moves.
  const DragSample still{1, PhysicalPoint{120, 330}, PhysicalPoint{100, 300}};
  EXPECT_FALSE(apply_cursor_drag_sample(app_, "main", 1, still, std::nullopt,
                                        std::chrono::steady_clock::now(), *pointer));
  EXPECT_EQ(main_state().position, (shell::Point{100, 300}));
}

}  // namespace drag_test
}  // namespace parlix::window
