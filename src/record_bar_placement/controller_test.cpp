/*
 * Checks the placement controller in two groups. The first drives a bare controller through its
 * queue, commit, window-move and hide operations, with every instant passed in, so expiry is
 * tested without waiting. The second runs the save transaction through a real section store in a
 * temporary directory, then looks at the file, the store's buffer, the controller and the log
 * together. Many tests copy the controller first and compare it whole afterwards, so a change to a
 * field nobody thought of also fails them.
 */
#include "record_bar_placement/controller.hpp"

#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "settings_store/section_buffer.hpp"
#include "support/json_values.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::record_bar_placement {
namespace controller_test {

using namespace std::chrono_literals;
using parlix::testing::LogCapture;
using parlix::testing::read_file;
using parlix::testing::TempDir;
using parlix::testing::write_file;
using settings_store::SectionBufferStore;

// The value at which the token counters stop.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// An arbitrary starting instant. Moves and expiries are written as offsets from it, and only their
// distance from each other matters.
const Instant t0{std::chrono::seconds(5000)};

// The coordinates are optional so that a test can also build a free placement with one of them
// missing. Nothing is checked here: such a value is refused only when it is committed or saved.
RecordBarPlacement free_at(PlacementVersion version, std::optional<std::int32_t> x,
                           std::optional<std::int32_t> y) {
  RecordBarPlacement p;
  p.version = version;
  p.mode = RecordBarMode::Free;
  p.x = x;
  p.y = y;
  return p;
}

// x and y stay absent, which the placement check demands of the semantic modes.
RecordBarPlacement semantic(RecordBarMode mode) {
  RecordBarPlacement p;
  p.mode = mode;
  return p;
}

// A drag that has already moved the bar. Hiding the bar reads the last point and the generation
// from it; the cursor is a filler.
CursorDragState drag_at(PhysicalPoint last_point, std::uint64_t generation) {
  CursorDragState drag;
  drag.generation = generation;
  drag.last_point = last_point;
  drag.last_cursor = PhysicalPoint{0, 0};
  drag.moved = true;
  return drag;
}

// Besides the initial value, this pins what happens when a holder of the slot fails: the slot
// refuses later locks instead of handing out a controller that may be half changed.
TEST(PlacementController, TheApplicationStateHoldsAnInitializedDefaultController) {
  AppState state;
  {
    auto controller = state.record_bar_placement.lock();
    ASSERT_TRUE(controller);
    EXPECT_EQ(**controller, initialized_controller());
    EXPECT_EQ((*controller)->persisted, RecordBarPlacement::bottom_default());
    EXPECT_FALSE((*controller)->pending);
    EXPECT_FALSE((*controller)->dirty);
  }
  // The exception unwinds through the guard while the slot is locked. It has to be caught inside
  // the thread, because an exception leaving a thread function ends the whole process.
  std::thread failing([&] {
    try {
      auto guard = state.record_bar_placement.lock().value();
      guard->queue_candidate(semantic(RecordBarMode::Top));
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  });
  // Joining first makes sure the holder has failed before the next lock is tried.
  failing.join();
  const auto locked = state.record_bar_placement.lock();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().display(), "State lock failed: недоступно record bar placement");
}

// A version 1 placement stores the top-left, so the window position is known at once. Version 2
// stores the bar's centre and needs a bar size: 500 - 375 / 2 = 313 and 300 - 91 / 2 = 255, with
// the halves rounded down. Without a size, or when the result does not fit 32 bits, the position
// stays unknown. A semantic mode depends on the monitor, so it gives none either.
TEST(PlacementController, InitializeResetsTheTransientStateAndDerivesTheKnownPosition) {
  struct Case {
    std::string_view what;
    RecordBarPlacement placement;
    std::optional<BarSize> bar_size;
    std::optional<PhysicalPoint> observed;
  };
  for (const auto& c : {
           Case{"version 1 free", free_at(PlacementVersion::PhysicalV1, -5, 7), std::nullopt,
                PhysicalPoint{-5, 7}},
           Case{"version 2 free before a bar size is known",
                free_at(PlacementVersion::PhysicalV2, 500, 300), std::nullopt, std::nullopt},
           Case{"version 2 free with a bar size", free_at(PlacementVersion::PhysicalV2, 500, 300),
                BarSize{375, 91}, PhysicalPoint{313, 255}},
           Case{"version 2 free whose top-left leaves 32 bits",
                free_at(PlacementVersion::PhysicalV2, std::numeric_limits<std::int32_t>::min(), 0),
                BarSize{375, 90}, std::nullopt},
           Case{"semantic", semantic(RecordBarMode::Center), BarSize{375, 90}, std::nullopt},
       }) {
    // Old state is put in place first, so that a field which initialize forgets to reset shows up
    // in the comparison.
    RecordBarPlacementController controller;
    controller.bar_size = c.bar_size;
    controller.queue_candidate(semantic(RecordBarMode::Top));
    controller.drag = drag_at({1, 2}, 3);
    controller.finished_drag_generation = 2;
    controller.drag_generation_counter = 3;
    controller.push_programmatic_move({1, 1}, t0);
    controller.last_programmatic_position = PhysicalPoint{1, 1};
    controller.last_observed_position = PhysicalPoint{9, 9};

    controller.initialize(c.placement);

    // A fresh controller with three fields set. Equality therefore also demands that the drag,
    // move and persistence counters are back at 0.
    RecordBarPlacementController expected;
    expected.persisted = c.placement;
    expected.bar_size = c.bar_size;
    expected.last_observed_position = c.observed;
    EXPECT_EQ(controller, expected) << c.what;
  }
}

// A commit must match the pending candidate in both token and placement. Each refusal is followed
// by a whole comparison, as a failed commit may change nothing.
TEST(PlacementController, CommitsOnlyTheCandidateThatIsPending) {
  RecordBarPlacementController controller;
  EXPECT_EQ(controller.commit_persisted({semantic(RecordBarMode::Top), {1}}).error().display(),
            "no pending persistence candidate");

  const auto first = controller.queue_candidate(semantic(RecordBarMode::Top));
  // Queuing again replaces the first candidate, whose save may still be running; its token 1 is
  // stale from here on.
  const auto second = controller.queue_candidate(free_at(PlacementVersion::PhysicalV2, 960, 1040));
  EXPECT_EQ(first.token, PersistenceToken{1});
  EXPECT_EQ(second.token, PersistenceToken{2});
  EXPECT_EQ(controller.flush_pending_candidate(), second);
  EXPECT_EQ(controller.placement_in_force(), second.placement);

  const RecordBarPlacementController before = controller;
  struct Case {
    PersistenceCandidate offered;
    std::string_view error;
  };
  // The second case offers the right token with another placement, which shows that the token
  // alone is not enough.
  for (const auto& [offered, error] : {
           Case{first,
                "stale persistence token: expected PersistenceToken(2), got "
                "PersistenceToken(1)"},
           Case{{semantic(RecordBarMode::Bottom), second.token},
                "persistence candidate does not match the pending candidate"},
       }) {
    const auto committed = controller.commit_persisted(offered);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().display(), error);
    EXPECT_EQ(controller, before);
  }

