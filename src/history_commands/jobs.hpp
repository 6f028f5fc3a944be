#pragma once

// What the history job commands share besides the owner call: which scenarios can be re-run on
// an entry, and the worker's replay of an entry's clip.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/model.hpp"
#include "history_commands/records.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/settings.hpp"

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::history_commands {

// One row for every enabled scenario with steps, in list order, available or with the reason
// it is not: the missing input first, then a refused provider override, then a provider without
// credentials ("llm.provider_missing"). The override replaces only the steps' providers.
std::vector<HistoryScenarioOption> scenario_options(
    const settings::Settings& settings, const std::vector<scenarios::Scenario>& scenarios,
    const history::HistoryEntry& entry, std::optional<std::string_view> recognition_id,
    std::optional<std::string_view> provider_id);

// The worker's clip processing of `samples` run to its end on a blocking thread of the state's
// runtime: the processed samples, or the plain error text ("history replay join failed: …" or
// the worker error's display text).
std::expected<std::vector<float>, std::string> replay_clip(app_state::AppState& state,
                                                           std::vector<float> samples,
                                                           std::optional<float> input_gain,
                                                           bool enhance);

// Runs the body of a job the owner has registered on the blocking pool of the state's runtime
// and returns without waiting for it. A body that never runs (the runtime refused it while
// shutting down) or that threw has sent no row: the job is then cancelled on the owner, so its
// row does not stay "running".
void spawn_job(app_state::AppState& state, std::uint64_t job_id,
               std::move_only_function<void()> body);

}  // namespace parlix::history_commands
