#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "record_bar_placement/geometry.hpp"
#include "record_bar_placement/record_bar_placement.hpp"

// The one owner of the record bar's placement while the application runs: the placement known
// to be stored, at most one candidate still to be saved (matched to its save by a token), the
// window moves the program asked for (so that a window-moved report can be told apart from the
// user's), and the state of a running cursor drag.
//
// It lives in the application state's slot "record bar placement"; every operation, the
// persistence transaction with its file writes included, runs with that slot locked, and the
// lock is never held across a request to the shell.
namespace parlix::record_bar_placement {

// Distinguishes a save from the candidate it wrote.
struct PersistenceToken {
  std::uint64_t value = 0;
  // "PersistenceToken(7)"
  std::string debug() const;
  friend bool operator==(const PersistenceToken&, const PersistenceToken&) = default;
};

struct PersistenceCandidate {
  RecordBarPlacement placement;
  PersistenceToken token;
  friend bool operator==(const PersistenceCandidate&, const PersistenceCandidate&) = default;
};

struct PersistenceCommitError {
  enum class Kind : std::uint8_t {
    NoPendingCandidate,
    StaleToken,
    CandidateMismatch,
    InvalidCandidate
  };
  Kind kind = Kind::NoPendingCandidate;
  // StaleToken: the pending token and the one offered.
  PersistenceToken expected;
  PersistenceToken got;
  // InvalidCandidate: the rule the candidate breaks.
  PlacementValidationError invalid = PlacementValidationError::FreeModeMissingCoordinates;

  // "stale persistence token: expected PersistenceToken(2), got PersistenceToken(1)", ...
  std::string display() const;
  friend bool operator==(const PersistenceCommitError&, const PersistenceCommitError&) = default;
};

// A window move the program requested and has not seen reported yet.
struct PendingProgrammaticMove {
  // The window top-left asked for.
  PhysicalPoint point;
  std::uint64_t token = 0;
  Instant expires_at{};
  friend bool operator==(const PendingProgrammaticMove&, const PendingProgrammaticMove&) = default;
};

// Cursor position minus the window's top-left when the drag began.
struct GrabOffset {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const GrabOffset&, const GrabOffset&) = default;
};

// A running cursor drag, set up when it begins and driven by the drag code.
struct CursorDragState {
  GrabOffset grab_offset;
  CenterMagnet center_magnet;
  std::optional<DragGeometry> geometry;
  std::uint64_t generation = 0;
  // The last evaluated bar top-left.
  PhysicalPoint last_point;
  // The cursor when the drag began; no sample changes it.
  PhysicalPoint last_cursor;
  SnapPreview snap_preview;
  // A sample has moved the bar since the drag began.
  bool moved = false;
  // The centre magnet holds x on the monitor's horizontal centre.
  bool x_centered = false;
  // The end was requested; later samples and finishers leave the drag alone.
  bool finalizing = false;

  friend bool operator==(const CursorDragState&, const CursorDragState&) = default;
};

// How long a requested move may take to be reported before it no longer counts as ours.
inline constexpr std::chrono::seconds kProgrammaticMoveLifetime{1};
// A report within this many pixels of a requested point, on both axes, is that move.
inline constexpr std::int64_t kProgrammaticMoveTolerance = 4;

class RecordBarPlacementController {
 public:
  // The drag that ended most recently, by its finalization or by hiding the bar.
  std::optional<std::uint64_t> finished_drag_generation;
  std::optional<CursorDragState> drag;
  std::deque<PendingProgrammaticMove> programmatic_moves;
  // The placement known to be in the store.
  RecordBarPlacement persisted = RecordBarPlacement::bottom_default();
  std::optional<RecordBarPlacement> pending;
  // The token of `pending`; meaningless while nothing is pending.
  std::uint64_t pending_token = 0;
  // The last value handed out by each; they stop at the maximum instead of wrapping.
  std::uint64_t drag_generation_counter = 0;
  std::uint64_t move_token_counter = 0;
  std::uint64_t persistence_token_counter = 0;
  // The window's last known top-left.
  std::optional<PhysicalPoint> last_observed_position;
  // The last top-left the program itself put the window at.
  std::optional<PhysicalPoint> last_programmatic_position;
  // As last learned by the drag code.
  std::optional<BarSize> bar_size;
  // A placement change has not been saved yet.
  bool dirty = false;

  // Makes `placement` the persisted one and resets the transient state; `bar_size` is kept.
  void initialize(const RecordBarPlacement& placement);

  // The candidate under a new token, replacing any earlier one.
  PersistenceCandidate queue_candidate(const RecordBarPlacement& placement);
  // A copy of the pending candidate, which stays pending.
  std::optional<PersistenceCandidate> flush_pending_candidate() const;
  // Makes the candidate the persisted placement; a failure changes nothing.
  std::expected<void, PersistenceCommitError> commit_persisted(
      const PersistenceCandidate& candidate);
  // The pending candidate, else the persisted placement.
  const RecordBarPlacement& placement_in_force() const;

  // True when the move was observed (not one of ours); false when it matched a requested one.
  bool on_window_moved_at(std::int32_t x, std::int32_t y, Instant now);
  // Queues a move the program is about to request; returns its token.
  std::uint64_t push_programmatic_move(PhysicalPoint point, Instant now);
  void clear_pending_programmatic_target_if(std::uint64_t token);
  // Drops every requested move whose expiry is not after `now`.
  void prune_expired_programmatic_targets(Instant now);

  // The bar is hidden for text output: a running drag ends and its position is queued;
  // returns the candidate the caller must save next, if any.
  std::optional<PersistenceCandidate> on_hidden();

  friend bool operator==(const RecordBarPlacementController&,
                         const RecordBarPlacementController&) = default;
};

// A controller with the default placement on which `initialize` has run: the application
// state's initial value.
RecordBarPlacementController initialized_controller();

// Saves the pending candidate through `store` (a fresh store of the caller's) and commits it.
// Nothing pending: nothing is written, the answer is empty. A candidate that fails the
// placement check is never written: pending is dropped, or the controller becomes
// `earlier_state`, and the answer is the internal error "invalid persistence candidate: ...".
// A failed save puts the store's buffer back and keeps the candidate pending for the next save
// (or restores `earlier_state` whole) and answers the store's error. `reason` goes into the log
// lines.
error::Result<std::optional<PersistenceCandidate>> persist_pending_candidate_with_failure_policy(
    RecordBarPlacementStore& store, RecordBarPlacementController& controller,
    std::string_view reason,
    std::optional<RecordBarPlacementController> earlier_state = std::nullopt);

}  // namespace parlix::record_bar_placement
