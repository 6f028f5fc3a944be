/*
 * Recognises stored audio a second time and turns the outcome into a history record. The job's
 * choices are laid over the loaded settings, a preload request is built from them and then
 * narrowed by the job's VAD and chunking flags, and the pass runs while the caller's lease is
 * held. Two stop signals act on it, the lease's and the job's: they are merged for the worker
 * call, and the lease's is read again afterwards to tell an interruption from a cancellation. The
 * CPU retry decision and the record helpers are shared with the dictation path.
 */
#include "recording/background.hpp"

#include <chrono>
#include <functional>
#include <utility>

#include "app_state.hpp"
#include "commands/models.hpp"
#include "recording/handoff.hpp"
#include "recording/postprocess.hpp"
#include "recording/preload.hpp"
#include "settings_store/settings_store.hpp"

namespace parlix::recording {

namespace {

using supervisor::PassResult;
using supervisor::WorkerError;

// One token for the pass that fires with either of the two.
class EitherToken {
 public:
  // A token that has already fired runs its callback inside this constructor, so token() is
  // stopped from the start and no earlier signal is lost.
  EitherToken(std::stop_token a, std::stop_token b)
      : a_(std::move(a), Stop{&source_}), b_(std::move(b), Stop{&source_}) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Stop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  // Declared before the callbacks that point at it: members are destroyed in reverse order, so
  // both callbacks are unregistered before the source goes away.
  std::stop_source source_;
  std::stop_callback<Stop> a_;
  std::stop_callback<Stop> b_;
};

}  // namespace

settings::Settings RecognizeOverlay::apply(settings::Settings settings) const {
  settings.stt_language = language;
  settings.stt_model_path = model_path ? settings::SttModelSelection::Configured(*model_path)
                                       : settings::SttModelSelection::NotConfigured();
  settings.stt_decode_mode = decode_mode;
  settings.stt_hotwords_biasing_enabled = hints;
  settings.speech_enhancement = enhancement ? "on" : "off";
  settings.stt_decode_speed = decode_speed;
  return settings;
}

std::string_view background_operation(settings::SttDecodeMode mode) {
  return mode == settings::SttDecodeMode::FullBuffer ? "pipeline" : "segmented_replay";
}

PassResult transcribe_background(supervisor::VoiceWorkerSupervisor& supervisor,
                                 const supervisor::BackgroundLease& lease,
                                 const msg::PreloadRequest& request, std::span<const float> samples,
                                 std::string_view operation, RecognitionJobContext job) {
  const auto cancelled = [&] {
    return lease.token().stop_requested() || job.cancel.stop_requested();
  };
  const EitherToken either(lease.token(), job.cancel);

  // Taken before the preload, so the waiting time logged for a timeout includes loading the model.
  const auto pass_start = supervisor::Clock::now();
  PassResult result = [&]() -> PassResult {
    if (auto loaded = supervisor.preload(request); !loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
    // preload takes no token, so a stop that fires while the model loads is noticed here, before
    // any audio is sent.
    if (cancelled()) return std::unexpected(WorkerError::cancelled());
    return supervisor.transcribe_impl(samples, operation, job.progress, either.token());
  }();
  // The cancel test comes last because should_retry_on_cpu also kills a worker that timed out; a
  // cancelled job still gets that reset, only without the retry.
  if (!result &&
      should_retry_on_cpu(supervisor, result.error(), request, samples.size(), pass_start) &&
      !cancelled()) {
    // Asked again after the CPU preload. When it says no, retry_pass gives nullopt and the first
    // pass's error stays in result.
    const std::function<bool()> may_transcribe = [&] { return !cancelled(); };
    if (auto retried = retry_pass(supervisor, request, samples, operation, job.progress,
                                  either.token(), may_transcribe)) {
      result = std::move(*retried);
    }
  }
  job.progress.reset();
  return result;
}

history::Recognition recognize_background(shell::App& app, app_state::AppState& state,
                                          supervisor::BackgroundLease lease,
                                          std::span<const float> samples,
                                          const RecognizeOverlay& overlay,
                                          history::Recognition base, RecognitionJobContext job) {
  const auto settings = overlay.apply(settings_store::load_settings_impl(app));
  const auto started = std::chrono::steady_clock::now();

  auto request = build_preload_request(app, settings);
  if (request) {
    // The flag can only take the VAD model away. When it is set, the path stays as the settings
    // produced it, which may be none.
    if (!overlay.vad) request->vad_path.reset();
    if (overlay.chunking) {
      const auto capabilities =
          commands::models::model_capabilities_and_boost_for_path(app, request->model_path);
      const auto it = capabilities.capabilities.find("long_audio_chunking");
      // A capability that is missing from the map counts as unsupported, so chunking needs both
      // the flag and an explicit Supported.
      request->chunk_long_audio = it != capabilities.capabilities.end() &&
                                  it->second == model_capabilities::CapabilityState::Supported;
    } else {
      request->chunk_long_audio = false;
    }
  }

  // Stays empty only when no request could be built; that case returns before the pass is
  // dereferenced.
  std::optional<PassResult> pass;
  if (request) {
    pass = transcribe_background(*state.supervisor, lease, *request, samples,
                                 background_operation(overlay.decode_mode), std::move(job));
  }
  const bool cpu_fallback = pass && *pass && (*pass)->cpu_fallback;

  history::Recognition recognition = std::move(base);
  // Filled before the outcome is looked at, so failed and cancelled recognitions also tell which
  // configuration was tried.
  recognition.params =
      stt_params(app, state, settings, request ? std::optional(*request) : std::nullopt,
                 cpu_fallback, overlay.decode_mode);
  recognition.metrics.sttMs = millis_since(started);
  recognition.metrics.postprocessMs = 0;
  recognition.metrics.doubtful = 0;

  if (!request) return failed_recognition(std::move(recognition), request.error());
  if (!*pass) {
    const WorkerError& error = pass->error();
    if (error.kind == WorkerError::Kind::Cancelled) {
      // When both tokens have fired the lease wins and the job counts as interrupted.
      recognition.status = lease.token().stop_requested() ? history::RecognitionStatus::Interrupted
                                                          : history::RecognitionStatus::Cancelled;
      recognition.errorCode.reset();
      return recognition;
    }
    return failed_recognition(std::move(recognition), worker_error_message(error));
  }

  const auto& transcribed = **pass;
  const auto postprocess_start = std::chrono::steady_clock::now();
  PostprocessResult post =
      overlay.postprocess
          ? postprocess(app, state, settings, transcribed.text, transcribed.low_confidence)
          : PostprocessResult{transcribed.text, transcribed.low_confidence, false, false};
  return recognized(std::move(recognition), transcribed.text, post, postprocess_start);
}

}  // namespace parlix::recording
