// Voice activity: one speech probability per 512-sample window from the window's level against
// an adaptive noise floor and its spectral flatness, and speech segments from probabilities.
#include "vad.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "crispasr.h"
#include "internal.hpp"
#include "model-layout/gguf.hpp"
#include "model_store.hpp"

namespace parlix::speech_lib {
namespace {

namespace gguf = parlix::voice_model_layout::gguf;

// Must be a power of two for fft(), and load_context() refuses a model made for another window. At
// 16 kHz one window lasts 32 ms.
constexpr size_t kWindow = 512;
constexpr uint32_t kSampleRate = 16000;
// 160 samples: segments_of() divides sample positions by it, so one window is 3.2 centiseconds.
constexpr double kSamplesPerCentisecond = kSampleRate / 100.0;
// Flatness is measured where speech has its energy: 100 Hz .. 4 kHz.
constexpr size_t kBandLo = 100 * kWindow / kSampleRate + 1;
// Bins are 16000 / 512 = 31.25 Hz apart, so the band runs from bin 4 (125 Hz) to bin 128 (4000
// Hz), both included. The + 1 above skips bin 3, which lies below 100 Hz.
constexpr size_t kBandHi = 4000 * kWindow / kSampleRate;

// load_context() fills the fields by position from vad::kDefaults, so the order here and the order
// there must change together.
struct Tuning {
  float initial_floor_db, absolute_floor_db, snr_mid_db, snr_width_db, floor_rise_noise_db,
      floor_rise_speech_db, flatness_speech, flatness_noise, noise_weight, hangover_decay;
};

// What one window hands to the next. floor_db has no default: whoever makes a State gives it the
// model's initial floor.
struct State {
  float floor_db;
  float previous = 0.0f;
};

// In-place radix-2 transform; n must be a power of two.
void fft(std::complex<double>* a, size_t n) {
  // Puts the input in bit-reversed order, with j counting in reversed bits. For n = 8, i = 1 meets
  // j = 4 and they are swapped; at i = 4, j is 1, and the i < j test keeps the pair from being
  // swapped back.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Joins transforms of half the length into ones of length len, nine rounds for 512 samples. w
  // steps around the unit circle by one multiplication per butterfly instead of a new sine and
  // cosine.
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0);
      for (size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k];
        const auto v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// Built on the first call and shared afterwards; the static's initialisation is thread-safe.
// Dividing by kWindow, not kWindow - 1, gives the periodic form: 0 at index 0 and 1 at index 256.
const std::vector<double>& hann() {
  static const std::vector<double> window = [] {
    std::vector<double> w(kWindow);
    for (size_t i = 0; i < kWindow; ++i) {
      w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kWindow);
    }
    return w;
  }();
  return window;
}

float clamp01(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

// A single NaN or infinity would otherwise spread through the energy sum and the spectrum into the
// noise floor, which later windows inherit.
float sample_at(const float* w, size_t i) {
  const float s = w[i];
  return std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
}

// Multiplies two cues, level over the noise floor and lack of flatness, then moves the floor and
// applies the hangover. It changes `state`, so windows must come in the order of the audio, each
// once.
float window_probability(const Tuning& t, State& state, const float* w) {
  double energy = 0.0;
  std::array<std::complex<double>, kWindow> spectrum;
  const auto& taper = hann();
  for (size_t i = 0; i < kWindow; ++i) {
    const double s = sample_at(w, i);
    // Energy is summed before the taper, so the level is that of the sound itself.
    energy += s * s;
    spectrum[i] = s * taper[i];
  }
  // The lower limit turns digital silence into -120 dB instead of the logarithm of zero.
  const double level_db = 10.0 * std::log10(std::max(energy / kWindow, 1e-12));
  fft(spectrum.data(), spectrum.size());
  double log_sum = 0.0, sum = 0.0;
  for (size_t k = kBandLo; k <= kBandHi; ++k) {
    // The small addend keeps the logarithm finite. In an all-zero window it makes the bins equal,
    // which reads as perfectly flat, that is, as noise.
    const double power = std::norm(spectrum[k]) + 1e-14;
    log_sum += std::log(power);
    sum += power;
  }
  const double bins = static_cast<double>(kBandHi - kBandLo + 1);
  // Geometric mean over arithmetic mean: 1 for equal bins, near 0 when a few harmonics hold the
  // power. The geometric mean is taken through logarithms so that a product of 125 powers cannot
  // underflow.
  const double flatness = std::exp(log_sum / bins) / (sum / bins);
  // 1 at or below flatness_speech, 0 at or above flatness_noise, linear between: with the defaults
  // a flatness of 0.30 gives (0.45 - 0.30) / 0.30 = 0.5. The lower limit on the divisor covers a
  // model where both values are equal.
  const double spectral = clamp01((t.flatness_noise - flatness) /
                                  std::max(t.flatness_noise - t.flatness_speech, 1e-3f));

  const double snr = level_db - state.floor_db;
  // Logistic step: with the defaults 9 dB over the floor gives 0.5 and 13 dB gives about 0.88.
  double level_cue =
      1.0 / (1.0 + std::exp(-(snr - t.snr_mid_db) / std::max(t.snr_width_db, 1e-3f)));
  if (level_db < t.absolute_floor_db) level_cue = 0.0;
  // A fully noise-like spectrum keeps noise_weight of the level cue, so with the default 0.3 loud
  // hiss stays at or below 0.3.
  const double raw = level_cue * (t.noise_weight + (1.0 - t.noise_weight) * spectral);

  // The floor drops at once to a quieter window but climbs in small steps, and not above the
  // window's own level. With the defaults it gains about 31 dB a second in noise and about 0.6 dB
  // in speech, so a long sentence does not become its own floor.
  if (level_db < state.floor_db) {
    state.floor_db = static_cast<float>(level_db);
  } else {
    const bool noise_like = raw < 0.5 && spectral < 0.5;
    const float rise = noise_like ? t.floor_rise_noise_db : t.floor_rise_speech_db;
    state.floor_db = static_cast<float>(std::min<double>(level_db, state.floor_db + rise));
  }
  // The probability may rise at once but falls by the decay at most, which bridges short gaps
  // inside words. With 0.85, a 0.9 followed by silence gives 0.77, 0.65, 0.55 and 0.47.
  const float p = std::max(clamp01(raw), state.previous * t.hangover_decay);
  state.previous = p;
  return p;
}

// The whole text must be one finite number: "1.5x", "inf" and an empty text all give nullopt.
// std::from_chars reads a decimal point in any locale.
std::optional<float> parse_float(const std::string& text) {
  float v = 0.0f;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

// A negative number or trailing text such as "3x" leaves the simulated failure off.
std::optional<long long> failure_window() {
  const char* value = std::getenv(kVadFailureAtWindow);
  if (!env_flag(kVadFailureAtWindow)) return std::nullopt;
  char* end = nullptr;
  const long long n = std::strtoll(value, &end, 10);
  if (end == value || *end != '\0' || n < 0) return std::nullopt;
  return n;
}

}  // namespace
}  // namespace parlix::speech_lib

using namespace parlix::speech_lib;

// Used by one thread at a time.
struct whisper_vad_context {
  Tuning tuning;
  // Belongs to the streaming calls; whisper_vad_segments_from_samples() works on a State of its
  // own and leaves this one alone.
  State state;
  std::vector<float> pending;  // fewer than 512 samples carried to the next streaming call
  // Results of the last successful call, replaced rather than extended by the next one.
  std::vector<float> probs;
  uint64_t windows_computed = 0;  // for the simulated failure
};

struct whisper_vad_segments {
  std::vector<std::pair<float, float>> bounds;  // centiseconds
};

namespace {

// Probabilities computed by one call; they reach the context only when the whole call
// succeeds, so a failing call changes nothing.
struct Pass {
  // Reads the environment anew for each pass, so setting or clearing the failure variable takes
  // effect on the next call.
  explicit Pass(const whisper_vad_context& ctx, State start)
      : tuning(ctx.tuning),
        state(start),
        computed(ctx.windows_computed),
        fail_at(failure_window()) {}

