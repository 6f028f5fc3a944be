/*
 * Tracks a pointer drag of the record bar from its start to the saved placement.
 * begin_record_bar_drag stores the drag state under a new generation number, arms the quiet state
 * and wakes the sleeping workers. Each cursor tick turns a pointer reading into a proposed
 * top-left and hands it to apply_cursor_drag_sample, which records the result in the controller
 * before it asks the shell to move the window. The finisher that first sets `finalizing` goes on
 * to finalize_drag_generation. Round trips to the shell happen between short controller locks, so
 * later steps look the drag up again by its generation.
 */
#include "window/drag.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "runtime/runtime.hpp"
#include "runtime/saturating.hpp"
#include "runtime/sync.hpp"
#include "runtime/wait.hpp"
#include "settings_store/settings_store.hpp"
#include "window/monitor_fixtures.hpp"
#include "window/overlay.hpp"
#include "window/sizing.hpp"
#include "window/window_log.hpp"

namespace parlix::window {
namespace {

namespace rbp = record_bar_placement;
using Clock = std::chrono::steady_clock;

// The caller subtracts in 64 bits, since the difference can leave the 32-bit range. A cursor x of
// -2147483648 with a grab offset of 20 gives -2147483668, which yields nullopt here instead of a
// wrapped coordinate.
std::optional<PhysicalPoint> drag_point(std::int64_t x, std::int64_t y) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  if (x < lo || x > hi || y < lo || y > hi) return std::nullopt;
  return PhysicalPoint{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

std::string_view snap_mode_name(const std::optional<rbp::RecordBarMode>& mode) {
  return mode ? rbp::json_text(*mode) : std::string_view("none");
}

// The drag runs, is the one of `generation` and no finisher took it yet.
bool drag_is(const rbp::RecordBarPlacementController& controller, std::uint64_t generation) {
  // The caller holds the controller's lock. The generation tells a late worker apart: one that
  // started with generation 3 gets false once drag 4 has replaced it.
  return controller.drag && controller.drag->generation == generation &&
         !controller.drag->finalizing;
}

// Sets `finalizing` on the drag of `generation` when it is still open; whether it did.
bool claim_drag(shell::App& app, std::uint64_t generation) {
  auto controller = app.state().record_bar_placement.lock();
  // The check and the set happen under one lock, so two finishers cannot both find the drag open.
  // A failed lock counts as not claimed.
  if (!controller || !drag_is(**controller, generation)) return false;
  (*controller)->drag->finalizing = true;
  return true;
}

// For callers that already hold the action gate. finalize_cursor_drag would lock that gate a
// second time, and a std::mutex must not be locked twice by one thread.
void end_as_pointer_up(shell::App& app, std::uint64_t owner, std::uint64_t generation) {
  if (claim_drag(app, generation)) finalize_drag_generation(app, owner, generation, "pointer-up");
}

// The drag-end observer's task: ends whatever drag runs, whatever its generation.
void native_drag_end(shell::App& app, std::uint64_t owner) {
  // Waits for a sample that is being applied, so the drag does not end between the recording of a
  // position and the window move that belongs to it.
  std::lock_guard gate(cursor_drag_action_gate());
  std::optional<std::uint64_t> generation;
  {
    // The scope ends before finalize_drag_generation is called, because that function locks this
    // slot itself.
    auto controller = app.state().record_bar_placement.lock();
    if (!controller) {
      PARLIX_LOG_ERROR(kWindowLog, "[record-bar] native drag end lock failure: {}",
                       controller.error().display());
      return;
    }
    if (auto& drag = (*controller)->drag; drag && !drag->finalizing) {
      drag->finalizing = true;
      generation = drag->generation;
    }
  }
  if (!generation) {
    PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] native drag end no-op");
    return;
  }
  PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] native drag end generation={}", *generation);
  finalize_drag_generation(app, owner, *generation, "native-drag-end");
}

// Ending a drag waits for the gate and makes requests to the shell, so it runs in the blocking
// pool and not in the listener that saw the release. The task keeps a reference to `app`, which
// therefore has to outlive it.
void spawn_native_drag_end(shell::App& app, std::uint64_t owner) {
  runtime::Runtime* rt = app.state().runtime;
  if (rt == nullptr) return;
  (void)rt->spawn_blocking([&app, owner] { native_drag_end(app, owner); });
}

// One notifier serves both workers of whatever owner. A wake-up does not say what happened, so
// each worker tests its own condition again.
runtime::Notify& drag_workers_wakeup() {
  static runtime::Notify notify;
  return notify;
}

// Sleeps until `wanted()` holds (true), or the owner is no longer current (true: the caller's
// own check of the owner ends it), or the runtime stops (false).
template <class Wanted>
bool await_drag_work(std::uint64_t owner, const std::stop_token& stop, Wanted wanted) {
  for (;;) {
    // Registered before the look, so a wake-up between the look and the wait is not lost.
    auto ticket = drag_workers_wakeup().prepare();
    // Tested before `wanted()`, so a stopping runtime ends the worker even in the middle of a
    // drag.
    if (stop.stop_requested()) return false;
    if (CURRENT_MAIN_WINDOW_OWNER.load() != owner || wanted()) return true;
    drag_workers_wakeup().wait(std::move(ticket), stop);
  }
}

// A drag that is being finalized counts as not running, which lets the cursor worker go back to
// sleep while a finisher completes it. A failed lock reads as no drag.
bool drag_runs(shell::App& app) {
  auto controller = app.state().record_bar_placement.lock();
  return controller && (*controller)->drag && !(*controller)->drag->finalizing;
}

// Looks only at whether a period is armed, not at how long it has run. The elapsed time is judged
// in the tick.
bool quiet_period_open(std::uint64_t owner) {
  auto quiet = main_window_quiet_state().lock();
  return quiet && (*quiet)->active && (*quiet)->owner == owner;
}

// The outcome decided under the locks, carried out after they are released. None: the period is
// not over or belongs to another owner. NoOp: its drag is gone or replaced. Retry: the button is
// not known to be up. Finalize: this tick claimed the drag.
enum class QuietAction : std::uint8_t { None, NoOp, Retry, Finalize };

// The worker's quiet period of `owner` is over at `now`.
bool quiet_period_over(const QuietDragWorkerState& state, std::uint64_t owner, Instant now) {
  // With a start at 1000 ms, a `now` of 1299 ms is too early and 1300 ms is over. A start later
  // than `now` counts as not over.
  return state.owner == owner && state.active && state.started_at && now > *state.started_at &&
         now - *state.started_at >= kQuietDragTick;
}

void quiet_drag_worker_tick(shell::App& app, std::uint64_t owner, shell::PointerReader& pointer) {
  // Taken once and used for both checks below, so they judge the period against the same instant.
  const Instant now = Clock::now();
  {
    // Reading the pointer is a round trip to the X server: only a period that is over needs
    // the button, so an idle bar costs the server nothing.
    auto quiet = main_window_quiet_state().lock();
    if (!quiet || !quiet_period_over(**quiet, owner, now)) return;
  }
  // Read with no lock held, so a slow answer from the server does not hold up a drag that is
  // beginning.
  const auto sample = pointer.read();
  // A pointer that cannot be read tells nothing; the button counts as still down.
  const bool button_up = sample && !sample->primary_down;
  std::lock_guard gate(cursor_drag_action_gate());
  QuietAction action = QuietAction::None;
  std::uint64_t generation = 0;
  {
    auto quiet = main_window_quiet_state().lock();
    if (!quiet) return;
    auto controller = app.state().record_bar_placement.lock();
    if (!controller) {
      PARLIX_LOG_ERROR(kWindowLog, "[record-bar] quiet-timeout lock failure owner={}: {}", owner,
                       controller.error().display());
      return;
    }
    QuietDragWorkerState& state = **quiet;
    // Checked again, because the quiet state was unlocked during the read and the wait for the
    // gate. Another finisher may have disarmed it, or a new drag may have put in a fresh start
    // time.
    if (quiet_period_over(state, owner, now)) {
      generation = state.generation;
      auto& drag = (*controller)->drag;
      if (!drag || drag->finalizing || drag->generation != state.generation) {
        // Disarming lets the worker sleep again; left active, quiet_period_open would keep it
        // ticking for a drag that is gone.
        state.active = false;
        state.started_at.reset();
        action = QuietAction::NoOp;
      } else if (!button_up) {
        // Starts a whole new period from this tick: a drag begun at 0 ms and still held at a tick
        // at 310 ms is looked at again no earlier than 610 ms.
        state.started_at = now;
        action = QuietAction::Retry;
      } else {
        // Claiming the drag and disarming its period happen under both locks, so no other thread
        // sees one without the other.
        drag->finalizing = true;
        state.active = false;
        state.started_at.reset();
        action = QuietAction::Finalize;
      }
    }
  }
  // The quiet and controller locks are released by now and the gate is still held, which is the
  // state finalize_drag_generation needs, as it takes both locks itself.
  switch (action) {
    case QuietAction::Finalize:
      PARLIX_LOG_DEBUG(kWindowLog,
                       "[record-bar] quiet-timeout generation={} primary_button_up=true "
                       "finalize=true",
                       generation);
      finalize_drag_generation(app, owner, generation, "quiet-timeout");
      break;
    case QuietAction::NoOp:
      PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] quiet-timeout no-op generation={}", generation);
      break;
    case QuietAction::Retry:
      PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] button suppression generation={} retry=true",
                       generation);
      break;
    case QuietAction::None:
      break;
  }
}

}  // namespace

