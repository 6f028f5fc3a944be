// Denoising through speexdsp's preprocessor (noise suppression only; no AGC, no VAD).
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "crispasr.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 320;  // 20 ms
constexpr float kScale = 32767.0f;

struct PreprocessDeleter {
  void operator()(SpeexPreprocessState* st) const { speex_preprocess_state_destroy(st); }
};

}  // namespace

extern "C" int32_t crispasr_enhance_audio_rnnoise(const float* in, int32_t n_in, float* out,
                                                  int32_t n_out) {
  if (in == nullptr || out == nullptr) return -1;
  if (n_in < 0) return -2;
  if (n_out != n_in) return -3;
  if (n_in == 0) return 0;
  std::unique_ptr<SpeexPreprocessState, PreprocessDeleter> st(
      speex_preprocess_state_init(kFrame, kRate));
  if (!st) return -4;
  int on = 1, off = 0;
  speex_preprocess_ctl(st.get(), SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(st.get(), SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(st.get(), SPEEX_PREPROCESS_SET_VAD, &off);
  speex_preprocess_ctl(st.get(), SPEEX_PREPROCESS_SET_DEREVERB, &off);

  // Converted first, so `in` and `out` may be the same buffer.
  const auto n = static_cast<size_t>(n_in);
  std::vector<spx_int16_t> pcm((n + kFrame - 1) / kFrame * kFrame, 0);
  for (size_t i = 0; i < n; ++i) {
    const float s = std::isfinite(in[i]) ? std::clamp(in[i], -1.0f, 1.0f) : 0.0f;
    pcm[i] = static_cast<spx_int16_t>(std::lrint(s * kScale));
  }
  for (size_t pos = 0; pos < pcm.size(); pos += kFrame) speex_preprocess_run(st.get(), &pcm[pos]);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(pcm[i]) / kScale;
  return 0;
}
