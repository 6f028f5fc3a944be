/*
 * Turns worker errors and front-end states into fixed text: display builds a message from the kind
 * of the error and the field that belongs to that kind, and ui_status_text gives the status word.
 */
#include "supervisor/worker_error.hpp"

#include <fmt/format.h>

namespace parlix::supervisor {

std::string WorkerError::display() const {
  switch (kind) {
    case Kind::SpawnFailed:
      return fmt::format("worker spawn failed: {}", text);
    case Kind::Protocol:
      return fmt::format("worker protocol error: {}", text);
    case Kind::Died:
      return fmt::format("worker died (generation {})", generation);
    case Kind::Killed:
      return "worker killed";
    case Kind::Cancelled:
      return "transcription cancelled";
    case Kind::Failed:
      return fmt::format("transcription failed: {}", text);
    case Kind::Timeout:
      return "worker request timed out";
    case Kind::BreakerOpen:
      return "worker breaker open (too many failures)";
  }
  // Each kind returns above, so only a value outside the enum gets here. Without a default label a
  // compiler can warn when a new kind is not handled.
  return "worker error";
}

std::string_view ui_status_text(WorkerUiStatus status) {
  switch (status) {
    case WorkerUiStatus::Idle:
      return "idle";
    case WorkerUiStatus::Preloading:
      return "preloading";
    case WorkerUiStatus::Decoding:
      return "decoding";
    case WorkerUiStatus::Done:
      return "done";
    case WorkerUiStatus::Crashed:
      return "crashed";
    case WorkerUiStatus::Cancelled:
      return "cancelled";
  }
  return "idle";
}

}  // namespace parlix::supervisor
