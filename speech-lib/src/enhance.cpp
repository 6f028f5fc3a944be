// Denoising through speexdsp's preprocessor (noise suppression only; no AGC, no VAD).
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>

#include "crispasr.h"

namespace {

constexpr int kRate = 16000;
constexpr size_t kFrame = 320;  // 20 ms
constexpr float kScale = 32767.0f;
constexpr size_t kLearnSamples = 2 * kRate;

struct PreprocessDeleter {
  void operator()(SpeexPreprocessState* st) const { speex_preprocess_state_destroy(st); }
};

spx_int16_t to_pcm(float x) {
  const float s = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
  return static_cast<spx_int16_t>(std::lrint(s * kScale));
}

}  // namespace

extern "C" int32_t crispasr_enhance_audio_rnnoise(const float* in, int32_t n_in, float* out,
                                                  int32_t n_out) {
  if (in == nullptr || out == nullptr) return -1;
  if (n_in < 0) return -2;
  if (n_out != n_in) return -3;
  if (n_in == 0) return 0;
  std::unique_ptr<SpeexPreprocessState, PreprocessDeleter> st(
      speex_preprocess_state_init(static_cast<int>(kFrame), kRate));
  if (!st) return -4;
  // Denoising only. The detector is off by default and left alone: setting it, even off,
  // makes speexdsp print a warning to standard error.
  int on = 1, off = 0;
  speex_preprocess_ctl(st.get(), SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(st.get(), SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(st.get(), SPEEX_PREPROCESS_SET_DEREVERB, &off);

  const auto n = static_cast<size_t>(n_in);
  std::array<spx_int16_t, kFrame> frame;
  // The clip is there whole: the denoiser first hears its opening mirrored (up to 2 s, the
  // last sample heard being the first of the clip), so its noise estimate, which needs about
  // 1.5 s to settle, is ready when the clip begins and the opening of a recording, where the
  // noise is heard alone, is cleaned as well as the rest. The mirror joins the clip without a
  // step, so nothing of the lead-in sounds in the first output frame.
  const size_t lead = std::min(n, kLearnSamples) / kFrame * kFrame;
  for (size_t pos = 0; pos < lead; pos += kFrame) {
    for (size_t i = 0; i < kFrame; ++i) frame[i] = to_pcm(in[lead - 1 - pos - i]);
    speex_preprocess_run(st.get(), frame.data());
  }
  // Frame by frame, each read whole before it is written: `in` and `out` may be the same
  // buffer, and no copy of the whole input is made.
  for (size_t pos = 0; pos < n; pos += kFrame) {
    const size_t len = std::min(kFrame, n - pos);
    for (size_t i = 0; i < kFrame; ++i) frame[i] = i < len ? to_pcm(in[pos + i]) : 0;
    speex_preprocess_run(st.get(), frame.data());
    for (size_t i = 0; i < len; ++i) out[pos + i] = static_cast<float>(frame[i]) / kScale;
  }
  return 0;
}
