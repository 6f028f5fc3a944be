/*
 * Carries a dictation session from a stopped recording to delivered text, handling one phase in
 * each blocking task. The transcribing phase stops the microphone, recognizes the samples, stores
 * the transcript in the session and spawns another task, which reads the phase again and runs the
 * scenario. The scenario run executes the pipeline, claims the output and then types or copies the
 * result. The flow lock is held only for short reads and claims, so the session and generation are
 * checked again after slow work, in case they changed meanwhile. Failures are stored with a
 * checkpoint that keeps what was reached: audio, transcript or result. A separate bypass inserts
 * the bare transcript under a claim of its own.
 */
#include "flow/drive.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "adapters/adapters.hpp"
#include "app_state.hpp"
#include "error.hpp"
#include "flow/host.hpp"
#include "flow/output.hpp"
#include "flow/seam.hpp"
#include "flow/session.hpp"
#include "flow/usage.hpp"
#include "history/live.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/shell/app.hpp"
#include "recording/handoff.hpp"
#include "recording/start.hpp"
#include "recording_stats/recording_stats.hpp"
#include "scenario_runner/delivery.hpp"
#include "scenario_runner/scenario_runner.hpp"
#include "settings_store/settings_store.hpp"

namespace parlix::flow {

namespace {

using scenario_usage_stats::ScenarioUsageOutcome;

constexpr std::string_view kNoStatsSession = "recording stats session is missing";
constexpr std::string_view kNoCapture = "Запись не была запущена";
// 150 ms at 16 kHz, compared as samples × 1000 against this.
constexpr std::uint64_t kDriveMinSamplesTimes1000 = 2'400'000;
// About 80 dB below a peak of 1.0.
constexpr float kDriveSilencePeak = 0.0001f;

// Text made only of white space counts as empty throughout this code, for transcripts, selections
// and results alike.
bool blank(std::string_view text) { return json::trim_white_space(text).empty(); }

std::uint64_t drive_millis_since(std::chrono::steady_clock::time_point start) {
  return recording::millis_since(start);
}

// Why a stopped recording holds nothing to transcribe, if it does not.
std::optional<std::string_view> silence_reason(const std::vector<float>& samples) {
  if (samples.empty()) return "no audio captured";
  // Multiplying the count avoids the rounding of a division. 2,399 samples give 2,399,000 and are
  // too short; 2,400 samples give exactly 2,400,000 and pass.
  if (samples.size() * 1000 < kDriveMinSamplesTimes1000) return "too short";
  float peak = 0.0f;
  for (float s : samples) {
    // A single infinite sample would otherwise become the peak and make a silent recording look
    // loud. If no sample is finite, the peak stays 0 and the recording counts as silent.
    if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
  }
  if (peak < kDriveSilencePeak) return "silent";
  return std::nullopt;
}

recording::InputStats input_stats(const capture::StoppedCapture& stopped) {
  recording::InputStats stats;
  stats.peak = stopped.outcome.peak;
  stats.rms = stopped.outcome.rms;
  stats.clipped_ratio = stopped.outcome.clipped_ratio;
  // The levels mean different things depending on where they were measured, so the stage goes with
  // them: after the platform's voice processing when the voice backend was used, at the device
  // otherwise.
  stats.stage = stopped.voice_backend ? recording::InputStats::Stage::PostPlatform
                                      : recording::InputStats::Stage::Device;
  return stats;
}

// Keeps "false" apart from "none", a value that was not reported.
std::string optional_text(const std::optional<bool>& v) {
  return v ? (*v ? "true" : "false") : "none";
}

// A transcription that may be empty; the error goes to the Audio checkpoint.
using Transcript = std::expected<recording::TranscriptOutcome, std::string>;

// Takes the capture out of its slot, stops it keeping what it recorded, and releases the
// microphone, the owner slot and the start gate whatever happened.
std::expected<capture::StoppedCapture, std::string> stop_capture(
    app_state::AppState& state, std::optional<recording_stats::SessionToken> token) {
  // The starting flag is raised before the teardown and lowered as its last step, after the device
  // and the owner slot have been released. Until then, code that reads the flag sees the capture
  // as busy.
  PARLIX_LOG_INFO(LOG_TARGET, "stop_and_transcribe");
  (void)state.set_capture_starting(true);
  std::optional<capture::CaptureSession> session;
  // The exchange leaves the slot empty, so a second stop finds no session and gets the "not
  // started" error. The lock ends with this statement, and the stop itself, which may take a
  // while, runs without it.
  if (auto stream = state.stream_handle.lock()) session = std::exchange(**stream, std::nullopt);
  // The token is absent when the stats session is missing; then only the capture is torn down.
  if (token) recording_stats::finish_capture(*token);
  // Holds the answer for the case that there was no session to stop; a real stop below replaces
  // it.
  std::expected<capture::StoppedCapture, std::string> stopped =
      std::unexpected(std::string(kNoCapture));
  if (session) {
    auto result = std::move(*session).stop_keeping_partial();
    if (result) {
      stopped = std::move(*result);
    } else {
      // The error is stored rather than returned here, so the releases below run after a failed
      // stop as well.
      stopped = std::unexpected(recording::capture_error_ipc(result.error()));
    }
  }
  (void)state.release_audio_capture(AudioCaptureOwner::Voice);
  if (auto owner = state.capture_owner.lock()) **owner = std::nullopt;
  (void)state.set_capture_starting(false);
  return stopped;
}

// Stops the capture, stores its samples in the session and then recognizes them. The order
// matters: with the audio stored first, a failed recognition can be retried from the recording
// without a new dictation. On success the stats session stays open, because the caller still has
// to read the recorded seconds from it.
Transcript stop_and_transcribe(shell::App& app, app_state::AppState& state,
                               std::uint64_t session_id, std::uint64_t generation,
                               recording_stats::SessionToken token) {
  const auto stop_instant = std::chrono::steady_clock::now();
  // Each error path goes through here, so that the stats session is cancelled exactly when no
  // transcript is returned.
  auto fail = [&](std::string error) -> Transcript {
    PARLIX_LOG_WARN(LOG_TARGET, "stop_and_transcribe: failed stop_to_text_ms={} error={}",
                    drive_millis_since(stop_instant), error);
    recording_stats::cancel_session(token);
    return std::unexpected(std::move(error));
  };
  auto stopped = stop_capture(state, token);
  if (!stopped) return fail(std::move(stopped.error()));
  if (stopped->processing) {
    PARLIX_LOG_DEBUG(
        LOG_TARGET, "capture platform: agc={} bypass={} ducking_level={}",
        optional_text(stopped->processing->agc), optional_text(stopped->processing->bypass),
        stopped->processing->ducking_level ? std::to_string(*stopped->processing->ducking_level)
                                           : std::string("none"));
  }
  const settings::Settings settings = settings_store::load_settings_impl(app);
  if (auto reason = silence_reason(stopped->samples)) {
    PARLIX_LOG_INFO(LOG_TARGET,
                    "stop_and_transcribe: {} — returning empty transcript (idle) after {} ms",
                    *reason, drive_millis_since(stop_instant));
    // A session that was replaced while the capture was stopping is reported as an error, not as
    // silence, which would make the caller finish it as empty.
    if (auto current =
            ensure_flow_generation_active(state, session_id, generation, "stop_and_transcribe");
        !current) {
      return fail(std::move(current.error()));
    }
    // An empty outcome is a success: the caller sees the blank text, cancels the stats session and
    // finishes the flow without an error.
    return recording::TranscriptOutcome{};
  }
  // One read-only buffer serves both the session update and the recognition below, so the
  // recording is not copied. From here on stopped no longer holds the samples.
  auto samples = std::make_shared<const std::vector<float>>(std::move(stopped->samples));
  const bool raw = settings.audio_backend == "raw";
  if (auto kept = apply_flow_session_update_for_generation(
          app, state, session_id, generation,
          stop_update(state, samples, stopped->interrupted, stopped->voice_backend, raw, settings));
      !kept) {
    return fail(std::move(kept.error()));
  }
  // Recognition gets the generation too, and runs on the shared buffer. The input statistics use
  // only the levels and the backend flag of stopped, which the move of the samples left intact.
  auto transcript = recording::transcribe_samples(app, state, session_id, generation, settings,
                                                  *samples, input_stats(*stopped));
  if (!transcript) return fail(std::move(transcript.error()));
  // At 16 kHz, 48,000 samples are logged as 3000 ms. The length counts code points, so a Cyrillic
  // letter counts once although it takes two bytes in UTF-8.
  PARLIX_LOG_INFO(LOG_TARGET, "stop_and_transcribe: done audio_ms={} chars={} stop_to_text_ms={}",
                  samples->size() * 1000 / 16000, json::code_point_count(transcript->text),
                  drive_millis_since(stop_instant));
  return transcript;
}

// The stop path's transcription (or the kept recording's on a retry); an empty text when there
// is nothing to do. The error is a transcription error (Audio checkpoint).
Transcript transcribe_recording(shell::App& app, app_state::AppState& state,
                                std::uint64_t session_id, std::uint64_t generation,
                                std::optional<recording_stats::SessionToken>& token,
                                bool& skipped) {
  if (auto current = ensure_flow_generation_active(state, session_id, generation,
                                                   "transcribe_flow_scenario_recording/start");
      !current) {
    return std::unexpected(std::move(current.error()));
  }
  // The decision is carried out of the block in this flag, so the stats session is cancelled after
  // the flow lock has been released.
  bool skip = false;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) {
      std::string error = flow.error().display();
      recording::cancel_active_stats_session(state);
      return std::unexpected(std::move(error));
    }
    const auto& active = (*flow)->active;
    // The recording phase is accepted beside the transcribing one. In any other phase there is no
    // recording to handle, and the run is skipped.
    if (active && active->phase() != FlowPhase::RecordingForScenario &&
        active->phase() != FlowPhase::TranscribingForScenario) {
      PARLIX_LOG_DEBUG(LOG_TARGET, "transcribe_flow_scenario_recording: skipping, phase is {}",
                       json_text(active->phase()));
      skip = true;
    }
  }
  if (skip) {
    recording::cancel_active_stats_session(state);
    // The empty outcome alone would look like a recording without speech, and the caller would
    // finish the session. The flag tells it to leave the session as it is.
    skipped = true;
    return recording::TranscriptOutcome{};
  }
  auto kept = recording::recorded_audio(state, session_id);
  if (!kept) return std::unexpected(std::move(kept.error()));
  // A retry works on the audio kept by the earlier stop, so no capture is stopped and the token
  // stays empty. The caller therefore has no stats to close and passes on no recorded seconds.
  if (*kept) {
    PARLIX_LOG_INFO(LOG_TARGET, "transcribe: retry from recorded audio ({} samples)",
                    (*kept)->size());
    const settings::Settings settings = settings_store::load_settings_impl(app);
    return recording::transcribe_samples(app, state, session_id, generation, settings, **kept);
  }
  {
    auto slot = state.recording_stats_session.lock();
    if (!slot) return std::unexpected(slot.error().display());
    // Takes the token out of its slot: from here this run alone is responsible for finishing or
    // cancelling that stats session.
    token = std::exchange(**slot, std::nullopt);
  }
  if (!token) {
    // The capture is stopped and released all the same: the microphone and the ducking must
    // not stay on under the error notice.
    (void)stop_capture(state, std::nullopt);
    return std::unexpected(std::string(kNoStatsSession));
  }
  return stop_and_transcribe(app, state, session_id, generation, *token);
}

