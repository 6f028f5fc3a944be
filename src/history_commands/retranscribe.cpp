#include <utility>

#include "app_state.hpp"
#include "error.hpp"
#include "history/jobs.hpp"
#include "history_commands/commands.hpp"
#include "history_commands/jobs.hpp"
#include "history_commands/owner_call.hpp"
#include "history_commands/params.hpp"
#include "recording/background.hpp"
#include "stats_file.hpp"

namespace parlix::history_commands {

namespace {

std::string stt_busy() {
  return error::err_structured("history.stt_busy", "Speech recognition is busy with dictation");
}

// The running row the job fills: the options as the front end chose them, everything the
// pass reports still empty.
history::Recognition prepared_recognition(const RetranscribeParams& params) {
  history::Recognition row;
  row.id = "";
  row.origin = history::Origin::History;
  row.createdAtMs = stats_file::now_ms();
  row.params = history::SttParams{
      .modelId = params.modelId,
      .modelName = std::nullopt,
      .language = params.language,
      .decodeSpeed = params.decodeSpeed,
      .decode = "",
      .decodeMode = params.decodeMode,
      .hints = params.hints,
      .hintsCount = 0,
      .enhancement = params.enhancement,
      .enhancementMode = std::nullopt,
      .vad = params.vad,
      .chunking = params.chunking,
      .itnApplied = params.postprocess,
      .dictionaryApplied = params.postprocess,
      .provider = "",
      .engine = std::nullopt,
      .fallback = std::nullopt,
  };
  row.status = history::RecognitionStatus::Running;
  row.attempts = 1;
  return row;
}

}  // namespace

std::expected<RetranscribeStarted, std::string> history_retranscribe(
    shell::App& app, app_state::AppState& state, const std::string& entry_id,
    const RetranscribeParams& params) {
  auto view = fetch_entry(state, entry_id);
  if (!view) return std::unexpected(std::move(view.error()));
  const history::HistoryEntry& entry = view->entry;
  if (!entry.stored.audio || !entry.audio || entry.audio->missing) {
    return std::unexpected(to_ipc(history::HistoryError::AudioMissing()));
  }

  // Taken without waiting: another background pass (a second re-transcription) means busy.
  // Every refusal below drops it again.
  std::optional<supervisor::BackgroundLease> lease;
  if (state.supervisor) lease = state.supervisor->try_lock_background();
  if (!lease) return std::unexpected(stt_busy());
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    // A dictation in any phase, its picker included, is about to use the worker.
    if ((*flow)->active) return std::unexpected(stt_busy());
  }

  auto samples = call(
      state, [id = entry.id](const history::HistoryHandle& owner) { return owner.samples(id); });
  if (!samples) return std::unexpected(std::move(samples.error()));

  // Refused here rather than started without a model: the job would fall back to the
  // configured model while its row names the one asked for.
  auto model_path = model_path_for(app, params.modelId);
  if (!model_path) {
    return std::unexpected(
        error::err_structured("history.model_unavailable", "Model is not installed"));
  }

  history::Recognition prepared = prepared_recognition(params);
  auto ticket = call(state, [id = entry.id, row = prepared](const history::HistoryHandle& owner) {
    return owner.job_start(id, row);
  });
  if (!ticket) return std::unexpected(std::move(ticket.error()));

  RetranscribeStarted started{.jobId = ticket->job_id, .recognitionId = ticket->row_id};
  recording::RecognizeOverlay overlay;
  overlay.language = params.language;
  overlay.model_path = model_path->string();
  overlay.decode_mode = params.decodeMode;
  overlay.hints = params.hints;
  overlay.enhancement = params.enhancement;
  overlay.vad = params.vad;
  overlay.postprocess = params.postprocess;
  overlay.chunking = params.chunking;
  overlay.decode_speed = params.decodeSpeed;
  spawn_job(state, started.jobId,
            [&app, &state, ticket = std::move(*ticket), lease = std::move(*lease),
             samples = std::move(*samples), overlay = std::move(overlay),
             prepared = std::move(prepared)]() mutable {
              history::jobs::run_recognition(app, state, std::move(ticket), std::move(lease),
                                             std::move(samples), std::move(overlay),
                                             std::move(prepared));
            });
  return started;
}

std::expected<void, std::string> history_cancel_job(app_state::AppState& state,
                                                    std::uint64_t job_id) {
  return call(state,
              [job_id](const history::HistoryHandle& owner) { return owner.job_cancel(job_id); });
}

std::expected<void, std::string> history_release_ephemeral(app_state::AppState& state,
                                                           const std::string& entry_id) {
  auto id = parse_entry_id(entry_id);
  if (!id) return std::unexpected(std::move(id.error()));
  // Never waits; a closed channel is logged by the handle and not reported.
  state.history.send(history::HistoryCommand::ReleaseEphemeral{.id = *id});
  return {};
}

}  // namespace parlix::history_commands