  ASSERT_TRUE(controller.commit_persisted(second));
  EXPECT_EQ(controller.persisted, second.placement);
  EXPECT_FALSE(controller.pending);
  EXPECT_FALSE(controller.dirty);
  EXPECT_EQ(controller.flush_pending_candidate(), std::nullopt);

  // Queuing accepts a placement without y; the commit is where it is refused. The candidate then
  // stays pending, since dropping it is the job of the save transaction and not of the commit.
  const auto invalid = controller.queue_candidate(free_at(PlacementVersion::PhysicalV2, 1, {}));
  const RecordBarPlacementController pending_invalid = controller;
  EXPECT_EQ(controller.commit_persisted(invalid).error().display(),
            "invalid persistence candidate: free mode requires both x and y coordinates");
  EXPECT_EQ(controller, pending_invalid);
}

// A report counts as the program's own when it lies within 4 pixels of a requested point on both
// axes and the request has not expired.
TEST(PlacementController, TellsTheProgramsOwnMovesFromObservedOnes) {
  RecordBarPlacementController controller;
  controller.push_programmatic_move({100, 200}, t0);
  // Off by 3 and -3, so it matches. The request is used up by it, and a second report there would
  // count as the user's.
  EXPECT_FALSE(controller.on_window_moved_at(103, 197, t0 + 10ms));
  EXPECT_TRUE(controller.programmatic_moves.empty());
  EXPECT_EQ(controller.last_observed_position, (PhysicalPoint{103, 197}));
  // The reported point is remembered, not the requested (100, 200), as the window may end up
  // slightly elsewhere.
  EXPECT_EQ(controller.last_programmatic_position, (PhysicalPoint{103, 197}));

  controller.push_programmatic_move({100, 200}, t0);
  controller.push_programmatic_move({400, 400}, t0);
  // 105 is 5 pixels from 100, one too many. A move by the user makes all outstanding requests
  // void, so the one for (400, 400) goes too, while the last programmatic position stays as it
  // was.
  EXPECT_TRUE(controller.on_window_moved_at(105, 200, t0 + 10ms));
  EXPECT_TRUE(controller.programmatic_moves.empty());
  EXPECT_EQ(controller.last_observed_position, (PhysicalPoint{105, 200}));
  EXPECT_EQ(controller.last_programmatic_position, (PhysicalPoint{103, 197}));

  // Only the matching one goes; the first waits for its own report or its expiry.
  const auto first = controller.push_programmatic_move({10, 10}, t0);
  const auto second = controller.push_programmatic_move({300, 300}, t0);
  // Off by -4 and 4: the tolerance itself still matches.
  EXPECT_FALSE(controller.on_window_moved_at(296, 304, t0));
  ASSERT_EQ(controller.programmatic_moves.size(), 1u);
  EXPECT_EQ(controller.programmatic_moves.front().token, first);
  EXPECT_NE(first, second);

  // A report at the very instant a move expires is the user's.
  EXPECT_EQ(controller.programmatic_moves.front().expires_at, t0 + 1s);
  // The point fits the first request exactly, so only the expiry can decide here.
  EXPECT_TRUE(controller.on_window_moved_at(10, 10, t0 + 1s));

  // Two requests that differ in expiry: the first ends at t0 + 1s, the second at t0 + 1.5s.
  const auto kept = controller.push_programmatic_move({1, 1}, t0);
  const auto dropped = controller.push_programmatic_move({2, 2}, t0 + 500ms);
  controller.clear_pending_programmatic_target_if(dropped);
  // A token that no request carries is ignored.
  controller.clear_pending_programmatic_target_if(9999);
  ASSERT_EQ(controller.programmatic_moves.size(), 1u);
  EXPECT_EQ(controller.programmatic_moves.front().token, kept);
  controller.push_programmatic_move({2, 2}, t0 + 500ms);
  // Pruning at t0 + 1s removes the request that expires at that instant and keeps the one with 500
  // ms left.
  controller.prune_expired_programmatic_targets(t0 + 1s);
  ASSERT_EQ(controller.programmatic_moves.size(), 1u);
  EXPECT_EQ(controller.programmatic_moves.front().point, (PhysicalPoint{2, 2}));

  // A request at the end of time expires at once rather than wrapping.
  controller.push_programmatic_move({0, 0}, Instant::max());
  EXPECT_EQ(controller.programmatic_moves.back().expires_at, Instant::max());
}

