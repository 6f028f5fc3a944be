#pragma once

#include <chrono>
#include <memory>

#include "platform/audio/audio.hpp"

namespace parlix::platform::audio {

// The sound server through libpulse. Every query, stream and watch has its own connection with
// its own event thread (a threaded main loop), so a stream's callbacks never wait behind a
// query, and a lost server ends only the connections it had.
//
// The server is found the way every Pulse client finds it (PULSE_SERVER, client.conf, the
// user's runtime directory); a missing server is never started on demand.
struct PulseOptions {
  // How long a connection, query or stream set-up may take before it fails.
  std::chrono::milliseconds request_limit = std::chrono::seconds(5);
  // The record buffer asked of the server: the latency of each data callback.
  std::chrono::milliseconds fragment = std::chrono::milliseconds(10);
};

std::shared_ptr<AudioSystem> make_pulse_system(PulseOptions options = {});

}  // namespace parlix::platform::audio
