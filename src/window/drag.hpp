#pragma once

// The record bar's drag. The bar has no title bar: the front end starts a drag with
// "begin_record_bar_drag", and from then on the program moves the window itself. A cursor worker
// reads the pointer every 16 ms and puts the window where the cursor drags it, with the centre
// magnet of the placement geometry pulling x onto the monitor's centre line and the snap preview
// saying where a release would snap. Three finishers end the drag once the primary button is up:
// the cursor worker, a quiet worker that checks every 300 ms, and the drag-end observer (a
// button-release listener on the bar's window, which holds the pointer's implicit grab since the
// press was on it). Whichever comes first ends it exactly once: the final position becomes a
// placement (semantic when a snap was previewed, else free), the window moves to its exact
// target, and the placement is saved.
//
// The drag state is the placement controller's `drag`. Lock order: the action gate, then the
// quiet state, then the "record bar placement" slot; the controller lock is never held across a
// request to the shell, so every locked step checks again that its drag still runs, has its
// generation and is not finalizing. Workers and observers carry the window owner they were
// started for and end once it is no longer current (window/overlay.hpp).
//
// The workers are tasks of the application state's runtime (blocking pool); each reads the
// pointer on an X connection of its own (`shell::App::open_pointer_reader`), never through the
// event loop. They tick only while there is something to follow (a drag, a quiet period) and
// otherwise sleep until `wake_drag_workers()`: sixty wake-ups a second for the life of the bar
// cost more than the rest of the idle program. The observer is installed and removed on the
// event-loop thread.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "platform/shell/app.hpp"
#include "record_bar_placement/controller.hpp"
#include "record_bar_placement/geometry.hpp"

namespace parlix::window {

using record_bar_placement::DragGeometry;
using record_bar_placement::Instant;
using record_bar_placement::PhysicalPoint;

inline constexpr std::chrono::milliseconds kCursorDragTick{16};
inline constexpr std::chrono::milliseconds kQuietDragTick{300};

// A drag end is awaited: the quiet worker's safety net.
struct QuietDragWorkerState {
  bool active = false;
  std::uint64_t generation = 0;
  // The start of the current quiet period.
  std::optional<Instant> started_at;
  // The window owner the state belongs to.
  std::uint64_t owner = 0;
  friend bool operator==(const QuietDragWorkerState&, const QuietDragWorkerState&) = default;
};

// The drag-end observer: a listener on the bar's window.
struct MainWindowObserver {
  shell::ListenerId observer = 0;
  std::uint64_t owner = 0;
  // The observed X window.
  std::uint64_t ns_window = 0;
  friend bool operator==(const MainWindowObserver&, const MainWindowObserver&) = default;
};

// Process-wide. Applying a sample, every finisher and the quiet check hold the gate for their
// whole run, so at most one drag action runs at a time.
std::mutex& cursor_drag_action_gate();
app_state::Slot<QuietDragWorkerState>& main_window_quiet_state();
app_state::Slot<std::optional<MainWindowObserver>>& main_window_drag_end_observer();

// The window owner's quiet state, as creation leaves it: nothing awaited. Skipped when its lock
// is poisoned.
void reset_quiet_drag_state(std::uint64_t owner);
// Retires `owner`'s quiet state when it still holds it. Skipped when its lock is poisoned.
void clear_quiet_drag_state(std::uint64_t owner);

// Wakes the drag workers that sleep until there is a drag to follow: one began, or the window
// owner changed (a worker of a retired owner ends).
void wake_drag_workers();

// One cursor reading during a drag: the cursor and the window top-left it proposes.
struct DragSample {
  std::uint64_t generation = 0;
  PhysicalPoint cursor;
  PhysicalPoint proposed;
};

struct DragSampleOutcome {
  std::uint64_t generation = 0;
  PhysicalPoint applied;
  std::optional<record_bar_placement::RecordBarMode> snap_mode;
  record_bar_placement::MagnetEvent magnet_event = record_bar_placement::MagnetEvent::None;
  bool x_centered = false;
  friend bool operator==(const DragSampleOutcome&, const DragSampleOutcome&) = default;
};

// "begin_record_bar_drag": starts a drag at the cursor. Errors: "main window drag owner is
// unavailable", "main window is unavailable", "cursor position is unavailable", "main window
// position is unavailable: <shell error>", the controller's lock error, "record bar quiet state
// is unavailable" (the drag has started then).
std::expected<void, std::string> begin_record_bar_drag(shell::App& app);

// The snapping inputs for the window at top-left `at`: the monitor whose work area holds it
// (else the current, else the primary), or zeros with snapping off; none when the window's
// size or the monitors cannot be had.
std::optional<DragGeometry> drag_geometry_for_move(shell::App& app, std::string_view label,
                                                   PhysicalPoint at);

// Applies one sample under the gate: a button seen up on `pointer` ends the drag as a
// pointer-up; otherwise the magnet and the snap preview are evaluated, the candidate queued and
// the window moved. None when the sample was not applied or its move could not be sent.
std::optional<DragSampleOutcome> apply_cursor_drag_sample(
    shell::App& app, std::string_view label, std::uint64_t owner, const DragSample& sample,
    const std::optional<DragGeometry>& geometry, Instant now, shell::PointerReader& pointer);

// Ends the drag of `generation` when it still runs and no other finisher took it.
void finalize_cursor_drag(shell::App& app, std::uint64_t owner, std::uint64_t generation,
                          std::string_view reason);
// Turns the ended drag into a placement, moves the window to its target and saves it. The
// caller set `finalizing` and holds the gate.
void finalize_drag_generation(shell::App& app, std::uint64_t owner, std::uint64_t generation,
                              std::string_view reason);

// One tick of the cursor worker after its sleep and owner check: one pointer reading and one
// controller look when no drag runs. Exposed for the benchmark.
void cursor_drag_worker_tick(shell::App& app, std::uint64_t owner, shell::PointerReader& pointer);

// The two workers of a window owner, started by the window's creation; without a runtime on
// the application state they are not started (logged).
void spawn_cursor_drag_worker(shell::App& app, std::uint64_t owner);
void spawn_quiet_drag_worker(shell::App& app, std::uint64_t owner);

// On the event-loop thread: records the observer of `owner` on the bar's X window `ns_window`;
// the same owner and window again is skipped, another replaces it.
void install_drag_end_observer(shell::App& app, std::uint64_t owner, std::uint64_t ns_window);
// On the event-loop thread: removes the observer when it is `owner`'s.
void remove_drag_end_observer_on_main_thread(shell::App& app, std::uint64_t owner);

}  // namespace parlix::window