// Not recursive: code that holds it ends a drag through claim_drag and finalize_drag_generation,
// not through finalize_cursor_drag.
std::mutex& cursor_drag_action_gate() {
  static std::mutex gate;
  return gate;
}

app_state::Slot<QuietDragWorkerState>& main_window_quiet_state() {
  static app_state::Slot<QuietDragWorkerState> slot{"record bar quiet state"};
  return slot;
}

app_state::Slot<std::optional<MainWindowObserver>>& main_window_drag_end_observer() {
  static app_state::Slot<std::optional<MainWindowObserver>> slot{"record bar drag-end observer"};
  return slot;
}

void reset_quiet_drag_state(std::uint64_t owner) {
  if (auto quiet = main_window_quiet_state().lock()) {
    **quiet = QuietDragWorkerState{false, 0, std::nullopt, owner};
  }
}

void clear_quiet_drag_state(std::uint64_t owner) {
  auto quiet = main_window_quiet_state().lock();
  // A late call for owner 1 leaves the state alone once it belongs to owner 2.
  if (!quiet || (*quiet)->owner != owner) return;
  (*quiet)->owner = 0;
  (*quiet)->active = false;
  (*quiet)->started_at.reset();
}

// The cursor, the window state and the geometry are read before the controller is touched, so an
// error up to that point leaves any earlier drag as it was. The quiet state comes last, and its
// failure does not undo the new drag.
std::expected<void, std::string> begin_record_bar_drag(shell::App& app) {
  const std::uint64_t owner = CURRENT_MAIN_WINDOW_OWNER.load();
  // Zero means that no window owner is current.
  if (owner == 0) return std::unexpected("main window drag owner is unavailable");
  if (!app.has_window(kMainWindow)) return std::unexpected("main window is unavailable");
  const auto cursor = app.cursor_position();
  if (!cursor) return std::unexpected("cursor position is unavailable");
  const auto state = app.window_state(kMainWindow);
  if (!state) {
    return std::unexpected(fmt::format("main window position is unavailable: {}", state.error()));
  }
  const double cx = std::round(shell::to_physical(cursor->x, state->scale_factor));
  const double cy = std::round(shell::to_physical(cursor->y, state->scale_factor));
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  // The range is tested on the doubles, because converting one that does not fit into an int32 is
  // undefined behaviour. NaN would slip through the comparisons, as each of them is false for it,
  // hence isfinite.
  if (!std::isfinite(cx) || !std::isfinite(cy) || cx < lo || cx > hi || cy < lo || cy > hi) {
    return std::unexpected("cursor position is unavailable");
  }
  const PhysicalPoint at{static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy)};
  const PhysicalPoint top_left{physical_i32(state->position.x, state->scale_factor),
                               physical_i32(state->position.y, state->scale_factor)};
  // Fetched before the controller is locked, since it loads settings and asks the shell. No
  // geometry is no error: the cursor worker asks again on its next tick.
  const auto geometry = drag_geometry_for_move(app, kMainWindow, top_left);
  const Instant now = Clock::now();

  std::uint64_t generation = 0;
  {
    auto controller = app.state().record_bar_placement.lock();
    if (!controller) return std::unexpected(controller.error().display());
    rbp::RecordBarPlacementController& c = **controller;
    c.prune_expired_programmatic_targets(now);
    // Without geometry the controller keeps the bar size it had. The casts cannot wrap, as
    // drag_geometry_for_move caps both sizes at the int32 maximum and they start out unsigned.
    if (geometry) {
      c.bar_size = rbp::BarSize{static_cast<std::uint32_t>(geometry->bar_width),
                                static_cast<std::uint32_t>(geometry->bar_height)};
    }
    generation = runtime::saturating_increment(c.drag_generation_counter);
    c.last_observed_position = top_left;
    rbp::CursorDragState drag;
    // Where the cursor sits inside the bar, kept for the whole drag: a cursor at (120, 330) on a
    // bar at (100, 300) gives (20, 30). Both sides are widened first, since the difference of two
    // int32 values can overflow.
    drag.grab_offset =
        rbp::GrabOffset{std::int64_t{at.x} - top_left.x, std::int64_t{at.y} - top_left.y};
    drag.geometry = geometry;
    drag.generation = generation;
    drag.last_point = top_left;
    // Samples that still show the cursor at this point are dropped, so a press without movement
    // leaves `moved` false and saves nothing.
    drag.last_cursor = at;
    // Replaces whatever drag was there. A finisher still holding the older generation then fails
    // the generation check.
    c.drag = std::move(drag);
  }
  {
    // The controller lock is released first: quiet_drag_worker_tick takes the quiet state and then
    // the controller, and the reverse nesting here could deadlock with it.
    auto quiet = main_window_quiet_state().lock();
    if (quiet) **quiet = QuietDragWorkerState{true, generation, now, owner};
    // Called after the drag is stored, so a woken worker finds what it waits for. It comes before
    // the error return because the cursor worker has to follow the drag even when the quiet state
    // is unavailable.
    wake_drag_workers();
    if (!quiet) return std::unexpected("record bar quiet state is unavailable");
  }
  return {};
}

