/*
 * Tracks where the record bar is placed and gets changes to that placement into the store. A new
 * placement is queued as a pending candidate with a token, written to the store, and becomes the
 * persisted one only when the same candidate is committed. Alongside this, the controller keeps a
 * list of moves the program made itself, so that a window-moved event can be told apart from a
 * move made by something else. Time is passed in by the caller, and the list is pruned against it.
 */
#include "record_bar_placement/controller.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "runtime/saturating.hpp"

namespace parlix::record_bar_placement {
namespace {

constexpr std::string_view kControllerLog = "parlix_lib::record_bar_placement";

// Adds in 64 bits, where two 32-bit coordinates cannot overflow, and gives nullopt when either
// result no longer fits in 32 bits. Neither axis is clamped.
std::optional<PhysicalPoint> shifted(std::int32_t x, std::int32_t y, std::int64_t dx,
                                     std::int64_t dy) {
  const std::int64_t nx = std::int64_t{x} + dx;
  const std::int64_t ny = std::int64_t{y} + dy;
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  if (nx < lo || nx > hi || ny < lo || ny > hi) return std::nullopt;
  return PhysicalPoint{static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny)};
}

// Puts the entry back as it was before a failed save. When there was none, the key is deleted, so
// no unsaved placement stays behind in the store.
void restore_entry(RecordBarPlacementStore& store, const std::optional<json::Value>& previous) {
  if (previous) {
    store.set_json(kPlacementKey, *previous);
  } else {
    store.delete_json(kPlacementKey);
  }
}

// Call this after the controller has its final state for the failure: retry_pending is read from
// `pending` at this moment.
void log_failure(std::string_view reason, const RecordBarPlacementController& controller,
                 const AppError& error) {
  PARLIX_LOG_WARN(kControllerLog,
                  "[record-bar] persist.failure reason={} candidate_present=true "
                  "retry_pending={}: {}",
                  reason, controller.pending.has_value(), error.display());
}

}  // namespace

std::string PersistenceToken::debug() const { return fmt::format("PersistenceToken({})", value); }

// `expected` and `got` carry meaning only for StaleToken, and `invalid` only for InvalidCandidate,
// since commit_persisted fills them in just those cases.
std::string PersistenceCommitError::display() const {
  switch (kind) {
    case Kind::NoPendingCandidate:
      return "no pending persistence candidate";
    case Kind::StaleToken:
      return fmt::format("stale persistence token: expected {}, got {}", expected.debug(),
                         got.debug());
    case Kind::CandidateMismatch:
      return "persistence candidate does not match the pending candidate";
    case Kind::InvalidCandidate:
      return fmt::format("invalid persistence candidate: {}",
                         record_bar_placement::display(invalid));
  }
  return "persistence commit failed";
}

// Starts over from a loaded placement: a drag, a pending candidate and expected moves are all
// dropped, and the counters restart. `bar_size` is read but not reset, so it has to be set
// beforehand for a free placement that is not PhysicalV1 to yield a position.
void RecordBarPlacementController::initialize(const RecordBarPlacement& placement) {
  persisted = placement;
  last_observed_position.reset();
  if (placement.mode == RecordBarMode::Free && placement.x && placement.y) {
    if (placement.version == PlacementVersion::PhysicalV1) {
      last_observed_position = PhysicalPoint{*placement.x, *placement.y};
    } else if (bar_size) {
      // Here x and y are the bar's centre, so half the size is taken off to get the top left
      // corner: x 500 with width 201 gives 500 - 100 = 400.
      last_observed_position =
          shifted(*placement.x, *placement.y, -std::int64_t{bar_size->width / 2},
                  -std::int64_t{bar_size->height / 2});
    }
  }
  drag_generation_counter = 0;
  move_token_counter = 0;
  persistence_token_counter = 0;
  drag.reset();
  finished_drag_generation.reset();
  pending.reset();
  pending_token = 0;
  last_programmatic_position.reset();
  programmatic_moves.clear();
  dirty = false;
}

