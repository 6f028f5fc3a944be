#pragma once

#include <cstdint>
#include <functional>

#include "history/entry_id.hpp"
#include "history/model.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::flow {
struct FlowData;
}  // namespace parlix::flow

namespace parlix::history {
class HistoryHandle;
}  // namespace parlix::history

// Updates of the history entry that a running dictation opened.
namespace parlix::history::live {

// Hands the recognition to the history owner for the dictation's entry, but only while the flow
// session of `session_id` is still at `generation` and has an entry; otherwise it is dropped.
void for_generation(shell::App& app, app_state::AppState& state, std::uint64_t session_id,
                    std::uint64_t generation, Recognition recognition);

// A change of the live history data of the session, run under the flow-controller lock: it
// must not wait (sends to the owner never do).
using Update = std::function<void(HistoryHandle& history, flow::FlowData& data)>;

// Runs the update while the session of `session_id` is still at `generation`; otherwise it is
// dropped with a debug line naming the expected session and generation.
void for_generation(shell::App& app, app_state::AppState& state, std::uint64_t session_id,
                    std::uint64_t generation, const Update& update);

namespace detail {
// Tests only: called with every recognition just before it is sent to the owner. Empty: none.
using SendObserver = std::function<void(const EntryId& id, const Recognition& recognition)>;
void set_send_observer(SendObserver observer);
}  // namespace detail

}  // namespace parlix::history::live