void wake_drag_workers() { drag_workers_wakeup().notify_waiters(); }

std::optional<DragGeometry> drag_geometry_for_move(shell::App& app, std::string_view label,
                                                   PhysicalPoint at) {
  // Loaded on each call, but a drag that began with snapping off keeps its geometry in
  // cursor_drag_worker_tick, so switching snapping on during that drag has no effect on it.
  const settings::Settings settings = settings_store::load_settings_impl(app);
  const auto size = window_physical_size(app, label);
  if (!size) return std::nullopt;
  // Capped before the cast, so a width of 3000000000 becomes 2147483647 and not a negative number.
  const auto width = static_cast<std::int32_t>(
      std::min<std::uint32_t>(size->width, std::numeric_limits<std::int32_t>::max()));
  const auto height = static_cast<std::int32_t>(
      std::min<std::uint32_t>(size->height, std::numeric_limits<std::int32_t>::max()));
  // With snapping off no monitor is looked up, so a drag works even when the monitors cannot be
  // listed. The 1000 fills the field that takes the monitor's scale_milli below.
  if (!settings.snap_enabled) return DragGeometry{{}, {}, width, height, 1000, false};
  const auto fixtures = available_monitor_fixtures(app, label);
  if (!fixtures || fixtures->monitors.empty()) return std::nullopt;
  const auto chosen = rbp::monitor_for_point(*fixtures, at);
  if (!chosen) return std::nullopt;
  const rbp::MonitorFixture& m = fixtures->monitors[*chosen];
  return DragGeometry{m.work_area, m.bounds, width, height, m.scale_milli, true};
}

