/*
 * Works out which forms of the term dictionary the configured speech model takes as hints. The
 * forms become a check list without refused or repeated entries, the list is cut into size-limited
 * batches, and the worker answers batch by batch once the model is loaded. The answers, kept by
 * form text, are then joined back onto the full list. Where no question is needed, one helper
 * marks every form as not inserted.
 */
#include "commands/term_coverage.hpp"

#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "commands/models.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "recording/preload.hpp"
#include "settings/settings.hpp"
#include "settings/views.hpp"
#include "settings_store/store.hpp"
#include "supervisor/supervisor.hpp"

namespace parlix::commands::models {

namespace {

constexpr std::string_view kTermCoverageLog = "parlix_lib::commands::models";

// Keeps order and duplicates, so an answer given without the worker still has one row per form.
// `supported` is false when there is no model or it refuses hints, true when there was merely
// nothing to send.
settings::SttTermCoverage nothing_inserted(bool supported, const std::vector<std::string>& forms) {
  settings::SttTermCoverage out{supported, {}};
  out.forms.reserve(forms.size());
  for (const auto& form : forms) out.forms.push_back({form, false});
  return out;
}

// The check list cut into requests: each form costs its escaped text, its quotes and a comma.
std::vector<std::vector<std::string>> term_coverage_batches(const std::vector<std::string>& forms,
                                                            std::size_t budget) {
  std::vector<std::vector<std::string>> batches;
  std::size_t used = 0;
  for (const auto& form : forms) {
    const std::size_t cost = msg::json_escaped_size(form) + 3;
    // Skipped before a batch is opened, so no batch is ever empty and an empty result means
    // nothing can be sent.
    if (cost > budget) continue;
    // Each batch's total stays within `budget`, so the subtraction cannot wrap. With a budget of
    // 15 and two-letter forms costing 5 each, the fourth form finds no room left and opens a new
    // batch.
    if (batches.empty() || cost > budget - used) {
      batches.emplace_back();
      used = 0;
    }
    batches.back().push_back(form);
    used += cost;
  }
  return batches;
}

}  // namespace

std::expected<settings::SttTermCoverage, std::string> check_term_coverage(
    shell::App& app, const settings::Settings& settings, std::size_t batch_budget) {
  const std::vector<std::string> forms = settings::term_coverage_forms(settings);
  std::vector<std::string> check_list;
  {
    // The views point into `forms`, which does not change. Views into `check_list` could dangle
    // when it grows and moves its strings.
    std::set<std::string_view> seen;
    for (const auto& form : forms) {
      if (!msg::form_is_rejected(form) && seen.insert(form).second) check_list.push_back(form);
    }
  }

  const auto& configured = settings.stt_model_path.configured_path();
  if (!configured) return nothing_inserted(false, forms);
  const std::string resolved =
      store::resolve_model_path(app, json::utf8_lossy(configured->string()));
  const auto capabilities = model_capabilities_and_boost_for_path(app, resolved).capabilities;
  // Only a definite Unsupported ends the check here; a missing entry or another state leaves the
  // decision to the worker.
  if (const auto hints = capabilities.find("term_hints");
      hints != capabilities.end() &&
      hints->second == model_capabilities::CapabilityState::Unsupported) {
    return nothing_inserted(false, forms);
  }
  // Forms too long for any request are never sent; with nothing left the worker goes unasked.
  auto batches = term_coverage_batches(check_list, batch_budget);
  if (batches.empty()) return nothing_inserted(true, forms);

  auto request = recording::build_preload_request(app, settings);
  if (!request) return std::unexpected(std::move(request.error()));
  const auto supervisor = app.state().supervisor;
  if (!supervisor) return std::unexpected(std::string("the speech worker is not available"));

  std::map<std::string, bool, std::less<>> found;
  bool supported = false;
  {
    // Held on every path out of this block: a history re-transcription waits meanwhile.
    const auto permit = supervisor->lease();
    if (auto loaded = supervisor->preload(*request); !loaded) {
      return std::unexpected(loaded.error().display());
    }
    bool first = true;
    for (auto& batch : batches) {
      auto checked = supervisor->check_term_coverage(batch);
      if (!checked) return std::unexpected(checked.error().display());
      // The first answer speaks for the whole run; `batches` is not empty here, so there is one.
      if (first) supported = checked->supported;
      first = false;
      // Paired by position within each request, so a short answer never shifts the next.
      for (std::size_t i = 0; i < batch.size(); ++i) {
        // The length test comes first, so a form without an answer counts as not inserted and
        // nothing is read past the end.
        found.emplace(std::move(batch[i]), i < checked->inserted.size() && checked->inserted[i]);
      }
    }
  }

  // Takes the full list, not the check list, so repeated and unsent forms are part of the result
  // and of the logged total.
  settings::SttTermCoverage out{supported, term_form_coverage(forms, found)};
  std::size_t covered = 0;
  for (const auto& row : out.forms) covered += row.inserted ? 1 : 0;
  PARLIX_LOG_INFO(kTermCoverageLog, "STT term coverage: {} of {} forms covered", covered,
                  out.forms.size());
  return out;
}

std::expected<settings::SttTermCoverage, std::string> check_stt_term_coverage(shell::App& app) {
  return check_term_coverage(app, store::load_runtime_config_snapshot(app).settings);
}

}  // namespace parlix::commands::models
