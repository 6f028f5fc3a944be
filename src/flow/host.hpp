#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/host.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::flow {

// The pipeline host of a live dictation: the steps run for one session id and the generation
// the host was made for, and stop at the next check once either is no longer current. Each call
// takes the flow-controller lock only inside itself.
class FlowHost final : public pipeline::PipelineHost {
 public:
  // `app` and `state` outlive the host.
  FlowHost(shell::App& app, app_state::AppState& state, std::uint64_t session_id,
           std::uint64_t generation)
      : app_(app), state_(state), session_id_(session_id), generation_(generation) {}

  // The operation of the active session with this id.
  std::expected<OperationContext, std::string> operation() override;
  // Fails, naming the stage, once this session or generation is no longer current.
  std::expected<void, std::string> ensure_current(std::string_view stage) override;
  // The session's step progress, shown in its view.
  std::expected<void, std::string> on_step(std::uint32_t index, std::uint32_t count) override;
  // Appended to the session's history run while this generation is current, else dropped.
  void on_call(history::LlmCallInfo call) override;
  // The session id in decimal.
  std::optional<std::string> retry_tag() const override;

 private:
  shell::App& app_;
  app_state::AppState& state_;
  std::uint64_t session_id_;
  std::uint64_t generation_;
};

// Stores the running step (0-based; none after the loop) and the step count of the session
// with this id, and emits "flow-changed" when either changed. Fails without a session id, and
// when another session or none is active.
std::expected<void, std::string> set_flow_processor_progress_for_session(
    shell::App& app, app_state::AppState& state, std::optional<std::uint64_t> session_id,
    std::optional<std::uint32_t> index, std::uint32_t count);

}  // namespace parlix::flow
