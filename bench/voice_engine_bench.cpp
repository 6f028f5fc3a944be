// The worker's speech model context over our speech library, next to pocketsphinx called
// directly on the same unpacked model files and the same samples:
// - transcribing a 30 s flite recording through SttCtx::try_transcribe should cost at most
//   10 % more than ps_process_raw on the same audio (counter "vs_direct" of the binding run);
// - opening a model whose files are already unpacked (SttCtx::open) should take under 1 s.

#include <benchmark/benchmark.h>
#include <pocketsphinx.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// The stand-in's own unpacking, so pocketsphinx reads exactly the files the session uses.
#include "../speech-lib/src/model_store.hpp"
#include "support/speech_audio.hpp"
#include "voice-engine/stt.hpp"

namespace {

using parlix::voice_engine::stt::SttCtx;

constexpr std::size_t kRecordingSamples = 30 * 16000;
constexpr std::size_t kBlockSamples = 2048;

const std::string& model_file() {
  static const std::string path =
      (std::filesystem::path(PARLIX_DEFAULT_STT_MODEL_DIR) / "model.gguf").string();
  return path;
}

// Phrases and pauses until 30 s are reached, cut to exactly 30 s.
const std::vector<float>& recording() {
  static const std::vector<float> samples = [] {
    const char* phrases[] = {"the weather is nice today", "please call me tomorrow morning",
                             "we will meet at the station at noon",
                             "the quick brown fox jumps over the lazy dog"};
    const auto pause = parlix::testing::sox_silence(0.6).value_or(std::vector<float>(9600, 0.0f));
    std::vector<float> out;
    for (std::size_t i = 0; out.size() < kRecordingSamples; ++i) {
      auto phrase = parlix::testing::synthesize_speech(phrases[i % 4]);
      if (!phrase) break;
      out.insert(out.end(), phrase->begin(), phrase->end());
      out.insert(out.end(), pause.begin(), pause.end());
    }
    out.resize(kRecordingSamples, 0.0f);
    return out;
  }();
  return samples;
}

std::vector<int16_t> as_int16(const std::vector<float>& samples) {
  std::vector<int16_t> out(samples.size());
  std::ranges::transform(samples, out.begin(), [](float x) {
    return static_cast<int16_t>(std::lrint(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
  });
  return out;
}

// The decoder configuration the stand-in uses at beam size 1.
ps_decoder_t* direct_decoder(const parlix::speech_lib::ModelFiles& files) {
  const std::string hmm = files.hmm.string();
  const std::string dict = files.dict.string();
  const std::string lm = files.lm.string();
  cmd_ln_t* config =
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-lm",
                  lm.c_str(), "-beam", "1e-48", "-pbeam", "1e-48", "-wbeam", "1e-29", "-lpbeam",
                  "1e-40", "-lponlybeam", "1e-29", "-fwdflatbeam", "1e-48", "-fwdflatwbeam",
                  "1e-29", "-bestpath", "yes", "-logfn", "/dev/null", nullptr);
  if (!config) return nullptr;
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);
  return ps;
}

// Seconds per iteration of the direct run, for the binding run's ratio.
double g_direct_seconds = 0.0;

void BM_PocketsphinxDirect30s(benchmark::State& state) {
  auto files = parlix::speech_lib::prepare_model(model_file());
  if (!files) {
    state.SkipWithError(files.error().c_str());
    return;
  }
  ps_decoder_t* ps = direct_decoder(*files);
  if (!ps) {
    state.SkipWithError("ps_init failed");
    return;
  }
  const std::vector<int16_t> samples = as_int16(recording());
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ps_start_utt(ps);
    for (std::size_t done = 0; done < samples.size(); done += kBlockSamples) {
      const std::size_t n = std::min(kBlockSamples, samples.size() - done);
      ps_process_raw(ps, samples.data() + done, n, FALSE, FALSE);
    }
    ps_end_utt(ps);
    int32 score = 0;
    benchmark::DoNotOptimize(ps_get_hyp(ps, &score));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  g_direct_seconds = seconds / static_cast<double>(state.iterations());
  state.counters["rtf"] = g_direct_seconds / 30.0;
  ps_free(ps);
}
BENCHMARK(BM_PocketsphinxDirect30s)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SttCtxTranscribe30s(benchmark::State& state) {
  parlix::msg::SttTranscribeOptions options;
  options.threads = 1;
  auto ctx = SttCtx::open(model_file(), 1, false, false, 1);
  if (!ctx) {
    state.SkipWithError(ctx.error().c_str());
    return;
  }
  const std::vector<float>& samples = recording();
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto transcript = ctx->try_transcribe(samples, options, nullptr);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!transcript) {
      state.SkipWithError(transcript.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(transcript->text.data());
  }
  const double per_iteration = seconds / static_cast<double>(state.iterations());
  state.counters["rtf"] = per_iteration / 30.0;
  // At most 1.10 is the target; 0 when the direct run did not run first.
  state.counters["vs_direct"] = g_direct_seconds > 0.0 ? per_iteration / g_direct_seconds : 0.0;
}
BENCHMARK(BM_SttCtxTranscribe30s)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SttCtxOpenUnpackedModel(benchmark::State& state) {
  // The first open unpacks the files; the measured ones find them in place.
  if (!SttCtx::open(model_file(), 2, false, false, 1)) {
    state.SkipWithError("the model does not open");
    return;
  }
  for (auto _ : state) {
    auto ctx = SttCtx::open(model_file(), 2, false, false, 1);
    if (!ctx) {
      state.SkipWithError(ctx.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(ctx->backend.data());
  }
}
BENCHMARK(BM_SttCtxOpenUnpackedModel)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