// Hiding returns whatever is still to be saved: an older candidate if no drag runs, else a new one
// made from the drag's last point.
TEST(PlacementController, HidingEndsADragAndHandsBackWhatMustBeSaved) {
  RecordBarPlacementController idle;
  const RecordBarPlacementController untouched = idle;
  // With neither a drag nor a candidate, hiding returns nothing and leaves no trace in the
  // controller.
  EXPECT_EQ(idle.on_hidden(), std::nullopt);
  EXPECT_EQ(idle, untouched);

  const auto queued = idle.queue_candidate(semantic(RecordBarMode::Top));
  // The candidate is handed out but stays pending until its commit, so a save that fails can be
  // repeated.
  EXPECT_EQ(idle.on_hidden(), queued);
  EXPECT_EQ(idle.pending, semantic(RecordBarMode::Top));

  struct Case {
    std::string_view what;
    std::optional<BarSize> bar_size;
    PhysicalPoint last_point;
    RecordBarPlacement placement;
  };
  // With a size of 375 x 90 the centre of (40, 50) is 40 + 187 = 227 and 50 + 45 = 95. In the last
  // case x + 187 exceeds 32 bits, so both coordinates fall back to the version 1 top-left,
  // although y alone would have fitted.
  for (const auto& c : {
           Case{"before any bar size is known",
                std::nullopt,
                {40, 50},
                free_at(PlacementVersion::PhysicalV1, 40, 50)},
           Case{"with a bar size: its centre",
                BarSize{375, 90},
                {40, 50},
                free_at(PlacementVersion::PhysicalV2, 227, 95)},
           Case{"a centre beyond 32 bits",
                BarSize{375, 90},
                {std::numeric_limits<std::int32_t>::max() - 1, 50},
                free_at(PlacementVersion::PhysicalV1, std::numeric_limits<std::int32_t>::max() - 1,
                        50)},
       }) {
    RecordBarPlacementController controller;
    controller.bar_size = c.bar_size;
    controller.drag = drag_at(c.last_point, 7);
    // A request from the drag must not survive it, or a later move by the user near that point
    // could be taken for the program's own.
    controller.push_programmatic_move({1, 1}, t0);
    const auto candidate = controller.on_hidden();
    ASSERT_TRUE(candidate) << c.what;
    EXPECT_EQ(candidate->placement, c.placement) << c.what;
    EXPECT_EQ(candidate->token, PersistenceToken{1}) << c.what;
    EXPECT_EQ(controller.pending, c.placement) << c.what;
    EXPECT_TRUE(controller.dirty) << c.what;
    EXPECT_FALSE(controller.drag) << c.what;
    // The ended generation is recorded, so that late work for drag 7 can be recognised.
    EXPECT_EQ(controller.finished_drag_generation, 7u) << c.what;
    EXPECT_EQ(controller.last_observed_position, c.last_point) << c.what;
    EXPECT_TRUE(controller.programmatic_moves.empty()) << c.what;
  }
}

