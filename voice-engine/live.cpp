// The live half of the voice engine: audio arrives in pieces while the user still speaks, and
// the text of each finished speech range is emitted as soon as 0.2 s of audio follow it.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "json/json.hpp"
#include "voice-engine/engine.hpp"
#include "voice-engine/log.hpp"

namespace parlix::voice_engine::engine {
namespace {

using classify::kWindow;
// The largest piece whose count, rounded up to whole VAD windows, the library can still take.
constexpr std::size_t kMaxPieceSamples = 2147483136;

bool is_blank(std::string_view text) { return json::trim_white_space(text).empty(); }

void append(std::vector<float>& to, std::span<const float> samples) {
  to.insert(to.end(), samples.begin(), samples.end());
}

}  // namespace

// Opens a session once the models are ready. False means there is no speech detector, and no
// session is created; a recogniser that cannot be loaded is an error instead.
std::expected<bool, EngineError> VoiceEngine::live_begin(const msg::PreloadRequest& request) {
  if (auto loaded = ensure_stt_loaded(request.model_path, request.options); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  sync_vad(request.vad_path);
  if (!vad_) return false;
  if (!model_) return std::unexpected(EngineError::stt(std::string(kModelNotLoaded)));
  model_->begin_pass(request.options.hotwords, stt::pass_boost(request.options.hotwords_boost));

  const msg::SttVadParams params = request.options.vad.clamped();
  VE_LOG_INFO(LOG_TARGET, "live session: threshold {:.2f}, min_speech {} ms, min_silence {} ms",
              params.threshold, params.min_speech_ms, params.min_silence_ms);
  live_.emplace();
  live_->options = request.options;
  live_->vad_params = params;
  live_->auto_level = request.auto_level;
  live_->post_platform = request.post_platform;
  live_->enhancement = request.enhancement;
  return true;
}

void VoiceEngine::offer_live_high_band_db(std::optional<float> high_band_db) {
  // The first real value wins, and an empty offer leaves the place open. It counts only until the
  // capture policy is decided.
  if (live_ && !live_->high_band_db) live_->high_band_db = high_band_db;
}

// Each piece is denoised if wanted, levelled, queued, cut into whole windows for the detector,
// then checked for finished ranges. Bad input is rejected before any session state changes.
std::expected<void, EngineError> VoiceEngine::live_feed(std::span<const float> samples,
                                                        const SegmentSink& sink) {
  if (auto c = check_cancel(); !c) return c;
  if (samples.empty())
    return std::unexpected(EngineError::stt(std::string(stt::kEmptyBufferMessage)));
  if (samples.size() > kMaxPieceSamples ||
      std::ranges::any_of(samples, [](float x) { return !std::isfinite(x); })) {
    return std::unexpected(EngineError::stt(std::string(stt::kInvalidBufferMessage)));
  }
  if (!live_) return std::unexpected(EngineError::stt(std::string(kNoLiveSession)));
  LiveState& live = *live_;

  // Once the policy holds an answer it overrides the requested mode; until then only On starts the
  // denoiser.
  const bool suppress = live.policy.enhance.value_or(live.enhancement == msg::EnhancementMode::On);
  std::vector<float> piece;
  if (suppress) {
    // The tail gives the denoiser the moment before the piece, so its start is not lost while
    // the denoiser settles.
    std::vector<float> joined = live.enhance_tail;
    append(joined, samples);
    piece = enhance_best_effort(std::move(joined), true);
    // The tail's share is cut off again: a tail of 1000 samples and a piece of 400 give 1400, of
    // which the last 400 remain. The min covers a result shorter than the tail.
    const std::size_t k = std::min(piece.size(), live.enhance_tail.size());
    piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(k));
    // The tail keeps samples as they came in, so the denoiser is not fed its own output next time.
    append(live.enhance_tail, samples);
    if (live.enhance_tail.size() > kEnhanceTail) {
      live.enhance_tail.erase(live.enhance_tail.begin(),
                              live.enhance_tail.end() - static_cast<std::ptrdiff_t>(kEnhanceTail));
    }
  } else {
    piece.assign(samples.begin(), samples.end());
  }
  live.level.apply(piece);
  if (auto c = check_cancel(); !c) return c;

  append(live.pending_audio, piece);
  if (live.vad_failed) {
    append(live.audio, live.pending_audio);
    live.pending_audio.clear();
  } else if (const std::size_t w = live.pending_audio.size() / kWindow * kWindow; w > 0) {
    // With windows of 512 samples, 1300 pending samples give a block of 1024 and leave 276 for the
    // next piece.
    const auto block = std::span<const float>(live.pending_audio).first(w);
    if (vad_) {
      auto probs = vad_->detect_speech_continue(block);
      if (!probs) {
        VE_LOG_WARN(LOG_TARGET, "live VAD stream failed (native); degraded to tail decode at end");
        vad_.reset();
        vad_model_path_.reset();
        live.vad_failed = true;
      } else {
        if (!live.policy.decided()) {
          live.windows.push_probabilities(block, *probs);
          if (live.windows.entries.size() >= kPolicyWindows) {
            const auto features = live.windows.features(live.high_band_db.has_value(),
                                                        live.high_band_db.value_or(0.0f));
            live.policy =
                decision_for(features, live.enhancement, live.auto_level, live.post_platform);
            // The new gain acts from the next piece on, because this one has already been
            // levelled.
            live.level.set_gain(live.policy.gain);
            VE_LOG_INFO(LOG_TARGET,
                        "capture policy: class={} enhancement={} gain={:.2f} source=live",
                        class_word(live.policy.audio_class), live.policy.enhance.value_or(false),
                        live.policy.gain);
          }
        }
        append(live.speech_probs, *probs);
      }
    }
    // The block is kept even when the detector has just failed, so the tail decode still has it.
    // Otherwise audio and probabilities grow together, which lets ranges found in the
    // probabilities index into live.audio.
    append(live.audio, block);
    live.pending_audio.erase(live.pending_audio.begin(),
                             live.pending_audio.begin() + static_cast<std::ptrdiff_t>(w));
  }
  if (auto c = check_cancel(); !c) return c;
  return live_emit_due(sink, false);
}

// Turns the probabilities so far into ranges and transcribes those that have ended. With final
// set, it also flushes the partial window, treats the last range as ended and covers the remaining
// audio.
std::expected<void, EngineError> VoiceEngine::live_emit_due(const SegmentSink& sink, bool final) {
  if (final && live_) {
    std::vector<float> rest = std::move(live_->pending_audio);
    live_->pending_audio.clear();
    // Whatever the detector makes of the last partial window (fewer than 512 samples); no
    // failure is recorded here.
    if (vad_ && !rest.empty()) {
      if (auto probs = vad_->detect_speech_continue(rest)) append(live_->speech_probs, *probs);
    }
    append(live_->audio, rest);
  }
  // During the session a lost detector is no error: nothing is emitted, and the audio waits for
  // the final call.
  const auto degraded = [&]() -> std::expected<void, EngineError> {
    if (final) return live_emit_tail(sink);
    return {};
  };
  if (!vad_ || !live_ || live_->vad_failed) return degraded();
  LiveState& live = *live_;
  if (final && live.speech_probs.empty()) return live_emit_tail(sink);

  // All probabilities are segmented again on each call, so ranges count from the start of the
  // session and ranges_done skips the handled ones by index.
  auto segments = vad_->segment_probs(live.speech_probs, live.vad_params);
  if (!segments) {
    live_vad_fail("сегментация вернула NULL");
    return degraded();
  }
  const std::uint64_t n = live.audio.size();
  auto ranges = stt::vad_ranges(*segments, n);
  if (!ranges) {
    VE_LOG_WARN(LOG_TARGET, "live VAD ranges invalid ({}); degraded to tail decode at end",
                ranges.error().debug_text());
    live_vad_fail("неверные интервалы");
    return degraded();
  }

  // Milliseconds to samples at 16 kHz: 30 ms of padding is 480 samples.
  const std::uint64_t pad = static_cast<std::uint64_t>(live.vad_params.edge_padding_ms) * 16;
  std::uint64_t e = live.emitted_until;
  std::uint64_t done = live.ranges_done;
  std::vector<stt::SampleRange> chunks;
  std::optional<stt::SampleRange> growing;
  for (std::uint64_t i = done; i < ranges->size(); ++i) {
    const stt::SampleRange& r = (*ranges)[i];
    // The comparison keeps the unsigned subtraction from wrapping near zero, and the max keeps
    // padding out of emitted audio: with e at 15800, a range starting at 16000 with 480 samples of
    // padding begins at 15800, not 15520.
    const std::uint64_t from = std::max(e, r.start > pad ? r.start - pad : 0);
    // The last range may still grow until enough audio follows it.
    if (!final && i + 1 == ranges->size() && n - r.end < kRangeSettleSamples) {
      growing = stt::SampleRange{from, n};
      break;
    }
    std::uint64_t to = std::min(n, r.end + pad);
    // What the recogniser already decoded of this range stays in its slice, so that only the
    // rest is decoded.
    if (live.fed_from == from && live.fed_until > to) to = live.fed_until;
    e = std::max(e, to);
    if (to > from) chunks.push_back({from, to});
    done = i + 1;
  }
  if (final && e < n) {
    // The end of the recording is always transcribed, speech or not.
    chunks.push_back({e, n});
    e = n;
  }
  // Stored first: a chunk whose transcription fails stays handled.
  live.ranges_done = done;
  live.emitted_until = e;

  for (const stt::SampleRange& chunk : chunks) {
    if (auto ok = live_transcribe_and_emit(chunk.start, chunk.end, sink, true); !ok) return ok;
  }
  if (growing) return live_feed_growing(*growing);
  return {};
}

// Decodes an unfinished range ahead of time, so less work is left when it ends. The whole range is
// passed each time, first at kRangeFeedFirstSamples, then after growing by at least
// kRangeFeedSamples since the last feed.
std::expected<void, EngineError> VoiceEngine::live_feed_growing(stt::SampleRange range) {
  LiveState& live = *live_;
  const bool same = live.fed_from == range.start && live.fed_until > range.start;
  if (range.end < range.start + kRangeFeedFirstSamples ||
      (same && range.end < live.fed_until + kRangeFeedSamples)) {
    return {};
  }
  const crispasr::ProgressFn ignore_progress = [](std::uint32_t, std::uint32_t) {};
  const auto slice =
      std::span<const float>(live.audio).subspan(range.start, range.end - range.start);
  // Only the decoding is wanted: the words come when the range ends.
  auto transcript = transcribe_chunk(slice, live.options, &ignore_progress);
  if (!transcript) return std::unexpected(std::move(transcript.error()));
  // Recorded only after a successful decode, so live_emit_due does not stretch a chunk over audio
  // that failed here.
  live_->fed_from = range.start;
  live_->fed_until = range.end;
  return check_cancel();
}

// Decodes everything after emitted_until as one chunk, without speech ranges. The mark moves only
// on success, so a failed tail is still pending.
std::expected<void, EngineError> VoiceEngine::live_emit_tail(const SegmentSink& sink) {
  if (!live_) return std::unexpected(EngineError::stt(std::string(kNoLiveSession)));
  const std::uint64_t n = live_->audio.size();
  if (live_->emitted_until >= n) return {};
  const std::uint64_t from = live_->emitted_until;
  auto ok = live_transcribe_and_emit(from, n, sink, false);
  if (ok) live_->emitted_until = n;
  return ok;
}

std::expected<void, EngineError> VoiceEngine::live_transcribe_and_emit(std::uint64_t from,
                                                                       std::uint64_t to,
                                                                       const SegmentSink& sink,
                                                                       bool check_cancel_after) {
  const crispasr::ProgressFn ignore_progress = [](std::uint32_t, std::uint32_t) {};
  const auto slice = std::span<const float>(live_->audio).subspan(from, to - from);
  auto transcript = transcribe_chunk(slice, live_->options, &ignore_progress);
  if (!transcript) return std::unexpected(std::move(transcript.error()));
  // A cancel here drops the text before it is stored or emitted. The tail passes false, so its
  // text goes out before live_end looks for a cancel.
  if (check_cancel_after) {
    if (auto c = check_cancel(); !c) return c;
  }
  // transcribe_chunk may reopen the model but never touches the live state.
  LiveState& live = *live_;
  live.candidates.insert(live.candidates.end(),
                         std::make_move_iterator(transcript->candidates.begin()),
                         std::make_move_iterator(transcript->candidates.end()));
  if (is_blank(transcript->text)) return {};
  // Blank texts take no index, so the numbers given to the sink have no gaps.
  const std::uint32_t index = live.next_index++;
  live.segment_texts.push_back(std::move(transcript->text));
  if (sink) sink(index, live.segment_texts.back());
  return {};
}

// Removes the detector and marks the session, so live_feed sends later pieces straight to the
// audio. Emitted ranges stay, and the final call decodes only what follows emitted_until.
void VoiceEngine::live_vad_fail(std::string_view reason) {
  VE_LOG_WARN(LOG_TARGET, "live VAD failed ({}); degraded to tail decode at end", reason);
  vad_.reset();
  vad_model_path_.reset();
  if (live_) live_->vad_failed = true;
}

// Finishes the remaining audio, then joins the segment texts with single spaces. An error or
// cancel returns before live_ is reset, so the session stays until something else ends it, such as
// abort_live.
std::expected<PassOutput, EngineError> VoiceEngine::live_end(const SegmentSink& sink) {
  if (auto c = check_cancel(); !c) return std::unexpected(c.error());
  if (!live_) return std::unexpected(EngineError::stt(std::string(kNoLiveSession)));
  if (auto ok = live_emit_due(sink, true); !ok) return std::unexpected(std::move(ok.error()));
  if (auto c = check_cancel(); !c) return std::unexpected(c.error());

  LiveState live = std::move(*live_);
  live_.reset();
  PassOutput output;
  for (const std::string& text : live.segment_texts) {
    if (is_blank(text)) continue;
    if (!output.text.empty()) output.text += ' ';
    output.text += text;
  }
  output.low_confidence = stt::cap_low_confidence(live.candidates);
  return output;
}

// Drops the session's audio and texts; the loaded recogniser and detector stay.
void VoiceEngine::abort_live() { live_.reset(); }

}  // namespace parlix::voice_engine::engine