std::optional<DragSampleOutcome> apply_cursor_drag_sample(
    shell::App& app, std::string_view label, std::uint64_t owner, const DragSample& sample,
    const std::optional<DragGeometry>& geometry, Instant now, shell::PointerReader& pointer) {
  std::lock_guard gate(cursor_drag_action_gate());
  // Read again under the gate, because the caller's reading is older than the wait for it and the
  // button may have come up since. A failed read does not end the drag.
  if (const auto button = pointer.read(); button && !button->primary_down) {
    end_as_pointer_up(app, owner, sample.generation);
    return std::nullopt;
  }

  DragSampleOutcome outcome;
  outcome.generation = sample.generation;
  {
    auto controller = app.state().record_bar_placement.lock();
    if (!controller || !drag_is(**controller, sample.generation)) return std::nullopt;
    rbp::RecordBarPlacementController& c = **controller;
    std::optional<rbp::BarSize> bar;
    if (geometry) {
      // A negative size becomes 0; cast directly, -1 would turn into 4294967295.
      bar = rbp::BarSize{static_cast<std::uint32_t>(std::max(geometry->bar_width, 0)),
                         static_cast<std::uint32_t>(std::max(geometry->bar_height, 0))};
      c.bar_size = bar;
    }
    rbp::CursorDragState& drag = *c.drag;
    if (sample.cursor == drag.last_cursor) return std::nullopt;
    drag.moved = true;
    // Must run before last_point is overwritten, as it compares the proposed x with the x of the
    // previous sample. Its x and centred flag then feed the snap evaluation; y passes through
    // unchanged.
    const rbp::MagnetStep magnet = rbp::step_center_magnet(drag.center_magnet, sample.proposed.x,
                                                           drag.last_point.x, geometry, now);
    drag.geometry = geometry;
    const rbp::EffectiveDragPoint evaluated = rbp::evaluate_effective_drag_point(
        drag.snap_preview, magnet.x, sample.proposed.y, geometry, magnet.x_centered, bar);
    drag.x_centered = evaluated.x_centered;
    // Recorded before the window is asked to move. Finalizing works from this point without
    // reading the pointer again, so it counts even if the move fails.
    drag.last_point = evaluated.raw;
    c.last_observed_position = evaluated.raw;
    c.queue_candidate(evaluated.placement);
    outcome.applied = evaluated.raw;
    outcome.snap_mode = evaluated.mode;
    outcome.magnet_event = magnet.event;
    outcome.x_centered = evaluated.x_centered;
  }

  {
    auto controller = app.state().record_bar_placement.lock();
    if (!controller || !drag_is(**controller, sample.generation)) return std::nullopt;
  }
  // A window that is already in place needs no request and no programmatic target. The outcome is
  // still returned, so the caller can log a magnet event.
  if (const auto position = window_physical_position(app, label);
      position && *position == outcome.applied) {
    return outcome;
  }
  std::uint64_t token = 0;
  {
    auto controller = app.state().record_bar_placement.lock();
    // begin_record_bar_drag does not take the gate, so a new drag can replace this one between two
    // locks. Without the check, the window would jump to a point of the old drag.
    if (!controller || !drag_is(**controller, sample.generation)) return std::nullopt;
    // Registered before the request goes out, so the target is on record by the time the window
    // moves. The token lets a failed request withdraw exactly this entry.
    token = (*controller)->push_programmatic_move(outcome.applied, now);
  }
  // A failed move withdraws its target but leaves the drag running with its candidate queued.
  if (auto moved = request_window_position(app, label, outcome.applied); !moved) {
    if (auto controller = app.state().record_bar_placement.lock()) {
      (*controller)->clear_pending_programmatic_target_if(token);
    }
    PARLIX_LOG_WARN(kWindowLog, "[record-bar] move failed reason={} target=({}, {}): {}",
                    "cursor-drag", outcome.applied.x, outcome.applied.y, moved.error());
    return std::nullopt;
  }
  return outcome;
}

