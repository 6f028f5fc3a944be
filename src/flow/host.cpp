/*
 * Links the pipeline's steps to the live session in the shared state. The stage checks and the
 * history calls go by session id and generation, the operation and the step progress by session id
 * alone.
 */
#include "flow/host.hpp"

#include <utility>

#include <fmt/format.h>

#include "app_state.hpp"
#include "flow/session.hpp"
#include "history/live.hpp"

namespace parlix::flow {

std::expected<OperationContext, std::string> FlowHost::operation() {
  return active_flow_operation(state_, session_id_);
}

std::expected<void, std::string> FlowHost::ensure_current(std::string_view stage) {
  return ensure_flow_generation_active(state_, session_id_, generation_, stage);
}

std::expected<void, std::string> FlowHost::on_step(std::uint32_t index, std::uint32_t count) {
  return set_flow_processor_progress_for_session(app_, state_, session_id_, index, count);
}

void FlowHost::on_call(history::LlmCallInfo call) {
  history::live::for_generation(app_, state_, session_id_, generation_,
                                [&call](history::HistoryHandle&, FlowData& data) {
                                  // A session may have no history run, and the call's record is
                                  // then dropped.
                                  if (data.history_run) data.history_run->llm.push_back(call);
                                });
}

std::optional<std::string> FlowHost::retry_tag() const { return std::to_string(session_id_); }

std::expected<void, std::string> set_flow_processor_progress_for_session(
    shell::App& app, app_state::AppState& state, std::optional<std::uint64_t> session_id,
    std::optional<std::uint32_t> index, std::uint32_t count) {
  if (!session_id)
    return std::unexpected(std::string("Flow session ID is required for async completion"));
  {
    // The inner scope releases the controller's lock before the event is emitted below.
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    auto& active = (*flow)->active;
    // The pointer is null when no session is active, when another one is, or when the session's
    // state holds no data. All three end in the same error.
    FlowData* data = active && active->session_id == *session_id ? active->data_mut() : nullptr;
    if (data == nullptr) {
      return std::unexpected(fmt::format(
          "Flow session is no longer active for async completion: expected #{}, active {}",
          *session_id, active ? fmt::format("Some({})", active->session_id) : "None"));
    }
    // Reporting step 1 of 3 twice emits one event.
    if (data->processor_index == index && data->processor_count == count) return {};
    data->processor_index = index;
    data->processor_count = count;
  }
  return emit_flow_changed(app, state);
}

}  // namespace parlix::flow