// Transcribes the stopped recording and hands the transcript to the session; true when a
// transcript went to the session (the scenario task is to follow).
std::expected<bool, std::string> transcribe_flow_scenario_recording(shell::App& app,
                                                                    app_state::AppState& state,
                                                                    std::uint64_t session_id,
                                                                    std::uint64_t generation) {
  // Filled by transcribe_recording and kept here, because the stats session has to be closed after
  // the transcript is known, on the blank path as well as on the successful one.
  std::optional<recording_stats::SessionToken> token;
  // Records the failure in the session and still returns an error, which keeps drive_flow from
  // going on to the scenario. If the failure cannot be recorded, the error of that attempt is
  // returned instead of the first one.
  auto fail_audio = [&](std::string error) -> std::expected<bool, std::string> {
    auto failed = fail_flow_generation(app, state, session_id, generation,
                                       FlowCheckpoint{FlowCheckpoint::Audio{}}, error);
    if (!failed) return std::unexpected(std::move(failed.error()));
    return std::unexpected(std::move(error));
  };
  bool skipped = false;
  auto transcript = transcribe_recording(app, state, session_id, generation, token, skipped);
  if (!transcript) return fail_audio(std::move(transcript.error()));
  if (skipped) return false;
  // Recognition ran without the flow lock, so the session may have been cancelled or replaced; its
  // text must not reach whatever is active now.
  if (auto current = ensure_flow_generation_active(state, session_id, generation,
                                                   "transcribe_flow_scenario_recording/complete");
      !current) {
    return fail_audio(std::move(current.error()));
  }
  // No speech is a normal end, not a failure: the session is finished with the Empty outcome and
  // then the notice is reported. The false result tells drive_flow that no scenario follows.
  if (blank(transcript->text)) {
    if (token) recording_stats::cancel_session(*token);
    if (auto owner = state.capture_owner.lock()) **owner = std::nullopt;
    (void)state.set_capture_starting(false);
    PARLIX_LOG_INFO(LOG_TARGET,
                    "transcribe_flow_scenario_recording: empty transcript — returning to idle");
    if (auto finished =
            window::finish_flow_session(app, state, session_id, ScenarioUsageOutcome::Empty, false);
        !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    report_empty_result(app, state,
                        error::err_structured("recording.no_speech", "No speech recognized"));
    return false;
  }
  std::optional<std::uint64_t> seconds;
  if (token) {
    // The seconds are read before the cancel, which gives up the stats session they come from.
    seconds = recording_stats::take_finished_capture(*token);
    recording_stats::cancel_session(*token);
  }
  // The transcript, its confidence and the seconds go in as one update tied to the generation, so
  // a newer generation cannot receive text from an older recording.
  if (auto handed = apply_flow_session_update_for_generation(
          app, state, session_id, generation,
          transcript_update(transcript->text, transcript->low_confidence, seconds));
      !handed) {
    return fail_audio(std::move(handed.error()));
  }
  return true;
}

std::expected<void, std::string> emit_output_notification(shell::App& app,
                                                          FlowOutputNotification notification) {
  auto emitted = app.emit_json("flow-output-notification", json::Value(to_json(notification)));
  if (!emitted) {
    return std::unexpected(
        fmt::format("Не удалось эмитить output notification: {}", emitted.error()));
  }
  return {};
}

// The result of a run that got as far as an ending, good or bad. The outcome is a plain word which
// drive_scenario_with_output compares with literals such as "clipboard" or "typed", so a new or
// renamed word has to be handled there too; an unknown one without a warning is dropped silently.
struct RunReport {
  std::string outcome;
  std::optional<std::string> error;
  std::optional<std::string> warning;
  // The text that was to be delivered.
  std::string text;
};

// A run keeps one warning, and the order of the tests is the priority. If the model failed and the
// capture was also interrupted, only LlmUnprocessed is recorded.
std::optional<history::RunWarning> history_warning(bool llm_fallback, bool capture_interrupted,
                                                   bool guard_warned) {
  if (llm_fallback) return history::RunWarning::LlmUnprocessed;
  if (capture_interrupted) return history::RunWarning::CaptureInterrupted;
  if (guard_warned) return history::RunWarning::GuardWarned;
  return std::nullopt;
}

// Runs the scenario of the session and delivers its text. An error returned from here is stored by
// the caller with the transcript as its checkpoint, whereas a delivery that was tried and failed
// comes back as a report that carries the finished text.
std::expected<RunReport, std::string> run_active_flow_scenario_with_output(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id,
    std::uint64_t generation) {
  constexpr std::string_view kStage = "run_active_flow_scenario/start";
  if (auto active = ensure_flow_session_active(state, session_id, kStage); !active) {
    return std::unexpected(std::move(active.error()));
  }
  if (auto current = ensure_flow_generation_active(state, session_id, generation, kStage);
      !current) {
    return std::unexpected(std::move(current.error()));
  }
  // Copies of the session's data, taken under the lock. The pipeline may run for long, so it must
  // neither hold the lock nor point into data that another thread can change.
  scenarios::Scenario scenario;
  scenario_runner::PipelineContext context;
  std::optional<std::string> retry_text;
  bool capture_interrupted = false;
  std::vector<std::string> doubtful_words;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    const auto& active = (*flow)->active;
    // An active session can be in a phase that carries no data, hence the second null check.
    const FlowData* data = active ? active->data() : nullptr;
    if (data == nullptr) return std::unexpected(std::string(scenario_runner::NO_ACTIVE_SESSION));
    if (!data->active_scenario) {
      return std::unexpected(std::string(scenario_runner::NO_ACTIVE_SCENARIO));
    }
    scenario = *data->active_scenario;
    auto built = scenario_runner::pipeline_context_from_session(*data);
    if (!built) return std::unexpected(std::move(built.error()));
    context = std::move(*built);
    // Set when an earlier run already produced a result. The input checks, the usage mark and the
    // pipeline are then skipped, and that text goes straight to delivery.
    retry_text = data->result_text;
    capture_interrupted = data->capture_interrupted;
    doubtful_words = data->doubtful_words;
  }
  auto snapshot = active_flow_snapshot(state);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (!*snapshot) return std::unexpected(std::string(scenario_runner::NO_SESSION_SNAPSHOT));
  // Refers into the local snapshot, which has to stay alive until the pipeline has returned.
  const std::string& selection = (*snapshot)->text;
  const scenarios::ScenarioPipeline& pipeline = scenario.pipeline;
  const bool voice_source = pipeline.source == scenarios::PipelineSource::Voice;

  // A finished result needs no input, so a retry of the delivery must not fail because a
  // transcript, selection or instruction is blank.
  if (!retry_text) {
    if (voice_source && blank(context.transcript)) {
      return std::unexpected(error::err_structured("scenario.voice_required",
                                                   "This scenario requires a voice transcript"));
    }
    if (!voice_source && blank(selection)) {
      return std::unexpected(error::err_structured("scenario.selection_required",
                                                   "Select text before running this scenario"));
    }
    if (pipeline.voiceInstruction && blank(context.voice_instruction)) {
      return std::unexpected(error::err_structured("scenario.voice_instruction_required",
                                                   "This scenario requires a voice instruction"));
    }
    // Usage is marked only after the input checks, so a run refused for lack of input is not
    // marked as started, and a retried delivery does not mark it again.
    if (auto started = mark_flow_usage_started(state, session_id); !started) {
      return std::unexpected(std::move(started.error()));
    }
  }
  // Also the text that is inserted if a provider error triggers the raw fallback below.
  const std::string input = voice_source ? context.transcript : selection;
  const bool retry = retry_text.has_value();
  // Opens the run in the history before any work begins, so that each ending below has a run to
  // close. The retry flag is captured by value and tells a repeated delivery from a first run.
  history::live::for_generation(app, state, session_id, generation,
                                [retry](history::HistoryHandle& history, FlowData& data) {
                                  history::live::start_run(history, data, retry);
                                });

  std::string result;
  bool llm_fallback = false;
  bool guard_warned = false;
  if (retry_text) {
    result = *retry_text;
  } else {
    const std::string initial = scenario_runner::pipeline_initial_result(input);
    FlowHost host(app, state, session_id, generation);
    auto ran = pipeline::execute_pipeline(
        app, state, host,
        pipeline::PipelineRequest{scenario, initial, selection, context.voice_instruction,
                                  doubtful_words});
    if (ran) {
      result = std::move(ran->text);
      guard_warned = ran->guard_warned;
    } else if (ran.error().in_step && scenario_runner::is_provider_error(ran.error().error) &&
               voice_source && pipeline.output == scenarios::PipelineOutput::Insert) {
      // Reached only if a provider error arose inside a step of a voice scenario that inserts its
      // text. The dictated words are then typed unprocessed and the run carries a warning. The
      // same error in a clipboard scenario, or in one that works on a selection, is returned as a
      // failure.
      PARLIX_LOG_WARN(LOG_TARGET,
                      "run_active_flow_scenario: LLM error on a step — inserting raw transcript");
      result = input;
      llm_fallback = true;
    } else {
      return std::unexpected(std::move(ran.error().error));
    }
  }
  // Clears the step indicator before the endings split, so neither an empty result nor a delivery
  // leaves a step showing as running.
  if (auto cleared = set_flow_processor_progress_for_session(
          app, state, session_id, std::nullopt,
          static_cast<std::uint32_t>(pipeline.processors.size()));
      !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }

  // A blank result takes no output claim and writes nothing, so the clipboard and the target
  // application keep their content.
  if (blank(result)) {
    PARLIX_LOG_INFO(LOG_TARGET,
                    "run_active_flow_scenario: пустой результат пайплайна — тихое завершение "
                    "сессии");
    // The history is told first, while the session still holds the data of its run; the finish
    // below ends that session.
    history::live::for_generation(app, state, session_id, generation,
                                  [](history::HistoryHandle& history, FlowData& data) {
                                    history::live::send_empty_result(history, data);
                                  });
    if (auto finished =
            window::finish_flow_session(app, state, session_id, ScenarioUsageOutcome::Empty, false);
        !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    return RunReport{"empty", std::nullopt, std::nullopt, result};
  }

  // The history entry and run are copied out now, because completing the output may end the
  // session before the delivery is sent to the history.
  std::optional<std::pair<history::EntryId, history::Run>> live_run;
  history::live::for_generation(app, state, session_id, generation,
                                [&live_run](history::HistoryHandle&, FlowData& data) {
                                  live_run = history::live::current_run(data);
                                });
  const std::optional<history::RunWarning> run_warning =
      history_warning(llm_fallback, capture_interrupted, guard_warned);
  // From here the output is tied to this claim: the dispatch and the completion both present it. A
  // refused claim ends the run before anything has been typed or copied.
  auto claim = claim_flow_output(state, session_id, result, generation);
  if (!claim) return std::unexpected(std::move(claim.error()));
  const adapters::TextOutputSink& sink = text_output(state);

  if (pipeline.output == scenarios::PipelineOutput::Insert) {
    auto outcome = scenario_runner::insert_flow_text_claimed(app, state, output_platform(state),
                                                             sink, result, *claim);
    // An error here means that there is no outcome to report. An insertion that was tried and
    // failed is an outcome, and continues below.
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // The claim is completed after a failed insertion too, with false as its success flag. The
    // report then says "failed", and the caller stores the error with the text at the Output
    // checkpoint.
    if (auto completed = complete_flow_output(app, state, *claim, result, !outcome->failed(),
                                              scenario_runner::insert_outcome_usage(*outcome));
        !completed) {
      return std::unexpected(std::move(completed.error()));
    }
    auto report = outcome->report();
    if (auto status = scenario_runner::insert_run_status(*outcome)) {
      scenario_runner::send_live_delivery(state, std::move(live_run), status->status, run_warning,
                                          status->error_code, result);
    }
    return RunReport{
        std::move(report.outcome), std::move(report.error),
        scenario_runner::delivery_warning(capture_interrupted, llm_fallback, guard_warned), result};
  }

  // This branch has to mark the dispatch itself, before it touches the clipboard. If the mark is
  // refused, the clipboard keeps its old content.
  if (auto begun = begin_flow_output_dispatch(state, *claim); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  if (auto written = sink.write_clipboard(result); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto completed =
          complete_flow_output(app, state, *claim, result, true, ScenarioUsageOutcome::Success);
      !completed) {
    return std::unexpected(std::move(completed.error()));
  }
  scenario_runner::send_live_delivery(state, std::move(live_run), history::RunStatus::Clipboard,
                                      run_warning, std::nullopt, result);
  // The fallback flag is a constant false, since the raw fallback is taken only by scenarios that
  // insert.
  return RunReport{"clipboard", std::nullopt,
                   scenario_runner::delivery_warning(capture_interrupted, false, guard_warned),
                   result};
}

std::expected<void, std::string> drive_scenario_with_output(shell::App& app,
                                                            app_state::AppState& state,
                                                            std::uint64_t session_id,
                                                            std::uint64_t generation) {
  if (auto current =
          ensure_flow_generation_active(state, session_id, generation, "drive_flow/scenario");
      !current) {
    return current;
  }
  auto view = current_flow_view(state);
  if (!view) return std::unexpected(std::move(view.error()));
  // The phase may have moved on between the spawn of this task and its start. Then there is
  // nothing to run, and that is no error.
  if (view->phase != FlowPhase::ScenarioRunning) return {};

  auto run = run_active_flow_scenario_with_output(app, state, session_id, generation);
  if (!run) {
    // The transcript is read from the session again, because the failed run returns only its
    // error. It goes into the Input checkpoint; without session data an empty string takes its
    // place.
    std::optional<std::string> transcript;
    if (auto flow = state.flow_controller.lock()) {
      const auto& active = (*flow)->active;
      if (const FlowData* data = active ? active->data() : nullptr) transcript = data->transcript;
    }
    return fail_flow_generation(app, state, session_id, generation,
                                FlowCheckpoint{FlowCheckpoint::Input{transcript.value_or("")}},
                                run.error());
  }
  const RunReport& report = *run;
  // These three outcomes are announced even without a warning, because the text did not simply end
  // up typed in full at the cursor.
  if (report.outcome == "clipboard" || report.outcome == "typing_stopped" ||
      report.outcome == "clipboard_fallback") {
    return emit_output_notification(
        app, FlowOutputNotification{session_id, report.outcome, report.error, report.warning});
  }
  // The session was already finished inside the run, so only the notice remains to be reported.
  if (report.outcome == "empty") {
    report_empty_result(
        app, state,
        error::err_structured("pipeline.empty", "The scenario returned an empty result"));
    return {};
  }
  // The finished text goes into the checkpoint, so the model's work is not lost with the failed
  // delivery.
  if (report.outcome == "failed") {
    return fail_flow_generation(app, state, session_id, generation,
                                FlowCheckpoint{FlowCheckpoint::Output{report.text}},
                                report.error.value_or(error::err_structured(
                                    "output.failed", "Could not deliver the result")));
  }
  // A plain typed result needs no message; the window only has to get out of the way.
  if (report.outcome == "typed" && !report.warning) {
    return record_bar_window(state).hide_main_window_for_output(app, state);
  }
  if (!report.warning) return {};
  // What remains is mostly text that was typed but carries a warning, such as the raw transcript
  // after a provider error. The notification is emitted before the window is shown, and the
  // report's error is left out because the delivery itself succeeded.
  if (auto emitted = emit_output_notification(
          app, FlowOutputNotification{session_id, report.outcome, std::nullopt, report.warning});
      !emitted) {
    return emitted;
  }
  PARLIX_LOG_INFO(LOG_TARGET, "[live] re-show flow: llm_fallback_warning");
  // The text has already been delivered, so a window that cannot be shown is logged and does not
  // turn the run into a failure.
  if (auto shown = record_bar_window(state).show_overlay_window_after_delivery(app); !shown) {
    PARLIX_LOG_WARN(LOG_TARGET, "llm_fallback: cannot re-show HUD: {}", shown.error());
  }
  return {};
}

}  // namespace

// Returns the platform set in the state, which lets a test replace the desktop, or else one shared
// desktop object.
const adapters::PlatformLike& output_platform(app_state::AppState& state) {
  if (state.output_platform) return *state.output_platform;
  // Created once, on first use, and never deleted, so the returned reference stays valid for the
  // rest of the process, including its exit.
  static const auto* desktop = new adapters::ShellPlatform();
  return *desktop;
}

const adapters::TextOutputSink& text_output(app_state::AppState& state) {
  if (state.text_output) return *state.text_output;
  static const auto* desktop = new adapters::SystemTextOutput();
  return *desktop;
}

// Inserts the transcript as it was dictated while processing is pending, and returns the view that
// results. The order is fixed: claim under the lock, insert without it, complete the claim, then
// report to the history and the user. A failed insertion ends in a normal view as well, with the
// error stored in the session.
std::expected<FlowView, std::string> drive_bypass_output(shell::App& app,
                                                         app_state::AppState& state,
                                                         const adapters::PlatformLike& platform,
                                                         const adapters::TextOutputSink& sink,
                                                         std::uint64_t session_id) {
  constexpr std::string_view kStage = "insert_transcription_without_processing";
  std::optional<BypassClaim> bypass;
  std::optional<std::pair<history::EntryId, history::Run>> live_run;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    auto& active = (*flow)->active;
    if (!active || active->session_id != session_id) {
      return std::unexpected(session_gone_message(kStage, session_id, active_id(active)));
    }
    // The caller knows only the session id, so the generation is read under the same lock as the
    // claim. The claim and the history run copied below therefore belong to the same generation.
    auto claimed = (*flow)->try_claim_unprocessed_voice_insert(session_id, active->generation);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    bypass = std::move(*claimed);
    if (const FlowData* data = active->data()) live_run = history::live::current_run(*data);
  }
  // The claim is already taken at this point, so a view that cannot be emitted is only logged and
  // the insertion goes on.
  if (auto emitted = emit_flow_changed(app, state); !emitted) {
    PARLIX_LOG_WARN(LOG_TARGET, "insert bypass: failed to emit pending view: {}", emitted.error());
  }
  const OutputClaim claim{bypass->session_id, bypass->generation, bypass->claim_id};
  // Refers into the claimed value, which has to outlive the insertion and the reports below.
  const std::string& transcript = bypass->transcript;
  auto outcome =
      scenario_runner::insert_flow_text_claimed(app, state, platform, sink, transcript, claim);
  // Losing the claim is not an error for the caller: nothing was typed, and the current view shows
  // whatever took its place.
  if (!outcome) {
    PARLIX_LOG_INFO(LOG_TARGET, "insert bypass: claim lost before dispatch, no output (session {})",
                    session_id);
    return current_flow_view(state);
  }
  if (auto completed = complete_flow_output(app, state, claim, transcript, !outcome->failed(),
                                            scenario_runner::insert_outcome_usage(*outcome));
      !completed) {
    return std::unexpected(std::move(completed.error()));
  }
  auto report = outcome->report();
  // The claim has been completed as unsuccessful above; now the session is put into its error
  // state with the transcript kept as the text to deliver. No history delivery or notification is
  // sent from here on this path.
  if (outcome->failed()) {
    if (auto failed =
            fail_flow_generation(app, state, claim.session_id, claim.generation,
                                 FlowCheckpoint{FlowCheckpoint::Output{transcript}},
                                 report.error.value_or(error::err_structured(
                                     "output.failed", "Could not insert the transcript")));
        !failed) {
      return std::unexpected(std::move(failed.error()));
    }
    return current_flow_view(state);
  }
  // The warning is fixed, since on this path the text never passes through the scenario's steps.
  if (auto status = scenario_runner::insert_run_status(*outcome)) {
    scenario_runner::send_live_delivery(state, std::move(live_run), status->status,
                                        history::RunWarning::LlmUnprocessed, status->error_code,
                                        transcript);
  }
  // Unlike a scenario run, the bypass announces even a plainly typed result, so the user is told
  // that the text was not processed.
  auto emitted = app.emit_json(
      "flow-output-notification",
      json::Value(to_json(FlowOutputNotification{session_id, report.outcome, report.error,
                                                 std::string("user_bypassed_processing")})));
  if (!emitted) {
    return std::unexpected(
        fmt::format("Не удалось эмитить bypass notification: {}", emitted.error()));
  }
  PARLIX_LOG_INFO(LOG_TARGET, "[live] re-show flow: bypass_notification");
  if (auto shown = record_bar_window(state).show_overlay_window_after_delivery(app); !shown) {
    PARLIX_LOG_WARN(LOG_TARGET, "insert bypass: cannot re-show HUD: {}", shown.error());
  }
  return current_flow_view(state);
}

