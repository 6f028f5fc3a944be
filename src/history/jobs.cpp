/*
 * Runs jobs on saved history entries: a new recognition of the audio, or a preview of a scenario
 * over the stored text. The preparing functions come first: they check or override the providers,
 * pick the input texts and build a run marked Running. Each job then does its work and sends its
 * finished row to the history owner as a JobRow command. Cancellation arrives through the ticket's
 * operation; a cancelled preview sends no row, while a recognition sends the row its pass ended
 * with.
 */
#include "history/jobs.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>

#include "app_state.hpp"
#include "flow/session.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "pipeline/pipeline.hpp"
#include "settings_store/settings_store.hpp"
#include "stats_file.hpp"

namespace parlix::history::jobs {

namespace {

constexpr std::string_view kJobsLog = "parlix_lib::history::jobs";
// Has the form "code: message".
constexpr std::string_view kJobCancelledText = "operation.cancelled: Operation cancelled";

using providers::ApiKind;

// The provider a step uses: its own, else the default one, else the first of the list.
const providers::Provider* resolve_step_provider(const settings::Settings& settings,
                                                 const scenarios::LlmStep& step) {
  // The pointer returned leads into settings.providers, so it is valid only while that list lives
  // unchanged.
  const auto with_id = [&](std::string_view id) -> const providers::Provider* {
    const auto found = std::find_if(settings.providers.begin(), settings.providers.end(),
                                    [&](const providers::Provider& p) { return p.id == id; });
    return found == settings.providers.end() ? nullptr : &*found;
  };
  // An id that matches no provider is not an error here. A step naming a deleted provider falls
  // through to the default, and the result is null only when the list is empty.
  if (!step.providerId.empty()) {
    if (const auto* own = with_id(step.providerId)) return own;
  }
  if (const auto* fallback = with_id(settings.default_provider_id)) return fallback;
  return settings.providers.empty() ? nullptr : &settings.providers.front();
}

// Local kinds need no key, and a provider with its chatgpt part set passes without one. Whether a
// preview may use the kind at all is a separate question, decided in apply_preview_provider.
bool has_credentials(const providers::Provider& provider) {
  const auto kind = provider.api_kind.value();
  return provider.chatgpt.has_value() || kind == ApiKind::OllamaLocal ||
         kind == ApiKind::LocalEngine || provider.api_key_set;
}

// An absent text counts as blank, so callers that have passed this check may dereference the
// optional.
bool is_blank(const std::optional<std::string>& text) {
  return !text || json::trim_white_space(*text).empty();
}

std::uint64_t elapsed_ms(std::int64_t since, std::int64_t now) {
  // The clock can be set back during a job. With since 1000 and now 900 this gives 0, where an
  // unsigned subtraction would wrap to a huge duration.
  return now > since ? static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(since) : 0;
}

void send_row(app_state::AppState& state, std::uint64_t job_id, JobRow row) {
  // A closed channel is logged by the handle ("owner gone, command dropped").
  state.history.send(HistoryCommand::JobRow{.job_id = job_id, .row = std::move(row)});
}

// A function-local static is built on first use, so the hook does not depend on the order in which
// globals are initialised.
std::mutex& pass_end_hook_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Callers must hold pass_end_hook_mutex() while they touch the returned reference.
std::function<void()>& pass_end_hook() {
  static std::function<void()> hook;
  return hook;
}

// Copies the hook under the lock and calls it after unlocking. The mutex is not recursive, so a
// hook that replaced itself while the lock was held would deadlock.
void run_pass_end_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(pass_end_hook_mutex());
    hook = pass_end_hook();
  }
  if (hook) hook();
}

// The pass, to its end, with the lease held inside it: released before its result is seen.
// The job's cancel reaches the worker only through `cancel`, inside the pass, while the pass
// still holds the worker: a Cancel sent from outside names no session, and once the lease is
// free the session it ends may be a dictation's.
Recognition recognize_to_end(shell::App& app, app_state::AppState& state,
                             supervisor::BackgroundLease lease, const std::vector<float>& samples,
                             const recording::RecognizeOverlay& overlay, Recognition prepared,
                             std::stop_token cancel) {
  // The lease is moved into the call, so this function no longer holds it when the hook runs. The
  // samples and overlay are only borrowed, and the caller must keep them alive until the pass
  // returns.
  Recognition finished = recording::recognize_background(
      app, state, std::move(lease), samples, overlay, std::move(prepared),
      recording::RecognitionJobContext{.cancel = std::move(cancel), .progress = std::nullopt});
  run_pass_end_hook();
  return finished;
}

}  // namespace

