/*
 * Runs the steps of a scenario in order, feeding each answer to the next step and stopping at the
 * first error from the host or from a step.
 */
#include "pipeline/pipeline.hpp"

#include <utility>

#include "scenario_runner/scenario_runner.hpp"

namespace parlix::pipeline {

PipelineResult execute_pipeline(shell::App& app, app_state::AppState& state, PipelineHost& host,
                                const PipelineRequest& request) {
  const auto& steps = request.scenario.pipeline.processors;
  const auto count = static_cast<std::uint32_t>(steps.size());
  PipelineSuccess running{scenario_runner::pipeline_initial_result(request.initial_text), false};
  for (std::uint32_t i = 0; i < count; ++i) {
    if (auto current = host.ensure_current(STAGE_BEFORE_STEP); !current) {
      return std::unexpected(PipelineFailure{std::move(current.error()), false});
    }
    if (auto progress = host.on_step(i, count); !progress) {
      return std::unexpected(PipelineFailure{std::move(progress.error()), false});
    }
    // The host counts steps from 0 and the step runner from 1, so i = 0 is passed on as step 1.
    auto output = scenario_runner::complete_pipeline_step(
        host, app, state, request.scenario, steps[i], i + 1, running.text, request.selected_text,
        request.voice_instruction, request.unsure_words);
    if (!output) return std::unexpected(PipelineFailure{std::move(output.error()), true});
    // Handed over before the next check, so a finished call is recorded even when the host then
    // refuses to go on.
    host.on_call(std::move(output->call));
    if (auto current = host.ensure_current(STAGE_AFTER_STEP); !current) {
      return std::unexpected(PipelineFailure{std::move(current.error()), false});
    }
    running.text = std::move(output->text);
    // Sticky: a later clean step does not clear an earlier warning.
    running.guard_warned = running.guard_warned || output->guard_warned;
  }
  return running;
}

}  // namespace parlix::pipeline