// Advances the session by one phase. Transcription does not call the scenario directly but leaves
// it to a new task, so each phase starts from the state as it is at that moment.
std::expected<void, std::string> drive_flow(shell::App& app, app_state::AppState& state,
                                            std::uint64_t session_id, std::uint64_t generation) {
  if (auto current =
          ensure_flow_generation_active(state, session_id, generation, "drive_flow/start");
      !current) {
    return current;
  }
  auto view = current_flow_view(state);
  if (!view) return std::unexpected(std::move(view.error()));
  if (view->phase == FlowPhase::TranscribingForScenario) {
    auto handed = transcribe_flow_scenario_recording(app, state, session_id, generation);
    if (!handed) return std::unexpected(std::move(handed.error()));
    // False means that the run was skipped or that nothing was said; in both cases no scenario
    // follows.
    if (!*handed) return {};
    // Avoids spawning a task for a session that was cancelled or restarted just after its
    // transcript was stored.
    if (auto current =
            ensure_flow_generation_active(state, session_id, generation, "drive_flow/stt");
        !current) {
      return current;
    }
    spawn_drive_flow(app, session_id);
    return {};
  }
  if (view->phase == FlowPhase::ScenarioRunning) {
    return drive_scenario_with_output(app, state, session_id, generation);
  }
  // Any other phase has no work for this function, so a surplus drive ends quietly.
  return {};
}