// Counters stay at the maximum instead of wrapping to 0, where they would hand out old tokens
// again in order.
TEST(PlacementController, CountersStopAtTheirMaximum) {
  RecordBarPlacementController controller;
  // One below the maximum: the first candidate gets the last fresh token, and the second gets the
  // same one again.
  controller.persistence_token_counter = kMax64 - 1;
  controller.move_token_counter = kMax64;
  EXPECT_EQ(controller.queue_candidate(semantic(RecordBarMode::Top)).token.value, kMax64);
  EXPECT_EQ(controller.queue_candidate(semantic(RecordBarMode::Center)).token.value, kMax64);
  EXPECT_EQ(controller.persistence_token_counter, kMax64);
  EXPECT_EQ(controller.push_programmatic_move({0, 0}, t0), kMax64);
  EXPECT_EQ(controller.move_token_counter, kMax64);
  // Both candidates carry the same token now; the last one queued is the one that commits.
  EXPECT_TRUE(controller.commit_persisted({semantic(RecordBarMode::Center), {kMax64}}));
}

// The transaction over the real section files of a temporary data directory.
class PlacementPersistence : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "record_bar_placement.json"; }
  // Opens a new store for each call, as the transaction expects, and reads the section's buffer
  // after the call, so a test can see whether a failed save was undone there too.
  error::Result<std::optional<PersistenceCandidate>> persist(
      std::string_view reason, std::optional<RecordBarPlacementController> earlier = std::nullopt) {
    SectionBufferStore store(dir_.path());
    auto result =
        persist_pending_candidate_with_failure_policy(store, controller_, reason, earlier);
    buffered_ = store.get_json(kPlacementKey);
    return result;
  }

  TempDir dir_;
  RecordBarPlacementController controller_ = initialized_controller();
  // What the store's buffer held for the section after the latest persist call.
  std::optional<json::Value> buffered_;
  LogCapture log_{"parlix_lib::record_bar_placement"};
};