// ---- The host ----------------------------------------------------------------------------

std::expected<void, std::string> HistoryHost::ensure_current(std::string_view) {
  // The argument is ignored: a history job is current until its own operation is cancelled,
  // whatever else is going on.
  if (job_operation_.is_cancelled()) return std::unexpected(std::string(kJobCancelledText));
  return {};
}

// The lock lets calls be reported from a thread other than the one that collects them.
void HistoryHost::on_call(LlmCallInfo call) {
  std::lock_guard lock(calls_mutex_);
  llm_calls_.push_back(std::move(call));
}

std::vector<LlmCallInfo> HistoryHost::take_calls() {
  std::lock_guard lock(calls_mutex_);
  // Hands over the list and leaves an empty one, so a second take returns only calls reported
  // since the first.
  return std::exchange(llm_calls_, {});
}

// ---- Preparing ---------------------------------------------------------------------------

std::optional<std::string> provider_label(const settings::Settings& settings,
                                          const scenarios::Scenario& scenario) {
  std::vector<std::string> names;
  for (const auto& step : scenario.pipeline.processors) {
    const auto* provider = resolve_step_provider(settings, step);
    if (provider == nullptr) continue;
    // Names are compared, not ids, and kept in order of first use: steps using A, B, A give "A,
    // B", and two providers with the same name appear once. Steps that resolve to no provider add
    // nothing.
    if (std::find(names.begin(), names.end(), provider->name) == names.end()) {
      names.push_back(provider->name);
    }
  }
  if (names.empty()) return std::nullopt;
  std::string label = names.front();
  for (std::size_t i = 1; i < names.size(); ++i) label += ", " + names[i];
  return label;
}

bool provider_missing(const settings::Settings& settings, const scenarios::Scenario& scenario) {
  const auto& steps = scenario.pipeline.processors;
  // A scenario without steps calls no model, so it lacks nothing even when no provider is set up.
  // Otherwise one step without a usable provider is enough to report the whole scenario.
  if (steps.empty()) return false;
  if (settings.providers.empty()) return true;
  return std::any_of(steps.begin(), steps.end(), [&](const scenarios::LlmStep& step) {
    const auto* provider = resolve_step_provider(settings, step);
    return provider == nullptr || !has_credentials(*provider);
  });
}

// Makes all its checks before touching the scenario, so on an error the steps are as they were.
// Unlike resolve_step_provider it has no fallback: the provider asked for must exist.
std::expected<void, std::string> apply_preview_provider(const settings::Settings& settings,
                                                        scenarios::Scenario& scenario,
                                                        std::string_view provider_id,
                                                        std::optional<std::string_view> model) {
  const auto found =
      std::find_if(settings.providers.begin(), settings.providers.end(),
                   [&](const providers::Provider& p) { return p.id == provider_id; });
  if (found == settings.providers.end()) {
    return std::unexpected(std::string("history.provider_unavailable"));
  }
  bool usable = false;
  // Stricter than has_credentials: the kinds in the last group are refused even with a key set.
  // All the kinds are listed without a default, so a compiler that checks switches can point here
  // when a new one is added.
  switch (found->api_kind.value()) {
    case ApiKind::OpenaiCompatible:
      usable = found->chatgpt.has_value() || found->api_key_set;
      break;
    case ApiKind::OllamaLocal:
    case ApiKind::LocalEngine:
      usable = true;
      break;
    case ApiKind::Anthropic:
    case ApiKind::AzureOpenai:
    case ApiKind::Gemini:
    case ApiKind::Ollama:
    case ApiKind::Unrecognised:
      usable = false;
      break;
  }
  if (!usable) return std::unexpected(std::string("history.provider_unavailable"));
  // No model means each step keeps its own, while a blank one is an error. " m " is stored as "m".
  std::optional<std::string> trimmed;
  if (model) {
    trimmed = std::string(json::trim_white_space(*model));
    if (trimmed->empty()) return std::unexpected(std::string("history.model_missing"));
  }
  for (auto& step : scenario.pipeline.processors) {
    step.providerId = found->id;
    if (trimmed) step.model = *trimmed;
  }
  return {};
}

