/*
 * Runs a batch speech-to-text pass and owns what it needs: the recognition model, an optional
 * voice activity model and a shared cancel flag. A pass loads or reuses both models, picks a
 * capture policy from the raw audio, applies noise suppression and gain, finds speech in the
 * result, and transcribes it whole or in chunks. The cancel flag is polled between these steps, so
 * cancelling takes effect at the next check and not inside a library call. Trouble with
 * suppression or voice activity is logged and the pass goes on without it, while a GPU failure
 * leads to one retry on the CPU.
 */
#include "voice-engine/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "json/json.hpp"
#include "voice-engine/enhancement.hpp"
#include "voice-engine/log.hpp"

namespace parlix::voice_engine::engine {
namespace {

// The arithmetic below assumes 16 kHz input; nothing here resamples.
constexpr std::uint32_t kSampleRate = 16000;
using classify::kWindow;
// Long passes are cut into chunks of at most 30 s, cut in a silence within the last 8 s
// before the limit; a tail of 0.5 s or less joins the chunk before it.
constexpr std::uint64_t kMaxChunk = 480000;
constexpr std::uint64_t kChunkSearchWindow = 128000;
constexpr std::uint64_t kChunkShortestTail = 8000;
// The same limit as kMaxChunk in seconds: 480000 / 16000 = 30. The two must change together,
// because this one decides whether a pass is chunked at all and the other how long a chunk may be.
constexpr double kChunkLongAudioSeconds = 30.0;

std::uint64_t padding_samples(const msg::SttVadParams& params) {
  // 16 samples make a millisecond, so 300 ms give 4800. The cast comes before the multiplication
  // because a large 32-bit value times 16 would wrap.
  return static_cast<std::uint64_t>(params.edge_padding_ms) * 16;
}

// Suppression with its log lines; nothing when the buffer is too short or the library failed,
// and the caller keeps its own samples.
std::optional<std::vector<float>> suppress_logged(std::span<const float> samples) {
  if (samples.size() < kMinEnhanceSamples) {
    VE_LOG_DEBUG(LOG_TARGET, "speech enhancement bypassed: {} samples < {}", samples.size(),
                 kMinEnhanceSamples);
    return std::nullopt;
  }
  const auto started = std::chrono::steady_clock::now();
  auto enhanced = enhancement::enhance_with(samples);
  if (!enhanced) {
    VE_LOG_WARN(LOG_TARGET, "speech enhancement failed ({}); returning original audio",
                enhanced.error().debug_text());
    return std::nullopt;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Keeps the divisor above zero. The factor logged is processing time over audio time: 32000
  // samples, or 2 s, handled in 100 ms give 0.050.
  const double audio_seconds = std::max(static_cast<double>(samples.size()) / kSampleRate,
                                        std::numeric_limits<double>::epsilon());
  VE_LOG_INFO(LOG_TARGET, "speech enhancement: {} samples in {} ms (RTF {:.3f})", samples.size(),
              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
              seconds / audio_seconds);
  return std::move(*enhanced);
}

}  // namespace

// ---- Errors ------------------------------------------------------------------------------

std::string EngineError::display() const {
  // Load failures carry the same prefix as transcription failures. Cancelled leaves the switch, so
  // the text after it also serves a value outside the enum.
  switch (kind) {
    case Kind::Stt:
      return "STT: " + message;
    case Kind::Load:
      return "STT: " + load.display();
    case Kind::Cancelled:
      break;
  }
  return "cancelled";
}

std::optional<std::string> EngineError::code() const {
  // Other kinds have no code, so callers must be ready for an empty result.
  if (kind == Kind::Load) return load.code;
  return std::nullopt;
}

std::expected<void, EngineError> check_cancel(const std::atomic<bool>& flag) {
  // The acquire load pairs with the release stores that reset the flag.
  if (flag.load(std::memory_order_acquire)) return std::unexpected(EngineError::cancelled());
  return {};
}

// ---- Signal helpers ---------------------------------------------------------------------

std::vector<float> enhance_best_effort(std::vector<float> samples, bool enabled) {
  if (!enabled) return samples;
  auto enhanced = suppress_logged(samples);
  // suppress_logged reads the buffer through a span and returns a new one, so after a failure the
  // original samples are still intact here.
  if (!enhanced) return samples;
  return std::move(*enhanced);
}

std::string_view class_word(AudioClass audio_class) {
  switch (audio_class) {
    case AudioClass::Silent:
      return "silent";
    case AudioClass::Quiet:
      return "quiet";
    case AudioClass::Room:
      return "room";
    case AudioClass::Noisy:
      return "noisy";
    case AudioClass::Narrowband:
      return "narrowband";
    case AudioClass::Unknown:
      break;
  }
  return "unknown";
}

// The order of the tests matters, as the first match wins. Noisy is the starting value and stays
// when the levels are valid but no other class fits, for instance when the noise floor is above
// -45 dB or its spread is over 6 dB.
CapturePolicy decision_for(const classify::WindowFeatures& features, msg::EnhancementMode mode,
                           bool auto_level, bool post_platform) {
  const float noise = features.noise_floor_db;
  const float speech = features.speech_db;
  AudioClass audio_class = AudioClass::Noisy;
  // Must come first: without valid noise and speech levels the comparisons below would work on
  // meaningless numbers.
  if (!features.noise_valid || !features.speech_valid) {
    audio_class = AudioClass::Unknown;
  } else if (speech < -80.0f) {
    audio_class = AudioClass::Silent;
  } else if (features.has_high_band && features.high_band_db < -25.0f) {
    audio_class = AudioClass::Narrowband;
  } else if (noise <= -45.0f && speech - noise >= 10.0f && features.noise_spread_db <= 6.0f) {
    // Quiet needs both a wider margin and a lower floor. Speech at -40 over noise at -65 is Quiet;
    // speech at -51 over noise at -62 has a margin of 11 and is Room, although its floor is low
    // enough.
    audio_class = speech - noise >= 12.0f && noise < -60.0f ? AudioClass::Quiet : AudioClass::Room;
  }

  bool enhance = false;
  switch (mode) {
    case msg::EnhancementMode::Off:
      enhance = false;
      break;
    case msg::EnhancementMode::On:
      enhance = true;
      break;
    case msg::EnhancementMode::Auto:
      // The other classes, Unknown among them, are left alone, so doubtful audio is not altered in
      // this mode.
      enhance = audio_class == AudioClass::Noisy;
      break;
  }

  float gain = 1.0f;
  if (audio_class == AudioClass::Quiet && auto_level && !post_platform) {
    // Lifts quiet speech towards a level of about -22 dBFS, never by more than 12 dB.
    const float speech_amplitude = std::max(std::pow(10.0f, speech / 20.0f), 0.000001f);
    // Speech at -40 dB has amplitude 0.01, which asks for a gain of 8 and gets 4. At -30 dB it
    // gets about 2.5. At -20 dB the quotient is 0.8, and the lower bound of 1 keeps the speech
    // from being turned down.
    gain = std::clamp(0.08f / speech_amplitude, 1.0f, 4.0f);
  }
  return {audio_class, enhance, gain};
}

CapturePolicy batch_decision(std::span<const float> samples,
                             std::span<const crispasr::VadSegment> segments,
                             std::optional<float> high_band_db, msg::EnhancementMode mode,
                             bool auto_level, bool post_platform) {
  classify::Windows windows;
  // Integer division leaves out a last partial window. Audio shorter than one window gives no
  // entries at all.
  const std::size_t count = samples.size() / kWindow;
  windows.entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The segment times are compared in hundredths of a second, so the middle of the window is
    // converted to that unit. If kWindow were 512, window 1 would be centred on sample 768, which
    // is 4.8, and a segment from 3.2 to 6.4 would mark it as speech.
    const double centiseconds =
        static_cast<double>(kWindow * i + kWindow / 2) / kSampleRate * 100.0;
    const bool speech = std::ranges::any_of(segments, [&](const crispasr::VadSegment& s) {
      return static_cast<double>(s.start) <= centiseconds &&
             centiseconds < static_cast<double>(s.end);
    });
    windows.push(classify::window_level_db(samples.subspan(i * kWindow, kWindow)), speech);
  }
  // An absent band is signalled by the false flag; the 0.0 merely fills the argument.
  const auto features = windows.features(high_band_db.has_value(), high_band_db.value_or(0.0f));
  return decision_for(features, mode, auto_level, post_platform);
}

// Turns speech ranges into the pieces to transcribe: each is padded, clipped to start and end,
// joined with its neighbour where they meet, and cut if it is too long. The ranges must be sorted
// by start, because a new one is compared only with the last one kept.
std::vector<stt::SampleRange> silence_stripped_ranges(std::uint64_t start, std::uint64_t end,
                                                      std::span<const stt::SampleRange> speech,
                                                      const msg::SttVadParams& clamped) {
  // Used when there are no speech ranges or nothing is left of them. The span is then chunked
  // without regard to speech, so audio is not lost.
  const auto whole = [&] {
    return stt::chunk_audio_ranges(start, end, {}, kMaxChunk, kChunkSearchWindow,
                                   kChunkShortestTail);
  };
  if (speech.empty()) return whole();
  const std::uint64_t pad = padding_samples(clamped);
  std::vector<stt::SampleRange> kept;
  for (const stt::SampleRange& r : speech) {
    // The positions are unsigned, so subtracting the padding from a smaller start would wrap to a
    // huge number; such a range begins at 0 instead.
    const std::uint64_t lo = std::max(r.start > pad ? r.start - pad : 0, start);
    const std::uint64_t hi = std::min(r.end + pad, end);
    // A range that lies wholly outside start and end is clipped to nothing and dropped.
    if (lo >= hi) continue;
    // Padding can make neighbours overlap, and without joining them the shared samples would be
    // transcribed twice. With a padding of 4800, ranges 6000-20000 and 26000-40000 become
    // 1200-24800 and 21200-44800, which join as 1200-44800.
    if (!kept.empty() && kept.back().end >= lo) {
      // The larger end is taken because the new range may lie entirely inside the last one.
      kept.back().end = std::max(kept.back().end, hi);
    } else {
      kept.push_back({lo, hi});
    }
  }
  std::vector<stt::SampleRange> ranges;
  for (const stt::SampleRange& r : kept) {
    if (r.length() > kMaxChunk) {
      auto pieces = stt::chunk_audio_ranges(r.start, r.end, {}, kMaxChunk, kChunkSearchWindow,
                                            kChunkShortestTail);
      ranges.insert(ranges.end(), pieces.begin(), pieces.end());
    } else {
      ranges.push_back(r);
    }
  }
  const bool covers_a_sample =
      std::ranges::any_of(ranges, [](const stt::SampleRange& r) { return r.length() > 0; });
  if (covers_a_sample) return ranges;
  return whole();
}

// ---- The engine: model, VAD and status ----------------------------------------------------

VoiceEngine::VoiceEngine() : cancel_(std::make_shared<std::atomic<bool>>(false)) {}

std::expected<void, EngineError> VoiceEngine::ensure_stt_loaded(
    std::string_view model_path, const msg::SttTranscribeOptions& options) {
  msg::SttReloadKey key = options.reload_key();
  const bool same = loaded_model_path_ && loaded_reload_key_ && *loaded_model_path_ == model_path &&
                    *loaded_reload_key_ == key;
  // Matching keys are not enough; a model must also be open.
  if (same && model_) return {};
  if (same) {
    VE_LOG_DEBUG(LOG_TARGET, "STT lazy load: {}", model_path);
  } else {
    VE_LOG_DEBUG(LOG_TARGET, "STT reload: model_path or options changed");
  }
  // The old model goes before the new one is loaded, so the two are not held in memory together.
  // The price is that a failed load leaves no model, and the path and key are cleared with it so
  // that the next call does not take the old ones for loaded.
  model_.reset();
  loaded_model_path_.reset();
  loaded_reload_key_.reset();

  auto loaded = stt::SttCtx::load(model_path, options);
  if (!loaded) return std::unexpected(EngineError::load_failed(std::move(loaded.error())));
  model_ = std::move(*loaded);
  loaded_model_path_ = std::string(model_path);
  loaded_reload_key_ = std::move(key);
  return {};
}

void VoiceEngine::sync_vad(std::optional<std::string_view> path) {
  // The stored path is compared only when both sides have one, which keeps the dereferences valid.
  if (vad_ && vad_model_path_.has_value() == path.has_value() &&
      (!path || *vad_model_path_ == *path)) {
    return;
  }
  vad_.reset();
  vad_model_path_.reset();
  // Asking for no path is how a caller unloads voice activity detection.
  if (!path) return;
  VE_LOG_DEBUG(LOG_TARGET, "VAD lazy load: {}", *path);
  auto context = crispasr::VadContext::load(*path);
  // Not an error for the caller: both members stay empty, the pass runs without voice activity,
  // and the next call tries to load again.
  if (!context) {
    VE_LOG_WARN(LOG_TARGET, "VAD load failed ({}); skipping VAD",
                fmt::format("Не удалось загрузить Silero VAD {}.", *path));
    return;
  }
  vad_ = std::move(*context);
  vad_model_path_ = std::string(*path);
}

std::expected<EngineStatus, EngineError> VoiceEngine::preload(const msg::PreloadRequest& request) {
  if (auto loaded = ensure_stt_loaded(request.model_path, request.options); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  VE_LOG_INFO(LOG_TARGET, "STT hotwords boost {}", stt::pass_boost(request.options.hotwords_boost));
  // A failed load here does not fail the preload; it shows only as vad_loaded being false in the
  // returned status.
  sync_vad(request.vad_path);
  return status();
}

void VoiceEngine::unload() {
  model_.reset();
  vad_.reset();
  loaded_model_path_.reset();
  loaded_reload_key_.reset();
  vad_model_path_.reset();
  live_.reset();
  // Clears the flag as well, so an earlier cancel does not stop the first pass after an unload.
  cancel_->store(false, std::memory_order_release);
}

EngineStatus VoiceEngine::status() const {
  EngineStatus status;
  if (model_) status.runtime = msg::SttRuntime::crispasr(model_->device, model_->backend);
  status.vad_loaded = vad_.has_value();
  return status;
}

std::expected<std::optional<std::vector<bool>>, EngineError> VoiceEngine::check_term_coverage(
    std::span<const std::string> forms) {
  // A missing model is an error of its own, distinct from the empty optional that the model may
  // return.
  if (!model_) return std::unexpected(EngineError::stt(std::string(kModelNotLoaded)));
  return model_->check_term_coverage(forms);
}

std::expected<void, EngineError> VoiceEngine::check_cancel() const {
  return engine::check_cancel(*cancel_);
}

void VoiceEngine::reset_cancel() { cancel_->store(false, std::memory_order_release); }

std::expected<void, std::int32_t> VoiceEngine::flush_metal_pipeline_cache() {
  const std::int32_t rc = crispasr_metal_pipeline_cache_flush();
  if (rc != 0) return std::unexpected(rc);
  return {};
}

// ---- Transcription ----------------------------------------------------------------------

std::expected<stt::Transcript, EngineError> VoiceEngine::transcribe_chunk(
    std::span<const float> samples, const msg::SttTranscribeOptions& options,
    const crispasr::ProgressFn* progress) {
  if (!model_) return std::unexpected(EngineError::stt(std::string(kModelNotLoaded)));
  auto transcript = model_->try_transcribe(samples, options, progress);
  if (transcript) return std::move(*transcript);
  // Reopening on the CPU can only help against a GPU failure, so other errors are returned at
  // once.
  if (!transcript.error().is_gpu_failure()) {
    return std::unexpected(EngineError::stt(std::move(transcript.error()).into_message()));
  }
  // Reopening a model is costly, so a cancelled pass stops before it.
  if (auto cancelled = check_cancel(); !cancelled) return std::unexpected(cancelled.error());

  stt::SttCtx failed = std::move(*model_);
  // Moving out of an optional leaves it engaged with a moved-from value. The reset makes model_
  // truly empty, which the checks elsewhere rely on if the reopening fails.
  model_.reset();
  auto cpu = stt::SttCtx::reopen_on_cpu(std::move(failed), options.decode_strategy);
  if (!cpu) {
    // No model is open now; the next ensure_stt_loaded must load afresh.
    loaded_reload_key_.reset();
    return std::unexpected(EngineError::stt(std::move(cpu.error())));
  }
  auto retried = cpu->try_transcribe(samples, options, progress);
  // Stored before the retry is judged, so the CPU model is kept even if the retry failed. Path and
  // reload key are unchanged, so later chunks and passes with the same options stay on the CPU.
  model_ = std::move(*cpu);
  if (!retried) return std::unexpected(EngineError::stt(std::move(retried.error()).into_message()));
  return std::move(*retried);
}

std::expected<PassOutput, EngineError> VoiceEngine::process_with_progress(
    BatchJob job, const ProgressSink& sink) {
  const auto cancelled = [this]() -> std::optional<EngineError> {
    if (auto ok = check_cancel(); !ok) return ok.error();
    return std::nullopt;
  };

  if (auto loaded = ensure_stt_loaded(job.model_path, job.options); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  sync_vad(job.vad_path);
  if (auto c = cancelled()) return std::unexpected(*c);

  const msg::SttVadParams vad_params = job.options.vad.clamped();
  CapturePolicy policy = CapturePolicy::undecided();
  // The analysis needs its own run of voice activity detection, so it is skipped when neither
  // automatic levelling nor automatic enhancement would use it.
  if (job.auto_level || job.enhancement == msg::EnhancementMode::Auto) {
    std::vector<crispasr::VadSegment> segments;
    if (vad_) {
      // If detection fails, the segment list is empty and no window is marked as speech.
      segments = stt::VadCtx::segments(*vad_, job.samples, vad_params)
                     .value_or(std::vector<crispasr::VadSegment>{});
    }
    policy = batch_decision(job.samples, segments, job.high_band_db, job.enhancement,
                            job.auto_level, job.post_platform);
    VE_LOG_INFO(LOG_TARGET, "capture policy: class={} enhancement={} gain={:.2f} source=batch",
                class_word(policy.audio_class), policy.enhance.value_or(false), policy.gain);
  }
  // Without a policy the requested mode decides, and since Auto always gets a policy, only On and
  // Off remain to be told apart.
  const bool suppress = policy.enhance.value_or(job.enhancement == msg::EnhancementMode::On);
  level::Level level = level::Level::with_gain(kSampleRate, policy.gain);

  if (auto complaint = stt::check_input(job.samples, stt::kMaxInputSamples)) {
    return std::unexpected(EngineError::stt(std::move(*complaint)));
  }
  if (auto c = cancelled()) return std::unexpected(*c);

  // The policy above was computed from job.samples, which must not be read after this move.
  std::vector<float> samples = std::move(job.samples);
  if (suppress) {
    std::optional<std::vector<float>> enhanced;
    // Suppression is optional, so an exception must not end the pass. The samples are assigned
    // only after success and are unchanged in the other case.
    try {
      enhanced = suppress_logged(samples);
    } catch (...) {
      VE_LOG_WARN(LOG_TARGET, "speech enhancement panicked; returning original audio");
    }
    if (enhanced) samples = std::move(*enhanced);
  }
  level.apply(samples);
  if (auto c = cancelled()) return std::unexpected(*c);

  // Read now because the buffer is moved into vad_outcome further down.
  const std::uint64_t n = samples.size();
  stt::SampleRange span{0, n};
  std::vector<stt::SampleRange> speech;
  if (vad_) {
    // Detection runs again on the processed samples, because the ranges must describe the buffer
    // that is actually transcribed.
    auto segments = stt::VadCtx::segments(*vad_, samples, vad_params);
    auto outcome =
        stt::vad_outcome(std::move(samples), std::move(segments), vad_params.edge_padding_ms);
    // The outcome owns the buffer now. The speech and fallback branches take it back; the branch
    // without speech returns and has no need of it.
    if (auto* found = std::get_if<stt::VadOutcome::Speech>(&outcome.value)) {
      samples = std::move(found->samples);
      speech = std::move(found->ranges);
      span = found->span;
    } else if (std::holds_alternative<stt::VadOutcome::NoSpeech>(outcome.value)) {
      if (auto c = cancelled()) return std::unexpected(*c);
      VE_LOG_INFO(LOG_TARGET, "VAD: no speech detected — skipping transcription");
      // Silence is a successful pass with empty text, and the sink is not called.
      return PassOutput{};
    } else {
      auto& fallback = std::get<stt::VadOutcome::Fallback>(outcome.value);
      VE_LOG_WARN(LOG_TARGET, "VAD failed ({}); transcribing the full buffer",
                  fallback.error.debug_text());
      // A context that has failed is dropped, not used again.
      vad_.reset();
      samples = std::move(fallback.samples);
    }
  }
  if (auto c = cancelled()) return std::unexpected(*c);
  // A VAD that failed is loaded again by the next pass.
  if (!vad_) vad_model_path_.reset();

  if (!model_) return std::unexpected(EngineError::stt(std::string(kModelNotLoaded)));
  // Called once for the whole pass, ahead of the first chunk, and not again for each chunk.
  model_->begin_pass(job.options.hotwords, stt::pass_boost(job.options.hotwords_boost));

  const std::uint64_t f = span.start;
  const std::uint64_t t = span.end;
  // The comparison guards the unsigned subtraction, which would wrap for a reversed span.
  const double duration = t > f ? static_cast<double>(t - f) / kSampleRate : 0.0;
  std::string text;
  std::vector<crispasr::Word> candidates;

  if (job.chunk_long_audio && duration > kChunkLongAudioSeconds) {
    const auto ranges = silence_stripped_ranges(f, t, speech, vad_params);
    std::uint64_t kept_total = 0;
    // Progress is measured against the samples kept, not the whole span, so it ends at exactly
    // 100% however much silence was removed.
    for (const auto& r : ranges) kept_total += r.length();
    const double spanned = t > f ? static_cast<double>(t - f) : 1.0;
    VE_LOG_INFO(LOG_TARGET,
                "STT chunking audio: {:.1f}s into {} speech chunks, {}s of {} kept ({:.0f}% "
                "silence stripped)",
                duration, ranges.size(), static_cast<double>(kept_total) / kSampleRate, duration,
                (1.0 - static_cast<double>(kept_total) / spanned) * 100.0);
    std::vector<std::string> kept_texts;
    std::uint64_t processed = 0;
    for (const auto& r : ranges) {
      if (auto c = cancelled()) return std::unexpected(*c);
      const auto slice = std::span<const float>(samples).subspan(r.start, r.length());
      // No callback is passed, because in this branch progress is counted in finished chunks.
      auto chunk = transcribe_chunk(slice, job.options, nullptr);
      if (!chunk) return std::unexpected(std::move(chunk.error()));
      candidates.insert(candidates.end(), std::make_move_iterator(chunk->candidates.begin()),
                        std::make_move_iterator(chunk->candidates.end()));
      processed += r.length();
      // Before the last chunk is reported, the flag is checked once more, so a pass already
      // cancelled does not announce completion.
      if (processed == kept_total) {
        if (auto c = cancelled()) return std::unexpected(*c);
      }
      if (sink) sink(processed, kept_total);
      // Blank chunk texts are left out, or the joined text would have doubled spaces. Their
      // candidate words have been collected all the same.
      if (!json::trim_white_space(chunk->text).empty())
        kept_texts.push_back(std::move(chunk->text));
    }
    for (std::size_t i = 0; i < kept_texts.size(); ++i) {
      if (i > 0) text += ' ';
      text += kept_texts[i];
    }
  } else {
    // subspan has undefined behaviour outside the buffer, so the range is checked first. An empty
    // range passes this check.
    if (f > t || t > n) return std::unexpected(EngineError::stt(std::string(kInvalidSpeechRange)));
    const std::uint64_t total = t - f;
    std::uint64_t last = 0;
    bool reported = false;
    const crispasr::ProgressFn on_progress = [&](std::uint32_t done, std::uint32_t of) {
      // Passes on only rising values short of the end and counted against this slice. With a total
      // of 32000, 16000 is forwarded, a later 8000 from a CPU retry that starts over is dropped,
      // and 32000 is held back for the report after success.
      if (of != total || done <= last || done >= of) return;
      if (sink) sink(done, of);
      last = done;
      reported = true;
    };
    const auto slice = std::span<const float>(samples).subspan(f, total);
    auto transcript = transcribe_chunk(slice, job.options, &on_progress);
    if (!transcript) return std::unexpected(std::move(transcript.error()));
    // The closing report follows only if some progress was shown before, so a short pass may
    // finish without calling the sink.
    if (reported) {
      if (auto c = cancelled()) return std::unexpected(*c);
      if (sink) sink(total, total);
    }
    text = std::move(transcript->text);
    candidates = std::move(transcript->candidates);
  }

  // The last check: a cancel that arrived during decoding discards even a finished text.
  if (auto c = cancelled()) return std::unexpected(*c);
  // The low-confidence list is drawn from the candidates of all chunks together, so its cap
  // applies to the pass and not to each chunk.
  return PassOutput{.text = std::move(text),
                    .segments = {},
                    .low_confidence = stt::cap_low_confidence(candidates)};
}

}  // namespace parlix::voice_engine::engine
