#include "history_commands/jobs.hpp"

#include <chrono>
#include <stop_token>
#include <utility>

#include "app_state.hpp"
#include "history/jobs.hpp"
#include "logging.hpp"

namespace parlix::history_commands {

namespace {
constexpr std::string_view kHistoryJobsCommandsLog = "parlix_lib::history_commands";
}  // namespace

std::vector<HistoryScenarioOption> scenario_options(
    const settings::Settings& settings, const std::vector<scenarios::Scenario>& scenarios,
    const history::HistoryEntry& entry, std::optional<std::string_view> recognition_id,
    std::optional<std::string_view> provider_id) {
  std::vector<HistoryScenarioOption> options;
  for (const auto& scenario : scenarios) {
    if (!scenario.enabled || scenario.pipeline.processors.empty()) continue;
    scenarios::Scenario copy = scenario;
    std::optional<std::string> override_refused;
    if (provider_id) {
      if (auto applied =
              history::jobs::apply_preview_provider(settings, copy, *provider_id, std::nullopt);
          !applied) {
        override_refused = std::move(applied.error());
      }
    }
    std::optional<std::string> reason;
    if (auto gathered = history::jobs::inputs(copy, entry, recognition_id); !gathered) {
      reason = std::move(gathered.error());
    } else if (override_refused) {
      reason = std::move(override_refused);
    } else if (history::jobs::provider_missing(settings, copy)) {
      reason = "llm.provider_missing";
    }
    options.push_back(HistoryScenarioOption{
        .scenarioId = scenario.id,
        .title = scenario.title,
        .providerLabel = history::jobs::provider_label(settings, copy),
        .reasonCode = std::move(reason),
    });
  }
  return options;
}

std::expected<std::vector<float>, std::string> replay_clip(app_state::AppState& state,
                                                           std::vector<float> samples,
                                                           std::optional<float> input_gain,
                                                           bool enhance) {
  if (state.runtime == nullptr) {
    return std::unexpected(std::string("history replay join failed: no runtime to run it on"));
  }
  auto task = state.runtime->spawn_blocking(
      [supervisor = state.supervisor, samples = std::move(samples), input_gain,
       enhance]() -> std::expected<std::vector<float>, std::string> {
        if (!supervisor) return std::unexpected(std::string("speech worker is not available"));
        auto processed = supervisor->replay_clip(samples, input_gain, enhance);
        if (!processed) return std::unexpected(processed.error().display());
        return std::move(*processed);
      });
  auto joined = task.join();
  if (!joined) return std::unexpected("history replay join failed: " + joined.error().message);
  if (*joined) {
    PARLIX_LOG_DEBUG(kHistoryJobsCommandsLog, "history replay: entry audio processed {} samples",
                     (*joined)->size());
  }
  return std::move(*joined);
}

void spawn_job(app_state::AppState& state, std::uint64_t job_id,
               std::move_only_function<void()> body) {
  if (state.runtime != nullptr) {
    auto task = state.runtime->spawn_blocking(std::move(body));
    // Still running, or ended as it should: the job sends its own row.
    if (!task.wait(std::stop_token{}, std::chrono::milliseconds(0))) return;
    auto joined = task.join();
    if (joined) return;
    PARLIX_LOG_WARN(kHistoryJobsCommandsLog, "[history] job {} did not run: {}", job_id,
                    joined.error().message);
  } else {
    PARLIX_LOG_WARN(kHistoryJobsCommandsLog, "[history] job {} did not run: no runtime", job_id);
  }
  (void)state.history.job_cancel(job_id);
}

}  // namespace parlix::history_commands
