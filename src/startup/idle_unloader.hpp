#pragma once

// The idle speech-model unloader: after a quiet period (`sttIdleUnloadSecs`, 0: as soon as
// everything is idle) the worker is asked to unload and then ended; the worker link starts a
// fresh one when recognition is needed again. A worker that a recording, a live session, a pass
// or a preload uses is never ended, and the start-up's load is kept until its first use.

#include <chrono>
#include <cstdint>

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::startup {

// How long a poll waits: min(S, 5) seconds, and 5 seconds for S = 0.
std::chrono::seconds stt_idle_poll_interval(std::uint64_t idle_secs);

enum class IdlePollOutcome : std::uint8_t {
  // Something records, transcribes, runs a scenario or holds the worker, it was used too
  // recently or not at all since the start-up loaded it; or the unload request could not be
  // sent (no worker).
  Busy,
  // The worker was ended.
  Unloaded,
  // The worker was used between the checks and its end: it keeps running.
  Aborted,
};

// One poll after its wait: the checks and, when everything is idle, the unload.
IdlePollOutcome stt_idle_poll(shell::App& app, std::uint64_t idle_secs);

// Starts the unloader on a thread of its own, for the life of the process.
void spawn_stt_idle_unloader(shell::App& app);

}  // namespace parlix::startup