// Replaces any candidate still pending. If A got token 4 and B then gets 5, committing A fails
// with StaleToken, expected 5, got 4.
PersistenceCandidate RecordBarPlacementController::queue_candidate(
    const RecordBarPlacement& placement) {
  const std::uint64_t token = runtime::saturating_increment(persistence_token_counter);
  pending = placement;
  pending_token = token;
  dirty = true;
  return PersistenceCandidate{placement, PersistenceToken{token}};
}

// Only hands out a copy: the candidate stays pending under the same token until it is committed,
// replaced or dropped, so a failed save can be tried again.
std::optional<PersistenceCandidate> RecordBarPlacementController::flush_pending_candidate() const {
  if (!pending) return std::nullopt;
  return PersistenceCandidate{*pending, PersistenceToken{pending_token}};
}

// Every check comes before the first change, so a refused commit leaves `persisted`, `pending` and
// `dirty` as they were.
std::expected<void, PersistenceCommitError> RecordBarPlacementController::commit_persisted(
    const PersistenceCandidate& candidate) {
  using Kind = PersistenceCommitError::Kind;
  PersistenceCommitError error;
  if (!pending) {
    error.kind = Kind::NoPendingCandidate;
    return std::unexpected(error);
  }
  if (pending_token != candidate.token.value) {
    error.kind = Kind::StaleToken;
    error.expected = PersistenceToken{pending_token};
    error.got = candidate.token;
    return std::unexpected(error);
  }
  // The token alone does not prove that the placement is unchanged, as the caller holds its own
  // copy of both.
  if (!(*pending == candidate.placement)) {
    error.kind = Kind::CandidateMismatch;
    return std::unexpected(error);
  }
  if (const auto invalid = candidate.placement.validate()) {
    error.kind = Kind::InvalidCandidate;
    error.invalid = *invalid;
    return std::unexpected(error);
  }
  persisted = candidate.placement;
  pending.reset();
  dirty = false;
  return {};
}

const RecordBarPlacement& RecordBarPlacementController::placement_in_force() const {
  return pending ? *pending : persisted;
}

// Returns false when the event answers one of the program's own moves, true for any other move.
// Expired targets are pruned first, so that an old one cannot claim the event.
bool RecordBarPlacementController::on_window_moved_at(std::int32_t x, std::int32_t y, Instant now) {
  prune_expired_programmatic_targets(now);
  // Both axes must lie within the tolerance, bounds included. The 64-bit differences cannot
  // overflow even for coordinates at opposite ends of the range.
  const auto match = std::ranges::find_if(programmatic_moves, [&](const auto& move) {
    const std::int64_t dx = std::int64_t{move.point.x} - x;
    const std::int64_t dy = std::int64_t{move.point.y} - y;
    return dx >= -kProgrammaticMoveTolerance && dx <= kProgrammaticMoveTolerance &&
           dy >= -kProgrammaticMoveTolerance && dy <= kProgrammaticMoveTolerance;
  });
  const PhysicalPoint at{x, y};
  if (match != programmatic_moves.end()) {
    programmatic_moves.erase(match);
    last_observed_position = at;
    last_programmatic_position = at;
    return false;
  }
  // A move from elsewhere voids all targets still expected; a later event at one of them then
  // counts as a foreign move too.
  programmatic_moves.clear();
  last_observed_position = at;
  return true;
}

std::uint64_t RecordBarPlacementController::push_programmatic_move(PhysicalPoint point,
                                                                   Instant now) {
  const std::uint64_t token = runtime::saturating_increment(move_token_counter);
  // Adding the lifetime near the end of the clock's range would overflow. In that case the target
  // expires at `now`, and the next prune removes it.
  const Instant expires_at =
      now > Instant::max() - kProgrammaticMoveLifetime ? now : now + kProgrammaticMoveLifetime;
  programmatic_moves.push_back(PendingProgrammaticMove{point, token, expires_at});
  return token;
}