  // Appends the probabilities of `n_windows` whole windows; false on a simulated failure.
  bool windows(const float* samples, size_t n_windows) {
    // `computed` goes on from the context's earlier calls, so the failure index counts windows
    // from zero over the context's life.
    for (size_t i = 0; i < n_windows; ++i, ++computed) {
      if (fail_at && computed == static_cast<uint64_t>(*fail_at)) {
        log_message(LogLevel::Error,
                    "vad: simulated compute failure at window " + std::to_string(*fail_at) + "\n");
        return false;
      }
      probs.push_back(window_probability(tuning, state, samples + i * kWindow));
    }
    return true;
  }

  // Refers into the context, which must outlive the pass.
  const Tuning& tuning;
  State state;
  uint64_t computed;
  std::optional<long long> fail_at;
  std::vector<float> probs;
};

// Turns probabilities into segments in two steps: a scan with separate on and off thresholds
// collects unpadded sample ranges, then padding widens them. `total_samples` is the length the
// probabilities cover.
whisper_vad_segments* segments_of(const std::vector<float>& probs, whisper_vad_params params,
                                  size_t total_samples) {
  const float threshold =
      std::isfinite(params.threshold) ? std::clamp(params.threshold, 0.0f, 1.0f) : 0.5f;
  // Speech starts at the threshold but silence only counts below this lower one, so a probability
  // wavering around 0.5 does not chop a word: between 0.35 and 0.5 nothing changes.
  const float off = std::max(threshold - 0.15f, 0.01f);
  // 16 samples per millisecond; negative durations count as zero.
  const size_t min_speech = static_cast<size_t>(std::max(params.min_speech_duration_ms, 0)) * 16;
  const size_t min_silence = static_cast<size_t>(std::max(params.min_silence_duration_ms, 0)) * 16;
  const size_t pad = static_cast<size_t>(std::max(params.speech_pad_ms, 0)) * 16;
  const double max_s = params.max_speech_duration_s;
  // Zero, negative, non-finite or huge values mean no limit, which also keeps the conversion to
  // size_t in range.
  const size_t max_speech = std::isfinite(max_s) && max_s > 0.0 && max_s < 1e6
                                ? static_cast<size_t>(max_s * kSampleRate)
                                : SIZE_MAX;

  std::vector<std::pair<size_t, size_t>> found;
  bool in_speech = false;
  size_t start = 0, silence_from = 0;
  bool silent = false;
  // Ends the current segment at `end`, dropping it when shorter than min_speech. Both flags are
  // reset even then, so the scan can look for the next start.
  auto close = [&](size_t end) {
    if (end > start && end - start >= min_speech) found.emplace_back(start, end);
    in_speech = false;
    silent = false;
  };
  for (size_t i = 0; i < probs.size(); ++i) {
    const size_t pos = i * kWindow;
    const float p = probs[i];
    if (!in_speech) {
      if (p >= threshold) {
        in_speech = true;
        start = pos;
        silent = false;
      }
      continue;
    }
    // A window between the two thresholds reaches neither branch: a silence already running goes
    // on running.
    if (p >= threshold) {
      silent = false;
    } else if (p < off) {
      if (!silent) {
        silent = true;
        silence_from = pos;
      }
      // The silence includes the current window: 100 ms is 1600 samples, which takes four windows
      // (2048), and the segment then ends where the silence began.
      if (pos + kWindow - silence_from >= std::max<size_t>(min_silence, 1)) close(silence_from);
    }
    // in_speech is tested again because the line above may just have closed the segment.
    if (in_speech && pos + kWindow - start > max_speech) {
      // Too long: cut where the current silence began, or right here.
      close(silent ? silence_from : pos + kWindow);
    }
  }
  // Speech still open at the end runs to the end of the buffer, unless a silence too short to
  // close it had begun.
  if (in_speech) close(silent ? silence_from : total_samples);

  auto result = std::make_unique<whisper_vad_segments>();
  for (size_t i = 0; i < found.size(); ++i) {
    size_t a = found[i].first, b = found[i].second;
    // Padding never makes neighbours overlap: a shared gap is split in the middle.
    const size_t prev_end = i > 0 ? found[i - 1].second : 0;
    const size_t next_start = i + 1 < found.size() ? found[i + 1].first : total_samples;
    // For ranges ending at sample 15360 and starting at 16896, the limit is 16128: a pad of 1600
    // samples moves the second start there and not to 15296.
    const size_t lo_limit = i > 0 ? prev_end + (a - prev_end) / 2 : 0;
    const size_t hi_limit = i + 1 < found.size() ? b + (next_start - b) / 2 : total_samples;
    // The comparison with pad comes first because a - pad would wrap around for a segment near the
    // start.
    a = a > pad ? std::max(a - pad, lo_limit) : lo_limit;
    b = std::min(b + pad, hi_limit);
    result->bounds.emplace_back(static_cast<float>(a / kSamplesPerCentisecond),
                                static_cast<float>(b / kSamplesPerCentisecond));
  }
  return result.release();
}

// Checks architecture, then window and sample rate, then each tuning value, and makes the context
// only when all are good. Each refusal logs the path and the reason and gives null.
whisper_vad_context* load_context(const char* path) {
  auto layout = gguf::read_file_layout(path, [](std::string_view key) {
    return key == kArchitectureKey || key.starts_with(vad::kPrefix);
  });
  auto refuse = [&](const std::string& why) -> whisper_vad_context* {
    log_message(LogLevel::Error, std::string("vad model ") + path + ": " + why + "\n");
    return nullptr;
  };
  if (!layout) return refuse("not a readable GGUF file (" + layout.error().display() + ")");
  const auto arch = layout->kvs.find(kArchitectureKey);
  if (arch == layout->kvs.end() || arch->second.as_str() == nullptr ||
      *arch->second.as_str() != kVadArchitecture) {
    return refuse("not a parlix-vad model");
  }
  for (auto [key, want] :
       {std::pair{"window", kWindow}, std::pair{"sample_rate", size_t{kSampleRate}}}) {
    const auto it = layout->kvs.find(std::string(vad::kPrefix) + key);
    if (it == layout->kvs.end() || it->second.as_int() == nullptr || *it->second.as_int() != want) {
      return refuse(std::string("parlix-vad.") + key + " is missing or unsupported");
    }
  }
  std::array<float, vad::kDefaults.size()> values{};
  for (size_t i = 0; i < vad::kDefaults.size(); ++i) {
    const std::string key = std::string(vad::kPrefix) + std::string(vad::kDefaults[i].name);
    const auto it = layout->kvs.find(key);
    const std::string* text = it == layout->kvs.end() ? nullptr : it->second.as_str();
    const auto value = text == nullptr ? std::nullopt : parse_float(*text);
    if (!value) return refuse(key + " is missing or not a number");
    values[i] = *value;
  }
  auto ctx = std::make_unique<whisper_vad_context>();
  // Positions follow vad::kDefaults: values[0] is initial_floor_db, values[9] is hangover_decay.
  ctx->tuning = Tuning{values[0], values[1], values[2], values[3], values[4],
                       values[5], values[6], values[7], values[8], values[9]};
  ctx->state = State{ctx->tuning.initial_floor_db};
  return ctx.release();
}

}  // namespace

extern "C" {

whisper_vad_context* whisper_vad_init_from_file_with_params(const char* path,
                                                            whisper_vad_context_params params) {
  (void)params;  // one thread, no GPU
  if (path == nullptr) return nullptr;
  return guarded("vad model", static_cast<whisper_vad_context*>(nullptr),
                 [&] { return load_context(path); });
}

void whisper_vad_free(whisper_vad_context* context) { delete context; }

// Computes the whole windows in the carried samples plus the new ones and keeps the rest. After
// 1000 samples there is one probability and 488 are carried; 777 more make two windows and leave
// 241. A call that completes no window succeeds with no probabilities.
bool whisper_vad_detect_speech_continue(whisper_vad_context* ctx, const float* samples,
                                        int32_t n_samples) {
  if (ctx == nullptr || n_samples < 0 || (samples == nullptr && n_samples > 0)) return false;
  return guarded("vad", false, [&] {
    const size_t n = static_cast<size_t>(n_samples);
    const size_t carried = ctx->pending.size();
    Pass pass(*ctx, ctx->state);
    std::vector<float> pending;
    if (carried + n < kWindow) {
      // Built in a copy, so the context still holds its old samples if the insertion throws.
      pending = ctx->pending;  // still no whole window
      pending.insert(pending.end(), samples, samples + n);
    } else {
      pass.probs.reserve((carried + n) / kWindow);
      // The carried samples and the first new ones make the first window.
      size_t used = 0;
      if (carried > 0) {
        std::array<float, kWindow> first;
        // Does not exceed n, since this branch has carried + n >= kWindow.
        used = kWindow - carried;
        std::copy(ctx->pending.begin(), ctx->pending.end(), first.begin());
        std::copy(samples, samples + used, first.begin() + static_cast<std::ptrdiff_t>(carried));
        if (!pass.windows(first.data(), 1)) return false;
      }
      const size_t whole = (n - used) / kWindow;
      if (!pass.windows(samples + used, whole)) return false;
      pending.assign(samples + used + whole * kWindow, samples + n);
    }
    // The commit: reached only once all windows are computed and the remainder is copied.
    ctx->state = pass.state;
    ctx->windows_computed = pass.computed;
    ctx->probs = std::move(pass.probs);
    ctx->pending = std::move(pending);
    return true;
  });
}

int32_t whisper_vad_n_probs(const whisper_vad_context* ctx) {
  return ctx == nullptr ? 0 : static_cast<int32_t>(ctx->probs.size());
}

// Points into the context; the next call that replaces the probabilities invalidates it.
const float* whisper_vad_probs(const whisper_vad_context* ctx) {
  return ctx == nullptr ? nullptr : ctx->probs.data();
}

// Leaves the streaming state and the carried samples as they were, but replaces the stored
// probabilities and advances the window count. The caller frees the result with
// whisper_vad_free_segments().
whisper_vad_segments* whisper_vad_segments_from_samples(whisper_vad_context* ctx,
                                                        whisper_vad_params params,
                                                        const float* samples, int32_t n_samples) {
  if (ctx == nullptr || n_samples < 0 || (samples == nullptr && n_samples > 0)) return nullptr;
  return guarded("vad", static_cast<whisper_vad_segments*>(nullptr), [&] {
    // A fresh look at the whole buffer; the last partial window is padded with zeros so that
    // speech at the very end still counts.
    const size_t n = static_cast<size_t>(n_samples);
    const size_t whole = n / kWindow;
    const size_t tail = n - whole * kWindow;
    Pass pass(*ctx, State{ctx->tuning.initial_floor_db});
    pass.probs.reserve(whole + 1);
    if (!pass.windows(samples, whole)) return static_cast<whisper_vad_segments*>(nullptr);
    if (tail > 0) {
      std::array<float, kWindow> last{};
      std::copy(samples + whole * kWindow, samples + n, last.begin());
      if (!pass.windows(last.data(), 1)) return static_cast<whisper_vad_segments*>(nullptr);
    }
    ctx->windows_computed = pass.computed;
    ctx->probs = std::move(pass.probs);
    return segments_of(ctx->probs, params, ctx->probs.size() * kWindow);
  });
}

bool whisper_vad_set_probs(whisper_vad_context* ctx, const float* probs, int32_t n_probs) {
  if (ctx == nullptr || n_probs < 0 || (probs == nullptr && n_probs > 0)) return false;
  return guarded("vad", false, [&] {
    ctx->probs.assign(probs, probs + n_probs);
    return true;
  });
}

// Cuts the stored probabilities again under other parameters without touching the audio.
whisper_vad_segments* whisper_vad_segments_from_probs(whisper_vad_context* ctx,
                                                      whisper_vad_params params) {
  if (ctx == nullptr) return nullptr;
  return guarded("vad", static_cast<whisper_vad_segments*>(nullptr),
                 [&] { return segments_of(ctx->probs, params, ctx->probs.size() * kWindow); });
}

int32_t whisper_vad_segments_n_segments(const whisper_vad_segments* segments) {
  return segments == nullptr ? 0 : static_cast<int32_t>(segments->bounds.size());
}

// An index out of range gives 0.0, which is also a valid start, so callers go by the segment
// count.
float whisper_vad_segments_get_segment_t0(const whisper_vad_segments* segments, int32_t i) {
  if (segments == nullptr || i < 0 || static_cast<size_t>(i) >= segments->bounds.size())
    return 0.0f;
  return segments->bounds[static_cast<size_t>(i)].first;
}

float whisper_vad_segments_get_segment_t1(const whisper_vad_segments* segments, int32_t i) {
  if (segments == nullptr || i < 0 || static_cast<size_t>(i) >= segments->bounds.size())
    return 0.0f;
  return segments->bounds[static_cast<size_t>(i)].second;
}

void whisper_vad_free_segments(whisper_vad_segments* segments) { delete segments; }

}  // extern "C"
