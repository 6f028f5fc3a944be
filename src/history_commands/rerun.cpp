/*
 * Serves scenario re-runs on a stored history entry: lists the scenarios with their availability,
 * starts one as a job, and compares the current settings with those of a recorded recognition.
 * Every command fetches the entry first and returns a failure as a string. A start validates the
 * scenario, override and inputs before it asks the history owner for a ticket, so a refused
 * request leaves no running row behind.
 */
#include <algorithm>
#include <utility>

#include "error.hpp"
#include "history/jobs.hpp"
#include "history_commands/commands.hpp"
#include "history_commands/jobs.hpp"
#include "history_commands/owner_call.hpp"
#include "history_commands/params.hpp"
#include "settings_store/settings_store.hpp"

namespace parlix::history_commands {

namespace {

// The code is passed through either way and only the message varies: the two codes about absent
// input share one text, any other code gets the provider text.
std::string scenario_refusal(std::string_view code) {
  if (code == "history.selection_missing" || code == "history.input_missing") {
    return error::err_structured(code, "Scenario input is not stored");
  }
  return error::err_structured(code, "Selected provider or model is unavailable");
}

// The result borrows the caller's string, so it must not be kept beyond the life of that argument.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

std::expected<std::vector<HistoryScenarioOption>, std::string> history_scenarios_for(
    shell::App& app, app_state::AppState& state, const std::string& entry_id,
    const std::optional<std::string>& recognition_id,
    const std::optional<std::string>& provider_id) {
  auto view = fetch_entry(state, entry_id);
  if (!view) return std::unexpected(std::move(view.error()));
  const settings::Settings settings = settings_store::load_settings_impl(app);
  const std::vector<scenarios::Scenario> scenarios = settings_store::load_scenarios(app);
  return scenario_options(settings, scenarios, view->entry, view_of(recognition_id),
                          view_of(provider_id));
}

std::expected<HistoryJobStarted, std::string> history_run_scenario(
    shell::App& app, app_state::AppState& state, const std::string& entry_id,
    const std::optional<std::string>& recognition_id, const std::string& scenario_id,
    const std::optional<std::string>& provider_id, const std::optional<std::string>& model) {
  auto view = fetch_entry(state, entry_id);
  if (!view) return std::unexpected(std::move(view.error()));
  const std::vector<scenarios::Scenario> scenarios = settings_store::load_scenarios(app);
  const auto found =
      std::find_if(scenarios.begin(), scenarios.end(),
                   [&](const scenarios::Scenario& s) { return s.id == scenario_id; });
  if (found == scenarios.end()) {
    return std::unexpected(error::err_structured("history.scenario_missing", "Scenario not found"));
  }
  // A copy: the stored scenario never sees the override.
  scenarios::Scenario scenario = *found;
  // Both or neither: a provider without a model is refused, and so is a model without a provider.
  // The check also makes reading *model below valid once provider_id is set.
  if (provider_id.has_value() != model.has_value()) {
    return std::unexpected(
        error::err_structured("history.override_invalid", "Choose both a provider and model"));
  }
  if (provider_id) {
    const settings::Settings settings = settings_store::load_settings_impl(app);
    if (auto applied =
            history::jobs::apply_preview_provider(settings, scenario, *provider_id, *model);
        !applied) {
      return std::unexpected(scenario_refusal(applied.error()));
    }
  }
  // Must follow the override, so that the inputs are gathered for the scenario as it will run.
  auto gathered = history::jobs::inputs(scenario, view->entry, view_of(recognition_id));
  if (!gathered) return std::unexpected(scenario_refusal(gathered.error()));
  // These names refer into gathered, whose inputs are moved into the job further down.
  auto& [inputs, used_recognition] = *gathered;

  history::Run run = history::jobs::new_run(scenario, used_recognition);
  // The owner gets a copy of the run, because the original is still needed by the job.
  auto ticket = call(state, [id = view->entry.id, row = run](const history::HistoryHandle& owner) {
    return owner.job_start(id, row);
  });
  if (!ticket) return std::unexpected(std::move(ticket.error()));

  // The ids are copied out before the ticket is moved into the job.
  HistoryJobStarted started{.jobId = ticket->job_id, .runId = ticket->row_id};
  // app and state are captured by reference and must outlive the job; the rest is moved in. The
  // lambda is mutable so it can move those captures on to run_preview.
  spawn_job(state, started.jobId,
            [&app, &state, ticket = std::move(*ticket), scenario = std::move(scenario),
             inputs = std::move(inputs), run = std::move(run)]() mutable {
              history::jobs::run_preview(app, state, std::move(ticket), std::move(scenario),
                                         std::move(inputs), std::move(run));
            });
  return started;
}

std::expected<std::vector<SettingDiff>, std::string> history_defaults_diff(
    shell::App& app, app_state::AppState& state, const std::string& entry_id,
    const std::string& recognition_id) {
  auto view = fetch_entry(state, entry_id);
  if (!view) return std::unexpected(std::move(view.error()));
  // An error here ends the command before the settings are loaded.
  auto params = recognition_params(view->entry.recognitions, recognition_id);
  if (!params) return std::unexpected(std::move(params.error()));
  return defaults_diff_for(settings_store::load_settings_impl(app), *params);
}

}  // namespace parlix::history_commands