// Follows one candidate through the whole path: the file is written, the candidate becomes the
// persisted placement, and pending and dirty are cleared.
TEST_F(PlacementPersistence, ASavedCandidateIsWrittenAndCommitted) {
  const auto queued = controller_.queue_candidate(free_at(PlacementVersion::PhysicalV2, 960, 1040));
  const auto saved = persist("pointer-up");
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, queued);
  // Compared as exact text: the version is a string, the indent is two spaces, a missing monitor
  // is written as null, and no newline ends the file.
  EXPECT_EQ(read_file(file()),
            "{\n  \"version\": \"2\",\n  \"mode\": \"free\",\n  \"x\": 960,\n  \"y\": 1040,\n"
            "  \"monitor\": null\n}");
  EXPECT_EQ(controller_.persisted, queued.placement);
  EXPECT_FALSE(controller_.pending);
  EXPECT_FALSE(controller_.dirty);
  EXPECT_TRUE(log_.has("[record-bar] persist.success reason=pointer-up token=1"));
}

TEST_F(PlacementPersistence, NothingPendingLeavesTheFileAlone) {
  // Compact on purpose: a save would lay the text out over several lines, so even a rewrite of the
  // same values would be noticed.
  const std::string stored = R"({"version": "1", "mode": "free", "x": 1, "y": 2})";
  write_file(file(), stored);
  const RecordBarPlacementController before = controller_;
  RecordBarPlacementController earlier = controller_;
  // Makes the earlier state differ from the current one. Without this, a wrong restore could not
  // be told from leaving the controller alone.
  earlier.dirty = true;
  const auto saved = persist("flush", earlier);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, std::nullopt);
  EXPECT_EQ(read_file(file()), stored);
  EXPECT_EQ(controller_, before);
  EXPECT_EQ(log_.messages(), std::vector<std::string>{"[record-bar] persist.noop reason=flush"});
}

// A store failure may pass, so the candidate keeps its place and its token, and a later save with
// a new store can finish the work.
TEST_F(PlacementPersistence, AFailedSaveKeepsTheCandidateForTheNextSave) {
  // A directory where the section file goes: the write fails, also as root.
  std::filesystem::create_directories(file());
  const auto queued = controller_.queue_candidate(semantic(RecordBarMode::Top));
  // Queuing has set the flag already. Clearing it by hand proves that the failed save sets it
  // again.
  controller_.dirty = false;
  const auto failed = persist("hide-output");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Store);
  EXPECT_TRUE(failed.error().display().starts_with("Store error: recordBarPlacement: "))
      << failed.error().display();
  EXPECT_EQ(controller_.flush_pending_candidate(), queued);
  EXPECT_TRUE(controller_.dirty);
  EXPECT_EQ(controller_.persisted, RecordBarPlacement::bottom_default());
  // The buffer holds again what it held before: nothing, as no file could be read.
  EXPECT_EQ(buffered_, json::Value(nullptr));
  ASSERT_EQ(log_.warnings().size(), 1u);
  EXPECT_EQ(log_.warnings()[0],
            "[record-bar] persist.failure reason=hide-output "
            "candidate_present=true retry_pending=true: " +
                failed.error().display());

  // Removes the obstacle. The retry queues nothing new and has to succeed with the candidate that
  // was kept.
  std::filesystem::remove_all(file());
  const auto retried = persist("flush");
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(*retried, queued);
  EXPECT_EQ(parse_record_bar_placement(read_file(file())), semantic(RecordBarMode::Top));
  EXPECT_FALSE(controller_.dirty);
}

