#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "pipeline/host.hpp"
#include "scenarios/scenarios.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

// The step loop of a scenario's pipeline: each language-model step runs on the previous step's
// answer, starting from the initial text, with the host asked before and after every step
// whether the work is still wanted.
namespace parlix::pipeline {

// Every text is borrowed for the duration of the call.
struct PipelineRequest {
  const scenarios::Scenario& scenario;
  // The transcript of a voice source, the selection of a selected-text source, or a history
  // entry's text.
  std::string_view initial_text;
  // As the caller has it (a flow passes the snapshot's text untrimmed); fills "{{text}}".
  std::string_view selected_text;
  // Fills "{{voice}}".
  std::string_view voice_instruction;
  // Words the speech recognizer was unsure of; step 1 may mention them to the model.
  std::span<const std::string> unsure_words;
};

struct PipelineSuccess {
  std::string text;
  // Some step's answer guard found a violation that did not block it.
  bool guard_warned = false;
};

struct PipelineFailure {
  std::string error;
  // A step itself failed; false when the host refused between steps.
  bool in_step = false;
};

using PipelineResult = std::expected<PipelineSuccess, PipelineFailure>;

// Runs the steps in order on the calling thread (a runtime task: each step blocks on the
// network). A scenario without steps returns the initial text and asks the host nothing.
PipelineResult execute_pipeline(shell::App& app, app_state::AppState& state, PipelineHost& host,
                                const PipelineRequest& request);

}  // namespace parlix::pipeline
