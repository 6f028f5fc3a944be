// The worker's speech model context over our speech library, next to pocketsphinx called
// directly on the same unpacked model files and the same samples:
// - transcribing a 30 s flite recording through SttCtx::try_transcribe should cost at most
//   10 % more than pocketsphinx doing the same decoding itself (counter "vs_direct");
// - opening a model whose files are already unpacked (SttCtx::open) should take under 1 s.
//
// The direct run decodes as the library does: the same configuration, 2048-sample blocks, an
// utterance ended at each silence, and every word read with its probability. Otherwise it
// would measure a different amount of search (one 30 s utterance costs more than several
// short ones), not what the binding and the library add. Counters "words" and
// "direct_words" show that both found the same words.

#include <benchmark/benchmark.h>
#include <pocketsphinx.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// The stand-in's own unpacking, so pocketsphinx reads exactly the files the session uses.
#include "../speech-lib/src/decoder.hpp"
#include "parlix_test_paths.hpp"
#include "support/speech_audio.hpp"
#include "voice-engine/stt.hpp"

namespace voice_engine_bench {

using parlix::voice_engine::stt::SttCtx;

constexpr std::size_t kRecordingSamples = 30 * 16000;
constexpr std::size_t kBlockSamples = 2048;

const std::string& model_file() {
  static const std::string path =
      (std::filesystem::path(PARLIX_DEFAULT_STT_MODEL_DIR) / "model.gguf").string();
  return path;
}

using parlix::testing::as_int16;

// The stand-in's own configuration at beam size 1, with pocketsphinx's log sent nowhere.
ps_decoder_t* direct_decoder(const parlix::speech_lib::ModelFiles& files) {
  cmd_ln_t* config = parlix::speech_lib::decoder_config(files, 1);
  if (!config) return nullptr;
  cmd_ln_set_str_r(config, "-logfn", "/dev/null");
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);
  return ps;
}

bool is_filler(const char* word) {
  return word[0] == '\0' || word[0] == '<' || word[0] == '[' || std::strncmp(word, "++", 2) == 0;
}

// Ends the utterance and reads its words and their probabilities, as a caller who wants
// them must.
std::size_t finish_utterance(ps_decoder_t* ps) {
  ps_end_utt(ps);
  logmath_t* lmath = ps_get_logmath(ps);
  std::size_t words = 0;
  for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
    const char* word = ps_seg_word(seg);
    if (word == nullptr || is_filler(word)) continue;
    int32 ascr = 0, lscr = 0, lback = 0;
    benchmark::DoNotOptimize(logmath_exp(lmath, ps_seg_prob(seg, &ascr, &lscr, &lback)));
    ++words;
  }
  return words;
}

std::size_t decode_directly(ps_decoder_t* ps, const std::vector<int16_t>& samples) {
  std::size_t words = 0;
  bool in_utterance = false;
  ps_start_utt(ps);
  for (std::size_t done = 0; done < samples.size(); done += kBlockSamples) {
    const std::size_t n = std::min(kBlockSamples, samples.size() - done);
    ps_process_raw(ps, samples.data() + done, n, FALSE, FALSE);
    const bool speech = ps_get_in_speech(ps) != 0;
    if (speech) in_utterance = true;
    if (in_utterance && !speech) {
      words += finish_utterance(ps);
      ps_start_utt(ps);
      in_utterance = false;
    }
  }
  return words + finish_utterance(ps);
}

std::size_t words_of(const std::string& text) {
  return text.empty() ? 0 : static_cast<std::size_t>(std::ranges::count(text, ' ')) + 1;
}

// Both runs in each iteration, the one going first alternating, so that a change in the
// machine's load between iterations weighs on both alike. The reported time is the binding's.
void BM_SttCtxTranscribe30sVsDirect(benchmark::State& state) {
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
  parlix::msg::SttTranscribeOptions options;
  options.threads = 1;
  auto ctx = SttCtx::open(model_file(), 1, false, false, 1);
  if (!ctx) {
    ps_free(ps);
    state.SkipWithError(ctx.error().c_str());
    return;
  }
  const std::vector<float>& samples = parlix::testing::phrase_recording(kRecordingSamples);
  const std::vector<int16_t> samples16 = as_int16(samples);

  using Clock = std::chrono::steady_clock;
  double direct_seconds = 0.0;
  double binding_seconds = 0.0;
  std::size_t direct_words = 0;
  std::size_t binding_words = 0;
  bool direct_first = true;
  std::size_t take = 0;
  for (auto _ : state) {
    const std::vector<float> audio = parlix::testing::take_of(samples, take++);
    const auto run_direct = [&] {
      const auto start = Clock::now();
      direct_words = decode_directly(ps, samples16);
      direct_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    };
    if (direct_first) run_direct();
    const auto start = Clock::now();
    auto transcript = ctx->try_transcribe(audio, options, nullptr);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!transcript) {
      state.SkipWithError(transcript.error().message.c_str());
      break;
    }
    binding_seconds += elapsed;
    binding_words = words_of(transcript->text);
    if (!direct_first) run_direct();
    direct_first = !direct_first;
    state.SetIterationTime(elapsed);
  }
  ps_free(ps);
  const auto n = static_cast<double>(state.iterations());
  if (n == 0.0 || direct_seconds <= 0.0) return;
  state.counters["rtf"] = binding_seconds / n / 30.0;
  state.counters["direct_rtf"] = direct_seconds / n / 30.0;
  // At most 1.10 is the target.
  state.counters["vs_direct"] = binding_seconds / direct_seconds;
  state.counters["words"] = static_cast<double>(binding_words);
  state.counters["direct_words"] = static_cast<double>(direct_words);
}
BENCHMARK(BM_SttCtxTranscribe30sVsDirect)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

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

}  // namespace voice_engine_bench