// With an earlier state given, a failed save undoes everything done since that state was copied,
// not just the queued candidate.
TEST_F(PlacementPersistence, AFailedSaveWithAnEarlierStateRestoresItWhole) {
  controller_.bar_size = BarSize{375, 90};
  controller_.queue_candidate(free_at(PlacementVersion::PhysicalV2, 10, 20));
  controller_.drag = drag_at({5, 5}, 4);
  controller_.drag_generation_counter = 4;
  controller_.push_programmatic_move({5, 5}, t0);
  controller_.last_programmatic_position = PhysicalPoint{5, 5};
  // The copy includes a pending candidate with token 1, a running drag of generation 4 and one
  // requested move.
  const RecordBarPlacementController earlier = controller_;

  // What a reset of all settings does before it saves.
  controller_.drag.reset();
  controller_.programmatic_moves.clear();
  controller_.last_programmatic_position.reset();
  ++controller_.drag_generation_counter;
  controller_.queue_candidate(RecordBarPlacement::bottom_default());

  std::filesystem::create_directories(file());
  const auto failed = persist("reset-all", earlier);
  ASSERT_FALSE(failed);
  // The counters are part of the comparison: the drag counter returns from 5 to 4 and the
  // persistence counter from 2 to 1.
  EXPECT_EQ(controller_, earlier);
  EXPECT_TRUE(
      log_.has("persist.failure reason=reset-all candidate_present=true "
               "retry_pending=true: Store error: recordBarPlacement: "));
}

// Unlike a store failure, an invalid candidate would fail on each retry, so it is dropped rather
// than kept.
TEST_F(PlacementPersistence, AnInvalidCandidateIsNeverWritten) {
  const std::string stored = "{\n  \"version\": \"2\",\n  \"mode\": \"top\"\n}";
  write_file(file(), stored);
  // The time is compared as well as the text, to notice a rewrite that happens to leave the same
  // bytes.
  const auto before = std::filesystem::last_write_time(file());
  const RecordBarPlacementController clean = controller_;

  controller_.queue_candidate(free_at(PlacementVersion::PhysicalV2, 100, std::nullopt));
  auto failed = persist("pointer-up");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "Internal: invalid persistence candidate: free mode requires both x and y coordinates");
  EXPECT_EQ(read_file(file()), stored);
  EXPECT_EQ(std::filesystem::last_write_time(file()), before);
  // The refusal comes before the store writes anything, so no companion file appears next to the
  // section file either.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "record_bar_placement.json.lkg"));
  EXPECT_FALSE(controller_.pending);
  EXPECT_FALSE(controller_.dirty);
  EXPECT_EQ(controller_.persisted, clean.persisted);
  // The warning says retry_pending=false here, where a failed write says true.
  EXPECT_EQ(log_.warnings(),
            std::vector<std::string>{"[record-bar] persist.failure reason=pointer-up "
                                     "candidate_present=true retry_pending=false: " +
                                     failed.error().display()});
  // The next save finds nothing left to fail on.
  EXPECT_EQ(persist("flush").value(), std::nullopt);

  // With an earlier state, the controller becomes that state instead.
  RecordBarPlacementController earlier = controller_;
  earlier.queue_candidate(semantic(RecordBarMode::Center));
  controller_.queue_candidate(semantic(RecordBarMode::Top));
  // Breaks the opposite rule, a coordinate on a semantic mode, by changing the pending placement
  // directly.
  controller_.pending->x = 5;
  failed = persist("reset-all", earlier);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "Internal: invalid persistence candidate: semantic mode requires x and y to be absent");
  // The earlier state brings its own pending candidate, Center, which replaces the refused one.
  EXPECT_EQ(controller_, earlier);
  EXPECT_EQ(read_file(file()), stored);
}

}  // namespace controller_test
}  // namespace parlix::record_bar_placement