std::expected<std::pair<PreviewInputs, std::optional<std::string>>, std::string> inputs(
    const scenarios::Scenario& scenario, const HistoryEntry& entry,
    std::optional<std::string_view> recognition_id) {
  // An id that is not in the entry leaves this null, the same as no id, and becomes input_missing
  // below if the scenario needs a voice text.
  const Recognition* chosen = nullptr;
  if (recognition_id) {
    const auto found = std::find_if(entry.recognitions.begin(), entry.recognitions.end(),
                                    [&](const Recognition& r) { return r.id == *recognition_id; });
    if (found != entry.recognitions.end()) chosen = &*found;
  }
  const auto& pipeline = scenario.pipeline;
  const bool reads_selection = pipeline.source == scenarios::PipelineSource::SelectedText;
  const std::optional<std::string> selection =
      entry.selection ? entry.selection->text : std::nullopt;
  if (reads_selection && is_blank(selection)) {
    return std::unexpected(std::string("history.selection_missing"));
  }
  // Voice is needed when it is the main input, or when it serves as the instruction for a selected
  // text. In that second case both texts must be present.
  const bool needs_voice = !reads_selection || pipeline.voiceInstruction;
  if (!needs_voice) {
    // Drops a recognition the scenario will not read, so the run does not record an id that had no
    // part in its result.
    chosen = nullptr;
  } else if (chosen == nullptr || is_blank(chosen->text)) {
    return std::unexpected(std::string("history.input_missing"));
  }
  PreviewInputs in;
  if (reads_selection) in.selection_text = *selection;
  if (chosen != nullptr) {
    in.voice_text = *chosen->text;
    in.low_confidence_words = chosen->lowConfidence;
  }
  // The main input follows the pipeline's source. With a selection and a voice instruction, the
  // selection is the input and the voice text travels beside it.
  in.input_text = reads_selection ? in.selection_text : in.voice_text;
  std::optional<std::string> used =
      chosen != nullptr ? std::optional<std::string>(chosen->id) : std::nullopt;
  return std::pair{std::move(in), std::move(used)};
}

// Builds the row as it stands before the work: Running, with no duration, no calls and an empty
// id. run_preview later fills in the status, calls and duration. The start is held at 0 or above
// in case the clock reads before the epoch.
Run new_run(const scenarios::Scenario& scenario, std::optional<std::string> recognition_id) {
  Run run;
  run.id = "";
  run.origin = Origin::History;
  run.recognitionId = std::move(recognition_id);
  run.scenario = ScenarioSnapshot::of(scenario);
  run.startedAtMs = std::max<std::int64_t>(stats_file::now_ms(), 0);
  run.durationMs.reset();
  run.status = RunStatus::Running;
  run.llm.clear();
  run.attempts = 1;
  return run;
}

// ---- Running -----------------------------------------------------------------------------

void run_recognition(shell::App& app, app_state::AppState& state, JobTicket ticket,
                     supervisor::BackgroundLease lease, std::vector<float> samples,
                     recording::RecognizeOverlay overlay, Recognition prepared) {
  Recognition finished;
  // Without a runtime the pass runs on the calling thread.
  if (state.runtime == nullptr) {
    finished = recognize_to_end(app, state, std::move(lease), samples, overlay, std::move(prepared),
                                ticket.operation.token());
  } else {
    // The samples and overlay are captured by reference, which holds only because join() below
    // waits for the task before this function returns. The lease and the prepared row are moved
    // in, hence the mutable lambda.
    auto pass = state.runtime->spawn_blocking([&app, &state, lease = std::move(lease), &samples,
                                               &overlay, prepared = std::move(prepared),
                                               cancel = ticket.operation.token()]() mutable {
      return recognize_to_end(app, state, std::move(lease), samples, overlay, std::move(prepared),
                              std::move(cancel));
    });
    // A cancel ends the pass from inside (its token); it is still awaited, so the lease is
    // never left behind a running pass.
    auto joined = pass.join();
    // A task that ended without a value still yields a row, marked Failed with stt.failed, so the
    // job does not end in silence.
    if (joined) {
      finished = std::move(*joined);
    } else {
      finished.status = RecognitionStatus::Failed;
      finished.errorCode = "stt.failed";
      PARLIX_LOG_ERROR(kJobsLog, "[history] recognition task failed job={}: {}", ticket.job_id,
                       joined.error().message);
    }
  }
  PARLIX_LOG_INFO(kJobsLog, "[history] recognition done job={} status={} stt_ms={} code={}",
                  ticket.job_id, log_text(finished.status), finished.metrics.sttMs,
                  finished.errorCode.value_or("-"));
  // Sent last because the row is moved away, and the log line above still reads it.
  send_row(state, ticket.job_id, std::move(finished));
}

