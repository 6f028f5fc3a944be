/*
 * Works out which scenarios can be re-run on an entry, and runs history work on the runtime's
 * blocking pool. The option list is computed directly from its arguments, while the other two
 * functions need a runtime in the application state and report its absence. Replaying a clip waits
 * for its task and returns the outcome. Starting a job does not wait, so its failures go to the
 * history owner as a cancellation of that job id.
 */
#include "history_commands/jobs.hpp"

#include <chrono>
#include <exception>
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
    // The override is applied to this copy, so the caller's scenario stays unchanged while the
    // label and the provider check below see the replaced provider.
    scenarios::Scenario copy = scenario;
    std::optional<std::string> override_refused;
    if (provider_id) {
      if (auto applied =
              history::jobs::apply_preview_provider(settings, copy, *provider_id, std::nullopt);
          !applied) {
        // Held back for now, because a missing input takes precedence as the reason.
        override_refused = std::move(applied.error());
      }
    }
    std::optional<std::string> reason;
    // The first reason found wins. A scenario that lacks its input and also has a provider without
    // a key reports only the input.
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
  // The task owns the samples and its own copy of the supervisor pointer, so it does not reach
  // into `state` from the other thread.
  auto task = state.runtime->spawn_blocking(
      [supervisor = state.supervisor, samples = std::move(samples), input_gain,
       enhance]() -> std::expected<std::vector<float>, std::string> {
        if (!supervisor) return std::unexpected(std::string("speech worker is not available"));
        auto processed = supervisor->replay_clip(samples, input_gain, enhance);
        if (!processed) return std::unexpected(processed.error().display());
        return std::move(*processed);
      });
  auto joined = task.join();
  // Two layers of failure: the outer one means the task itself did not complete, the inner one
  // carries the error text returned by the task and passes through unchanged below.
  if (!joined) return std::unexpected("history replay join failed: " + joined.error().message);
  if (*joined) {
    PARLIX_LOG_DEBUG(kHistoryJobsCommandsLog, "history replay: entry audio processed {} samples",
                     (*joined)->size());
  }
  return std::move(*joined);
}

void spawn_job(app_state::AppState& state, std::uint64_t job_id,
               std::move_only_function<void()> body) {
  // Holds `state` by reference and is copied into the task, so `state` must outlive the job, not
  // just this call.
  const auto cancel = [&state, job_id](std::string_view why) {
    PARLIX_LOG_WARN(kHistoryJobsCommandsLog, "[history] job {} did not run: {}", job_id, why);
    (void)state.history.job_cancel(job_id);
  };
  if (state.runtime == nullptr) return cancel("no runtime");
  // `mutable` is required: calling a `move_only_function<void()>` needs a non-const object.
  // Exceptions are caught inside the task because this function has usually returned by then and
  // nobody joins it.
  auto task = state.runtime->spawn_blocking([cancel, body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      cancel(e.what());
    } catch (...) {
      cancel("unknown exception");
    }
  });
  // A refused task has ended at once, without running; a running one sends its own row.
  if (!task.wait(std::stop_token{}, std::chrono::milliseconds(0))) return;
  // Joined only once the zero-length wait has seen the task end, so this does not block. A body
  // that has already finished normally joins without error and is not cancelled.
  if (auto joined = task.join(); !joined) cancel(joined.error().message);
}

}  // namespace parlix::history_commands
