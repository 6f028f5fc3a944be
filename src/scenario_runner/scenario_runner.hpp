#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"
#include "history/model.hpp"
#include "json/json.hpp"
#include "pipeline/host.hpp"
#include "scenarios/scenarios.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::flow {
struct FlowData;
}  // namespace parlix::flow

// One language-model step of a pipeline: the endpoint (local model server, a configured
// provider or the subscription), the prompt with the answer guard around it, the call, its
// statistics, and the memory of models that refused reasoning parameters. Also the helpers the
// drive task uses around the step loop. Log target "parlix_lib::scenario_runner".
namespace parlix::scenario_runner {

inline constexpr std::string_view LOG_TARGET = "parlix_lib::scenario_runner";

// Sent with every step as the system text: the answer is pasted into the user's document.
inline constexpr std::string_view ANSWER_INSTRUCTION =
    "Ответ вставляется в документ пользователя как есть. Выведи только результат: без "
    "вступлений, пояснений, комментариев и вариантов; не оборачивай весь ответ в кавычки или "
    "блок кода.";

inline constexpr std::string_view LLM_RETRY_EVENT = "llm-retry";
inline constexpr std::string_view REASONING_REFUSAL_EVENT = "llm-reasoning-refusal-changed";

// What the drive task reports when it cannot read the running session's inputs.
inline constexpr std::string_view NO_ACTIVE_SESSION =
    "Не найдена активная flow session для выполнения сценария";
inline constexpr std::string_view NO_ACTIVE_SCENARIO =
    "Нет активного сценария для текущей flow session";
inline constexpr std::string_view NO_SESSION_SNAPSHOT =
    "Не найден snapshot активной flow session для выполнения сценария";

// The result of one step.
struct StepOutput {
  history::LlmCallInfo call;
  std::string text;
  // The answer guard found a violation that did not block the answer.
  bool guard_warned = false;
};

// Runs step `step_number` (1-based) of `scenario` on `input`. Blocks the calling thread for the
// language-model call, which ends early when the host's operation is cancelled. Every call made
// is recorded in the call statistics; the error is a structured error text or a plain one.
std::expected<StepOutput, std::string> complete_pipeline_step(
    pipeline::PipelineHost& host, shell::App& app, app_state::AppState& state,
    const scenarios::Scenario& scenario, const scenarios::LlmStep& step, std::uint32_t step_number,
    std::string_view input, std::string_view selected_text, std::string_view voice_instruction,
    std::span<const std::string> unsure_words);

// The loop's starting text: an owned copy of the input.
std::string pipeline_initial_result(std::string_view input);

struct PipelineContext {
  std::string transcript;
  std::string voice_instruction;

  friend bool operator==(const PipelineContext&, const PipelineContext&) = default;
};

// The transcript (empty when none) and the spoken instruction of a session: the transcript
// again for a voice pipeline, else the session's instruction. Fails with NO_ACTIVE_SCENARIO
// when the session holds no scenario. Called under the flow-controller lock.
std::expected<PipelineContext, std::string> pipeline_context_from_session(
    const flow::FlowData& data);

// The note asking the model to fix the listed words only when the context makes them clear;
// empty for no words.
std::string doubt_note(std::span<const std::string> words);

// "timeout", "4xx", "5xx", "empty" or "network" for the statistics, by the error's code.
std::string_view classify_llm_error(std::string_view error_text);

// A structured error whose code is a string other than "operation.cancelled" (an empty code
// included): a failure of the provider, which a raw transcript may stand in for.
bool is_provider_error(std::string_view error_text);

// "llm.provider_missing" with {"step", "model"}.
std::string provider_missing_error(std::uint32_t step_number, std::string_view model,
                                   const AppError& error);

// The payload of "llm-retry".
struct LlmRetryEventPayload {
  std::string sessionId;
  std::string providerId;
  std::uint8_t attempt = 0;
  std::uint8_t maxRetries = 0;
  std::uint64_t delayMs = 0;
  std::string code;
};
json::OrderedValue to_json(const LlmRetryEventPayload& payload);

// The payload of "llm-reasoning-refusal-changed"; `at` null when a refusal was forgotten.
struct LlmReasoningRefusalPayload {
  std::string providerId;
  std::string model;
  std::optional<std::int64_t> at;
};
json::OrderedValue to_json(const LlmReasoningRefusalPayload& payload);

// The key of a refusal in `llmReasoningRefusals`: "{provider id}::{model}".
std::string reasoning_refusal_key(std::string_view provider_id, std::string_view model);

// Remembers once, under the configuration-save lock, that the model refused reasoning
// parameters (Unix seconds), saves the settings and caches them, then announces it. A refusal
// already known changes and announces nothing; a failed save is logged and still announced.
void record_reasoning_refusal(shell::App& app, std::string_view provider_id,
                              std::string_view model);

// Emits REASONING_REFUSAL_EVENT to every window; a failure is only logged.
void emit_reasoning_refusal_changed(shell::App& app, std::string_view provider_id,
                                    std::string_view model, std::optional<std::int64_t> at);

}  // namespace parlix::scenario_runner