// The caller must not hold the gate. Losing the claim is normal, as several finishers react to the
// same release.
void finalize_cursor_drag(shell::App& app, std::uint64_t owner, std::uint64_t generation,
                          std::string_view reason) {
  std::lock_guard gate(cursor_drag_action_gate());
  if (claim_drag(app, generation)) finalize_drag_generation(app, owner, generation, reason);
}

void finalize_drag_generation(shell::App& app, std::uint64_t owner, std::uint64_t generation,
                              std::string_view reason) {
  if (auto quiet = main_window_quiet_state().lock()) {
    // Both owner and generation must match, so the period of a drag begun since then stays armed.
    if ((*quiet)->owner == owner && (*quiet)->active && (*quiet)->generation == generation) {
      (*quiet)->active = false;
      (*quiet)->started_at.reset();
    }
  }
  PARLIX_LOG_DEBUG(kWindowLog,
                   "[record-bar] final sample unavailable source={} generation={} sample=cached",
                   reason, generation);

  rbp::RecordBarPlacement placement;
  std::optional<PhysicalPoint> observed;
  std::uint64_t token = 0;
  {
    auto controller = app.state().record_bar_placement.lock();
    if (!controller) {
      PARLIX_LOG_ERROR(kWindowLog, "[record-bar] finalize lock failure source={}: {}", reason,
                       controller.error().display());
      return;
    }
    rbp::RecordBarPlacementController& c = **controller;
    // Copied ahead of the checks and used only for the log line further down.
    observed = c.last_observed_position;
    // The claim was made under an earlier lock. If a new drag took the place since, its generation
    // or its unset `finalizing` stops this finisher.
    if (!c.drag || c.drag->generation != generation || !c.drag->finalizing) {
      PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] finalize no-op source={} generation={}", reason,
                       generation);
      return;
    }
    // A plain click marks the drag as finished but queues no candidate, moves no window and skips
    // the flush, so the saved placement stays as it was.
    if (!c.drag->moved) {
      c.drag.reset();
      c.finished_drag_generation = generation;
      PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] finalize no-op source={} generation={}", reason,
                       generation);
      return;
    }
    // A snap is stored by its mode alone, with no coordinates; the exact spot is worked out from
    // the monitors below.
    if (c.drag->snap_preview) {
      placement =
          rbp::RecordBarPlacement{rbp::PlacementVersion::PhysicalV2, c.drag->snap_preview->second,
                                  std::nullopt, std::nullopt, std::nullopt};
    } else {
      placement = rbp::free_placement_for_top_left(c.drag->last_point, c.bar_size);
    }
    // The last sample has usually queued this very placement, and then its token is reused. If the
    // pending candidate is missing or differs, the final placement is queued anew, so the flush at
    // the end does not work with an outdated one.
    if (const auto pending = c.flush_pending_candidate();
        pending && pending->placement == placement) {
      token = pending->token.value;
    } else {
      token = c.queue_candidate(placement).token.value;
    }
    // Comes after snap_preview and last_point were read from the drag. The finished number is set
    // under the same lock, so the drag's disappearance and its number show up together.
    c.drag.reset();
    c.finished_drag_generation = generation;
  }
  PARLIX_LOG_DEBUG(
      kWindowLog,
      "[record-bar] finalize source={} generation={} sample=cached point={} mode={} token={}",
      reason, generation,
      observed ? fmt::format("({},{})", observed->x, observed->y) : std::string("(?,?)"),
      rbp::json_text(placement.mode), token);

  // A free placement of version PhysicalV1 gets no target computed: the window stays where the
  // last sample put it.
  const bool plain_free = placement.mode == rbp::RecordBarMode::Free &&
                          placement.version == rbp::PlacementVersion::PhysicalV1;
  if (!plain_free && app.has_window(kMainWindow)) {
    // If the size, the monitors or the target cannot be had, the window stays at its dragged
    // position and the placement is flushed all the same.
    const auto size = window_physical_size(app, kMainWindow);
    const auto fixtures = size ? available_monitor_fixtures(app, kMainWindow) : std::nullopt;
    if (size && fixtures) {
      if (const auto target = window_target_for_placement(app, kMainWindow, placement, *fixtures,
                                                          size->width, size->height)) {
        move_main_window_to_target(app, kMainWindow, *target, "finalize-semantic");
      }
    }
  }
  (void)flush_record_bar_candidate(app, app.state(), reason);
}

