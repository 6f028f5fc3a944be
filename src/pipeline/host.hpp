#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "history/model.hpp"
#include "operation.hpp"

namespace parlix::pipeline {

// The stages at which the step loop and the step runner ask the host whether the work is still
// wanted.
inline constexpr std::string_view STAGE_BEFORE_STEP = "run_active_flow_scenario/before_step";
inline constexpr std::string_view STAGE_AFTER_STEP = "run_active_flow_scenario/after_step";
inline constexpr std::string_view STAGE_STEP_START = "process_with_llm/start";
inline constexpr std::string_view STAGE_STEP_COMPLETE = "process_with_llm/complete";

// Whoever runs a pipeline: a live dictation (`flow::FlowHost`) or a re-run on a history entry.
// The loop calls it from the one task that runs the steps, never two calls at once; an
// implementation takes its own locks only inside a call.
class PipelineHost {
 public:
  virtual ~PipelineHost() = default;

  // The cancellation context of the work; the language-model call races it.
  virtual std::expected<OperationContext, std::string> operation() = 0;
  // Fails once the work was superseded or cancelled; the loop stops with the host's text.
  virtual std::expected<void, std::string> ensure_current(std::string_view stage) = 0;
  // Before step `index` (0-based) of `count` starts; an error stops the loop.
  virtual std::expected<void, std::string> on_step(std::uint32_t index, std::uint32_t count) = 0;
  // The record of each successful language-model call, after its step.
  virtual void on_call(history::LlmCallInfo call) = 0;
  // When present, retries of the language-model call are announced as "llm-retry" with this
  // text as the session id; when absent, nothing is announced.
  virtual std::optional<std::string> retry_tag() const = 0;
};

}  // namespace parlix::pipeline
