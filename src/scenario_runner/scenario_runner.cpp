/*
 * Runs one language-model step of a scenario pipeline and supplies the helpers around it: prompt
 * context, error classification, statistics and front-end events. complete_pipeline_step resolves
 * a client, builds and marks the prompt, makes the call, records it, and then decides whether the
 * answer may be used. The host is asked before the work and again after the call whether the
 * session is still current, so an outdated session gets no result. Errors travel as strings; those
 * that are JSON objects with a string "code" keep that form, because the classifiers here read it.
 */
#include "scenario_runner/scenario_runner.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "flow/state.hpp"
#include "llm/answer.hpp"
#include "llm/client.hpp"
#include "llm/errors.hpp"
#include "llm_guard/llm_guard.hpp"
#include "llm_stats/llm_stats.hpp"
#include "logging.hpp"
#include "models_manifest/resolve.hpp"
#include "platform/shell/app.hpp"
#include "settings/views.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "stats_file.hpp"

namespace parlix::scenario_runner {

namespace {

// Stands in when the program has no provider store: no stored key for any provider.
class NoProviderStore final : public settings_store::ProviderStoreLike {
 public:
  std::vector<providers::ProviderConfig> load_configs() override { return {}; }
  // Reports an error where load_configs gives an empty list, so a caller can tell a missing store
  // from one without providers.
  std::expected<std::vector<providers::ProviderConfig>, std::string> try_load_configs() override {
    return std::unexpected(std::string("no provider store"));
  }
  // Writes fail rather than succeed silently, so nobody takes a provider or key for saved.
  std::expected<void, std::string> save_all(std::span<const providers::Provider>) override {
    return std::unexpected(std::string("no provider store"));
  }
  std::expected<void, std::string> save_all_with_api_key(
      std::span<const providers::Provider>,
      std::optional<std::pair<std::string_view, std::string_view>>) override {
    return std::unexpected(std::string("no provider store"));
  }
  std::expected<void, std::string> restore_configs(
      std::vector<providers::ProviderConfig>) override {
    return std::unexpected(std::string("no provider store"));
  }
  std::expected<void, std::string> delete_api_key(std::string_view) override {
    return std::unexpected(std::string("no provider store"));
  }
  std::string get_api_key(std::string_view) override { return {}; }
};

// Text for the log line: a count of 12 prints as Some(12), a missing one as None, which keeps it
// distinct from a reported 0.
std::string optional_debug(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The structured error's "code" when the text is a JSON object that has a string one.
std::optional<std::string> string_code(std::string_view error_text) {
  // Text that is not JSON, JSON that is not an object, and a "code" that is not a string all give
  // nullopt, so callers can pass in any error text.
  auto parsed = json::parse(error_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto code = parsed->find("code");
  if (code == parsed->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

// The result is no longer JSON, so string_code finds nothing in it. Wrap only errors without a
// code, or the code is lost to the front end and the classifiers.
std::string step_error(std::uint32_t step_number, std::string_view error) {
  return fmt::format("Ошибка обработки на шаге {}: {}", step_number, error);
}

// Whole seconds, with the fraction cut off: 1999 ms gives 1.
std::int64_t now_secs() { return stats_file::now_ms() / 1000; }

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The texts the statistics record of one call shares between its two outcomes.
struct CallIdentity {
  // These are references, so the scenario and the strings must outlive the identity; it is built
  // and used within one call of complete_pipeline_step.
  const scenarios::Scenario& scenario;
  const std::string& provider_id;
  const std::string& provider_name;
  const std::string& model;
};

// Serves both results of a call. An absent error tag means success, and a null usage leaves the
// record's token counts at their defaults.
void record_stats(const CallIdentity& id, std::uint64_t duration_ms, const llm::Usage* usage,
                  std::optional<std::string> error_tag) {
  llm_stats::LlmCallRecord record;
  record.timestamp = stats_file::now_ms();
  record.providerId = id.provider_id;
  record.providerName = id.provider_name;
  record.model = id.model;
  record.scenarioId = id.scenario.id;
  record.scenarioTitle = id.scenario.title;
  if (usage != nullptr) {
    record.promptTokens = usage->prompt_tokens;
    record.completionTokens = usage->completion_tokens;
  }
  record.durationMs = duration_ms;
  // Success is derived from the tag before the next line moves it away.
  record.success = !error_tag.has_value();
  record.errorTag = std::move(error_tag);
  llm_stats::record_call(std::move(record));
}

}  // namespace

// Runs a step from settings to checked answer. Failures before the request leave no statistics
// record; once the request has been made, one is written whatever follows. The returned text has
// already lost the request marker, and guard_warned tells the caller that the output check
// objected without blocking.
std::expected<StepOutput, std::string> complete_pipeline_step(
    pipeline::PipelineHost& host, shell::App& app, app_state::AppState& state,
    const scenarios::Scenario& scenario, const scenarios::LlmStep& step, std::uint32_t step_number,
    std::string_view input, std::string_view selected_text, std::string_view voice_instruction,
    std::span<const std::string> unsure_words) {
  // Only lengths and the model name are logged, not the texts.
  PARLIX_LOG_DEBUG(LOG_TARGET,
                   "process_with_llm: input={} chars, selected={} chars, voice={} chars, model={}",
                   json::code_point_count(input), json::code_point_count(selected_text),
                   json::code_point_count(voice_instruction), step.model);
  const settings::Settings settings = settings_store::load_settings_impl(app);
  // Declared at function level because provider_store may refer to it for the rest of the step.
  NoProviderStore no_store;
  settings_store::ProviderStoreLike& provider_store =
      state.provider_store ? *state.provider_store : no_store;

  // Checked before the engine is started or a request is made, so a session that has already ended
  // costs nothing further.
  if (auto current = host.ensure_current(pipeline::STAGE_STEP_START); !current) {
    return std::unexpected(std::move(current.error()));
  }
  auto operation = host.operation();
  if (!operation) return std::unexpected(std::move(operation.error()));

  std::optional<local_engine::Endpoint> endpoint;
  // Holds a value only when the settings map this provider and model to the local engine. For
  // other steps the endpoint stays empty and the engine is left alone.
  if (auto local_model = settings.local_engine_step(step.providerId, step.model)) {
    // The engine is shared: the step keeps its own reference only while it runs.
    const auto engine = state.local_engine;
    // The shutdown token lets a wait for the engine end when the program closes. Without a
    // runtime, an empty stop token is passed, which never requests a stop.
    auto ready =
        engine ? engine->ensure_ready(
                     *local_model, settings.llm_context_size,
                     state.runtime != nullptr ? state.runtime->shutdown_token() : std::stop_token{})
               : std::expected<local_engine::Endpoint, std::string>(std::unexpected(
                     error::err_structured("engine.not_ready", "Local engine is not running")));
    if (!ready) {
      PARLIX_LOG_WARN(LOG_TARGET, "process_with_llm: local engine failed on step {}: {}",
                      step_number, ready.error());
      // Returned without the step prefix, so that a structured engine error such as
      // "engine.not_ready" keeps its code.
      return std::unexpected(std::move(ready.error()));
    }
    endpoint = std::move(*ready);
  }

  auto resolved =
      settings.resolve_llm_client(step.providerId, step.model, provider_store, std::move(endpoint));
  if (!resolved) {
    return std::unexpected(provider_missing_error(step_number, step.model, resolved.error()));
  }
  llm::LlmClient client = std::move(resolved->client);
  // These are const locals of their own: the callbacks below copy them, and the log lines and
  // statistics still read them after the call.
  const std::string model = std::move(resolved->model);
  const std::string provider_id = std::move(resolved->provider_id);
  const std::string provider_name = std::move(resolved->provider_name);

  const models_manifest::LlmCatalog catalog(app);
  const auto profile = settings.llm_guard_profile(step.providerId, step.model, catalog);
  // Has a value when the scenario and its template match a built-in transform. It is used twice:
  // to pick the example shots and, as a plain flag, in the output check.
  const auto transform = llm_guard::builtin_transform(scenario.id, step.promptTemplate);
  const auto tagged = llm_guard::with_nonce_tag(step.promptTemplate);
  // Tests the template before the placeholders are filled in, so it catches a step with no prompt,
  // not a step whose input happens to be empty.
  if (json::trim_white_space(tagged.text).empty()) {
    return std::unexpected(fmt::format(
        "Ошибка обработки на шаге {}: пустой промпт — pipeline невалиден", step_number));
  }

  std::string prompt =
      llm::LlmClient::build_pipeline_prompt(tagged.text, input, selected_text, voice_instruction);
  // The words are named only where the spoken text reaches the prompt: through "{{voice}}", or
  // through "{{input}}" when the input is the transcript.
  if (step_number == 1 && (contains(step.promptTemplate, "{{voice}}") ||
                           (scenario.pipeline.source == scenarios::PipelineSource::Voice &&
                            contains(step.promptTemplate, "{{input}}")))) {
    // Only the first step gets the note. It is added before the request marker, so it is part of
    // the text that is marked.
    prompt += doubt_note(unsure_words);
  }
  // The marker is kept next to the text because the same one has to be removed from the answer
  // later.
  const auto marked = llm_guard::with_request_marker(prompt);
  PARLIX_LOG_DEBUG(LOG_TARGET, "process_with_llm: шаг {}: промпт собран, {} chars", step_number,
                   json::code_point_count(marked.text));

  auto options = settings::LlmRequestOptions::from_step(step);
  // The built-in examples replace the shots that came with the step rather than adding to them.
  // Each goes in as a user message followed by its assistant reply, and that alternation must be
  // preserved.
  if (transform && profile.few_shot) {
    options.shots.clear();
    for (auto& shot : llm_guard::shots(*transform, tagged.text)) {
      options.shots.push_back(llm::Message{"user", std::move(shot.user)});
      options.shots.push_back(llm::Message{"assistant", std::move(shot.assistant)});
    }
  }

  // One label ties the step's log span to the request's span below.
  const std::string trace_id = operation->id().label();
  const logging::Span step_span("scenario_runner.step", trace_id);

  // The callbacks may run on the client's thread after this frame is gone: they own copies.
  shell::App* const app_handle = &app;
  // The app is captured as a pointer, so it must outlive any late callback; the identifiers are
  // captured by value.
  client.on_reasoning_refusal =
      std::make_shared<const llm::ReasoningRefusalCallback>([app_handle, provider_id, model] {
        record_reasoning_refusal(*app_handle, provider_id, model);
      });
  // Retries are announced only when the host supplies a tag, which goes out as the event's session
  // id. Without one, the callback is cleared and retries stay silent.
  if (auto tag = host.retry_tag()) {
    client.on_retry = std::make_shared<const llm::RetryCallback>(
        [app_handle, tag = std::move(*tag), provider_id](const llm::LlmRetryNotice& notice) {
          const LlmRetryEventPayload payload{
              tag, provider_id, notice.attempt, notice.max_retries, notice.delay_ms, notice.code};
          auto emitted = app_handle->emit_json(LLM_RETRY_EVENT, json::Value(to_json(payload)));
          if (!emitted) {
            // A failed announcement is only logged, since the retry itself does not depend on it.
            PARLIX_LOG_WARN(LOG_TARGET, "[llm] failed to emit llm-retry event: {}",
                            emitted.error());
          }
        });
  } else {
    client.on_retry = nullptr;
  }

  // A steady clock, so that adjusting the system time during the request cannot distort the
  // duration.
  const auto started = std::chrono::steady_clock::now();
  std::expected<llm::FinalAnswer, std::string> answer;
  {
    // The block ends the request span right after the call, so the guard and statistics lines
    // below are logged outside it.
    const logging::Span request_span("llm.request", trace_id);
    auto raw = client.complete(*operation, ANSWER_INSTRUCTION, marked.text, model, options);
    if (raw) {
      // An answer that arrives can still become an error here, which is why both kinds of failure
      // meet in one check below.
      answer = llm::finalize_answer(*raw, input);
    } else {
      answer = std::unexpected(std::move(raw.error()));
    }
  }
  const auto duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  const CallIdentity identity{scenario, provider_id, provider_name, model};

  if (!answer) {
    const std::string_view tag = classify_llm_error(answer.error());
    PARLIX_LOG_ERROR(LOG_TARGET,
                     "[llm_stats] FAIL scenario={} provider={} model={} duration={}ms tag={}",
                     scenario.title, provider_id, model, duration_ms, tag);
    // Recorded before the session is checked, because the call took place even if its result is no
    // longer wanted.
    record_stats(identity, duration_ms, nullptr, std::string(tag));
    // An ended session takes precedence over the model's error, so the user is not shown a failure
    // from a session that is gone.
    if (auto current = host.ensure_current(pipeline::STAGE_STEP_COMPLETE); !current) {
      return std::unexpected(std::move(current.error()));
    }
    // A structured error passes untouched; other text gets the step number in front. "boom" on
    // step 2 becomes "Ошибка обработки на шаге 2: boom".
    if (string_code(answer.error())) return std::unexpected(std::move(answer.error()));
    return std::unexpected(step_error(step_number, answer.error()));
  }

  // Has to come before the output check and the return, so that neither sees a marker the model
  // repeated.
  std::string text = llm_guard::strip_request_marker(answer->text, marked.marker);
  const std::optional<llm::Usage>& usage = answer->usage;
  PARLIX_LOG_INFO(LOG_TARGET,
                  "[llm_stats] scenario={} provider={} model={} duration={}ms prompt_tokens={} "
                  "completion_tokens={}",
                  scenario.title, provider_id, model, duration_ms,
                  optional_debug(usage ? std::optional(usage->prompt_tokens) : std::nullopt),
                  optional_debug(usage ? std::optional(usage->completion_tokens) : std::nullopt));
  // Written before the truncation and guard checks, so an answer rejected by them still counts as
  // a successful call with its tokens.
  record_stats(identity, duration_ms, usage ? &*usage : nullptr, std::nullopt);
  if (auto current = host.ensure_current(pipeline::STAGE_STEP_COMPLETE); !current) {
    return std::unexpected(std::move(current.error()));
  }
  // A cut-off answer is refused whole, since half a text would otherwise replace the user's full
  // one.
  if (answer->truncated) {
    return std::unexpected(error::err_structured(
        "llm.truncated",
        "Ответ модели обрезан лимитом токенов — исходный текст сохранён. Увеличьте лимит "
        "токенов шага."));
  }

  bool guard_warned = false;
  if (profile.output_check != providers::GuardCheckMode::Off) {
    const auto tag = tagged.tag ? std::optional<std::string_view>(*tagged.tag) : std::nullopt;
    // No verdict means that the answer passed. The input and the raw template are handed over for
    // comparison, along with the tag if the template was given one.
    if (const auto verdict =
            llm_guard::check_answer(text, input, step.promptTemplate, tag, transform.has_value())) {
      const auto kind = llm_guard::violation_name(*verdict);
      PARLIX_LOG_WARN(LOG_TARGET, "[llm_guard] step {} provider={} model={} violation={} mode={}",
                      step_number, provider_id, model, kind,
                      providers::log_text(profile.output_check));
      // Blocking spares one violation: with Block set, NoChange only raises the warning and the
      // text is still returned, while other violations end the step.
      if (profile.output_check == providers::GuardCheckMode::Block &&
          *verdict != llm_guard::GuardViolation::NoChange) {
        return std::unexpected(error::err_structured_params(
            "llm.guard_blocked", {{"kind", std::string(kind)}},
            "Ответ модели не прошёл проверку — исходный текст сохранён."));
      }
      guard_warned = true;
    }
  }

  std::optional<std::uint64_t> tokens;
  if (usage) {
    // Both counts are widened before the addition, so the sum cannot wrap in a narrower type.
    // Without usage the total stays empty instead of claiming 0.
    tokens = std::uint64_t{usage->prompt_tokens} + std::uint64_t{usage->completion_tokens};
  }
  return StepOutput{history::LlmCallInfo{step_number, provider_id, model, duration_ms, tokens},
                    std::move(text), guard_warned};
}

// The pipeline starts with its input as the result, so that text is what stands before a step has
// replaced it.
std::string pipeline_initial_result(std::string_view input) { return std::string(input); }

// Fails without an active scenario, because the scenario's source decides where the voice
// instruction comes from. Missing texts become empty strings.
std::expected<PipelineContext, std::string> pipeline_context_from_session(
    const flow::FlowData& data) {
  if (!data.active_scenario) return std::unexpected(std::string(NO_ACTIVE_SCENARIO));
  PipelineContext context;
  context.transcript = data.transcript.value_or(std::string());
  // With a voice source the transcript itself is the instruction, so both fields hold the same
  // text and a separately stored instruction is ignored. For other sources the stored one is used.
  context.voice_instruction =
      data.active_scenario->pipeline.source == scenarios::PipelineSource::Voice
          ? context.transcript
          : data.voice_instruction.value_or(std::string());
  return context;
}

// Returns nothing for an empty list, so the prompt stays exactly as it was. Otherwise two words,
// alpha and beta, are listed as "alpha", "beta" in a paragraph that starts after a blank line.
std::string doubt_note(std::span<const std::string> words) {
  if (words.empty()) return {};
  std::string listed;
  for (const auto& word : words) {
    if (!listed.empty()) listed += ", ";
    listed += '"';
    listed += word;
    listed += '"';
  }
  return fmt::format(
      "\n\nNote: the speech recognizer was unsure about these words, so they may have been heard "
      "wrongly: {}. Fix them only if the context makes the right word clear.",
      listed);
}

// Reduces an error to the short tag kept in the statistics. "network" is the catch-all: it covers
// text without a code as well as codes not listed here, so a new code lands there until it is
// given a branch.
std::string_view classify_llm_error(std::string_view error_text) {
  const auto code = string_code(error_text);
  if (!code) return "network";
  if (*code == "llm.timeout") return "timeout";
  // Grouped by kind, not by a status number read from the error; rate limiting and an unavailable
  // model belong here too.
  if (*code == "llm.http_error" || *code == "llm.bad_request" || *code == "llm.rate_limited" ||
      *code == "llm.model_unavailable") {
    return "4xx";
  }
  if (*code == "llm.server_error") return "5xx";
  if (*code == "llm.reasoning_only" || *code == "llm.empty_response") return "empty";
  return "network";
}

// True for an error with a string code other than cancellation. Text wrapped by step_error has no
// readable code and therefore gives false.
bool is_provider_error(std::string_view error_text) {
  const auto code = string_code(error_text);
  return code && *code != "operation.cancelled";
}

// Carries the step and model as parameters besides the ready-made text, so a front end can word
// the message itself.
std::string provider_missing_error(std::uint32_t step_number, std::string_view model,
                                   const AppError& error) {
  return error::err_structured_params(
      "llm.provider_missing",
      {{"step", std::to_string(step_number)}, {"model", std::string(model)}},
      fmt::format("Step {}: no provider for model '{}': {}", step_number, model, error.display()));
}

json::OrderedValue to_json(const LlmRetryEventPayload& payload) {
  json::OrderedValue out = json::OrderedValue::object();
  out["sessionId"] = payload.sessionId;
  out["providerId"] = payload.providerId;
  out["attempt"] = payload.attempt;
  out["maxRetries"] = payload.maxRetries;
  out["delayMs"] = payload.delayMs;
  out["code"] = payload.code;
  return out;
}

json::OrderedValue to_json(const LlmReasoningRefusalPayload& payload) {
  json::OrderedValue out = json::OrderedValue::object();
  out["providerId"] = payload.providerId;
  out["model"] = payload.model;
  // The key stays in the object with a null value when there is no time, so a receiver can tell
  // that from a missing field.
  out["at"] = payload.at ? json::OrderedValue(*payload.at) : json::OrderedValue(nullptr);
  return out;
}

// Joins the two parts with a double colon: provider "p1" and model "m1" give "p1::m1". Refusals
// are stored under this key, so changing the format would orphan the saved ones.
std::string reasoning_refusal_key(std::string_view provider_id, std::string_view model) {
  return fmt::format("{}::{}", provider_id, model);
}

// Remembers that a model refused reasoning and tells the front end about it. Repeated refusals of
// the same pair are quiet: the first time is kept and no further event is sent.
void record_reasoning_refusal(shell::App& app, std::string_view provider_id,
                              std::string_view model) {
  const std::int64_t at = now_secs();
  auto recorded = settings_store::update_settings_under_save_lock(app, [&](auto& settings) {
    // try_emplace does not overwrite an existing entry, and its flag says whether this call added
    // one. The change runs under the save lock, so two refusals at once cannot both count as the
    // first.
    return settings.llm_reasoning_refusals
        .try_emplace(reasoning_refusal_key(provider_id, model), at)
        .second;
  });
  // Already known, so there is nothing new to announce.
  if (recorded && !*recorded) return;
  // A failed save is logged and the event still goes out, so the front end learns of the refusal
  // even though it was not stored.
  if (!recorded) {
    PARLIX_LOG_WARN(LOG_TARGET, "[llm] failed to persist reasoning refusal: {}", recorded.error());
  }
  emit_reasoning_refusal_changed(app, provider_id, model, at);
}

// Sends the pair with its time, or with null when none is given. A failed send is only logged, so
// callers get no result to check.
void emit_reasoning_refusal_changed(shell::App& app, std::string_view provider_id,
                                    std::string_view model, std::optional<std::int64_t> at) {
  const LlmReasoningRefusalPayload payload{std::string(provider_id), std::string(model), at};
  auto emitted = app.emit_json(REASONING_REFUSAL_EVENT, json::Value(to_json(payload)));
  if (!emitted) {
    PARLIX_LOG_WARN(LOG_TARGET, "[llm] failed to emit reasoning refusal event: {}",
                    emitted.error());
  }
}

}  // namespace parlix::scenario_runner