void cursor_drag_worker_tick(shell::App& app, std::uint64_t owner, shell::PointerReader& pointer) {
  std::uint64_t generation = 0;
  {
    auto controller = app.state().record_bar_placement.lock();
    if (!controller) return;
    const auto& drag = (*controller)->drag;
    if (!drag || drag->finalizing) return;
    // Copied out so the steps after the unlocked pointer read can tell whether they still deal
    // with the same drag.
    generation = drag->generation;
  }
  // Read only while a drag runs: each read is a round trip to the X server, sixty a second for
  // the life of the bar otherwise. Read after the drag is known, a release belongs to it.
  const auto sample = pointer.read();
  // An unreadable pointer skips this tick; the drag goes on with the next.
  if (!sample) return;
  if (!sample->primary_down) {
    finalize_cursor_drag(app, owner, generation, "pointer-up");
    return;
  }
  const PhysicalPoint cursor{sample->x, sample->y};
  std::optional<PhysicalPoint> proposed;
  std::optional<DragGeometry> geometry;
  {
    auto controller = app.state().record_bar_placement.lock();
    if (!controller || !drag_is(**controller, generation)) return;
    const rbp::CursorDragState& drag = *(*controller)->drag;
    // A cursor at (420, 230) with a grab offset of (20, 30) proposes the top-left (400, 200).
    proposed = drag_point(std::int64_t{cursor.x} - drag.grab_offset.x,
                          std::int64_t{cursor.y} - drag.grab_offset.y);
    geometry = drag.geometry;
  }
  if (!proposed || !app.has_window(kMainWindow)) return;
  // Reusing the geometry avoids loading settings and listing monitors on every tick. With snapping
  // on it is fetched anew once the proposed top-left, not the cursor, leaves the work area.
  const bool keeps_geometry =
      geometry && (!geometry->snap_enabled || geometry->work_area.contains(*proposed));
  if (!keeps_geometry) geometry = drag_geometry_for_move(app, kMainWindow, *proposed);
  const auto outcome =
      apply_cursor_drag_sample(app, kMainWindow, owner, DragSample{generation, cursor, *proposed},
                               geometry, Clock::now(), pointer);
  if (outcome && outcome->magnet_event != rbp::MagnetEvent::None) {
    PARLIX_LOG_DEBUG(kWindowLog,
                     "[record-bar] center-magnet {} generation={} guide_active={} snap_mode={}",
                     rbp::magnet_event_name(outcome->magnet_event), generation, outcome->x_centered,
                     snap_mode_name(outcome->snap_mode));
  }
}