// Queues one drive of the session on the runtime's blocking threads and returns at once. The task
// holds a reference to the app, which must outlive it, and its errors reach only the log, because
// nobody waits for a result.
void spawn_drive_flow(shell::App& app, std::uint64_t session_id) {
  app_state::AppState& state = app.state();
  // Without a runtime the session is not advanced, and the log line is the only trace of that.
  if (state.runtime == nullptr) {
    PARLIX_LOG_ERROR(LOG_TARGET, "drive_flow: no runtime to run session {} on", session_id);
    return;
  }
  (void)state.runtime->spawn_blocking([&app, session_id] {
    app_state::AppState& state = app.state();
    std::uint64_t generation = 0;
    {
      // The generation is read when the task starts, not when it was queued, so the drive works on
      // the current one. If the session was replaced or ended in between, the task returns without
      // a message.
      auto flow = state.flow_controller.lock();
      if (!flow) {
        PARLIX_LOG_ERROR(LOG_TARGET, "drive_flow: cannot read flow state: {}",
                         flow.error().display());
        return;
      }
      const auto& active = (*flow)->active;
      if (!active || active->session_id != session_id) return;
      generation = active->generation;
    }
    // Called after the block above has released the flow lock, which drive_flow and the functions
    // under it take again themselves.
    if (auto driven = drive_flow(app, state, session_id, generation); !driven) {
      PARLIX_LOG_ERROR(LOG_TARGET, "drive_flow session {}/{} failed", session_id, generation);
    }
  });
}

}  // namespace parlix::flow
