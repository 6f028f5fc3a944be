#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/handle.hpp"
#include "history/model.hpp"
#include "operation.hpp"
#include "pipeline/host.hpp"
#include "recording/background.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/settings.hpp"
#include "supervisor/supervisor.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

// Background work on a stored entry that hands exactly one new row back to the owner: a
// re-recognition of its audio, or a preview run of a scenario on its texts. Neither ever fails
// as a whole: every problem becomes the status of the row it sends.
namespace parlix::history::jobs {

// The texts a preview run works on, as stored (not trimmed).
struct PreviewInputs {
  // The selection for a selected-text pipeline, else the chosen recognition's text.
  std::string input_text;
  // Empty for a voice pipeline.
  std::string selection_text;
  // Empty when no recognition is used.
  std::string voice_text;
  std::vector<std::string> low_confidence_words;

  friend bool operator==(const PreviewInputs&, const PreviewInputs&) = default;
};

// The pipeline host of a preview run: the job's own operation, no step progress, no retry tag,
// and every language-model call kept in report order.
class HistoryHost final : public pipeline::PipelineHost {
 public:
  explicit HistoryHost(OperationContext job_operation) : job_operation_(std::move(job_operation)) {}

  std::expected<OperationContext, std::string> operation() override { return job_operation_; }
  // "operation.cancelled: Operation cancelled" once the job is cancelled.
  std::expected<void, std::string> ensure_current(std::string_view stage) override;
  std::expected<void, std::string> on_step(std::uint32_t, std::uint32_t) override { return {}; }
  void on_call(LlmCallInfo call) override;
  std::optional<std::string> retry_tag() const override { return std::nullopt; }

  // The calls so far; the host keeps none afterwards.
  std::vector<LlmCallInfo> take_calls();

 private:
  OperationContext job_operation_;
  std::mutex calls_mutex_;
  std::vector<LlmCallInfo> llm_calls_;
};

// The names of the providers the steps resolve to, each once in step order, joined by ", ";
// nothing without steps or providers.
std::optional<std::string> provider_label(const settings::Settings& settings,
                                          const scenarios::Scenario& scenario);

// True when some step resolves to a provider without credentials, or there are steps and no
// providers at all.
bool provider_missing(const settings::Settings& settings, const scenarios::Scenario& scenario);

// Points every step at the provider (and at the trimmed model, when one is given). Refused with
// "history.provider_unavailable" for an unknown provider, a kind a preview cannot use or an
// OpenAI-compatible provider without credentials, and with "history.model_missing" for a blank
// model; the scenario is then unchanged.
std::expected<void, std::string> apply_preview_provider(const settings::Settings& settings,
                                                        scenarios::Scenario& scenario,
                                                        std::string_view provider_id,
                                                        std::optional<std::string_view> model);

// The texts of the entry the scenario reads and the id of the recognition used, if any; the
// errors "history.selection_missing" and "history.input_missing".
std::expected<std::pair<PreviewInputs, std::optional<std::string>>, std::string> inputs(
    const scenarios::Scenario& scenario, const HistoryEntry& entry,
    std::optional<std::string_view> recognition_id);

// The run a preview starts with: origin "history", running, startedAtMs now, no id yet (the
// owner gives it one).
Run new_run(const scenarios::Scenario& scenario, std::optional<std::string> recognition_id);

// Recognises the samples again on the blocking pool under the lease and sends the finished
// recognition as the job's row. A cancel of the ticket's operation ends the job's own pass,
// which alone may cancel a session of the worker (any other pass, a dictation's that took the
// worker over included, is left alone); the job still waits for it. Blocks: run it as a
// runtime task.
void run_recognition(shell::App& app, app_state::AppState& state, JobTicket ticket,
                     supervisor::BackgroundLease lease, std::vector<float> samples,
                     recording::RecognizeOverlay overlay, Recognition prepared);

namespace detail {
// Called on the pass's task once the pass is over and its lease free, before the job sees the
// result; tests hold a job there. Process-wide; empty (the default) calls nothing.
void set_pass_end_hook(std::function<void()> hook);
}  // namespace detail

// Runs the scenario's pipeline on the inputs and sends the finished run, unless the job was
// cancelled meanwhile (the owner has then marked the run cancelled). A step on the local engine
// schedules its idle unload whatever the outcome. Blocks: run it as a runtime task.
void run_preview(shell::App& app, app_state::AppState& state, JobTicket ticket,
                 scenarios::Scenario scenario, PreviewInputs inputs, Run run);

}  // namespace parlix::history::jobs