void spawn_cursor_drag_worker(shell::App& app, std::uint64_t owner) {
  runtime::Runtime* rt = app.state().runtime;
  if (rt == nullptr) {
    PARLIX_LOG_WARN(kWindowLog, "[record-bar] cursor-worker not started owner={}: no runtime",
                    owner);
    return;
  }
  (void)rt->spawn_blocking([&app, owner](std::stop_token stop) {
    const auto pointer = app.open_pointer_reader();
    // Waits for a drag first and then sleeps one tick, so the first sample comes about 16 ms after
    // the start. A false from either call ends the worker.
    while (await_drag_work(owner, stop, [&app] { return drag_runs(app); }) &&
           runtime::sleep_for(kCursorDragTick, stop)) {
      // Checked after the sleep, so an owner that changed meanwhile is noticed before a worker of
      // the old window touches a drag of the new one.
      if (CURRENT_MAIN_WINDOW_OWNER.load() != owner) {
        PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] cursor-worker exit owner={}", owner);
        return;
      }
      cursor_drag_worker_tick(app, owner, *pointer);
    }
  });
}

void spawn_quiet_drag_worker(shell::App& app, std::uint64_t owner) {
  runtime::Runtime* rt = app.state().runtime;
  if (rt == nullptr) {
    PARLIX_LOG_WARN(kWindowLog, "[record-bar] quiet-worker not started owner={}: no runtime",
                    owner);
    return;
  }
  (void)rt->spawn_blocking([&app, owner](std::stop_token stop) {
    const auto pointer = app.open_pointer_reader();
    // The start time is taken before the wake-up and the sleep lasts as long as the period, so the
    // first tick after a drag begins normally finds the period over.
    while (await_drag_work(owner, stop, [owner] { return quiet_period_open(owner); }) &&
           runtime::sleep_for(kQuietDragTick, stop)) {
      if (CURRENT_MAIN_WINDOW_OWNER.load() != owner) {
        PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] quiet-worker exit owner={}", owner);
        return;
      }
      quiet_drag_worker_tick(app, owner, *pointer);
    }
  });
}

