#pragma once

// The history screen's commands. Each body runs on a runtime task, reaches the history owner
// only through `call` (a blocking thread per request) and answers every owner error through
// `to_ipc`; an entry id is checked before the owner is asked, a malformed one answering as an
// entry that does not exist. None of them emits an event: the owner's change callback does.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "history/index.hpp"
#include "history_commands/records.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::commands {
class CommandTable;
}  // namespace parlix::commands

namespace parlix::history_commands {

// The history rows of the command table, `history_apply_as_defaults` aside.
void register_commands(commands::CommandTable& table);

// ---- Browsing (read only) ----------------------------------------------------------------

std::expected<history::HistoryPage, std::string> history_list(app_state::AppState& state,
                                                              history::HistoryQuery query);
std::expected<history::HistoryFilters, std::string> history_filters(app_state::AppState& state);
std::expected<HistoryEntryDetail, std::string> history_entry(app_state::AppState& state,
                                                             const std::string& entry_id);
std::expected<history::HistoryStatus, std::string> history_status(app_state::AppState& state);
std::expected<history::HistoryStorageStats, std::string> history_storage_stats(
    app_state::AppState& state);
std::expected<history::RetentionPreview, std::string> history_retention_preview(
    app_state::AppState& state, std::uint32_t days);

// ---- Audio --------------------------------------------------------------------------------

// The stored audio.wav byte for byte; with `variant` exactly "replay", the stored clip as the
// recogniser heard it: processed by the worker with the entry's recorded gain and enhancement
// and written as a canonical 16 kHz WAV file.
std::expected<std::vector<std::uint8_t>, std::string> history_audio(
    shell::App& app, app_state::AppState& state, const std::string& entry_id,
    const std::optional<std::string>& variant);

// ---- Deletion, retry and copy -------------------------------------------------------------

std::expected<void, std::string> history_delete(app_state::AppState& state,
                                                const std::string& entry_id);
std::expected<void, std::string> history_clear(app_state::AppState& state);
std::expected<void, std::string> history_delete_content(app_state::AppState& state,
                                                        history::ContentKind kind);
std::expected<void, std::string> history_retry_save(app_state::AppState& state);
// Copies from the owner's view of the entry, so rows kept only in memory can be copied too.
std::expected<void, std::string> history_copy(app_state::AppState& state,
                                              const std::string& entry_id,
                                              const CopyTarget& target);

// ---- Re-transcription ----------------------------------------------------------------------

// Checks the entry's audio, takes the worker's background permit without waiting, refuses
// while a dictation session exists, and starts the job with the model the params name; the
// permit goes with the job. A model id that names no installed file is refused
// ("history.model_unavailable") before anything is registered.
std::expected<RetranscribeStarted, std::string> history_retranscribe(
    shell::App& app, app_state::AppState& state, const std::string& entry_id,
    const RetranscribeParams& params);
// A job id the owner does not know is no error.
std::expected<void, std::string> history_cancel_job(app_state::AppState& state,
                                                    std::uint64_t job_id);
// Sent without waiting; fails only for a malformed id.
std::expected<void, std::string> history_release_ephemeral(app_state::AppState& state,
                                                           const std::string& entry_id);

// ---- Scenario re-runs and the defaults diff ----------------------------------------------

std::expected<std::vector<HistoryScenarioOption>, std::string> history_scenarios_for(
    shell::App& app, app_state::AppState& state, const std::string& entry_id,
    const std::optional<std::string>& recognition_id,
    const std::optional<std::string>& provider_id);
// Any scenario by id, enabled or not; provider and model override it only together. Takes no
// worker permit and ignores the dictation: a re-run uses language-model steps only.
std::expected<HistoryJobStarted, std::string> history_run_scenario(
    shell::App& app, app_state::AppState& state, const std::string& entry_id,
    const std::optional<std::string>& recognition_id, const std::string& scenario_id,
    const std::optional<std::string>& provider_id, const std::optional<std::string>& model);
std::expected<std::vector<SettingDiff>, std::string> history_defaults_diff(
    shell::App& app, app_state::AppState& state, const std::string& entry_id,
    const std::string& recognition_id);

}  // namespace parlix::history_commands
