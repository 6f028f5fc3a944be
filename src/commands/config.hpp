#pragma once

// The configuration commands: the one save of the whole configuration (settings record and
// scenario list) with everything it does to the running program, and the reset of one
// reasoning-refusal mark.
//
// A save is one chain under the application state's configuration-save lock: read the stored
// configuration, merge the keys the front end changed, normalise and validate, carry the
// speech-model values over, apply the change to the running program, write the sections, and
// only then make it visible (log level, history policy, record-bar placement, tray, events).
// Up to the write, a failure leaves the running program and the stored configuration as they
// were: what the apply changed is undone by applying the stored configuration back, and the
// writer puts back what it had written.
//
// Every function that takes the application handle blocks (files, the secret store, the speech
// worker, the X server): call it from a blocking-pool thread. The chain's own functions
// (`save_configuration_locked`, `apply_runtime_config`) expect the configuration-save lock to
// be held by their caller; `save_configuration` and `retry_llm_reasoning` take it themselves.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"
#include "json/json.hpp"
#include "record_bar_placement/controller.hpp"
#include "runtime_config/runtime_config.hpp"
#include "settings/settings.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::commands::config {

using runtime_config::ConfigApplyResult;
using runtime_config::HotkeyApplyReport;
using runtime_config::RuntimeConfigSnapshot;
using runtime_config::SaveConfigurationPayload;

// ---- The save ------------------------------------------------------------------------------

// The settings the front end sent, merged into the stored ones. No dirty list: `incoming`
// whole. Otherwise each listed key (in order) that `incoming` has replaces the stored value
// whole, null included; names that are no settings key are skipped, and an empty list keeps
// `current`. Fails with the internal error "settings merge: object expected" or
// "settings merge: {writer's or reader's message}". Touches no file and no state.
error::Result<settings::Settings> merge_settings(
    const settings::Settings& current, const settings::Settings& incoming,
    const std::optional<std::vector<std::string>>& dirty_keys);

// The chain; the caller holds the configuration-save lock for the whole call. Errors:
//   Internal "settings merge: …", "Словарь терминов: <first problem>",
//            "Сценарий «<title>»: <validator's message>"
//   Structured "stt.model_path_conflict"
//   HotkeyConfig, carrying the structured text of the hotkey-configuration error
//   what apply_runtime_config answers
//   Store "<the writer's message>"
error::Result<ConfigApplyResult> save_configuration_locked(shell::App& app,
                                                           app_state::AppState& state,
                                                           const SaveConfigurationPayload& payload);

// The text the front end gets: the structured text for the hotkey-configuration and
// structured kinds, else the display text with its prefix ("Internal: …", "Store error: …").
std::string save_configuration_ipc_error(const AppError& error);

// "save_configuration": waits for the configuration-save lock without a limit, runs the chain,
// releases the lock and answers the written ConfigApplyResult or the front end's error text.
std::expected<json::OrderedValue, std::string> save_configuration(
    shell::App& app, app_state::AppState& state, const SaveConfigurationPayload& payload);

// ---- Speech-model choice ---------------------------------------------------------------------

// Keeps every model folder the user chose on `next.stt_custom_model_paths` and refuses a
// second folder of a name that is already registered (models are known by their folder's
// name): the structured "stt.model_path_conflict" with the parameter `name` and the fallback
// "Модели с именем каталога «{name}» уже зарегистрированы в двух папках"; `next` is then left
// as it was. Reads the installed models only when the model path or the custom list changed.
error::Result<void> prepare_custom_model_paths(shell::App& app, const settings::Settings& stored,
                                               settings::Settings& next);

// Saves the language and decode speed for the model the user leaves and restores those last
// used with the model chosen; a model new to the voice-activity profiles gets the default one;
// a nemotron-family model chosen with a language it does not know gets "auto". `next` must
// carry the stored sttModelProfiles.
void transfer_model_profile(const settings::Settings& stored, settings::Settings& next);

// ---- Applying to the running program -----------------------------------------------------------

// What turning snapping off changed in the placement controller, so that it can be undone.
struct StagedSnapToggle {
  // The controller's pending candidate and its token before the toggle.
  std::optional<record_bar_placement::RecordBarPlacement> previous_pending;
  std::uint64_t previous_token = 0;
  // The controller's flag that a placement waits to be written, before the toggle.
  bool previous_dirty = false;
  // The free placement queued by the toggle, under its new token.
  record_bar_placement::PersistenceCandidate candidate;
};

struct ApplyRuntimeConfigResult {
  // Empty when the hotkeys were not registered again.
  HotkeyApplyReport hotkey_report;
  std::optional<StagedSnapToggle> staged_snap_toggle;
};

// Moves the running program from the configuration `from` to `to`, in this order: raises the
// configuration revision (always), shows or hides the taskbar entry (hideFromDock), turns a
// snapped bar into a free one at its place when snapping goes off (staged, not written),
// registers the hotkeys again when they, the scenarios or an unregistered hotkey's health ask
// for it (never while paused), and ends the speech worker when the model, threads, provider or
// decode speed changed, checking a newly chosen model in a validation run first. Errors: the
// internal error of the window layer's text, "State lock failed: …", "Hotkey: <text>",
// "stt.model_onnx_unsupported" or the speech-to-text "Настройки не применены: модель не
// загрузилась: …"; a staged toggle is undone first, the other steps are the caller's to undo
// (by applying `from` again).
error::Result<ApplyRuntimeConfigResult> apply_runtime_config(shell::App& app,
                                                             app_state::AppState& state,
                                                             const RuntimeConfigSnapshot& from,
                                                             const RuntimeConfigSnapshot& to);

// Whether the tray menu shows something that differs: the model, the default provider, the
// providers' ids and names, the two tray scenarios, the interface language, the input device,
// the voice engine, whether history is on, or the scenarios.
bool tray_rebuild_required(const RuntimeConfigSnapshot& from, const RuntimeConfigSnapshot& to);

// Puts the controller's pending candidate back as it was before `toggle` when nothing has
// replaced the toggle's candidate since; otherwise changes nothing. The caller holds the
// controller's lock.
void rollback_staged_snap_toggle(record_bar_placement::RecordBarPlacementController& controller,
                                 StagedSnapToggle toggle);

// ---- Reasoning refusals ------------------------------------------------------------------------

// Forgets the mark that provider `provider_id`'s `model` refused reasoning parameters
// ("<provider id>::<model>", nothing escaped), under the configuration-save lock: writes and
// caches the settings and emits "llm-reasoning-refusal-changed" with `at` null. A mark that is
// not there writes and emits nothing. Fails with the internal error of the writer's text.
error::Result<void> retry_llm_reasoning(shell::App& app, std::string_view provider_id,
                                        std::string_view model);

}  // namespace parlix::commands::config
