#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The history entry of a running dictation, filled as the dictation goes. Every operation runs
// with the flow-controller lock held (for_generation takes it; the other callers hold it) and
// only sends to the owner, which never waits; an owner that is gone only costs a debug line.
namespace parlix::history::live {

// Opens the session's entry once, when its recording stops: the create request with the
// recorded samples (shared, not copied), the capture, the source application and, for a
// scenario that reads the selection, the selected text. The entry id is kept in the session
// even when the owner is gone.
void begin_entry(HistoryHandle history, flow::FlowData& data,
                 std::shared_ptr<const std::vector<float>> samples, bool interrupted,
                 CaptureBackend backend, CapturePolicy policy);

// The dictation's own run: "u1", live, on recognition "r1", running since now; none without a
// scenario.
std::optional<Run> new_run(const flow::FlowData& data);

// The entry id with a copy of the session's run (or a new one); none without an entry or a
// scenario. Stores nothing.
std::optional<std::pair<EntryId, Run>> current_run(const flow::FlowData& data);

// (Re)starts the session's run as running now, keeping its language-model calls only when
// `keep_calls`, and sends it.
void start_run(HistoryHandle& history, flow::FlowData& data, bool keep_calls);

// Ends the session's run as failed with the message (and the code, when there is one), and
// sends it.
void fail_run(HistoryHandle& history, flow::FlowData& data, std::optional<std::string> code,
              std::string_view message);

// Sends the recognition of the dictation for its entry; without an entry it is dropped.
void send_recognition(HistoryHandle& history, const flow::FlowData& data, Recognition recognition);

// Records that the pipeline gave nothing: a copy of the run, "empty" with its duration, is
// sent; the session's own run stays as it is (still running).
void send_empty_result(HistoryHandle& history, const flow::FlowData& data);

// A change of the live history data of the session, run under the flow-controller lock: it
// must not wait (sends to the owner never do).
using Update = std::function<void(HistoryHandle& history, flow::FlowData& data)>;

// Runs the update while the session of `session_id` is still at `generation`; otherwise it is
// dropped with the debug line "[history] live update skipped: Flow generation is no longer
// active: expected #<id>/<generation>".
void for_generation(shell::App& app, app_state::AppState& state, std::uint64_t session_id,
                    std::uint64_t generation, const Update& update);

}  // namespace parlix::history::live
