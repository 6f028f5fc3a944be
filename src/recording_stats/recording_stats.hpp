#pragma once

// The recording-statistics session of a running capture. Only the session bookkeeping exists
// so far: a process-wide counter numbers the sessions and one of them is current.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace parlix::recording_stats {

// Names one statistics session; a token of an ended session is stale.
struct SessionToken {
  std::uint64_t id = 0;
  friend bool operator==(const SessionToken&, const SessionToken&) = default;
};

// Starts a session, which becomes the current one; the next token is the previous plus one.
std::expected<SessionToken, std::string> start_session();

// Ends the session of `token` when it is the current one; a stale token is ignored.
void cancel_session(SessionToken token);

// The token of the current session, if one is running.
std::optional<SessionToken> current_session();

}  // namespace parlix::recording_stats