// A token whose move was already matched, pruned or cleared is simply not found, and nothing
// happens.
void RecordBarPlacementController::clear_pending_programmatic_target_if(std::uint64_t token) {
  const auto it = std::ranges::find_if(programmatic_moves,
                                       [&](const auto& move) { return move.token == token; });
  if (it != programmatic_moves.end()) programmatic_moves.erase(it);
}

void RecordBarPlacementController::prune_expired_programmatic_targets(Instant now) {
  std::erase_if(programmatic_moves, [&](const auto& move) { return move.expires_at <= now; });
}

// Hiding the bar ends a running drag and queues its last point as a free placement. Without a
// drag, a candidate still waiting to be saved is returned instead.
std::optional<PersistenceCandidate> RecordBarPlacementController::on_hidden() {
  if (!drag) return flush_pending_candidate();
  // Taken out before the reset, which destroys the drag state that the lines below still need.
  const CursorDragState ended = std::move(*drag);
  drag.reset();
  const RecordBarPlacement placement = free_placement_for_top_left(ended.last_point, bar_size);
  last_observed_position = ended.last_point;
  programmatic_moves.clear();
  finished_drag_generation = ended.generation;
  return queue_candidate(placement);
}

RecordBarPlacementController initialized_controller() {
  RecordBarPlacementController controller;
  controller.initialize(RecordBarPlacement::bottom_default());
  return controller;
}

// With `earlier_state`, any failure up to and including the save puts the whole controller back to
// that snapshot. Without it, an invalid candidate is dropped, while one whose save failed stays
// pending for a retry.
error::Result<std::optional<PersistenceCandidate>> persist_pending_candidate_with_failure_policy(
    RecordBarPlacementStore& store, RecordBarPlacementController& controller,
    std::string_view reason, std::optional<RecordBarPlacementController> earlier_state) {
  auto candidate = controller.flush_pending_candidate();
  if (!candidate) {
    PARLIX_LOG_DEBUG(kControllerLog, "[record-bar] persist.noop reason={}", reason);
    return std::nullopt;
  }

  // Checked before anything is written: an unusable record on disk would be thrown away at the
  // next start, and a candidate kept pending would fail again at every later save.
  if (const auto invalid = candidate->placement.validate()) {
    PersistenceCommitError rejected;
    rejected.kind = PersistenceCommitError::Kind::InvalidCandidate;
    rejected.invalid = *invalid;
    AppError error = AppError::Internal(rejected.display());
    if (earlier_state) {
      controller = std::move(*earlier_state);
    } else {
      controller.pending.reset();
      controller.dirty = false;
    }
    log_failure(reason, controller, error);
    return std::unexpected(std::move(error));
  }

  // Read before set_json replaces the entry, as restore_entry needs the old value if the save
  // fails.
  const auto previous = store.get_json(kPlacementKey);
  store.set_json(kPlacementKey, json::Value(write_record_bar_placement(candidate->placement)));
  if (auto saved = store.save_json(); !saved) {
    restore_entry(store, previous);
    if (earlier_state) {
      controller = std::move(*earlier_state);
    } else {
      controller.dirty = true;
    }
    log_failure(reason, controller, saved.error());
    return std::unexpected(std::move(saved.error()));
  }

  // Committed only after the save succeeded, so `persisted` never gets ahead of the store. An
  // error here leaves the saved entry in place.
  if (auto committed = controller.commit_persisted(*candidate); !committed) {
    return std::unexpected(AppError::Internal(fmt::format(
        "record bar persistence commit failed after save: {}", committed.error().display())));
  }
  PARLIX_LOG_DEBUG(kControllerLog, "[record-bar] persist.success reason={} token={}", reason,
                   candidate->token.value);
  return candidate;
}

}  // namespace parlix::record_bar_placement
