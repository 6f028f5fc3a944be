#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The outcome of every operation on the speech worker: the error, the result of a recognition
// pass, and the process and front-end states the supervisor reports.
namespace parlix::supervisor {

struct WorkerError {
  enum class Kind : std::uint8_t {
    SpawnFailed,
    Protocol,
    Died,
    Killed,
    Cancelled,
    Failed,
    Timeout,
    BreakerOpen,
  };

  Kind kind = Kind::Protocol;
  // SpawnFailed and Protocol: the cause; Failed: the worker's reason.
  std::string text;
  // Failed: the worker's error code, when it gave one.
  std::optional<std::string> code;
  // Died: the generation of the worker that ended.
  std::uint64_t generation = 0;

  static WorkerError spawn_failed(std::string text) {
    return {Kind::SpawnFailed, std::move(text), std::nullopt, 0};
  }
  static WorkerError protocol(std::string text) {
    return {Kind::Protocol, std::move(text), std::nullopt, 0};
  }
  static WorkerError died(std::uint64_t generation) {
    return {Kind::Died, std::string(), std::nullopt, generation};
  }
  static WorkerError killed() { return {Kind::Killed, std::string(), std::nullopt, 0}; }
  static WorkerError cancelled() { return {Kind::Cancelled, std::string(), std::nullopt, 0}; }
  static WorkerError failed(std::string reason, std::optional<std::string> code = std::nullopt) {
    return {Kind::Failed, std::move(reason), std::move(code), 0};
  }
  static WorkerError timeout() { return {Kind::Timeout, std::string(), std::nullopt, 0}; }
  static WorkerError breaker_open() { return {Kind::BreakerOpen, std::string(), std::nullopt, 0}; }

  // "worker spawn failed: …", "worker died (generation 3)", "transcription failed: <reason>"
  // (the code is not shown), …
  std::string display() const;

  friend bool operator==(const WorkerError&, const WorkerError&) = default;
};

// The result of a recognition pass.
struct Transcribed {
  std::string text;
  // Words the worker marked as unsure.
  std::vector<std::string> low_confidence;
  // Set by the recording side when its CPU retry produced the text; never by the supervisor.
  bool cpu_fallback = false;

  friend bool operator==(const Transcribed&, const Transcribed&) = default;
};

enum class WorkerState : std::uint8_t { Stopped = 0, Starting = 1, Running = 2, ShuttingDown = 3 };

// What the front end is told about the worker.
enum class WorkerUiStatus : std::uint8_t {
  Idle = 0,
  Preloading = 1,
  Decoding = 2,
  Done = 3,
  Crashed = 4,
  Cancelled = 5,
};

// "idle", "preloading", "decoding", "done", "crashed", "cancelled".
std::string_view ui_status_text(WorkerUiStatus status);

}  // namespace parlix::supervisor
