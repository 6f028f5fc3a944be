/*
 * Turns the stages of a dictation session into commands for the history owner: one create, then
 * recognitions and whole snapshots of the run. The session's FlowData holds the shared state, the
 * entry id and the current run. begin_entry has to set the id first, because the other senders
 * return without a word when it is missing. start_run and fail_run write the changed run back to
 * the session as well as sending it, while send_empty_result only sends. for_generation is the
 * gate for late updates: it takes the flow lock and calls back only while session and generation
 * still match.
 */
#include "history/live.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app_state.hpp"
#include "flow/state.hpp"
#include "history/handle.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "stats_file.hpp"

namespace parlix::history::live {

namespace {

constexpr std::string_view kLiveLog = "parlix_lib::history::live";

// Unix milliseconds; a clock before the epoch reads 0.
std::int64_t live_now() { return std::max<std::int64_t>(stats_file::now_ms(), 0); }

// A clock that stepped back gives 0 instead of a huge unsigned number: since 5000 and now 4000
// give 0, since 4000 and now 5000 give 1000.
std::uint64_t live_elapsed(std::int64_t since, std::int64_t now) {
  return now > since ? static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(since) : 0;
}

}  // namespace

void begin_entry(HistoryHandle history, flow::FlowData& data,
                 std::shared_ptr<const std::vector<float>> samples, bool interrupted,
                 CaptureBackend backend, CapturePolicy policy) {
  // One entry per session, however often the recording is reported stopped.
  if (data.history_entry_id) return;
  // One clock reading serves the id, the stop time and the fallback start, so an entry without a
  // snapshot time starts and stops at the same millisecond.
  const std::int64_t now = live_now();
  const EntryId id = EntryId::generate(now);
  std::optional<SelectionInput> selection;
  if (data.active_scenario &&
      data.active_scenario->pipeline.source == scenarios::PipelineSource::SelectedText) {
    selection = SelectionInput{.text = data.snapshot.text,
                               .chars = json::code_point_count(data.snapshot.text)};
  }
  // The snapshot time is unsigned. Capping it before the cast keeps a value above the signed
  // maximum from turning negative and being taken for a missing time below.
  const auto timestamp = static_cast<std::int64_t>(
      std::min<std::uint64_t>(data.snapshot.timestamp, std::numeric_limits<std::int64_t>::max()));
  history.send(HistoryCommand::Create{CreateSnapshot{
      .id = id,
      .app = SourceApp{.name = data.snapshot.appName, .bundleId = data.snapshot.appBundleId},
      .capture =
          CaptureInfo{.interrupted = interrupted, .backend = backend, .policy = std::move(policy)},
      .selection = std::move(selection),
      .startedAtMs = timestamp > 0 ? timestamp : now,
      .stoppedAtMs = now,
      .samples = std::move(samples)}});
  data.history_entry_id = id;
}

std::optional<Run> new_run(const flow::FlowData& data) {
  if (!data.active_scenario) return std::nullopt;
  Run run;
  run.id = "u1";
  run.origin = Origin::Live;
  run.recognitionId = "r1";
  run.scenario = ScenarioSnapshot::of(*data.active_scenario);
  run.startedAtMs = live_now();
  run.durationMs.reset();
  run.status = RunStatus::Running;
  run.llm.clear();
  run.attempts = 1;
  return run;
}

std::optional<std::pair<EntryId, Run>> current_run(const flow::FlowData& data) {
  if (!data.history_entry_id) return std::nullopt;
  if (data.history_run) return std::pair{*data.history_entry_id, *data.history_run};
  auto run = new_run(data);
  if (!run) return std::nullopt;
  return std::pair{*data.history_entry_id, std::move(*run)};
}

void start_run(HistoryHandle& history, flow::FlowData& data, bool keep_calls) {
  if (!data.history_entry_id) return;
  // Takes the stored run out so that a restart keeps its id, scenario and attempts; only the
  // outcome fields are reset below.
  std::optional<Run> run = std::exchange(data.history_run, std::nullopt);
  if (!run) run = new_run(data);
  if (!run) return;
  run->status = RunStatus::Running;
  run->startedAtMs = live_now();
  run->durationMs.reset();
  run->warning.reset();
  run->errorCode.reset();
  run->errorMessage.reset();
  run->result.reset();
  if (!keep_calls) run->llm.clear();
  // The session gets its copy first, because the send below moves the run away.
  data.history_run = *run;
  history.send(HistoryCommand::LiveRun{*data.history_entry_id, std::move(*run)});
}

void fail_run(HistoryHandle& history, flow::FlowData& data, std::optional<std::string> code,
              std::string_view message) {
  // Without a stored run this yields a fresh one, so a failure before start_run is still recorded,
  // with a duration near 0.
  auto current = current_run(data);
  if (!current) return;
  auto& [id, run] = *current;
  run.status = RunStatus::Failed;
  run.durationMs = live_elapsed(run.startedAtMs, live_now());
  run.errorCode = std::move(code);
  run.errorMessage = std::string(message);
  data.history_run = run;
  history.send(HistoryCommand::LiveRun{id, std::move(run)});
}

void send_recognition(HistoryHandle& history, const flow::FlowData& data, Recognition recognition) {
  if (!data.history_entry_id) return;
  history.send(HistoryCommand::LiveRecognition{*data.history_entry_id, std::move(recognition)});
}

void send_empty_result(HistoryHandle& history, const flow::FlowData& data) {
  auto current = current_run(data);
  if (!current) return;
  auto& [id, run] = *current;
  run.status = RunStatus::Empty;
  run.durationMs = live_elapsed(run.startedAtMs, live_now());
  history.send(HistoryCommand::LiveRun{id, std::move(run)});
}

void for_generation(shell::App&, app_state::AppState& state, std::uint64_t session_id,
                    std::uint64_t generation, const Update& update) {
  HistoryHandle history = state.history;
  // Filled under the lock but logged after its release, so the flow never waits for the log.
  std::string skipped;
  {
    auto flow = lock_state(state.flow_controller, "history live update");
    if (!flow) {
      skipped = flow.error().display();
    } else {
      auto& active = (*flow)->active;
      flow::FlowData* data = active ? active->data_mut() : nullptr;
      // The session id alone is not enough: a restart changes the generation while the session
      // stays the same.
      if (active && active->session_id == session_id && active->generation == generation &&
          data != nullptr) {
        // Sent under the flow lock (a send never waits), so a seal that follows the end of
        // the session always reaches the owner after this update.
        update(history, *data);
        return;
      }
      skipped = fmt::format("Flow generation is no longer active: expected #{}/{}", session_id,
                            generation);
    }
  }
  PARLIX_LOG_DEBUG(kLiveLog, "[history] live update skipped: {}", skipped);
}

}  // namespace parlix::history::live
