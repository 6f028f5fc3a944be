/*
 * Carries out what is chosen in the tray. save_tray_selection turns an item id into changed
 * settings and saves them, holding the configuration lock from reading the snapshot until the end,
 * and rebuilds the menu from stored values when nothing is saved. copy_last_message looks up the
 * newest text through last_message on the runtime's blocking pool, waits for the result and
 * reports a failure to the user as a structured notice.
 */
#include "tray/selection.hpp"

#include <optional>
#include <ranges>
#include <utility>

#include "app_state.hpp"
#include "commands/config.hpp"
#include "commands/models.hpp"
#include "error.hpp"
#include "flow/output.hpp"
#include "history_commands/copy.hpp"
#include "history_commands/owner_call.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "scenarios/scenarios.hpp"
#include "settings_store/store.hpp"
#include "tray/menu.hpp"
#include "tray/tray.hpp"

namespace parlix::tray {

namespace {

constexpr std::string_view kTraySelectionLog = "parlix_lib::tray";

// Text made up of white space alone counts as none, so it is passed over in favour of an older
// result.
bool tray_has_text(const std::optional<std::string>& text) {
  return text && !json::trim_white_space(*text).empty();
}

// Uses the same filter as the menu, so an id is accepted only if the menu would list it now; a
// scenario disabled since the menu was built is refused.
bool tray_scenario_listed(const runtime_config::RuntimeConfigSnapshot& snapshot,
                          scenarios::ScenarioKind kind, std::string_view id) {
  return std::ranges::any_of(scenarios::scenarios_for_kind(snapshot.scenarios, kind),
                             [&](const scenarios::Scenario& s) { return s.id == id; });
}

// The settings with the chosen value, or none when the choice is not accepted or changes
// nothing.
std::optional<settings::Settings> tray_chosen_settings(
    shell::App& app, const runtime_config::RuntimeConfigSnapshot& snapshot, std::string_view id) {
  // Works on a copy, so a refused choice leaves the snapshot as it was for rebuilding the menu.
  settings::Settings next = snapshot.settings;
  const auto value_after = [&](std::string_view prefix) -> std::optional<std::string> {
    // Gives the part after the prefix, "p1" for "tray-provider:p1", and nothing for another prefix
    // or an empty remainder.
    if (!id.starts_with(prefix) || id.size() <= prefix.size()) return std::nullopt;
    return std::string(id.substr(prefix.size()));
  };
  if (auto model = value_after(kSttModelPrefix)) {
    // The installed models are listed afresh, because the chosen one may have been removed since
    // the menu was built. A failed listing refuses the choice.
    auto installed = commands::models::downloaded_stt_models(app);
    if (!installed) return std::nullopt;
    const auto found =
        std::ranges::find(*installed, *model, &commands::models::DownloadedSttModel::id);
    if (found == installed->end()) return std::nullopt;
    const auto& current = next.stt_model_path.configured_path();
    // Choosing the model already in use, even if its path is spelled differently, changes nothing
    // and so saves nothing.
    if (current && commands::models::same_model_path(*current, found->path)) return std::nullopt;
    // The setting keeps the path of the installed copy, not the model's id, which is why the menu
    // compares paths as well.
    next.stt_model_path = settings::SttModelSelection::Configured(found->path);
    return next;
  }
  // Each list below writes one text setting: an accepted value that differs from it.
  const auto chosen = [&](std::string& setting, std::string value,
                          bool accepted) -> std::optional<settings::Settings> {
    if (!accepted || setting == value) return std::nullopt;
    // The setting is a reference into the copied settings, so this assignment changes the very
    // object that is returned next.
    setting = std::move(value);
    return std::move(next);
  };
  if (auto provider = value_after(kProviderPrefix)) {
    // Looked up before the call, because the call moves the id away.
    const bool known = std::ranges::find(next.providers, *provider, &providers::Provider::id) !=
                       next.providers.end();
    return chosen(next.default_provider_id, std::move(*provider), known);
  }
  if (auto scenario = value_after(kVoiceScenarioPrefix)) {
    const bool listed = tray_scenario_listed(snapshot, scenarios::ScenarioKind::Voice, *scenario);
    return chosen(next.tray_voice_scenario_id, std::move(*scenario), listed);
  }
  if (auto scenario = value_after(kSelectionScenarioPrefix)) {
    const bool listed =
        tray_scenario_listed(snapshot, scenarios::ScenarioKind::Selection, *scenario);
    return chosen(next.tray_selection_scenario_id, std::move(*scenario), listed);
  }
  // Devices have their own parser: the system id must become an empty name, where the general
  // helper would give "@system".
  if (id.starts_with(kAudioInputPrefix)) {
    auto device = audio_input_selection(id);
    if (!device) return std::nullopt;
    return chosen(next.selected_audio_device, std::move(*device), true);
  }
  if (auto engine = value_after(kVoiceEnginePrefix)) {
    return chosen(next.audio_backend, std::move(*engine), true);
  }
  // Ids outside the check lists, such as "settings" or "quit", end here and change nothing.
  return std::nullopt;
}

}  // namespace

void save_tray_selection(shell::App& app, std::string_view id) {
  auto& state = app.state();
  // Held across the load, the choice and the save, so that another holder of this lock cannot
  // change the configuration in between and have its change overwritten. The save below is the
  // variant for callers that already hold it.
  auto lock = state.config_save_lock.lock();
  const auto snapshot = store::load_runtime_config_snapshot(app);
  auto chosen = tray_chosen_settings(app, snapshot, id);
  if (!chosen) {
    // Nothing is saved, so the menu is built again to show the stored values.
    rebuild_tray_menu(app, snapshot);
    return;
  }
  // The scenarios are passed on unchanged and flagged so; a tray choice touches the settings
  // alone.
  const runtime_config::SaveConfigurationPayload payload{.settings = std::move(*chosen),
                                                         .scenarios = snapshot.scenarios,
                                                         .dirty_settings_keys = std::nullopt,
                                                         .scenarios_dirty = false};
  if (auto saved = commands::config::save_configuration_locked(app, state, payload); !saved) {
    PARLIX_LOG_WARN(kTraySelectionLog, "tray: failed to save selection: {}",
                    saved.error().display());
    // After a failed save the configuration is read again, so the menu shows what is really stored
    // and not the choice that was lost.
    rebuild_tray_menu(app, store::load_runtime_config_snapshot(app));
  }
}

std::expected<std::pair<history::HistoryEntry, history_commands::CopyTarget>, std::string>
last_message(const history::HistoryHandle& history) {
  using history_commands::CopyTarget;
  // Asks for a single entry. If that one has no usable text the search ends there and older
  // entries are not tried.
  auto page = history.list(history::HistoryQuery{.text = std::nullopt,
                                                 .app = std::nullopt,
                                                 .scenario = std::nullopt,
                                                 .cursor = std::nullopt,
                                                 .limit = 1});
  if (!page) return std::unexpected(history_commands::to_ipc(page.error()));
  if (page->items.empty()) return std::unexpected(std::string(kHistoryEmpty));
  auto view = history.entry(page->items.front().id);
  if (!view) return std::unexpected(history_commands::to_ipc(view.error()));
  history::HistoryEntry& entry = view->entry;
  // Goes from the last run to the first and takes the first live one with text. Runs come before
  // recognitions, so a recognised text is copied only when no live run has a result.
  for (const auto& run : std::views::reverse(entry.runs)) {
    if (run.origin == history::Origin::Live && tray_has_text(run.result)) {
      // The id is copied into the target before the entry is moved out, since the run lives inside
      // that entry.
      CopyTarget target{.kind = CopyTarget::Kind::Run, .id = run.id};
      return std::pair{std::move(entry), std::move(target)};
    }
  }
  for (const auto& recognition : std::views::reverse(entry.recognitions)) {
    if (recognition.origin == history::Origin::Live && tray_has_text(recognition.text)) {
      CopyTarget target{.kind = CopyTarget::Kind::Recognition, .id = recognition.id};
      return std::pair{std::move(entry), std::move(target)};
    }
  }
  return std::unexpected(std::string(kEntryWithoutText));
}

void copy_last_message(shell::App& app) {
  auto& state = app.state();
  // Starts out as success, so each path below has to assign its own outcome.
  std::expected<void, std::string> copied;
  if (state.runtime == nullptr) {
    copied = std::unexpected(std::string("join failed: no runtime to run it on"));
  } else {
    // The task captures its own copy of the history handle. Joining it makes the caller wait until
    // the copy has finished or failed.
    auto task = state.runtime->spawn_blocking(
        [history = state.history]() -> std::expected<void, std::string> {
          auto found = last_message(history);
          if (!found) return std::unexpected(std::move(found.error()));
          return history_commands::copy_entry_to_clipboard(found->first, found->second);
        });
    auto joined = task.join();
    // Two layers of failure: the outer one means the task itself did not complete, the inner one
    // is the error returned by the lookup or the copy.
    if (!joined) {
      copied = std::unexpected(fmt::format("join failed: {}", joined.error().message));
    } else {
      copied = std::move(*joined);
    }
  }
  if (copied) return;
  PARLIX_LOG_INFO(kTraySelectionLog, "tray: last message not copied: {}", copied.error());
  // These two texts serve as markers for "nothing to copy", so last_message must return them
  // unchanged. Any other error, a failed history read or join included, is reported as a clipboard
  // error with its own text.
  const bool nothing = copied.error() == kHistoryEmpty || copied.error() == kEntryWithoutText;
  const std::string notice =
      nothing ? error::err_structured("history.copy_empty",
                                      "The latest history entry has no text to copy.")
              : error::err_structured("clipboard.write_error", copied.error());
  flow::report_empty_result(app, state, notice);
}

}  // namespace parlix::tray