void run_preview(shell::App& app, app_state::AppState& state, JobTicket ticket,
                 scenarios::Scenario scenario, PreviewInputs inputs, Run run) {
  // Serves the pipeline in two ways: it answers the cancellation checks and gathers the model
  // calls, which are taken from it afterwards.
  HistoryHost host(ticket.operation);
  const pipeline::PipelineResult result = pipeline::execute_pipeline(
      app, state, host,
      pipeline::PipelineRequest{.scenario = scenario,
                                .initial_text = inputs.input_text,
                                .selected_text = inputs.selection_text,
                                .voice_instruction = inputs.voice_text,
                                .unsure_words = inputs.low_confidence_words});

  // Loaded after the pipeline has run, so the idle time used below reflects settings changed
  // meanwhile.
  const settings::Settings settings = settings_store::load_settings_impl(app);
  const bool used_local_engine =
      std::any_of(scenario.pipeline.processors.begin(), scenario.pipeline.processors.end(),
                  [&](const scenarios::LlmStep& step) {
                    return settings.local_engine_step(step.providerId, step.model).has_value();
                  });
  // The unload task is not awaited, so it may outlive this function and captures everything by
  // value, its own engine handle included. The activity stamp is read here, when the task is
  // created, not when it starts to run.
  if (used_local_engine && state.local_engine && state.runtime != nullptr) {
    // Also after a cancel: the server a cancelled step started must not stay up for good.
    state.runtime->spawn_blocking(
        [engine = state.local_engine, idle = std::chrono::seconds(settings.llm_idle_unload_secs),
         stamp = state.local_engine->activity_stamp()](std::stop_token stop) {
          engine->unload_after_scenario(idle, stamp, std::move(stop));
        });
  }

  // Whatever the pipeline returned is dropped after a cancel, along with the calls gathered so
  // far.
  if (ticket.operation.is_cancelled()) return;

  // Taken before the outcome is examined, so failed and empty runs keep their calls as well.
  run.llm = host.take_calls();
  if (!result) {
    run.status = RunStatus::Failed;
    run.errorMessage = result.error().error;
    // The code is derived from the same error text that is stored as the message, so the two
    // describe one failure.
    run.errorCode = flow::flow_error_metadata(result.error().error).code;
  } else if (json::trim_white_space(result->text).empty()) {
    // An answer of white space alone is Empty, not Previewed, and leaves the result unset. The
    // guard warning belongs to a shown result, so it is set only in the branch below.
    run.status = RunStatus::Empty;
  } else {
    run.status = RunStatus::Previewed;
    run.result = result->text;
    if (result->guard_warned) run.warning = RunWarning::GuardWarned;
  }
  run.durationMs = elapsed_ms(run.startedAtMs, stats_file::now_ms());
  PARLIX_LOG_INFO(kJobsLog, "[history] job done job={} status={} calls={} code={}", ticket.job_id,
                  log_text(run.status), run.llm.size(), run.errorCode.value_or("-"));
  send_row(state, ticket.job_id, std::move(run));
}

namespace detail {

// The hook is shared by the whole process and stays until it is replaced. Passing an empty
// function turns it off, since run_pass_end_hook skips an empty one.
void set_pass_end_hook(std::function<void()> hook) {
  std::lock_guard lock(pass_end_hook_mutex());
  pass_end_hook() = std::move(hook);
}

}  // namespace detail

}  // namespace parlix::history::jobs