void install_drag_end_observer(shell::App& app, std::uint64_t owner, std::uint64_t ns_window) {
  if (auto recorded = main_window_drag_end_observer().lock()) {
    if (**recorded && (**recorded)->owner == owner && (**recorded)->ns_window == ns_window) {
      PARLIX_LOG_DEBUG(kWindowLog,
                       "[record-bar] observer install skipped owner={} ns_window=0x{:x}", owner,
                       ns_window);
      return;
    }
  }
  // The new listener is added before the earlier one is removed, so a failed add leaves the
  // recorded observer in place.
  auto listener = app.add_window_listener(kMainWindow, [&app, owner](const shell::WindowEvent& e) {
    // The listener does not look at whether a drag runs: a release without one ends in
    // native_drag_end as a logged no-op.
    if (e.kind == shell::WindowEvent::Kind::PrimaryButtonReleased) {
      spawn_native_drag_end(app, owner);
    }
  });
  if (!listener) {
    PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] observer install failed owner={}: {}", owner,
                     listener.error());
    return;
  }
  auto recorded = main_window_drag_end_observer().lock();
  if (!recorded) return;
  if (const auto& earlier = **recorded) {
    app.remove_window_listener(earlier->observer);
    PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] observer replaced owner={} ns_window=0x{:x}",
                     earlier->owner, earlier->ns_window);
  }
  **recorded = MainWindowObserver{*listener, owner, ns_window};
  PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] observer installed owner={} ns_window=0x{:x}", owner,
                   ns_window);
}

void remove_drag_end_observer_on_main_thread(shell::App& app, std::uint64_t owner) {
  auto recorded = main_window_drag_end_observer().lock();
  if (!recorded) return;
  // A late removal for an older owner leaves a newer owner's observer alone.
  if (!**recorded || (**recorded)->owner != owner) {
    PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] observer remove skipped owner={}", owner);
    return;
  }
  // Copied out before the reset, because the listener id and the log values are needed after the
  // slot is emptied.
  const MainWindowObserver removed = ***recorded;
  (*recorded)->reset();
  app.remove_window_listener(removed.observer);
  PARLIX_LOG_DEBUG(kWindowLog, "[record-bar] observer removed owner={} ns_window=0x{:x}",
                   removed.owner, removed.ns_window);
}

}  // namespace parlix::window
